/*
 * Maps entity-set names to the functions that serve them, in one table for GET and one for POST.
 * The frame walks a table from the top and calls the branch of the first row whose `matches`
 * accepts; the walk goes on only when a POST branch returns no status. GET rows see the name
 * without its key and mostly compare it whole, while POST rows see the element with its key and
 * mostly test how it begins.
 */
#include "api/EntitySets.h"

namespace {

// The array size counts the terminating zero, so Size - 1 characters are compared. The whole name
// must match: "servers(12)x", which keeps its full text as a GET name, fits no row.
template <size_t Size>
constexpr bool isNamed(std::string_view name, const char (&expected)[Size])
{
    return name == std::string_view(expected, Size - 1);
}

// An element shorter than `expected` is no error: substr stops at its end and the comparison
// fails. Both "servers(12)" and "serversX" begin with "servers".
template <size_t Size>
constexpr bool beginsWith(std::string_view element, const char (&expected)[Size])
{
    return element.substr(0, Size - 1) == std::string_view(expected, Size - 1);
}

} // namespace

const std::vector<GetEntitySet>& getEntitySets()
{
    // Built on the first call and shared by later ones. The lambdas capture nothing, which lets
    // them convert to the plain function pointers of a row.
    static const std::vector<GetEntitySet> table{
        {[](std::string_view name) { return isNamed(name, "treeNodes"); }, getTreeNodes, {"treeNodes"}},
        {[](std::string_view name) { return isNamed(name, "loggingNodes"); }, getLoggingNodes, {"loggingNodes"}},
        {[](std::string_view name) { return isNamed(name, "servers"); }, getServers, {"servers"}},
        {[](std::string_view name) { return isNamed(name, "tsdbs"); }, getTsdbs, {"tsdbs"}},
        {[](std::string_view name) { return isNamed(name, "configDb"); }, getConfigDb, {"configDb"}},
        {[](std::string_view name) { return isNamed(name, "instances"); }, getInstances, {"instances"}},
        {[](std::string_view name) { return isNamed(name, "appConfigs"); }, getAppConfigs, {"appConfigs"}},
        {[](std::string_view name) { return isNamed(name, "variableGroups"); }, getVariableGroups, {"variableGroups"}},
        {[](std::string_view name) { return isNamed(name, "scripts"); }, getScripts, {"scripts"}},
        {[](std::string_view name) { return isNamed(name, "ping"); }, getPing, {"ping"}},
        {[](std::string_view name) { return isNamed(name, "logLevels"); }, getLogLevels, {"logLevels"}},
        {[](std::string_view name) { return isNamed(name, "variableByGroupId"); },
         getVariableByGroupId,
         {"variableByGroupId"}},
        {[](std::string_view name) { return isNamed(name, "users"); }, getUsers, {"users"}},
        {[](std::string_view name) { return isNamed(name, "statusData"); }, getStatusData, {"statusData"}},
        // Also certificatesTrusted and certificatesIssuer.
        {[](std::string_view name) { return beginsWith(name, "certificates") || isNamed(name, "crl"); },
         getCertificates,
         {"certificates", "certificatesTrusted", "certificatesIssuer", "certificatesRejected", "crl"}},
    };
    return table;
}

const std::vector<PostEntitySet>& postEntitySets()
{
    // No prefix here is the start of another, so the order of the rows does not decide which
    // branch runs. A new row with an overlapping prefix would make it matter.
    static const std::vector<PostEntitySet> table{
        {[](std::string_view element) { return beginsWith(element, "treeNodes"); }, postTreeNodes, {"treeNodes"}},
        {[](std::string_view element) { return beginsWith(element, "servers"); }, postServers, {"servers"}},
        {[](std::string_view element) { return beginsWith(element, "loggingNodes"); },
         postLoggingNodes,
         {"loggingNodes"}},
        {[](std::string_view element) { return beginsWith(element, "discover"); }, postDiscover, {"discover"}},
        // Also "tsdbs".
        {[](std::string_view element) { return beginsWith(element, "tsdb"); }, postTsdbs, {"tsdbs"}},
        {[](std::string_view element) { return beginsWith(element, "configDb"); }, postConfigDb, {"configDb"}},
        {[](std::string_view element) { return beginsWith(element, "instances"); }, postInstances, {"instances"}},
        {[](std::string_view element) { return beginsWith(element, "appConfigs"); }, postAppConfigs, {"appConfigs"}},
        {[](std::string_view element) { return beginsWith(element, "variableGroups"); },
         postVariableGroups,
         {"variableGroups"}},
        {[](std::string_view element) { return beginsWith(element, "scripts"); }, postScripts, {"scripts"}},
        {[](std::string_view element) { return beginsWith(element, "login"); }, postLogin, {"login"}},
        {[](std::string_view element) { return beginsWith(element, "users"); }, postUsers, {"users"}},
        {[](std::string_view element) { return beginsWith(element, "statusData"); }, postStatusData, {"statusData"}},
        {[](std::string_view element) {
             // Cuts the key off, or keeps the whole element when it has no "(", and then needs an
             // exact name. A prefix test would also take certificatesRejected, which only the GET
             // row serves.
             const std::string_view name = element.substr(0, element.find('('));
             return name == "certificates" || name == "certificatesTrusted" || name == "certificatesIssuer" ||
                    name == "crl";
         },
         postCertificates,
         {"certificates", "certificatesTrusted", "certificatesIssuer", "crl"}},
    };
    return table;
}
