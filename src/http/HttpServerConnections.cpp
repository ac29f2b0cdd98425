#include "http/HttpServer.h"

#include "configuration/ConfigDbManager.h"
#include "configuration/Server.h"
#include "configuration/ServerSecurity.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <botan/x509self.h>

#include <algorithm>
#include <cctype>

#include <opcua/client/Connection.h>

using TEV::kzl::Helper;
using TEV::OpcUa::ClientConfiguration;
using TEV::OpcUa::Connection;

std::shared_ptr<std::lock_guard<std::recursive_mutex>> HttpServer::getUaConnectionsLock()
{
    return std::make_shared<std::lock_guard<std::recursive_mutex>>(uaConnectionsMutex);
}

bool HttpServer::GetConfigByServerId(ClientConfiguration& configArg, uint32_t serverId)
{
    auto manager = getConfigDbManager();
    if (!manager) {
        return false;
    }
    std::vector<Server> servers;
    if (!manager->GetServers(servers, true, serverId) || servers.size() != 1) {
        return false;
    }
    const Server& server = servers.front();

    // Assignment, unlike the copy constructor, gives the configuration an identity token of its
    // own, so the template's token is not touched below.
    ClientConfiguration configuration;
    {
        auto lock = globalConfig.getLock();
        configuration = globalConfig.getClientConfiguration();
        configuration.certificateSettings.rootFolder = globalConfig.getPkiRootFolderName();
    }
    if (configuration.identityToken) {
        configuration.identityToken->policyId.clear();
    }

    configuration.serverInfo.endpointUrl = server.endpointUrl;
    configuration.name = server.name;
    configuration.createSession = true;
    auto& connectionSettings = configuration.connectionSettings;
    connectionSettings.autoConnect = true;
    // A session's connection lives only as long as the HTTP connection: a lost one is connected
    // again by the next request that needs it.
    connectionSettings.autoReconnect = false;
    connectionSettings.delayBeforeReconnect = 1000;
    connectionSettings.readServerStateInterval = 1000;
    connectionSettings.timeoutReadServerState = 10000;
    connectionSettings.transportSettings.secureChannelLifetime = 600000;
    configuration.requestedSessionTimeout = 10000.0;
    if (configuration.certificateSettings.options) {
        configuration.applicationDescription.applicationName = configuration.certificateSettings.options->common_name;
    }
    connectionSettings.timeoutConnection = server.timeout;
    connectionSettings.timeoutChannel = server.timeout;
    connectionSettings.timeoutCreateSession = server.timeout;
    connectionSettings.maxReferencesPerNode = server.getOptionUInt("maxReferencesPerNode");

    const auto parsed = Helper::fromJsonStringToClientConfiguration(
        server.json, configuration, GlobalConfig::getOpcUaSessionName(), "ConfigurationAgent");
    // A server without options (an empty text) keeps the defaults; only options that were given
    // and cannot be read are an error.
    const bool noOptions =
        std::all_of(server.json.begin(), server.json.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (!parsed.isGood() && !noOptions) {
        TEV::kzl::namedLogger("app")->error("Failed to parse server configuration options, error: {}",
                                            parsed.toString());
    }
    applyServerSecurity(server, configuration);
    configArg = configuration;
    return true;
}

std::shared_ptr<Connection> HttpServer::getConnection(uint32_t serverId)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        connection = connections[serverId];
    }
    if (connection) {
        return connection;
    }
    // The configuration is built and the connection created without the lock held.
    ClientConfiguration configuration;
    if (GetConfigByServerId(configuration, serverId)) {
        connection = Connection::create(configuration);
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        connections[serverId] = connection;
        return connection;
    }
    TEV::kzl::namedLogger("app")->error("HTTP server: Failed to create connection at {}", __LINE__);
    return nullptr;
}
