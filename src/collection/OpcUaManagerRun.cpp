// Collection start: the configuration database's servers and variables turned into connections
// with their subscriptions, monitored items and timed reads.
#include "collection/OpcUaManager.h"

#include "backends/TimeSeriesDb.h"
#include "core/Loggers.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/ServerSecurity.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <opcua/client/Connection.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/security/OpcUaFileCertificateStore.h>
#include <opcua/runtime/TextUtils.h>

#include <botan/x509self.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::ClientConfiguration;
using TEV::OpcUa::Connection;
using TEV::OpcUa::ConnectionState;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

// Turns any exception from runCollection into a logged false. performRestart calls startCollection
// outside its own try block, so an exception let through here would skip the retry that
// startCollection arms on false.
bool OpcUaManager::run()
{
    try {
        return runCollection();
    } catch (const std::exception& e) {
        appLogger()->critical("OpcUaManager::run - failed to start collection: {}", e.what());
        std::cerr << "OpcUaManager::run - failed to start collection: " << e.what() << std::endl;
    } catch (...) {
        appLogger()->critical("OpcUaManager::run - failed to start collection: unknown exception.");
        std::cerr << "OpcUaManager::run - failed to start collection: unknown exception." << std::endl;
    }
    return false;
}

// Works in a fixed order: read the configuration, disconnect the connections still in the map,
// refill the maps under the lock, then build and connect one connection per server. True means
// that the configuration was applied, not that a server has answered; connection results arrive
// later through the state callback.
bool OpcUaManager::runCollection()
{
    const bool collectorEnabled = globalConfig.isCollectorAgentEnabled();
    uint32_t configId = 0;
    ClientConfiguration clientTemplate;
    {
        // The id and the template are copied under one lock, and the block releases it before the
        // database is read.
        auto lock = globalConfig.getLock();
        configId = globalConfig.instanceSettings.configId;
        clientTemplate = globalConfig.getClientConfiguration();
        clientTemplate.certificateSettings.rootFolder = globalConfig.getPkiRootFolderName();
    }

    std::map<uint32_t, Server> readServers;
    std::map<uint32_t, std::vector<LoggingVariable>> readVariables;
    bool configurationRead = false;
    if (auto configDb = database()) {
        configurationRead = configDb->GetConfiguration(readServers, readVariables, configId);
    }
    // Nothing has been changed up to here, so a failed read leaves the maps, the connections and
    // the pause flag as they were. The false makes startCollection arm its retry.
    if (!configurationRead) {
        constexpr auto message =
            "OpcUaManager::run - Failed to get configuration settings, so cannot collect data from OPC UA Servers.";
        spdlog::critical(message);
        std::cerr << message << std::endl;
        return false;
    }

    // A start (also one the program asks for while collection is paused) begins a fresh
    // collection: a full buffer pauses it again at its first refusal.
    if (pausedForFullBuffer.exchange(false)) {
        TEV::kzl::detail::appLogger()->critical(
            "OpcUaManager: collection starts anew after a pause of {:.1f} s for a full local buffer; "
            "the values the servers produced meanwhile were not collected.",
            pausedSeconds());
    }

    // Taken out of the member under the lock but disconnected without it: the wait below has no
    // upper limit and would block other callers of getLock for as long as it lasts. After stop()
    // the map is already empty and the wait ends at once.
    ConnectionMap previous;
    {
        auto lock = getLock();
        previous.swap(opcUaServerConnections);
    }
    // Unlike stop(), which sets a slow connection aside in lingeringConnections once its time is
    // up, this returns only when each of these connections has disconnected.
    disconnectServers(previous);
    previous.clear();

    // Has to come before readVariables is moved into the member below; afterwards the back end
    // would be handed a moved-from map.
    if (auto tsdb = backEnd()) {
        tsdb->SetVariables(readVariables);
    }

    // Held to the end of the function, so other threads that take the lock see the maps either
    // before or after the rebuild, not half filled. createSubscriptions writes lastValues without
    // locking and relies on this lock.
    auto lock = getLock();
    lastValues.clear();
    variables = std::move(readVariables);
    servers.clear();
    groupedVariables.clear();
    mapServerStatuses.clear();

    // Sorts the active variables by server and then by publishing interval. Three variables of one
    // server with the intervals 500, 500 and 1000 give two groups, of two and of one, and each
    // group gets subscriptions of its own. Variables whose server is unknown or inactive are
    // passed over.
    for (const auto& [serverId, serverVariables] : variables) {
        if (servers.count(serverId) == 0) {
            const auto found = readServers.find(serverId);
            if (found == readServers.end() || !found->second.active) {
                continue;
            }
            // Recorded before the variables are looked at: a server whose variables are all
            // inactive is in servers, but has no group and so gets no connection below.
            servers[serverId] = found->second;
        }
        for (const auto& variable : serverVariables) {
            if (variable.active) {
                const auto interval = static_cast<uint32_t>(variable.publishingInterval);
                groupedVariables[serverId][interval].push_back(variable);
            }
        }
    }

    for (const auto& [serverId, intervals] : groupedVariables) {
        const auto found = servers.find(serverId);
        if (found == servers.end() || !found->second.active) {
            continue;
        }
        const Server& server = found->second;
        const ClientConfiguration configuration = clientConfigurationFor(server, clientTemplate);
        auto connection = createConnection(server, configuration);
        // The map keeps the connection alive; the callbacks registered for it hold weak pointers
        // only.
        opcUaServerConnections[serverId] = connection;
        for (const auto& [interval, intervalVariables] : intervals) {
            createSubscriptions(connection, server, interval, intervalVariables);
        }
        // With the agent disabled the connections and their subscriptions are still built, but
        // none is connected, and the start counts as successful.
        if (collectorEnabled) {
            connection->connect(&Connection::handleConnectDisconnect);
            // Spaces the connection attempts. The lock is held meanwhile: 100 servers add about
            // one second for whoever waits for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            constexpr auto message = "OPC UA Manager: Not connecting OPC UA Servers, Collector Agent is not enabled";
            std::cout << message << std::endl;
            appLogger()->critical(message);
        }
    }

    // Gives a status to the servers that were left out above. An active server without an entry in
    // variables never got into servers, so it is reported here as not active too. The map was
    // cleared before, so servers deleted from the configuration do not linger in it.
    for (const auto& [serverId, server] : readServers) {
        const auto running = servers.find(serverId);
        if (!server.active || running == servers.end()) {
            ServerStatus status;
            status.id = serverId;
            status.isActive = false;
            status.state = ConnectionState::Invalid;
            status.result = OperationResult(StatusCode::Good, "The server node is not active");
            mapServerStatuses[serverId] = status;
        }
    }
    std::cout << "OpcUaManager started." << std::endl;
    return true;
}

