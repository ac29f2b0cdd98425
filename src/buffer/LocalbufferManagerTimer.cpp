// The periodic check of the buffer's folder: its size on disk, the space left on its file system
// and the lock slots of dead processes. Runs on the library's timer threads, never on the store or
// read path.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "core/Helper.h"

#include <chrono>
#include <filesystem>

namespace TEV::kzl {

void LocalbufferManager::folderSizeTick(uint32_t /*id*/)
{
    if (shutdownFlag || timerInProgress.exchange(true)) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    watchBacklog(start);
    // Also when no back end reads: delivered records whose deletion failed leave the buffer.
    retryPendingDeletions();
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        folder = stats.dataBaseFolderName;
    }
    // A folder that vanished or a file system that cannot be asked ends the tick cleanly.
    std::error_code error;
    const auto canonical = std::filesystem::canonical(std::filesystem::absolute(folder, error), error);
    std::filesystem::space_info space{};
    bool spaceKnown = false;
    if (!error) {
        space = std::filesystem::space(canonical, error);
        spaceKnown = !error;
    }
    if (!spaceKnown) {
        detail::appLogger()->error("Local Storage: Failed to get size of the database folder, error: {}.",
                                   error ? error.message() : std::string("unknown"));
    } else {
        uint64_t folderSize = 0;
        const std::string sizeError = Helper::getFolderSize(pathToDatabaseFolder, folderSize);
        if (sizeError.empty()) {
            {
                std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
                stats.databaseFolderSize = folderSize;
                stats.availableSpace = space.available;
            }
            detail::appLogger()->trace(
                "Local Storage: database folder size is {} bytes, took {} ms to calculate.", folderSize,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
        } else {
            detail::appLogger()->error("Local Storage: Failed to get size of the database folder, error: {}.",
                                       sizeError);
        }
    }

    // Under the read stage's mutex: the write path may open the environment again.
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    if (lmdbEnv != nullptr) {
        int dead = 0;
        const int code = mdb_reader_check(lmdbEnv, &dead);
        if (code != MDB_SUCCESS) {
            detail::consoleLogger()->critical("Local Storage: failed to check file locks, error: {}.",
                                              getErrorString(code));
            detail::appLogger()->critical("Local Storage: failed to check file locks, error: {}.",
                                          getErrorString(code));
        } else {
            detail::appLogger()->trace("Local Storage: check file locks succeeded, freed {} lock slots.", dead);
        }
    }
    readLock.unlock();
    timerInProgress = false;
}

void LocalbufferManager::watchBacklog(std::chrono::steady_clock::time_point now)
{
    // The folder timer's thread: the values staged by now are counted once committed.
    waitForStaged(std::chrono::milliseconds(2000));
    BacklogWatch::Sample sample;
    sample.time = now;
    bool wasGrowing = false;
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        sample.added = stats.totalWrites;
        sample.deleted = stats.totalDeletes;
        sample.backlog = stats.numberOfRecords;
        wasGrowing = stats.backlogGrowing;
    }
    const auto report = backlogWatch.add(sample);
    if (!report) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        // The rates stay those of the last whole minute; a stall only tells that the backlog grows.
        if (!report->stallSeen) {
            stats.valuesInPerSecond = report->inPerSecond;
            stats.valuesOutPerSecond = report->outPerSecond;
        }
        stats.backlogGrowing = report->growing;
    }
    if (report->stallSeen) {
        detail::appLogger()->warn("Local Storage: the backlog grows: nothing forwarded for {:.0f} s while {:.0f} "
                                  "values/s were stored, {} values waiting ({:+} in that time).",
                                  report->seconds, report->inPerSecond, report->backlog, report->growth);
    } else if (report->growing) {
        detail::appLogger()->warn(
            "Local Storage: the backlog grows: {:.0f} values/s stored, {:.0f} values/s forwarded, {} values waiting "
            "({:+} in the last minute).",
            report->inPerSecond, report->outPerSecond, report->backlog, report->growth);
    } else if (wasGrowing) {
        detail::appLogger()->info(
            "Local Storage: the backlog no longer grows: {:.0f} values/s stored, {:.0f} values/s forwarded, {} values "
            "waiting ({:+} in the last minute).",
            report->inPerSecond, report->outPerSecond, report->backlog, report->growth);
    }
}

} // namespace TEV::kzl
