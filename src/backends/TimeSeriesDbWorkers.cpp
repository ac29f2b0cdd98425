/*
 * Starts and joins the worker threads of a back end, sizes their batches and retry pauses, and
 * empties the queue of confirmed records. Each thread runs one Worker until stopFlag is set.
 * completeReadRecord queues a key under statChangeMutex; processCompletedRecordsQueue takes keys
 * out under the same mutex and deletes them from the local buffer after letting it go. A start
 * first stops the workers still running.
 */
#include "backends/TimeSeriesDbWorker.h"

#include "buffer/LocalbufferManager.h"
#include "core/Helper.h"
#include "core/Loggers.h"

#include <opcua/runtime/ReleaseInProgress.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;

uint32_t TimeSeriesDb::batchSizeFor(int64_t waitingValues)
{
    // A configured 0 counts as 1, so a batch size is never zero.
    const uint32_t configured = std::max<uint32_t>(settings.numberOfValuesInWriteBatch, 1);
    if (waitingValues <= static_cast<int64_t>(backlogBatchValues)) {
        return configured;
    }
    // A backlog of several such batches goes faster still in larger ones.
    const uint32_t backlogBatch =
        waitingValues > static_cast<int64_t>(largeBacklogBatchValues) ? largeBacklogBatchValues : backlogBatchValues;
    // The larger size wins, so a backlog never shrinks a batch below the configured size.
    return std::max(configured, backlogBatch);
}

std::chrono::milliseconds TimeSeriesDb::retryPause(uint32_t failuresInARow) const
{
    // Doubles from 1 ms per failure up to this limit: with 1000, the first failure waits 1 ms, the
    // fifth 16 ms and the eleventh 1000 ms, cut from 1024. The loop ends at the limit, however
    // long the failures go on.
    const int64_t longest = std::max<int64_t>(reconnectInterval, 1);
    int64_t pause = 1;
    for (uint32_t i = 1; i < failuresInARow && pause < longest; ++i) {
        pause *= 2;
    }
    return std::chrono::milliseconds(std::min(pause, longest));
}

bool TimeSeriesDb::StartQueueProcessing()
{
    // Joins earlier workers, so that two sets never run side by side. It also sets stopFlag, which
    // is why the flag is cleared further down.
    StopThreads();
    int64_t threads = 1;
    if (getType() != "SQLite") {
        if (settings.hasOption("numberOfConnections")) {
            threads = settings.getOptionInt("numberOfConnections");
        } else if (settings.hasOption("numberOfThreads")) {
            threads = settings.getOptionInt("numberOfThreads");
        } else {
            threads = defaultWorkerCount();
        }
    }
    // An option of 0 still gives one worker, and 2000 gives 512.
    numberOfThreads = static_cast<int32_t>(std::clamp<int64_t>(threads, 1, 512));

    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    stopFlag = false;
    appLogger()->info("{}: starting {} worker thread(s).", getInfo(), numberOfThreads);
    for (int index = 0; index < numberOfThreads; ++index) {
        // The thread holds a plain pointer to the back end, which must therefore outlive it until
        // StopThreads has joined it.
        queueProcessingThreads.push_back(
            std::make_shared<boost::thread>([this, index]() { Worker(*this, index + 1).run(); }));
    }
    return true;
}

void TimeSeriesDb::StopQueueProcessing() { StopThreads(); }

std::shared_ptr<TimeSeriesDb>
TimeSeriesDb::CallbackReference::onLibraryThread(const std::weak_ptr<TimeSeriesDb>& manager)
{
    if (Worker::onThisThread() == nullptr) {
        TEV::OpcUa::Utils::markWorkerThread();
    }
    return manager.lock();
}

TimeSeriesDb::CallbackReference::~CallbackReference()
{
    Worker* worker = Worker::onThisThread();
    if (manager && worker != nullptr) {
        worker->keepCallbackOwner(std::move(manager));
    }
}

void TimeSeriesDb::StopThreads()
{
    std::vector<std::shared_ptr<boost::thread>> threads;
    {
        // The list is swapped out so that the joins below run without the mutex: a worker that
        // needs it to finish would otherwise wait for this thread while this thread waits for it.
        // A second stop finds the list empty and returns at once.
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        threads.swap(queueProcessingThreads);
        stopFlag = true;
    }
    if (threads.empty()) {
        return;
    }
    // A stop that hangs names the back end whose workers it waits for.
    const TEV::OpcUa::Utils::ReleaseInProgress note(
        fmt::format("time-series back end {}: its {} worker thread(s)", getInfo(), threads.size()));
    for (const auto& thread : threads) {
        if (thread && thread->joinable()) {
            thread->join();
        }
    }
}

void TimeSeriesDb::onExitProcessingThread() { processCompletedRecordsQueue(true); }

void TimeSeriesDb::completeReadRecord(TEV::kzl::DbId& dbId)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    queueCompletedRecords.push(dbId);
}

void TimeSeriesDb::processCompletedRecordsQueue(bool shuttingDown)
{
    std::vector<TEV::kzl::DbId> keys;
    const auto buffer = localBuffer.lock();
    const size_t batchSize = batchSizeFor(buffer ? buffer->waitingRecords() : 0);
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        // A few keys wait until maxWriteInterval has passed since the last flush; a full batch,
        // the first call or a shutdown does not wait.
        const bool flush = shuttingDown || queueCompletedRecords.size() >= batchSize ||
                           !lastRecordsDeleteTime.isSet() ||
                           Helper::millisecondsSince(lastRecordsDeleteTime) >= settings.maxWriteInterval;
        if (!flush) {
            return;
        }
        // With 1200 keys queued and a batch size of 500, one call takes 500 and leaves 700 for
        // later calls; a shutdown takes them all.
        while (!queueCompletedRecords.empty() && (shuttingDown || keys.size() < batchSize)) {
            keys.push_back(queueCompletedRecords.front());
            queueCompletedRecords.pop();
        }
        lastRecordsDeleteTime.now();
    }
    if (keys.empty()) {
        return;
    }
    // Runs outside the mutex, so that threads queueing further keys do not wait for the deletion.
    if (buffer) {
        const auto result = buffer->CompleteReadBatch(keys);
        if (!result.isGood()) {
            appLogger()->error("TimeSeriesDb: failed to delete forwarded records from local storage, error: {}.",
                               result.toString());
        }
    }
}

bool TimeSeriesDb::statusLogDue()
{
    if (statusLogInterval == 0) {
        return false;
    }
    // Test and update share one lock, so that of several workers only one gets true per interval.
    // The first call gets it at once, as no time is set yet.
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    if (lastStatusLogTime.isSet() && DateTime::diffInSeconds(lastStatusLogTime, DateTime(true)) < statusLogInterval) {
        return false;
    }
    lastStatusLogTime.now();
    return true;
}
