#include "http/HttpServer.h"

#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/HttpServerQuery.h"
#include "http/IamProvider.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace http = boost::beast::http;
using TEV::kzl::Helper;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

std::string_view nameBeforeKey(std::string_view element) { return element.substr(0, element.find('(')); }

// The leading signed decimal number of the key; 0 when it does not begin with one or does not
// fit 32 bits.
int32_t numericId(const std::string& key)
{
    int32_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    return error == std::errc() ? id : 0;
}

// What one DELETE handler works with: the element as the router gave it, its key and the key's
// leading number.
struct DeleteRequest {
    HttpServer& server;
    ConfigDbManager& manager;
    const std::string& element;
    const std::string& key;
    int32_t id;
    std::string& responseBody;

    unsigned refuse(const std::string& message) const { return Helper::odataErrorMessage(message, 423, responseBody); }
    unsigned changed() const
    {
        server.configurationChanged();
        return 204;
    }
};

unsigned deleteServer(const DeleteRequest& request)
{
    if (request.id < 1 || !request.manager.DeleteServer(static_cast<uint32_t>(request.id))) {
        return 500;
    }
    return request.changed();
}

unsigned deleteLoggingNode(const DeleteRequest& request)
{
    if (request.id < 1 || !request.manager.DeleteLoggingVariables({static_cast<uint32_t>(request.id)})) {
        return 500;
    }
    return request.changed();
}

unsigned deleteInstance(const DeleteRequest& request)
{
    if (request.key.empty() || !request.manager.DeleteInstance(request.key)) {
        return 400;
    }
    return 204;
}

// The instances that use a time-series database or application configuration entry keep it:
// the first of them is named in the refusal. Null when none does, 500 when they cannot be read.
template <typename Uses, typename Refusal>
std::optional<unsigned> refuseWhenUsed(const DeleteRequest& request, Uses uses, Refusal refusal)
{
    std::vector<Instance> instances;
    if (!request.manager.GetInstances(instances, std::string())) {
        return 500;
    }
    for (const Instance& instance : instances) {
        if (uses(instance)) {
            return request.refuse(refusal(instance));
        }
    }
    return std::nullopt;
}

unsigned deleteTsdb(const DeleteRequest& request)
{
    if (request.id < 1) {
        return 400;
    }
    const auto id = static_cast<uint32_t>(request.id);
    const std::optional<unsigned> used = refuseWhenUsed(
        request, [id](const Instance& instance) { return instance.tsdbId == id; },
        [](const Instance& instance) {
            return fmt::format(
                "This time-series database settings entry cannot be deleted, used by application instance [{}/{}]",
                instance.id, instance.name);
        });
    if (used) {
        return *used;
    }
    return request.manager.DeleteTsdb(id) ? 204 : 400;
}

unsigned deleteAppConfig(const DeleteRequest& request)
{
    if (request.id < 1) {
        return 400;
    }
    const auto id = static_cast<uint32_t>(request.id);
    const std::optional<unsigned> used = refuseWhenUsed(
        request, [id](const Instance& instance) { return instance.configId == id; },
        [](const Instance& instance) {
            return fmt::format("This application configuration entry cannot be deleted, used by instance "
                               "[{}]/[{}] running at host [{}].",
                               instance.id, instance.name, instance.web_host_resolved);
        });
    if (used) {
        return *used;
    }
    return request.manager.DeleteConfig(id) ? 204 : 500;
}

unsigned deleteVariableGroup(const DeleteRequest& request)
{
    if (request.id < 1) {
        return 400;
    }
    if (request.id == 1) {
        return request.refuse("Default variable group cannot be deleted.");
    }
    std::vector<LoggingVariable> variables;
    if (!request.manager.GetLoggingVariables(variables, false, 0, false, 0, true)) {
        return 500;
    }
    for (const LoggingVariable& variable : variables) {
        if (variable.groupId == static_cast<uint32_t>(request.id)) {
            return request.refuse(fmt::format("This variable group entry cannot be deleted, used by logging variable "
                                              "[{}]/[{}], node id [{}].",
                                              variable.id, variable.displayName, variable.opcNodeId));
        }
    }
    if (!request.manager.DeleteVariableGroup(static_cast<unsigned>(request.id))) {
        return 500;
    }
    return request.changed();
}

unsigned deleteScript(const DeleteRequest& request)
{
    if (request.id < 1) {
        return 400;
    }
    if (request.id == 1) {
        return request.refuse("Default script cannot be deleted.");
    }
    if (!request.manager.DeleteScript(static_cast<unsigned>(request.id))) {
        return 500;
    }
    return request.changed();
}

