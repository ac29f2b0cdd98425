#include "http/HttpServer.h"

#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/HttpServerQuery.h"
#include "http/IamProvider.h"

#include <opcua/security/OpcUaFileCertificateStore.h>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace http = boost::beast::http;
using TEV::kzl::Helper;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

enum class DeleteSet {
    Servers,
    TreeNodes,
    LoggingNodes,
    Instances,
    Tsdbs,
    AppConfigs,
    VariableGroups,
    Scripts,
    Users,
    Certificates,
    Crl,
    Unknown
};

struct DeleteRow {
    std::string_view name;
    DeleteSet set;
};

// Chosen by the first characters of the element, first match wins: "serversAndMore(4)" is a server.
constexpr DeleteRow deleteRows[] = {
    {"servers", DeleteSet::Servers},
    {"treeNodes", DeleteSet::TreeNodes},
    {"loggingNodes", DeleteSet::LoggingNodes},
    {"instances", DeleteSet::Instances},
    {"tsdbs", DeleteSet::Tsdbs},
    {"appConfigs", DeleteSet::AppConfigs},
    {"variableGroups", DeleteSet::VariableGroups},
    {"scripts", DeleteSet::Scripts},
    {"users", DeleteSet::Users},
    {"certificates", DeleteSet::Certificates},
};

std::string_view nameBeforeKey(std::string_view element)
{
    return element.substr(0, element.find('('));
}

DeleteSet deleteSetOf(std::string_view element)
{
    for (const DeleteRow& row : deleteRows) {
        if (element.compare(0, row.name.size(), row.name) == 0) {
            return row.set;
        }
    }
    return nameBeforeKey(element) == "crl" ? DeleteSet::Crl : DeleteSet::Unknown;
}

// The name the access check judges: the set the element is dispatched to, so that a longer name
// that begins with a set's name ("usersX('a')") needs the same role as the set itself.
std::string accessPathOf(DeleteSet set, const std::string& element)
{
    for (const DeleteRow& row : deleteRows) {
        if (row.set == set && set != DeleteSet::Certificates) {
            return std::string(row.name);
        }
    }
    if (set == DeleteSet::Certificates || set == DeleteSet::Crl) {
        return std::string(nameBeforeKey(element));
    }
    return element;
}

bool keyedByText(DeleteSet set)
{
    return set == DeleteSet::Instances || set == DeleteSet::Users || set == DeleteSet::Certificates ||
           set == DeleteSet::Crl;
}

// The leading signed decimal number of the key; 0 when it does not begin with one or does not
// fit 32 bits.
int32_t numericId(const std::string& key)
{
    int32_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    return error == std::errc() ? id : 0;
}

} // namespace

