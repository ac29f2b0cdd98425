#include "backends/TimeSeriesDbWorker.h"

#include "buffer/LocalbufferManager.h"
#include "core/Helper.h"
#include "core/Loggers.h"

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ThreadName.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// Set for the life of a worker's loop, for the callbacks of client libraries that run on it.
thread_local TimeSeriesDb::Worker* workerOnThisThread = nullptr;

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

} // namespace

TimeSeriesDb::Worker::Worker(TimeSeriesDb& backEnd, int32_t number)
    : backEnd(backEnd), number(number), readAhead(workerThreadName(backEnd.getType(), number) + "-read")
{
    TEV::OpcUa::Utils::setThreadName(workerThreadName(backEnd.getType(), number));
    batch->reserve(backEnd.settings.numberOfValuesInWriteBatch);
    workerOnThisThread = this;
}

TimeSeriesDb::Worker::~Worker() { workerOnThisThread = nullptr; }

TimeSeriesDb::Worker* TimeSeriesDb::Worker::onThisThread() { return workerOnThisThread; }

template <typename Operation>
bool TimeSeriesDb::Worker::guarded(const char* where, const Operation& operation)
{
    // Nothing a back end throws may end the thread: it is logged, the batch released, and the
    // worker goes on with its next pass.
    try {
        operation();
        return true;
    } catch (const std::exception& error) {
        backEnd.repeatedLines.log(appLogger(), spdlog::level::critical,
                                  fmt::format("{}: exception in queue processing thread #{} ({}): {}",
                                              backEnd.getInfo(), number, where, error.what()));
    } catch (...) {
        backEnd.repeatedLines.log(
            appLogger(), spdlog::level::critical,
            fmt::format("{}: unknown exception in queue processing thread #{} ({})", backEnd.getInfo(), number, where));
    }
    return false;
}

void TimeSeriesDb::Worker::run()
{
    appLogger()->info("{}: Starting queue processing thread #{}", backEnd.getInfo(), number);
    appLogger()->flush();
    guarded("start", [&] {
        backEnd.LogStatus("Started");
        backEnd.onStartProcessingThread(number);
    });
    while (true) {
        batchHandedOut = false;
        bool keepRunning = true;
        if (!guarded("batch", [&] { keepRunning = pass(); })) {
            releaseBatchAfterFailure(backEnd.localBuffer.lock());
            batch->clear();
            guarded("release", [&] { dropReadAhead(backEnd.localBuffer.lock()); });
            pauseBeforeRetry();
        }
        if (!keepRunning || backEnd.stopFlag) {
            break;
        }
    }
    appLogger()->info("{}: Exiting queue processing thread #{}", backEnd.getInfo(), number);
    guarded("exit", [&] { dropReadAhead(backEnd.localBuffer.lock()); });
    guarded("exit", [&] {
        backEnd.LogStatus("Stopped");
        backEnd.onExitProcessingThread();
    });
    releaseCallbackOwner();
}

bool TimeSeriesDb::Worker::pass()
{
    const auto buffer = backEnd.localBuffer.lock();
    checkConnectionEverySecond();
    if (backEnd.stopFlag) {
        return false;
    }
    if (buffer && backEnd.isConnected()) {
        forwardBatch(buffer);
    } else {
        // The connection is tried again once a second: until then a pass has nothing to do, and
        // a worker that looked every millisecond spent a tenth of a processor on an outage.
        std::this_thread::sleep_for(disconnectedPause);
    }
    finishPass();
    return true;
}

void TimeSeriesDb::Worker::checkConnectionEverySecond()
{
    if (!lastConnectionCheckTime.isSet() || DateTime::diffInSeconds(lastConnectionCheckTime, DateTime(true)) > 1) {
        lastConnectionCheckTime.now();
        backEnd.CheckConnection(true);
    }
}

void TimeSeriesDb::Worker::forwardBatch(const BufferPointer& buffer)
{
    const DateTime passStart(true);
    ++transactionId;
    const OperationResult result = readBatch(buffer);
    batchHandedOut = result.isGood() && !batch->empty();
    if (!batchHandedOut) {
        idleAfterEmptyRead(buffer, result);
        batch->clear();
        return;
    }
    const size_t batchSize = batch->size();
    if (!addBatchToBackEnd()) {
        giveBackRefusedBatch(buffer, batchSize);
        batch->clear();
        return;
    }
    const uint64_t valueCount = writeAddedBatch(buffer, batchSize);
    batch->clear();
    appLogger()->trace("TimeSeriesDB, batch {}/{} end: it took total {} ms to read {} values and forward.", number,
                       transactionId, Helper::millisecondsSince(passStart), valueCount);
}

