// Collection pauses while the local buffer has no room: draining the servers into a buffer that
// refuses every value would only lose them. Once the buffer accepts values again (a back end
// delivered records, or the buffer was given more room), collection starts by itself.
#include "collection/OpcUaManager.h"

#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>

#include <algorithm>
#include <chrono>
#include <iostream>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::ConnectionState;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// How often a paused collection asks the buffer whether it takes values again.
constexpr uint64_t resumeCheckMilliseconds = 2000;
// Collection starts again only once the buffer has room for more than the next store: for twenty
// stores of the size it refused, or two seconds at the rate of the last minute, whichever is more
// (at most a million values). A start into room for one store would pause again at once: the
// drain of a backlog frees pages only once every record on them has left.
constexpr size_t resumeRoomStores = 20;
constexpr double resumeRoomSeconds = 2.0;
constexpr size_t resumeRoomMostValues = 1000000;

int64_t steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void OpcUaManager::onBufferRefused(const OperationResult& result, size_t refusedValues)
{
    // The buffer counts every refused value as lost; only the first refusal pauses and reports.
    if (pausedForFullBuffer.exchange(true)) {
        return;
    }
    pausedSince = steadyMilliseconds();
    refusedAtPause = refusedValues;
    std::string figures;
    if (const auto localBuffer = buffer()) {
        // A publish callback: the figures as they are, without waiting for the buffer's writer.
        const auto stats = localBuffer->getStats(false);
        figures = fmt::format(" Local Storage holds {} records, {} bytes used of a {} byte map, {} bytes available on "
                              "the disk, {} values lost in all.",
                              stats.numberOfRecords, stats.usedSpaceSize, stats.dbMapSize, stats.availableSpace,
                              stats.totalLost);
    }
    const std::string cause = result.toString();
    appLogger()->critical(
        "OpcUaManager: collection paused, the local buffer refused {} values for lack of space: {}.{} "
        "Collection starts again by itself once the buffer accepts values.",
        refusedValues, cause, figures);
    pauseCollection(cause);
}

void OpcUaManager::pauseCollection(const std::string& cause)
{
    std::vector<ServerStatus> statuses;
    {
        auto lock = getLock();
        const OperationResult paused(StatusCode::BadOutOfMemory,
                                     "Collection paused: the local buffer is full (" + cause + ").");
        for (const auto& [serverId, connection] : opcUaServerConnections) {
            ServerStatus status;
            status.id = serverId;
            status.state = ConnectionState::Disconnected;
            status.isActive = true;
            status.result = paused;
            mapServerStatuses[serverId] = status;
            statuses.push_back(status);
        }
    }
    // Stopping waits for the disconnections: not on the thread of a connection's callback.
    runDetached([statuses](const std::shared_ptr<OpcUaManager>& self) {
        std::lock_guard lifecycle(self->lifecycleMutex);
        if (!self->pausedForFullBuffer) {
            return;
        }
        self->stop();
        auto lock = self->getLock();
        // A callback that was under way when the pause began may have written its status since.
        for (const auto& status : statuses) {
            self->mapServerStatuses[status.id] = status;
        }
        auto timer = TEV::OpcUa::Utils::getTimer();
        if (self->resumeTimerId != 0 || !timer) {
            return;
        }
        std::weak_ptr<OpcUaManager> weakSelf = self;
        self->resumeTimerId = timer->add(
            resumeCheckMilliseconds,
            [weakSelf](uint32_t) {
                if (auto manager = weakSelf.lock()) {
                    manager->resumeCheck();
                }
            },
            resumeCheckMilliseconds);
    });
}

void OpcUaManager::resumeCheck()
{
    auto removeTimer = [this] {
        auto lock = getLock();
        if (resumeTimerId != 0) {
            if (auto timer = TEV::OpcUa::Utils::getTimer()) {
                timer->remove(resumeTimerId);
            }
            resumeTimerId = 0;
        }
    };
    if (!pausedForFullBuffer) {
        removeTimer();
        return;
    }
    const auto localBuffer = buffer();
    if (!localBuffer) {
        return;
    }
    // An empty store passes the buffer's space checks without storing anything.
    std::vector<TEV::OpcUa::MonitoredItemNotification> none;
    std::vector<TEV::kzl::DataChangeContext> contexts;
    if (!localBuffer->Write(none, 0, contexts).isGood()) {
        return;
    }
    // A buffer emptied to its last record starts collection whatever room it has.
    const auto stats = localBuffer->getStats();
    const size_t room =
        std::min(resumeRoomMostValues, std::max(refusedAtPause.load() * resumeRoomStores,
                                                static_cast<size_t>(stats.valuesInPerSecond * resumeRoomSeconds)));
    if (stats.numberOfRecords > 0 && !localBuffer->CheckRoom(room).isGood()) {
        return;
    }
    removeTimer();
    runDetached([](const std::shared_ptr<OpcUaManager>& self) {
        std::lock_guard lifecycle(self->lifecycleMutex);
        if (!self->pausedForFullBuffer) {
            return;
        }
        self->pausedForFullBuffer = false;
        // The servers' values of the pause were never received: they are neither collected nor
        // lost. The log says how long the gap in the values is, at once and at any log level, as
        // it said the pause (the application log is flushed at critical lines only).
        appLogger()->critical(
            "OpcUaManager: the local buffer accepts values again, collection resumes after a pause of "
            "{:.1f} s; the values the servers produced meanwhile were not collected.",
            self->pausedSeconds());
        if (!self->run()) {
            appLogger()->critical("OpcUaManager failed to resume collection, trying again in a few seconds.");
            self->armStartRetry();
        }
    });
}

double OpcUaManager::pausedSeconds() const
{
    return static_cast<double>(steadyMilliseconds() - pausedSince.load()) / 1000.0;
}