unsigned HttpServer::process_odata_delete_request(IamContext& iamContext,
                                                  const std::vector<std::string>& pathElements, const std::string&,
                                                  std::string, std::string& responseBody)
{
    if (pathElements.empty()) {
        TEV::kzl::namedLogger("app")->critical("Invalid state detected at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    // The router has decoded the target once; the element is not decoded again, so "%25" in a
    // key stays "%".
    const std::string& element = pathElements.front();
    const DeleteSet set = deleteSetOf(element);
    const Status access = validateToken(iamContext, accessPathOf(set, element), http::verb::delete_);
    if (access != Status::ok) {
        return refuseAccess(iamContext, accessPathOf(set, element), http::verb::delete_, access, responseBody);
    }
    const std::string key = getEntityKey(element, keyedByText(set));
    const int32_t id = key.empty() ? 0 : numericId(key);
    auto manager = getConfigDbManager();
    if (!manager) {
        return 500;
    }
    const auto refuse = [&responseBody](const std::string& message) {
        return Helper::odataErrorMessage(message, 423, responseBody);
    };
    const auto changed = [this] {
        if (onConfigChanged) {
            onConfigChanged();
        }
        return 204u;
    };

    switch (set) {
    case DeleteSet::Servers:
    case DeleteSet::TreeNodes:
        if (id < 1 || !manager->DeleteServer(static_cast<uint32_t>(id))) {
            return 500;
        }
        return changed();
    case DeleteSet::LoggingNodes:
        if (id < 1 || !manager->DeleteLoggingVariables({static_cast<uint32_t>(id)})) {
            return 500;
        }
        return changed();
    case DeleteSet::Instances:
        if (key.empty() || !manager->DeleteInstance(key)) {
            return 400;
        }
        return 204;
    case DeleteSet::Tsdbs:
    case DeleteSet::AppConfigs: {
        if (id < 1) {
            return 400;
        }
        std::vector<Instance> instances;
        if (!manager->GetInstances(instances, std::string())) {
            return 500;
        }
        const bool tsdb = set == DeleteSet::Tsdbs;
        for (const Instance& instance : instances) {
            if (tsdb && instance.tsdbId == static_cast<uint32_t>(id)) {
                return refuse(fmt::format(
                    "This time-series database settings entry cannot be deleted, used by application instance [{}/{}]",
                    instance.id, instance.name));
            }
            if (!tsdb && instance.configId == static_cast<uint32_t>(id)) {
                return refuse(fmt::format("This application configuration entry cannot be deleted, used by instance "
                                          "[{}]/[{}] running at host [{}].",
                                          instance.id, instance.name, instance.web_host_resolved));
            }
        }
        if (tsdb) {
            return manager->DeleteTsdb(static_cast<unsigned>(id)) ? 204 : 400;
        }
        return manager->DeleteConfig(static_cast<unsigned>(id)) ? 204 : 500;
    }
    case DeleteSet::VariableGroups: {
        if (id < 1) {
            return 400;
        }
        if (id == 1) {
            return refuse("Default variable group cannot be deleted.");
        }
        std::vector<LoggingVariable> variables;
        if (!manager->GetLoggingVariables(variables, false, 0, false, 0, true)) {
            return 500;
        }
        for (const LoggingVariable& variable : variables) {
            if (variable.groupId == static_cast<uint32_t>(id)) {
                return refuse(fmt::format("This variable group entry cannot be deleted, used by logging variable "
                                          "[{}]/[{}], node id [{}].",
                                          variable.id, variable.displayName, variable.opcNodeId));
            }
        }
        if (!manager->DeleteVariableGroup(static_cast<unsigned>(id))) {
            return 500;
        }
        return changed();
    }
    case DeleteSet::Scripts:
        if (id < 1) {
            return 400;
        }
        if (id == 1) {
            return refuse("Default script cannot be deleted.");
        }
        if (!manager->DeleteScript(static_cast<unsigned>(id))) {
            return 500;
        }
        return changed();
    case DeleteSet::Users: {
        if (key.empty()) {
            return 400;
        }
        auto provider = getIamProvider();
        if (!provider) {
            return 500;
        }
        // Deleting an account also ends every session of it.
        const OperationResult result = provider->UnRegister(IamAccount(IamCredentials(key, std::string())));
        if (result.isGood()) {
            return 204;
        }
        if (result.code == StatusCode::BadRequestNotAllowed) {
            return refuse("The last user account with Administrator role cannot be deleted.");
        }
        return 500;
    }
    case DeleteSet::Certificates: {
        if (key.empty()) {
            return 400;
        }
        // The store accepts thumbprints only and touches no file for anything else.
        auto store = globalConfig.getCertificateStore();
        const std::string_view name = nameBeforeKey(element);
        OperationResult result(StatusCode::BadInvalidArgument);
        if (name == "certificatesTrusted") {
            result = store->deleteTrustedCertificate(key);
        }
        else if (name == "certificatesIssuer") {
            result = store->deleteIssuerCertificate(key);
        }
        else if (name == "certificatesRejected") {
            result = store->deleteRejectedCertificate(key);
        }
        if (!result.isGood()) {
            return Helper::odataErrorMessage(
                fmt::format("Failed to delete the certificate, error: {}", result.text.text), 400, responseBody);
        }
        return 204;
    }
    case DeleteSet::Crl: {
        if (key.empty()) {
            return 400;
        }
        const OperationResult result = globalConfig.getCertificateStore()->deleteCrl(key);
        if (!result.isGood()) {
            return Helper::odataErrorMessage(fmt::format("Failed to delete the CRL, error: {}", result.toString()), 400,
                                             responseBody);
        }
        return 204;
    }
    case DeleteSet::Unknown:
        break;
    }
    return 400;
}