uint32_t TimeSeriesDb::Worker::readWaitMilliseconds() const
{
    if (lastSendTime.isSet()) {
        const int64_t sinceLastSend = Helper::millisecondsSince(lastSendTime);
        if (sinceLastSend >= 0 && sinceLastSend < backEnd.settings.maxWriteInterval) {
            return backEnd.settings.maxWriteInterval - static_cast<uint32_t>(sinceLastSend);
        }
    }
    return idleReadWaitMilliseconds;
}

uint32_t TimeSeriesDb::Worker::nextBatchSize(const BufferPointer& buffer)
{
    const uint32_t size = backEnd.batchSizeFor(buffer->waitingRecords());
    return splitLimit > 0 ? std::min(size, splitLimit) : size;
}

void TimeSeriesDb::Worker::splitAfterTimeout(size_t values)
{
    const uint32_t floor =
        std::min(std::max<uint32_t>(backEnd.settings.numberOfValuesInWriteBatch, 1), smallestSplitBatchValues);
    if (values <= floor) {
        return;
    }
    const auto split =
        std::max(floor, static_cast<uint32_t>(std::min<size_t>(values / 2, std::numeric_limits<uint32_t>::max())));
    if (splitLimit != 0 && split >= splitLimit) {
        return;
    }
    splitLimit = split;
    // Said once for each halving, never per retry: the retries themselves are summarised.
    appLogger()->warn("{}: a batch of {} values was not written within the time limit; the next batches of "
                      "worker {} hold at most {} values.",
                      backEnd.getInfo(), values, number, splitLimit);
}

void TimeSeriesDb::Worker::growAfterWrite(int64_t milliseconds)
{
    if (splitLimit == 0) {
        return;
    }
    // Twice as many values would still take at most half the limit: a size that keeps timing out
    // is not tried again at every other batch.
    const int64_t limit = backEnd.settings.timeout;
    if (limit > 0 && milliseconds * 4 > limit) {
        return;
    }
    const uint32_t full = backEnd.batchSizeFor(std::numeric_limits<int64_t>::max());
    splitLimit = splitLimit >= full / 2 ? 0 : splitLimit * 2;
    if (splitLimit == 0) {
        appLogger()->info("{}: worker {} writes batches of the full size again.", backEnd.getInfo(), number);
    }
}

OperationResult TimeSeriesDb::Worker::readBatch(const BufferPointer& buffer)
{
    const uint32_t waitTime = readWaitMilliseconds();
    const DateTime readStart(true);
    OperationResult result;
    if (!takeReadAhead(result)) {
        // Each worker takes the values of its own share of the variables, so that the values of
        // one variable reach the database in their order however many workers write.
        result = buffer->ReadBatch(nextBatchSize(buffer), waitTime, batch, backEnd.stopFlag,
                                   static_cast<uint32_t>(std::max(backEnd.numberOfThreads, 1)),
                                   static_cast<uint32_t>(number - 1));
    }
    if (!batch->empty()) {
        appLogger()->trace("TimeSeriesDb, batch {}/{} begin: read {} values from Local Storage in {} ms.", number,
                           transactionId, batch->size(), Helper::millisecondsSince(readStart));
    }
    return result;
}

bool TimeSeriesDb::Worker::addBatchToBackEnd()
{
    const DateTime addStart(true);
    const bool added =
        std::all_of(batch->begin(), batch->end(), [this](const auto& unit) { return backEnd.AddToBatch(unit); });
    appLogger()->trace("TimeSeriesDb: Added to Batch {}, {} values in {} ms.", transactionId, batch->size(),
                       Helper::millisecondsSince(addStart));
    return added;
}

