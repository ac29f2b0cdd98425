/*
 * Keeps one namespace manager per server in memory and its serialized form in the server's
 * database record. A lookup tries the map first, then restores from the record and fills the map.
 * An update replaces the map entry, then writes the record and, while the connection is alive, the
 * server's operation limits with it. The manager lock guards the map only and is not held by these
 * methods during database work.
 */
#include "collection/OpcUaManager.h"

#include "core/Loggers.h"
#include "configuration/ConfigDbManager.h"

#include <opcua/client/Connection.h>

#include <boost/date_time/posix_time/posix_time.hpp>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::NamespaceManager;

std::shared_ptr<NamespaceManager> OpcUaManager::getNamespaceManager(uint32_t serverId)
{
    {
        const auto lock = getLock();
        const auto cached = namespaceManagers.find(serverId);
        if (cached != namespaceManagers.end()) {
            return cached->second;
        }
    }
    // The database read and the restore run without the manager lock: two threads may restore the
    // same manager at once, and the later store wins.
    const auto database = this->database();
    if (!database) {
        return nullptr;
    }
    std::vector<Server> servers;
    // Anything but exactly one record gives null. Failures are not remembered, so the next call
    // tries the database again.
    if (!database->GetServers(servers, true, serverId) || servers.size() != 1) {
        return nullptr;
    }
    auto restored = std::make_shared<NamespaceManager>();
    if (servers.front().nsm.empty() || !restored->deserializeFromString(servers.front().nsm).isGood()) {
        return nullptr;
    }
    const auto lock = getLock();
    namespaceManagers[serverId] = restored;
    return restored;
}

void OpcUaManager::updateNamespaceManager(uint32_t serverId, std::shared_ptr<NamespaceManager> nsManager,
                                          std::weak_ptr<TEV::OpcUa::Connection> connection)
{
    const auto liveConnection = connection.lock();
    // Without a live connection this is a default configuration, which the record update below
    // does not use.
    const TEV::OpcUa::ClientConfiguration configuration =
        liveConnection ? liveConnection->getConfiguration() : TEV::OpcUa::ClientConfiguration();
    if (!nsManager) {
        return;
    }
    {
        // The map is updated before anything is written, so lookups get the new manager even if
        // there is no database or serializing fails.
        const auto lock = getLock();
        namespaceManagers[serverId] = nsManager;
    }
    const auto database = this->database();
    if (!database) {
        return;
    }
    std::string text;
    if (!nsManager->serializeToString(text).isGood()) {
        return;
    }
    const std::string name = liveConnection ? liveConnection->GetName() : std::string();
    database->ModifyServer(serverId, [&](Server& server) {
        server.nsm = text;
        server.modifiedAt = boost::posix_time::microsec_clock::universal_time();
        // With the connection gone there are no real limits to record; the namespace text and time
        // are still updated.
        if (!liveConnection) {
            return true;
        }
        uint32_t configured = 0;
        // A value already in the record wins over the connection's configuration, which only fills
        // the gap.
        if (server.hasOption("maxMonitoredItemsPerSubscription")) {
            configured = server.getOptionUInt("maxMonitoredItemsPerSubscription");
        } else {
            configured = configuration.maxMonitoredItemsPerSubscription;
            server.setOptionUInt("maxMonitoredItemsPerSubscription", configured);
        }
        const uint32_t limit = configuration.limits.maxMonitoredItemsPerCall;
        // A limit of 0 means the server states none, and a configured 0 means unlimited, which
        // exceeds any stated limit. With a limit of 1000, configured values of 0 or 5000 become
        // 1000, while 500 stays.
        if (limit != 0 && (configured == 0 || configured > limit)) {
            appLogger()->critical(
                "OpcUaManager, connection [{}]: configured option 'maxMonitoredItemsPerSubscription' has value {} "
                "conflicting with the server side operation limit 'maxMonitoredItemsPerCall'={}. Correcting "
                "configured value to the server side value. Will be applied at next start of the Collector Agent.",
                name, configured, limit);
            server.setOptionUInt("maxMonitoredItemsPerSubscription", limit);
        }
        server.setOptionUInt("operationLimits.maxMonitoredItemsPerCall", limit);
        appLogger()->info("OpcUaManager, connection [{}]: operationLimit.maxMonitoredItemsPerCall = {}.", name, limit);
        server.setOptionUInt("operationLimits.maxNodesPerRead", configuration.limits.maxNodesPerRead);
        appLogger()->info("OpcUaManager, connection [{}]: operationLimit.maxNodesPerRead = {}.", name,
                          configuration.limits.maxNodesPerRead);
        return true;
    });
}
