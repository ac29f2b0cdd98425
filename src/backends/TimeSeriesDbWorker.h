#pragma once

#include "backends/TaskThread.h"
#include "backends/TimeSeriesDb.h"

#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

#include <chrono>
#include <cstdint>
#include <memory>

// One worker thread of a back end, made on the thread it serves and living as long as its loop.
// Pass after pass it reads a batch of its share of the variables from the local buffer, hands it
// to the back end and completes or gives back its records. It owns all it needs for that: the
// batch in hand, the batch read ahead beside a write and the thread that reads it, the batch
// committed but not yet deleted, and its counters; only this thread touches them.
class TimeSeriesDb::Worker {
public:
    using BatchPointer = std::shared_ptr<Batch>;
    using BufferPointer = std::shared_ptr<TEV::kzl::LocalbufferManager>;

    Worker(TimeSeriesDb& backEnd, int32_t number);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs passes until the stop flag is set, then gives back what it holds.
    void run();

    // The worker whose loop runs on the calling thread; null on any other thread.
    static Worker* onThisThread();
    // Keeps the back end a callback on this worker referenced, so that the reference is never the
    // last one here; handed to the releasing thread at the end of the pass.
    void keepCallbackOwner(std::shared_ptr<TimeSeriesDb> owner);

private:
    // A pass's wait while the back end is not connected: short beside the second between tries
    // of the connection and beside a stop.
    static constexpr std::chrono::milliseconds disconnectedPause{20};
    // How long a read waits for values once maxWriteInterval has passed since the last write. The
    // buffer wakes the read as soon as values are committed, so the wait delays no value: it only
    // sets how often an idle worker looks at its connection, its polls and its stop.
    static constexpr uint32_t idleReadWaitMilliseconds = 50;

    // Runs `operation`; an exception is logged (summarised when repeated) and makes it false.
    template <typename Operation>
    bool guarded(const char* where, const Operation& operation);

    // One pass; false when the stop flag ended it early.
    bool pass();
    void checkConnectionEverySecond();
    // Reads, hands over and settles one batch; waits a little when there is none.
    void forwardBatch(const BufferPointer& buffer);
    // How long a read may wait for values: until maxWriteInterval after the last write.
    uint32_t readWaitMilliseconds() const;
    // The values of the next batch: the back end's size for the backlog, within the split limit.
    uint32_t nextBatchSize(const BufferPointer& buffer);
    // After a batch of `values` timed out: the next ones hold half as many, down to the floor.
    void splitAfterTimeout(size_t values);
    // After a batch written in `milliseconds`: a split limit doubles while writes take well within
    // the time limit, until it reaches the back end's own size.
    void growAfterWrite(int64_t milliseconds);
    TEV::OpcUa::OperationResult readBatch(const BufferPointer& buffer);
    // Hands every unit of the batch to the back end; false when it refused one.
    bool addBatchToBackEnd();
    // Writes the batch added to the back end; returns the values written.
    uint64_t writeAddedBatch(const BufferPointer& buffer, size_t batchSize);
    // After a successful write: the batch leaves the buffer now, with the next read-ahead, or
    // (confirmed one by one) through the back end; false when the deletion failed.
    // Deletes the written batch, or keeps it for the read-ahead to delete; gives the values to count
    // stored now (0 for a batch kept: counted when it leaves the buffer).
    bool settleWrittenBatch(const BufferPointer& buffer, size_t batchSize, uint64_t& valuesToCount);
    // A refused unit would otherwise keep the whole batch handed out until the next start: it is
    // given back, so that it is tried again, and the attempt counted as failed.
    void giveBackRefusedBatch(const BufferPointer& buffer, size_t batchSize);
    void idleAfterEmptyRead(const BufferPointer& buffer, const TEV::OpcUa::OperationResult& result);
    // The status line, the back end's poll, the confirmed records and the callback owner.
    void finishPass();
    void pauseAfterTenBatches();

    // Gives back the batch in hand after a failed write, so that it is read again.
    void releaseBatchAfterFailure(const BufferPointer& buffer);
    // Waits, as retryPause says, after a write failed once more.
    void pauseBeforeRetry();
    void deleteCommittedBatch(const BufferPointer& buffer);
    void releaseCallbackOwner();

    // Starts reading the next batch beside the write of the current one, together with the
    // deletion of the batch committed before, when the backlog is large enough for a next batch;
    // else deletes that committed batch now.
    void startReadAhead(const BufferPointer& buffer, uint32_t batchSize);
    // On the reading thread.
    void readAheadTask(const BufferPointer& buffer, const BatchPointer& toDelete, uint64_t toDeleteValues,
                       uint32_t batchSize);
    // Waits for the read-ahead, if one runs: the batch it read becomes the batch in hand and
    // `readResult` its result; the deletion it made is reported. False when none ran.
    bool takeReadAhead(TEV::OpcUa::OperationResult& readResult);
    // Gives back a batch read ahead and deletes the committed batch still in the buffer: after a
    // failed write or at the end of the worker, so that the next read starts at the oldest record.
    void dropReadAhead(const BufferPointer& buffer);
    void reportDeletion(const TEV::OpcUa::OperationResult& result);

    TimeSeriesDb& backEnd;
    const int32_t number;

    BatchPointer batch = std::make_shared<Batch>();
    // Set from the read of a batch until it is written and settled, or given back.
    bool batchHandedOut = false;
    // Committed by the database, deleted from the buffer by the next read-ahead or before the
    // next write.
    BatchPointer committedBatch;
    // The values of committedBatch, counted stored once the batch has left the buffer: the status
    // must never count a value both stored and waiting in the buffer.
    uint64_t committedBatchValues = 0;
    // The back end whose callbacks the worker served last in this pass, held so that the
    // references of further callbacks on this thread are never the last and can drop on the spot:
    // a client answers every message on the worker that polls it, and handing each reference to
    // the releasing thread cost a wake-up of that thread per message. Handed there once per pass.
    std::shared_ptr<TimeSeriesDb> callbackOwner;

    // The most values a batch holds since one timed out; 0 while none did.
    uint32_t splitLimit = 0;
    uint32_t transactionId = 0;
    uint32_t failedWritesInARow = 0;
    uint32_t writtenBatchesSincePause = 0;
    DateTime lastSendTime;
    DateTime lastConnectionCheckTime;

    // The batch read beside the write of the one before it, with the deletion of the batch
    // committed before that. Both wait for the buffer's stages and for its disk, which the worker
    // would otherwise do between two writes while the database has nothing to do. Written by the
    // reading thread between readAhead.run() and readAhead.wait().
    bool readingAhead = false;
    BatchPointer aheadBatch;
    TEV::OpcUa::OperationResult aheadReadResult;
    TEV::OpcUa::OperationResult aheadDeleteResult;
    // Last, so that it is joined before the members its task writes go.
    TaskThread readAhead;
};