uint64_t TimeSeriesDb::Worker::writeAddedBatch(const BufferPointer& buffer, size_t batchSize)
{
    // The database writes this batch while the buffer deletes the one before and reads the next:
    // the order of the writes, and so of each variable's values, stays the buffer's, and records
    // still leave the buffer only once committed.
    if (backEnd.canDeleteBatchAfterWrite()) {
        startReadAhead(buffer, nextBatchSize(buffer));
    }
    uint64_t valueCount = batchSize;
    uint64_t countNow = 0;
    lastSendTime.now();
    bool success = false;
    lostInCurrentBatch() = 0;
    currentBatchTimedOut() = false;
    currentWriteStart() = std::chrono::steady_clock::now();
    if (backEnd.WriteBatch(*batch)) {
        // Values set aside (refused, not convertible) are counted lost, not written.
        valueCount -= std::min<uint64_t>(lostInCurrentBatch(), valueCount);
        countNow = valueCount;
        const int64_t took = Helper::millisecondsSince(lastSendTime);
        appLogger()->trace("TimeSeriesDb, batch {}/{}: write to DB took {} ms for {} values", number, transactionId,
                           took, valueCount);
        growAfterWrite(took);
        success = settleWrittenBatch(buffer, batchSize, countNow);
        pauseAfterTenBatches();
    } else {
        if (currentBatchTimedOut() && !backEnd.stopFlag) {
            splitAfterTimeout(batchSize);
        }
        releaseBatchAfterFailure(buffer);
        dropReadAhead(buffer);
        pauseBeforeRetry();
    }
    if (success) {
        failedWritesInARow = 0;
        backEnd.repeatedLines.flush(appLogger());
    }
    backEnd.onWriteBatchComplete(success, success ? countNow : valueCount, true);
    return valueCount;
}

bool TimeSeriesDb::Worker::settleWrittenBatch(const BufferPointer& buffer, size_t batchSize, uint64_t& valuesToCount)
{
    batchHandedOut = false;
    if (!backEnd.canDeleteBatchAfterWrite()) {
        return true;
    }
    if (readingAhead) {
        // Deleted by the read-ahead of the next pass, or before the next write; counted then.
        committedBatch = std::exchange(batch, std::make_shared<Batch>());
        committedBatchValues = std::exchange(valuesToCount, 0);
        return true;
    }
    const DateTime deleteStart(true);
    const auto deleted = buffer->CompleteReadBatch(batch);
    appLogger()->trace("TimeSeriesDb: deleted batch {}, {} records from Local Storage in {} ms.", transactionId,
                       batchSize, Helper::millisecondsSince(deleteStart));
    reportDeletion(deleted);
    return deleted.isGood();
}

void TimeSeriesDb::Worker::giveBackRefusedBatch(const BufferPointer& buffer, size_t batchSize)
{
    releaseBatchAfterFailure(buffer);
    dropReadAhead(buffer);
    backEnd.onWriteBatchComplete(false, batchSize, true);
    pauseBeforeRetry();
}

void TimeSeriesDb::Worker::idleAfterEmptyRead(const BufferPointer& buffer, const OperationResult& result)
{
    // Nothing to write: the batch committed last leaves the buffer now.
    deleteCommittedBatch(buffer);
    // A read cut short by the stop of the worker or of the buffer is no failure.
    const bool stopped =
        result.code == StatusCode::BadRequestCancelledByClient || result.code == StatusCode::BadShutdown;
    if (!result.isGood() && !stopped) {
        const std::string message = "Failed to read data from local buffer, error: " + result.toString() + ".";
        backEnd.repeatedLines.log(appLogger(), spdlog::level::err, message);
        backEnd.setLastError(message);
    }
    if (result.isGood()) {
        backEnd.checkIdleConnection();
    }
    // A worker with a share finds the records of the others in its way until they are committed;
    // it looks again a little later rather than walking past them every millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(backEnd.numberOfThreads > 1 ? 10 : 1));
}

void TimeSeriesDb::Worker::finishPass()
{
    if (backEnd.statusLogDue()) {
        backEnd.LogStatus("Running");
    }
    backEnd.Poll();
    backEnd.processCompletedRecordsQueue(false);
    releaseCallbackOwner();
}

