#include "backends/TimeSeriesDb.h"

#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"
#include "core/Helper.h"

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ReleaseInProgress.h>
#include <opcua/runtime/ThreadName.h>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>
#include <utility>
#include <thread>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// The state of one worker thread; every worker belongs to exactly one back end.
thread_local std::shared_ptr<std::vector<TEV::kzl::StorageUnit>> currentBatch;
thread_local int32_t threadNumber = 0;
thread_local uint32_t transactionId = 0;
thread_local DateTime lastSendTime;
thread_local DateTime lastConnectionCheckTime;
thread_local uint32_t failedWritesInARow = 0;

// Once more values wait in the buffer than this, a worker takes batches of this many (or of
// numberOfValuesInWriteBatch when that is larger), and the records a broker confirmed one by one
// leave the buffer in groups of as many. Every batch costs one commit in the database and every
// group one synchronised deletion in the buffer, which shares the disk and its write lock with
// collection; at the default of 1,000 values those commits, not the values, set the rate, and the
// backlog would grow without bound.
constexpr uint32_t backlogBatchValues = 10000;
constexpr uint32_t largeBacklogBatchValues = 50000;

// A batch read beside the write of the one before it, with the deletion of the batch committed
// before that. Both wait for the buffer's stages and for its disk, which the worker would otherwise
// do between two writes while the database has nothing to do.
struct ReadAhead {
    std::shared_ptr<std::vector<TEV::kzl::StorageUnit>> units = std::make_shared<std::vector<TEV::kzl::StorageUnit>>();
    OperationResult readResult;
    OperationResult deleteResult;
    // Last, so that it is destroyed first: the future of std::async waits for the task, which
    // writes into the members above.
    std::future<void> task;
};
thread_local std::shared_ptr<ReadAhead> readAhead;
// The worker's last batch: committed by the database, deleted from the buffer by the next
// read-ahead or before the next write.
thread_local std::shared_ptr<std::vector<TEV::kzl::StorageUnit>> committedBatch;
// The back end whose callbacks the worker served last in this pass, held so that the references
// of further callbacks on this thread are never the last and can drop on the spot: a client
// answers every message on the worker that polls it, and handing each reference to the releasing
// thread cost a wake-up of that thread per message. Handed there once per pass.
thread_local std::shared_ptr<TimeSeriesDb> callbackOwner;

void releaseCallbackOwner()
{
    if (callbackOwner) {
        TEV::OpcUa::Utils::releaseElsewhere([held = std::move(callbackOwner)]() mutable { held.reset(); },
                                            "a back end referenced by a callback on its worker");
    }
    callbackOwner.reset();
}

// "tsdb-pg-1": the back end's kind in short and the worker's number, as thread lists show it.
std::string workerThreadName(const std::string& type, int number)
{
    static const std::pair<const char*, const char*> shortNames[] = {
        {"PostgreSQL", "pg"},   {"MySQL", "mysql"}, {"MSSQL", "mssql"},     {"SQLite", "sqlite"},
        {"InfluxDb", "influx"}, {"Kafka", "kafka"}, {"Confluent", "kafka"}, {"MQTT", "mqtt"}};
    std::string kind = "db";
    for (const auto& [name, shortName] : shortNames) {
        if (type == name) {
            kind = shortName;
        }
    }
    return "tsdb-" + kind + "-" + std::to_string(number);
}

void reportDeletion(const OperationResult& result, TimeSeriesDb& backEnd)
{
    if (!result.isGood()) {
        const std::string message =
            "TimeSeriesDb: Failed to delete delivered records from local storage, error: " + result.toString();
        appLogger()->critical("{}", message);
        backEnd.setLastError(message);
    }
}

} // namespace

