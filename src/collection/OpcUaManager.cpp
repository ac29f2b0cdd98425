// Construction, destruction and wiring of the collection manager.
#include "collection/OpcUaManager.h"

#include "backends/TimeSeriesDb.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"
#include "configuration/ConfigDbManager.h"

#include <opcua/client/Connection.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/ThreadName.h>
#include <opcua/runtime/Timer.h>

#include <exception>
#include <thread>

using TEV::kzl::detail::appLogger;

OpcUaManager::OpcUaManager() = default;

// Timers are removed and the connections taken over under the manager lock; the waits for
// disconnection come after it is released, so other threads can still take the lock meanwhile.
OpcUaManager::~OpcUaManager()
{
    ConnectionMap connections;
    decltype(lingeringConnections) lingering;
    {
        auto lock = getLock();
        if (auto timer = TEV::OpcUa::Utils::getTimer()) {
            for (uint32_t* id : {&restartTimerId, &startRetryTimerId, &resumeTimerId}) {
                // An id of 0 means that no timer is armed; resetting it keeps a removed id from
                // being used again.
                if (*id != 0) {
                    timer->remove(*id);
                    *id = 0;
                }
            }
        }
        connections = opcUaServerConnections;
        lingering.swap(lingeringConnections);
    }
    disconnectServers(connections);
    for (auto& [connection, future] : lingering) {
        awaitDisconnection(connection, future);
    }
    lingering.clear();
    // The window of server losses still running goes into the log before the manager does.
    flushLostAtServerLog(true);
    appLogger()->debug("OpcUaManager has been deleted");
}

void OpcUaManager::setLocalBuffer(std::weak_ptr<TEV::kzl::LocalbufferManager> buffer)
{
    // This mutex is separate from the manager lock, so wiring never waits for a thread that holds
    // that one.
    std::lock_guard lock(wiringMutex);
    localBuffer = std::move(buffer);
}

void OpcUaManager::setConfigDbManager(std::weak_ptr<ConfigDbManager> manager)
{
    std::lock_guard lock(wiringMutex);
    configManager = std::move(manager);
}

void OpcUaManager::setTsdbManager(std::weak_ptr<TimeSeriesDb> manager)
{
    // Taken before the move below empties the parameter; it also keeps the back end alive until
    // its option is read.
    const auto alive = manager.lock();
    {
        std::lock_guard lock(wiringMutex);
        tsdbManager = std::move(manager);
    }
    // With an empty or expired manager the option keeps its previous value.
    if (alive) {
        auto lock = getLock();
        replaceEmptyValueWithLastValue = alive->getOptionReplaceEmptyValueWithLastValue();
    }
}

std::shared_ptr<TimeSeriesDb> OpcUaManager::backEnd() const
{
    std::lock_guard lock(wiringMutex);
    // The returned pointer keeps the back end alive after the mutex is released; it is null once
    // the back end is detached or destroyed, so callers must check it.
    return tsdbManager.lock();
}

std::shared_ptr<TEV::kzl::LocalbufferManager> OpcUaManager::buffer() const
{
    std::lock_guard lock(wiringMutex);
    return localBuffer.lock();
}

std::shared_ptr<ConfigDbManager> OpcUaManager::database() const
{
    std::lock_guard lock(wiringMutex);
    return configManager.lock();
}

OpcUaManager::ConnectionMap OpcUaManager::getConnections()
{
    auto lock = getLock();
    return opcUaServerConnections;
}

void OpcUaManager::runDetached(std::function<void(const std::shared_ptr<OpcUaManager>&)> work)
{
    // Unlike shared_from_this(), this yields null instead of throwing when no shared pointer owns
    // the manager, which includes the time its destructor runs.
    auto self = weak_from_this().lock();
    if (!self) {
        // Not owned by a shared pointer (a manager on the stack): nothing can keep it alive.
        return;
    }
    // The thread holds the manager until the work is done; the manager may end on it.
    std::thread([self = std::move(self), work = std::move(work)]() mutable {
        TEV::OpcUa::Utils::setThreadName("collection");
        // An exception leaving a thread's function would end the whole process.
        try {
            work(self);
        } catch (const std::exception& e) {
            appLogger()->critical("OpcUaManager: unexpected exception: {}", e.what());
        } catch (...) {
            appLogger()->critical("OpcUaManager: unexpected exception of unknown type.");
        }
        // If this is the last reference, the destructor runs here and waits for the disconnections
        // on this thread.
        self.reset();
    }).detach();
}