unsigned deleteUser(const DeleteRequest& request)
{
    if (request.key.empty()) {
        return 400;
    }
    auto provider = request.server.getIamProvider();
    if (!provider) {
        return 500;
    }
    // Deleting an account also ends every session of it.
    const OperationResult result = provider->UnRegister(IamAccount(IamCredentials(request.key, std::string())));
    if (result.isGood()) {
        return 204;
    }
    if (result.code == StatusCode::BadRequestNotAllowed) {
        return request.refuse("The last user account with Administrator role cannot be deleted.");
    }
    return 500;
}

unsigned deleteCertificate(const DeleteRequest& request)
{
    if (request.key.empty()) {
        return 400;
    }
    // The store accepts thumbprints only and touches no file for anything else.
    auto store = globalConfig.getCertificateStore();
    const std::string_view name = nameBeforeKey(request.element);
    OperationResult result(StatusCode::BadInvalidArgument);
    if (name == "certificatesTrusted") {
        result = store->deleteTrustedCertificate(request.key);
    } else if (name == "certificatesIssuer") {
        result = store->deleteIssuerCertificate(request.key);
    } else if (name == "certificatesRejected") {
        result = store->deleteRejectedCertificate(request.key);
    }
    if (!result.isGood()) {
        return Helper::odataErrorMessage(fmt::format("Failed to delete the certificate, error: {}", result.text.text),
                                         400, request.responseBody);
    }
    return 204;
}

unsigned deleteCrl(const DeleteRequest& request)
{
    if (request.key.empty()) {
        return 400;
    }
    const OperationResult result = globalConfig.getCertificateStore()->deleteCrl(request.key);
    if (!result.isGood()) {
        return Helper::odataErrorMessage(fmt::format("Failed to delete the CRL, error: {}", result.toString()), 400,
                                         request.responseBody);
    }
    return 204;
}

struct DeleteEntitySet {
    std::string_view name;
    // Matched by the first characters of the element ("serversAndMore(4)" is a server), or else by
    // the whole name before the key.
    bool byPrefix;
    // Keys are texts (else numbers).
    bool keyedByText;
    // Access is judged by the name before the key (the certificate stores each have their own),
    // else by the set's name, so that a longer name that begins with a set's name ("usersX('a')")
    // needs the same role as the set itself.
    bool accessByElementName;
    unsigned (*handler)(const DeleteRequest&);
};

// The first row that matches takes the request.
constexpr DeleteEntitySet deleteEntitySets[] = {
    {"servers", true, false, false, deleteServer},
    {"treeNodes", true, false, false, deleteServer},
    {"loggingNodes", true, false, false, deleteLoggingNode},
    {"instances", true, true, false, deleteInstance},
    {"tsdbs", true, false, false, deleteTsdb},
    {"appConfigs", true, false, false, deleteAppConfig},
    {"variableGroups", true, false, false, deleteVariableGroup},
    {"scripts", true, false, false, deleteScript},
    {"users", true, true, false, deleteUser},
    {"certificates", true, true, true, deleteCertificate},
    {"crl", false, true, true, deleteCrl},
};

const DeleteEntitySet* deleteEntitySetOf(std::string_view element)
{
    for (const DeleteEntitySet& set : deleteEntitySets) {
        if (set.byPrefix ? element.compare(0, set.name.size(), set.name) == 0 : nameBeforeKey(element) == set.name) {
            return &set;
        }
    }
    return nullptr;
}

std::string accessPathOf(const DeleteEntitySet* set, const std::string& element)
{
    if (set == nullptr) {
        return element;
    }
    return std::string(set->accessByElementName ? nameBeforeKey(element) : set->name);
}

} // namespace

unsigned HttpServer::process_odata_delete_request(IamContext& iamContext, const std::vector<std::string>& pathElements,
                                                  const std::string&, std::string, std::string& responseBody)
{
    if (pathElements.empty()) {
        TEV::kzl::namedLogger("app")->critical("Invalid state detected at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    // The router has decoded the target once; the element is not decoded again, so "%25" in a
    // key stays "%".
    const std::string& element = pathElements.front();
    const DeleteEntitySet* set = deleteEntitySetOf(element);
    const std::string accessPath = accessPathOf(set, element);
    const Status access = validateToken(iamContext, accessPath, http::verb::delete_);
    if (access != Status::ok) {
        return refuseAccess(iamContext, accessPath, http::verb::delete_, access, responseBody);
    }
    const std::string key = getEntityKey(element, set != nullptr && set->keyedByText);
    auto manager = getConfigDbManager();
    if (!manager) {
        return 500;
    }
    if (set == nullptr) {
        return 400;
    }
    const DeleteRequest request{*this, *manager, element, key, key.empty() ? 0 : numericId(key), responseBody};
    return set->handler(request);
}