uint32_t TimeSeriesDb::batchSizeFor(int64_t waitingValues)
{
    const uint32_t configured = std::max<uint32_t>(settings.numberOfValuesInWriteBatch, 1);
    if (waitingValues <= static_cast<int64_t>(backlogBatchValues)) {
        return configured;
    }
    // A backlog of several such batches goes faster still in larger ones.
    const uint32_t backlogBatch =
        waitingValues > static_cast<int64_t>(largeBacklogBatchValues) ? largeBacklogBatchValues : backlogBatchValues;
    return std::max(configured, backlogBatch);
}

std::shared_ptr<std::vector<TEV::kzl::StorageUnit>>& TimeSeriesDb::getCurrentBatch() { return currentBatch; }

std::chrono::milliseconds TimeSeriesDb::retryPause(uint32_t failuresInARow) const
{
    const int64_t longest = std::max<int64_t>(reconnectInterval, 1);
    int64_t pause = 1;
    for (uint32_t i = 1; i < failuresInARow && pause < longest; ++i) {
        pause *= 2;
    }
    return std::chrono::milliseconds(std::min(pause, longest));
}

bool TimeSeriesDb::StartQueueProcessing()
{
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
    numberOfThreads = static_cast<int32_t>(std::clamp<int64_t>(threads, 1, 512));

    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    stopFlag = false;
    appLogger()->info("{}: starting {} worker thread(s).", getInfo(), numberOfThreads);
    for (int index = 0; index < numberOfThreads; ++index) {
        queueProcessingThreads.push_back(
            std::make_shared<boost::thread>([this, index]() { queueProcessingLoop(index); }));
    }
    return true;
}

void TimeSeriesDb::StopQueueProcessing() { StopThreads(); }

TimeSeriesDb::CallbackReference::~CallbackReference()
{
    // Only the workers number themselves.
    if (!manager || threadNumber == 0 || callbackOwner == manager) {
        return;
    }
    releaseCallbackOwner();
    callbackOwner = std::move(manager);
}

void TimeSeriesDb::StopThreads()
{
    std::vector<std::shared_ptr<boost::thread>> threads;
    {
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
        const bool flush = shuttingDown || queueCompletedRecords.size() >= batchSize ||
                           !lastRecordsDeleteTime.isSet() ||
                           Helper::millisecondsSince(lastRecordsDeleteTime) >= settings.maxWriteInterval;
        if (!flush) {
            return;
        }
        while (!queueCompletedRecords.empty() && (shuttingDown || keys.size() < batchSize)) {
            keys.push_back(queueCompletedRecords.front());
            queueCompletedRecords.pop();
        }
        lastRecordsDeleteTime.now();
    }
    if (keys.empty()) {
        return;
    }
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
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    if (lastStatusLogTime.isSet() && DateTime::diffInSeconds(lastStatusLogTime, DateTime(true)) < statusLogInterval) {
        return false;
    }
    lastStatusLogTime.now();
    return true;
}

void TimeSeriesDb::releaseBatchAfterFailure(const std::shared_ptr<TEV::kzl::LocalbufferManager>& buffer,
                                            bool& batchHandedOut)
{
    if (!batchHandedOut || !buffer || !currentBatch || currentBatch->empty()) {
        batchHandedOut = false;
        return;
    }
    batchHandedOut = false;
    const auto result = buffer->CancelReadBatch(currentBatch);
    if (!result.isGood()) {
        const std::string message =
            getLastError() + " Failed to delete delivered records from local storage, error: " + result.toString();
        appLogger()->error("{}", message);
        setLastError(message);
    }
}

bool TimeSeriesDb::takeReadAhead(OperationResult& readResult)
{
    if (!readAhead) {
        return false;
    }
    const std::shared_ptr<ReadAhead> ahead = std::move(readAhead);
    readAhead.reset();
    ahead->task.wait();
    reportDeletion(ahead->deleteResult, *this);
    currentBatch = ahead->units;
    readResult = ahead->readResult;
    return true;
}

