// Restart after configuration changes, stop and disconnection of the collection.
#include "collection/OpcUaManager.h"

#include "backends/TimeSeriesDb.h"
#include "core/Loggers.h"
#include "configuration/GlobalConfig.h"

#include <opcua/client/Connection.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <future>
#include <iostream>
#include <utility>
#include <vector>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Connection;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::OperationResult;

namespace {

// Restart timer: each tick checks whether the changes have settled.
constexpr uint64_t restartTickMilliseconds = 2000;
// A failed start is tried again after this long.
constexpr uint64_t startRetryMilliseconds = 5000;
constexpr auto disconnectWaitLimit = std::chrono::seconds(10);

std::shared_future<OperationResult> disconnectConnection(const std::shared_ptr<Connection>& connection)
{
    return connection->disconnect(false, true, &Connection::handleConnectDisconnect);
}

// Clears the flag when the restart ends, also by an exception.
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag = false; }
};

} // namespace

void OpcUaManager::onConfigChanged()
{
    const bool collectorEnabled = globalConfig.isCollectorAgentEnabled();
    auto lock = getLock();
    lastConfigChangeTime.now();
    if (restartTimerId == 0) {
        armRestartTimer(collectorEnabled);
    }
}

void OpcUaManager::armRestartTimer(bool collectorEnabled)
{
    auto timer = TEV::OpcUa::Utils::getTimer();
    if (!timer) {
        appLogger()->critical(
            "OpcUaManager: no timer to restart collection with; the configuration change is not applied.");
        return;
    }
    std::weak_ptr<OpcUaManager> weakSelf = weak_from_this();
    OpcUaManager* plain = this;
    const bool owned = !weakSelf.expired();
    restartTimerId = timer->add(
        restartTickMilliseconds,
        [weakSelf, plain, owned, collectorEnabled](uint32_t) {
            if (!owned) {
                plain->restartCheck(collectorEnabled);
                return;
            }
            if (auto self = weakSelf.lock()) {
                self->restartCheck(collectorEnabled);
            }
        },
        restartTickMilliseconds);
}

void OpcUaManager::restartCheck(bool collectorEnabled)
{
    {
        auto lock = getLock();
        if (restartTimerId == 0) {
            return; // removed while this tick was on its way
        }
        DateTime now;
        now.now();
        if (DateTime::diffInSeconds(lastConfigChangeTime, now) <= 2) {
            return;
        }
        if (restarting) {
            // A change that came during a running restart gets a restart of its own: the timer
            // stays armed and a later tick starts it once the running one has finished.
            return;
        }
        if (auto timer = TEV::OpcUa::Utils::getTimer()) {
            timer->remove(restartTimerId);
        }
        restartTimerId = 0;
        lastConfigChangeTime = DateTime();
        restarting = true;
    }
    // A restart waits for disconnections and the configuration database: it runs on a thread of
    // its own so that it occupies no thread of the library's pools, which the connections need
    // to complete those waits.
    if (weak_from_this().expired()) {
        performRestart(collectorEnabled);
        return;
    }
    runDetached(
        [collectorEnabled](const std::shared_ptr<OpcUaManager>& self) { self->performRestart(collectorEnabled); });
}

void OpcUaManager::performRestart(bool collectorEnabled)
{
    ClearOnExit clear{restarting};
    std::lock_guard lifecycle(lifecycleMutex);
    spdlog::critical("OpcUaManager stopping to apply configuration changes");
    try {
        stop();
        if (auto tsdb = backEnd()) {
            tsdb->onConfigChanged();
        }
    } catch (const std::exception& e) {
        appLogger()->critical("OpcUaManager: failed to stop collection to apply configuration changes: {}", e.what());
    }
    if (!collectorEnabled) {
        spdlog::info("OpcUaManager not started: collector agent is not enabled.");
        std::cout << "OpcUaManager not started: collector agent is not enabled." << std::endl;
        return;
    }
    if (pausedForFullBuffer) {
        spdlog::info("OpcUaManager: collection stays paused until the local buffer accepts values again.");
        return;
    }
    spdlog::critical("OpcUaManager starting to apply configuration changes");
    startCollection();
}