// Builds the settings in layers, later ones overriding earlier ones: the shared template, the
// server's own fields, its JSON options and finally its security settings. Changing the order
// changes which source wins.
ClientConfiguration OpcUaManager::clientConfigurationFor(const Server& server,
                                                         const ClientConfiguration& clientTemplate)
{
    // A copy for each server, so that the settings of one do not leak into the next through the
    // template.
    ClientConfiguration configuration = clientTemplate;
    configuration.serverInfo.endpointUrl = server.endpointUrl;
    configuration.connectionSettings.autoReconnect = true;
    configuration.connectionSettings.autoConnect = true;
    configuration.createSession = true;
    configuration.name = server.name;
    if (configuration.certificateSettings.options) {
        configuration.applicationDescription.applicationName = configuration.certificateSettings.options->common_name;
    }
    configuration.connectionSettings.timeoutConnection = server.timeout;
    // Options that do not parse leave the values set so far.
    Helper::fromJsonStringToClientConfiguration(server.json, configuration, GlobalConfig::getOpcUaSessionName(),
                                                "-CollectorAgent");
    // Comes after the JSON options because it works on the configuration as they leave it.
    applyServerSecurity(server, configuration);
    return configuration;
}

// Prepares a connection without connecting it: the caller adds the subscriptions first and then
// calls connect. The read options are captured by value in the state callback, so changed options
// take effect only with a new connection.
std::shared_ptr<Connection> OpcUaManager::createConnection(const Server& server,
                                                           const ClientConfiguration& configuration)
{
    const double readInterval = server.getOption<double>("readValuesInterval");
    const uint32_t maxNodesPerRead = server.getOptionUInt("maxNodesPerReadRequest");
    const auto readMaxAge = static_cast<double>(server.getOptionUInt("readValuesMaxAge"));
    const uint32_t serverId = server.id;
    const std::string serverName = server.name;
    // The manager owns the connection and the connection holds these callbacks; a shared pointer
    // here would close a cycle that keeps both alive. A callback that outlives the manager finds
    // the pointer expired. It is also empty from the start if no shared_ptr owns the manager.
    std::weak_ptr<OpcUaManager> weakSelf = weak_from_this();

    Connection::StateChangeCallback onStateChange = [weakSelf, serverId, serverName, readInterval, maxNodesPerRead,
                                                     readMaxAge](std::weak_ptr<Connection> connection,
                                                                 ConnectionState state, const OperationResult& result) {
        auto self = weakSelf.lock();
        if (!self) {
            appLogger()->info("Server {}/{}: state changed to {}, status = {}", serverId, serverName,
                              TEV::OpcUa::Utils::toString(state, "en"), result.toString());
            return;
        }
        self->onConnectionStateChanged(serverId, serverName, std::move(connection), state, result, readInterval,
                                       maxNodesPerRead, readMaxAge);
    };
    auto connection = Connection::create(configuration, onStateChange);

    // The std::any holds a copy of the server, so the context stays valid when the servers map is
    // cleared.
    std::any context = server;
    connection->setContext(context);
    connection->setCertificateStore(globalConfig.getCertificateStore());
    // Weak because the callback is stored in the connection itself: a strong pointer would make
    // the connection keep itself alive.
    std::weak_ptr<Connection> weakConnection = connection;
    connection->SetNamespaceManagerUpdatedCallback(
        [weakSelf, serverId, weakConnection](std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager) {
            if (auto self = weakSelf.lock()) {
                self->updateNamespaceManager(serverId, std::move(nsManager), weakConnection);
            }
        });
    return connection;
}