void TimeSeriesDb::startReadAhead(const std::shared_ptr<TEV::kzl::LocalbufferManager>& buffer, uint32_t batchSize)
{
    std::shared_ptr<std::vector<TEV::kzl::StorageUnit>> committed = std::move(committedBatch);
    committedBatch.reset();
    const auto deleteNow = [&] {
        if (committed && !committed->empty()) {
            reportDeletion(buffer->CompleteReadBatch(committed), *this);
        }
    };
    // Only while a backlog waits: below it the worker takes what there is, one batch at a time.
    if (!buffer || buffer->waitingRecords() <= static_cast<int64_t>(backlogBatchValues)) {
        deleteNow();
        return;
    }
    auto ahead = std::make_shared<ReadAhead>();
    try {
        // The task holds the record by a plain pointer: a shared one inside the record's own future
        // would keep the record alive for ever.
        const uint32_t shares = static_cast<uint32_t>(std::max(numberOfThreads, 1));
        const uint32_t share = static_cast<uint32_t>(threadNumber - 1);
        ahead->task =
            std::async(std::launch::async, [this, buffer, ahead = ahead.get(), committed, batchSize, shares, share] {
                try {
                    if (committed && !committed->empty()) {
                        ahead->deleteResult = buffer->CompleteReadBatch(committed);
                    }
                    ahead->readResult = buffer->ReadBatch(batchSize, 0, ahead->units, stopFlag, shares, share);
                } catch (const std::exception& error) {
                    ahead->readResult = OperationResult(StatusCode::BadUnexpectedError, error.what());
                } catch (...) {
                    ahead->readResult = OperationResult(StatusCode::BadUnexpectedError, "reading ahead failed");
                }
            });
    } catch (const std::exception& error) {
        appLogger()->warn("{}: reading the next batch ahead failed to start: {}", getInfo(), error.what());
        deleteNow();
        return;
    }
    readAhead = ahead;
}

void TimeSeriesDb::dropReadAhead(const std::shared_ptr<TEV::kzl::LocalbufferManager>& buffer)
{
    OperationResult ignored;
    if (takeReadAhead(ignored) && buffer && currentBatch && !currentBatch->empty()) {
        const auto released = buffer->CancelReadBatch(currentBatch);
        if (!released.isGood()) {
            appLogger()->error("{}: failed to release the batch read ahead, error: {}", getInfo(), released.toString());
        }
    }
    if (currentBatch) {
        currentBatch->clear();
    }
    if (committedBatch && !committedBatch->empty() && buffer) {
        reportDeletion(buffer->CompleteReadBatch(committedBatch), *this);
    }
    committedBatch.reset();
}