void TimeSeriesDb::Worker::pauseAfterTenBatches()
{
    if (++writtenBatchesSincePause > 9) {
        writtenBatchesSincePause = 0;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
}

void TimeSeriesDb::Worker::releaseBatchAfterFailure(const BufferPointer& buffer)
{
    const bool handedOut = std::exchange(batchHandedOut, false);
    if (!handedOut || !buffer || batch->empty()) {
        return;
    }
    const auto result = buffer->CancelReadBatch(batch);
    if (!result.isGood()) {
        const std::string message =
            backEnd.getLastError() +
            " Failed to delete delivered records from local storage, error: " + result.toString();
        appLogger()->error("{}", message);
        backEnd.setLastError(message);
    }
}

void TimeSeriesDb::Worker::pauseBeforeRetry()
{
    ++failedWritesInARow;
    const auto until = std::chrono::steady_clock::now() + backEnd.retryPause(failedWritesInARow);
    // In short steps, so that a stop is not held up by the pause.
    while (!backEnd.stopFlag && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
}

void TimeSeriesDb::Worker::deleteCommittedBatch(const BufferPointer& buffer)
{
    if (committedBatch && !committedBatch->empty() && buffer) {
        reportDeletion(buffer->CompleteReadBatch(committedBatch));
    }
    backEnd.countWrittenValues(std::exchange(committedBatchValues, 0));
    committedBatch.reset();
}

void TimeSeriesDb::Worker::keepCallbackOwner(std::shared_ptr<TimeSeriesDb> owner)
{
    if (callbackOwner == owner) {
        return;
    }
    releaseCallbackOwner();
    callbackOwner = std::move(owner);
}

void TimeSeriesDb::Worker::releaseCallbackOwner()
{
    if (callbackOwner) {
        TEV::OpcUa::Utils::releaseElsewhere([held = std::move(callbackOwner)]() mutable { held.reset(); },
                                            "a back end referenced by a callback on its worker");
    }
    callbackOwner.reset();
}

void TimeSeriesDb::Worker::startReadAhead(const BufferPointer& buffer, uint32_t batchSize)
{
    const BatchPointer toDelete = std::exchange(committedBatch, nullptr);
    const uint64_t toDeleteValues = std::exchange(committedBatchValues, 0);
    const auto deleteNow = [&] {
        if (toDelete && !toDelete->empty()) {
            reportDeletion(buffer->CompleteReadBatch(toDelete));
        }
        backEnd.countWrittenValues(toDeleteValues);
    };
    // Only while a backlog waits: below it the worker takes what there is, one batch at a time.
    if (!buffer || buffer->waitingRecords() <= static_cast<int64_t>(backlogBatchValues)) {
        deleteNow();
        return;
    }
    aheadBatch = std::make_shared<Batch>();
    aheadReadResult = OperationResult();
    aheadDeleteResult = OperationResult();
    try {
        readAhead.run([this, buffer, toDelete, toDeleteValues, batchSize] {
            readAheadTask(buffer, toDelete, toDeleteValues, batchSize);
        });
    } catch (const std::exception& error) {
        appLogger()->warn("{}: reading the next batch ahead failed to start: {}", backEnd.getInfo(), error.what());
        deleteNow();
        return;
    }
    readingAhead = true;
}

void TimeSeriesDb::Worker::readAheadTask(const BufferPointer& buffer, const BatchPointer& toDelete,
                                         uint64_t toDeleteValues, uint32_t batchSize)
{
    try {
        if (toDelete && !toDelete->empty()) {
            aheadDeleteResult = buffer->CompleteReadBatch(toDelete);
        }
        backEnd.countWrittenValues(toDeleteValues);
        // Once deleted, the committed batch is of no further use: its vector, whose pages are in
        // place already, takes the next batch.
        if (toDelete) {
            aheadBatch = toDelete;
        }
        aheadReadResult = buffer->ReadBatch(batchSize, 0, aheadBatch, backEnd.stopFlag,
                                            static_cast<uint32_t>(std::max(backEnd.numberOfThreads, 1)),
                                            static_cast<uint32_t>(number - 1));
    } catch (const std::exception& error) {
        aheadReadResult = OperationResult(StatusCode::BadUnexpectedError, error.what());
    } catch (...) {
        aheadReadResult = OperationResult(StatusCode::BadUnexpectedError, "reading ahead failed");
    }
}

bool TimeSeriesDb::Worker::takeReadAhead(OperationResult& readResult)
{
    if (!readingAhead) {
        return false;
    }
    readingAhead = false;
    readAhead.wait();
    reportDeletion(aheadDeleteResult);
    batch = std::exchange(aheadBatch, nullptr);
    readResult = aheadReadResult;
    return true;
}

void TimeSeriesDb::Worker::dropReadAhead(const BufferPointer& buffer)
{
    OperationResult ignored;
    if (takeReadAhead(ignored) && buffer && !batch->empty()) {
        const auto released = buffer->CancelReadBatch(batch);
        if (!released.isGood()) {
            appLogger()->error("{}: failed to release the batch read ahead, error: {}", backEnd.getInfo(),
                               released.toString());
        }
    }
    batch->clear();
    deleteCommittedBatch(buffer);
}

void TimeSeriesDb::Worker::reportDeletion(const OperationResult& result)
{
    if (!result.isGood()) {
        const std::string message =
            "TimeSeriesDb: Failed to delete delivered records from local storage, error: " + result.toString();
        appLogger()->critical("{}", message);
        backEnd.setLastError(message);
    }
}
