#include "api/EntitySets.h"

namespace {

template <size_t Size>
constexpr bool isNamed(std::string_view name, const char (&expected)[Size])
{
    return name == std::string_view(expected, Size - 1);
}

template <size_t Size>
constexpr bool beginsWith(std::string_view element, const char (&expected)[Size])
{
    return element.substr(0, Size - 1) == std::string_view(expected, Size - 1);
}

} // namespace

const std::vector<GetEntitySet>& getEntitySets()
{
    static const std::vector<GetEntitySet> table{
        {[](std::string_view name) { return isNamed(name, "treeNodes"); }, getTreeNodes},
        {[](std::string_view name) { return isNamed(name, "loggingNodes"); }, getLoggingNodes},
        {[](std::string_view name) { return isNamed(name, "servers"); }, getServers},
        {[](std::string_view name) { return isNamed(name, "tsdbs"); }, getTsdbs},
        {[](std::string_view name) { return isNamed(name, "configDb"); }, getConfigDb},
        {[](std::string_view name) { return isNamed(name, "instances"); }, getInstances},
        {[](std::string_view name) { return isNamed(name, "appConfigs"); }, getAppConfigs},
        {[](std::string_view name) { return isNamed(name, "variableGroups"); }, getVariableGroups},
        {[](std::string_view name) { return isNamed(name, "scripts"); }, getScripts},
        {[](std::string_view name) { return isNamed(name, "ping"); }, getPing},
        {[](std::string_view name) { return isNamed(name, "logLevels"); }, getLogLevels},
        {[](std::string_view name) { return isNamed(name, "variableByGroupId"); }, getVariableByGroupId},
        {[](std::string_view name) { return isNamed(name, "users"); }, getUsers},
        {[](std::string_view name) { return isNamed(name, "statusData"); }, getStatusData},
        // Also certificatesTrusted and certificatesIssuer.
        {[](std::string_view name) { return beginsWith(name, "certificates") || isNamed(name, "crl"); }, getCertificates},
    };
    return table;
}

const std::vector<PostEntitySet>& postEntitySets()
{
    static const std::vector<PostEntitySet> table{
        {[](std::string_view element) { return beginsWith(element, "treeNodes"); }, postTreeNodes},
        {[](std::string_view element) { return beginsWith(element, "servers"); }, postServers},
        {[](std::string_view element) { return beginsWith(element, "loggingNodes"); }, postLoggingNodes},
        {[](std::string_view element) { return beginsWith(element, "discover"); }, postDiscover},
        // Also "tsdbs".
        {[](std::string_view element) { return beginsWith(element, "tsdb"); }, postTsdbs},
        {[](std::string_view element) { return beginsWith(element, "configDb"); }, postConfigDb},
        {[](std::string_view element) { return beginsWith(element, "instances"); }, postInstances},
        {[](std::string_view element) { return beginsWith(element, "appConfigs"); }, postAppConfigs},
        {[](std::string_view element) { return beginsWith(element, "variableGroups"); }, postVariableGroups},
        {[](std::string_view element) { return beginsWith(element, "scripts"); }, postScripts},
        {[](std::string_view element) { return beginsWith(element, "login"); }, postLogin},
        {[](std::string_view element) { return beginsWith(element, "users"); }, postUsers},
        {[](std::string_view element) { return beginsWith(element, "statusData"); }, postStatusData},
        {[](std::string_view element) {
             const std::string_view name = element.substr(0, element.find('('));
             return name == "certificates" || name == "certificatesTrusted" || name == "certificatesIssuer" ||
                    name == "crl";
         },
         postCertificates},
    };
    return table;
}