void OpcUaManager::startCollection()
{
    if (run()) {
        spdlog::critical("OpcUaManager started.");
        return;
    }
    spdlog::critical("OpcUaManager failed to start, trying again in {} seconds.", startRetryMilliseconds / 1000);
    armStartRetry();
}

void OpcUaManager::armStartRetry()
{
    auto lock = getLock();
    auto timer = TEV::OpcUa::Utils::getTimer();
    if (startRetryTimerId != 0 || !timer) {
        return;
    }
    std::weak_ptr<OpcUaManager> weakSelf = weak_from_this();
    if (weakSelf.expired()) {
        return;
    }
    startRetryTimerId = timer->add(startRetryMilliseconds, [weakSelf](uint32_t) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        {
            auto lock = self->getLock();
            self->startRetryTimerId = 0;
            // A pending or running restart starts collection itself.
            if (self->restartTimerId != 0 || self->restarting || self->pausedForFullBuffer) {
                return;
            }
        }
        self->runDetached([](const std::shared_ptr<OpcUaManager>& manager) {
            std::lock_guard lifecycle(manager->lifecycleMutex);
            {
                auto lock = manager->getLock();
                if (manager->restartTimerId != 0 || manager->restarting || manager->pausedForFullBuffer) {
                    return;
                }
            }
            manager->startCollection();
        });
    });
}

void OpcUaManager::stop()
{
    ConnectionMap connections;
    {
        auto lock = getLock();
        connections.swap(opcUaServerConnections);
        servers.clear();
        variables.clear();
        groupedVariables.clear();
    }
    struct Pending {
        std::shared_ptr<Connection> connection;
        std::string name;
        std::shared_future<OperationResult> future;
    };
    std::vector<Pending> pending;
    pending.reserve(connections.size());
    for (const auto& [id, connection] : connections) {
        if (connection) {
            pending.push_back({connection, connection->GetName(), disconnectConnection(connection)});
        }
    }
    connections.clear();
    const auto deadline = std::chrono::steady_clock::now() + disconnectWaitLimit;
    for (auto& entry : pending) {
        // All disconnections run at once: each is given what is left of the 10 s measured from
        // the first wait, and at least a moment.
        const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                        std::chrono::milliseconds(1));
        if (entry.connection->waitForDisconnection(entry.future,
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
            continue;
        }
        spdlog::error("OpcUaManager: connection {} failed to disconnect within expected time.", entry.name);
        std::cerr << "OpcUaManager: connection " << entry.name << " failed to disconnect within expected time."
                  << std::endl;
        // Releasing the last reference would wait for the disconnection in the connection's
        // destructor: the manager keeps the connection until its disconnection has completed.
        auto lock = getLock();
        lingeringConnections.emplace_back(std::move(entry.connection), entry.future);
    }
    pending.clear();
    // Those that have completed their disconnection meanwhile are released.
    std::vector<std::shared_ptr<Connection>> finished;
    {
        auto lock = getLock();
        for (auto it = lingeringConnections.begin(); it != lingeringConnections.end();) {
            if (it->first->waitForDisconnection(it->second, std::chrono::milliseconds(0))) {
                finished.push_back(std::move(it->first));
                it = lingeringConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
    finished.clear();
    // No value arrives any more: the window still running is logged now.
    flushLostAtServerLog(true);
    std::cout << "OpcUaManager stopped." << std::endl;
}

void OpcUaManager::disconnectServers(ConnectionMap& connections)
{
    std::vector<std::pair<std::shared_ptr<Connection>, std::shared_future<OperationResult>>> pending;
    pending.reserve(connections.size());
    for (const auto& [id, connection] : connections) {
        if (connection) {
            pending.emplace_back(connection, disconnectConnection(connection));
        }
    }
    for (auto& [connection, future] : pending) {
        awaitDisconnection(connection, future);
    }
}

void OpcUaManager::awaitDisconnection(const std::shared_ptr<Connection>& connection,
                                      const std::shared_future<OperationResult>& disconnection)
{
    while (!connection->waitForDisconnection(disconnection, disconnectWaitLimit)) {
        appLogger()->error("OpcUaManager: connection {} has not disconnected after {} s more.", connection->GetName(),
                           disconnectWaitLimit.count());
    }
}