void TimeSeriesDb::pauseBeforeRetry()
{
    ++failedWritesInARow;
    const auto until = std::chrono::steady_clock::now() + retryPause(failedWritesInARow);
    // In short steps, so that a stop is not held up by the pause.
    while (!stopFlag && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
}

void TimeSeriesDb::queueProcessingLoop(int index)
{
    threadNumber = index + 1;
    TEV::OpcUa::Utils::setThreadName(workerThreadName(getType(), threadNumber));
    failedWritesInARow = 0;
    transactionId = 0;
    lastSendTime = 0;
    lastConnectionCheckTime = 0;
    appLogger()->info("{}: Starting queue processing thread #{}", getInfo(), threadNumber);
    appLogger()->flush();
    currentBatch = std::make_shared<std::vector<TEV::kzl::StorageUnit>>();
    currentBatch->reserve(settings.numberOfValuesInWriteBatch);

    // Nothing a subclass throws may end the thread: it is logged, the batch released, and the
    // worker goes on with its next pass.
    auto guarded = [this](const char* where, const auto& operation) {
        try {
            operation();
            return true;
        } catch (const std::exception& error) {
            repeatedLines.log(appLogger(), spdlog::level::critical,
                              fmt::format("{}: exception in queue processing thread #{} ({}): {}", getInfo(),
                                          threadNumber, where, error.what()));
        } catch (...) {
            repeatedLines.log(appLogger(), spdlog::level::critical,
                              fmt::format("{}: unknown exception in queue processing thread #{} ({})", getInfo(),
                                          threadNumber, where));
        }
        return false;
    };

    guarded("start", [&] {
        LogStatus("Started");
        onStartProcessingThread(threadNumber);
    });

    uint32_t writtenBatchesSincePause = 0;
    while (true) {
        bool batchHandedOut = false;
        bool keepRunning = true;
        const bool passed =
            guarded("batch", [&] { keepRunning = queueProcessingPass(writtenBatchesSincePause, batchHandedOut); });
        if (!passed) {
            releaseBatchAfterFailure(localBuffer.lock(), batchHandedOut);
            if (currentBatch) {
                currentBatch->clear();
            }
            guarded("release", [&] { dropReadAhead(localBuffer.lock()); });
            pauseBeforeRetry();
        }
        if (!keepRunning || stopFlag) {
            break;
        }
    }

    appLogger()->info("{}: Exiting queue processing thread #{}", getInfo(), threadNumber);
    guarded("exit", [&] { dropReadAhead(localBuffer.lock()); });
    guarded("exit", [&] {
        LogStatus("Stopped");
        onExitProcessingThread();
    });
    releaseCallbackOwner();
    currentBatch.reset();
}

bool TimeSeriesDb::queueProcessingPass(uint32_t& writtenBatchesSincePause, bool& batchHandedOut)
{
    const auto buffer = localBuffer.lock();
    if (!lastConnectionCheckTime.isSet() || DateTime::diffInSeconds(lastConnectionCheckTime, DateTime(true)) > 1) {
        lastConnectionCheckTime.now();
        CheckConnection(true);
    }
    if (stopFlag) {
        return false;
    }

    if (buffer && isConnected()) {
        const DateTime passStart(true);
        uint32_t waitTime = 10;
        if (lastSendTime.isSet()) {
            const int64_t sinceLastSend = Helper::millisecondsSince(lastSendTime);
            if (sinceLastSend >= 0 && sinceLastSend < settings.maxWriteInterval) {
                waitTime = settings.maxWriteInterval - static_cast<uint32_t>(sinceLastSend);
            }
        }
        const DateTime readStart(true);
        ++transactionId;
        OperationResult result;
        if (!takeReadAhead(result)) {
            // Each worker takes the values of its own share of the variables, so that the values of
            // one variable reach the database in their order however many workers write.
            result = buffer->ReadBatch(batchSizeFor(buffer->waitingRecords()), waitTime, currentBatch, stopFlag,
                                       static_cast<uint32_t>(std::max(numberOfThreads, 1)),
                                       static_cast<uint32_t>(threadNumber - 1));
        }
        batchHandedOut = result.isGood() && !currentBatch->empty();
        const size_t batchSize = currentBatch->size();
        if (batchSize > 0) {
            appLogger()->trace("TimeSeriesDb, batch {}/{} begin: read {} values from Local Storage in {} ms.",
                               threadNumber, transactionId, batchSize, Helper::millisecondsSince(readStart));
        }
        bool wrote = false;
        uint64_t valueCount = 0;
        if (batchHandedOut) {
            const DateTime addStart(true);
            for (const auto& unit : *currentBatch) {
                if (!AddToBatch(unit)) {
                    result = OperationResult(StatusCode::BadUnexpectedError);
                    break;
                }
            }
            appLogger()->trace("TimeSeriesDb: Added to Batch {}, {} values in {} ms.", transactionId, batchSize,
                               Helper::millisecondsSince(addStart));
            if (result.isGood()) {
                // The database writes this batch while the buffer deletes the one before and reads
                // the next: the order of the writes, and so of each variable's values, stays the
                // buffer's, and records still leave the buffer only once committed.
                if (canDeleteBatchAfterWrite()) {
                    startReadAhead(buffer, batchSizeFor(buffer->waitingRecords()));
                }
                valueCount = batchSize;
                lastSendTime.now();
                wrote = true;
                bool success = false;
                lostInCurrentBatch() = 0;
                if (WriteBatch()) {
                    // Values set aside (refused, not convertible) are counted lost, not written.
                    valueCount -= std::min<uint64_t>(lostInCurrentBatch(), valueCount);
                    appLogger()->trace("TimeSeriesDb, batch {}/{}: write to DB took {} ms for {} values", threadNumber,
                                       transactionId, Helper::millisecondsSince(lastSendTime), valueCount);
                    if (canDeleteBatchAfterWrite() && readAhead) {
                        // Deleted by the read-ahead of the next pass, or before the next write.
                        committedBatch =
                            std::exchange(currentBatch, std::make_shared<std::vector<TEV::kzl::StorageUnit>>());
                        batchHandedOut = false;
                        success = true;
                    } else if (canDeleteBatchAfterWrite()) {
                        const DateTime deleteStart(true);
                        const auto deleted = buffer->CompleteReadBatch(currentBatch);
                        batchHandedOut = false;
                        appLogger()->trace("TimeSeriesDb: deleted batch {}, {} records from Local Storage in {} ms.",
                                           transactionId, batchSize, Helper::millisecondsSince(deleteStart));
                        if (deleted.isGood()) {
                            success = true;
                        } else {
                            const std::string message =
                                "TimeSeriesDb: Failed to delete delivered records from local storage, error: " +
                                deleted.toString();
                            appLogger()->critical("{}", message);
                            setLastError(message);
                        }
                    } else {
                        batchHandedOut = false;
                        success = true;
                    }
                    if (++writtenBatchesSincePause > 9) {
                        writtenBatchesSincePause = 0;
                        std::this_thread::sleep_for(std::chrono::microseconds(10));
                    }
                } else {
                    releaseBatchAfterFailure(buffer, batchHandedOut);
                    dropReadAhead(buffer);
                    pauseBeforeRetry();
                }
                if (success) {
                    failedWritesInARow = 0;
                    repeatedLines.flush(appLogger());
                }
                onWriteBatchComplete(success, valueCount, true);
            } else {
                // A refused unit would otherwise keep the whole batch handed out until the next
                // start: release it, so that it is tried again, and count the attempt as failed.
                releaseBatchAfterFailure(buffer, batchHandedOut);
                dropReadAhead(buffer);
                onWriteBatchComplete(false, batchSize, true);
                pauseBeforeRetry();
            }
        } else {
            // Nothing to write: the batch committed last leaves the buffer now.
            if (committedBatch) {
                if (!committedBatch->empty()) {
                    reportDeletion(buffer->CompleteReadBatch(committedBatch), *this);
                }
                committedBatch.reset();
            }
            // A read cut short by the stop of the worker or of the buffer is no failure.
            const bool stopped =
                result.code == StatusCode::BadRequestCancelledByClient || result.code == StatusCode::BadShutdown;
            if (!result.isGood() && !stopped) {
                const std::string message = "Failed to read data from local buffer, error: " + result.toString() + ".";
                repeatedLines.log(appLogger(), spdlog::level::err, message);
                setLastError(message);
            }
            // A worker with a share finds the records of the others in its way until they are
            // committed; it looks again a little later rather than walking past them every
            // millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(numberOfThreads > 1 ? 10 : 1));
        }
        currentBatch->clear();
        if (wrote) {
            appLogger()->trace("TimeSeriesDB, batch {}/{} end: it took total {} ms to read {} values and forward.",
                               threadNumber, transactionId, Helper::millisecondsSince(passStart), valueCount);
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    if (statusLogDue()) {
        LogStatus("Running");
    }
    Poll();
    processCompletedRecordsQueue(false);
    releaseCallbackOwner();
    return true;
}
