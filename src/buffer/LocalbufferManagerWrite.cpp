// Storing values: one write transaction per call, all or nothing, with the map grown within its
// maximum when free space runs short.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "buffer/BufferStage.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace TEV::kzl {

using TEV::OpcUa::DataBuffer;
using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using namespace std::chrono_literals;

namespace {

// Free disk space is asked of the file system at most this often while it is plentiful.
constexpr auto diskCheckInterval = 1000ms;

// Counts the pages of the one tree that the stat describes. Pages that deletions have freed are
// not in it, so the figure falls when records go although the data file keeps its size. With
// 4096-byte pages, 1 branch page and 10 leaf pages give 45056 bytes.
uint64_t usedBytes(const MDB_stat& stat)
{
    return static_cast<uint64_t>(stat.ms_psize) * (stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages);
}

// A transaction that is aborted unless it was committed.
struct Transaction {
    // beginWriteTransaction and keepReserveFree take this pointer by reference and may replace it
    // or set it to null. The destructor therefore ends whichever transaction is current when the
    // scope is left, or none.
    MDB_txn* txn = nullptr;
    ~Transaction() { abort(); }
    void abort()
    {
        if (txn != nullptr) {
            mdb_txn_abort(txn);
            // Cleared so that the destructor, which runs after an explicit abort as well, does not
            // hand LMDB a handle it has already freed.
            txn = nullptr;
        }
    }
};

// A short write is reported by LMDB as EIO; it is a lack of space when the file system is (nearly)
// full or the data file has reached the process's file-size limit.
bool looksOutOfSpace(const std::string& folder, uint64_t reserve)
{
    struct statvfs info {};
    // Space below the reserve is enough, zero is not required. If the file system cannot be asked,
    // the file-size limit below still decides.
    if (statvfs(folder.c_str(), &info) == 0 && static_cast<uint64_t>(info.f_bavail) * info.f_frsize < reserve) {
        return true;
    }
    rlimit limit{};
    struct stat file {};
    // The limit counts as reached within 1 MiB of it, because the write that failed may have been
    // larger than what was left. With a limit of 100 MiB, a data file of 99 MiB already answers
    // true and one of 98 MiB does not.
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           stat((folder + "/data.mdb").c_str(), &file) == 0 &&
           static_cast<uint64_t>(file.st_size) + (1u << 20) >= limit.rlim_cur;
}

} // namespace

// An environment that LMDB has marked broken refuses every transaction until it is opened again.
bool LocalbufferManager::reopenAfterPanic()
{
    detail::appLogger()->critical(
        "Local Storage: the database environment at [{}] reported a fatal error and is opened again.",
        pathToDatabaseFolder);
    // The broken environment is closed first, since LMDB does not allow the same environment to be
    // open twice in one process. The handle in lmdbEnv must be read again after this method;
    // beginWriteTransaction does so for its second try.
    closeEnvironment();
    OperationResult result;
    // A default OperationResult counts as good, so the test for attempt 0 is what lets the loop
    // run at all. Up to five tries follow one another without a pause and end at the first good
    // one.
    for (int attempt = 0; attempt < 5 && (attempt == 0 || !result.isGood()); ++attempt) {
        result = openEnvironment();
    }
    if (!result.isGood()) {
        detail::appLogger()->critical("Local Storage: {}", result.toString());
        detail::consoleLogger()->critical("Local Storage: {}", result.toString());
    }
    return result.isGood();
}

// Answers from the last measurement while that is recent and generous, otherwise asks the file
// system. With a reserve of 1 GB, 10 GB available is trusted for a second, whereas 1.5 GB is
// measured on each call because it lies within 2 GB. A commitFailure for lack of space clears
// lastDiskCheck and so forces a measurement.
OperationResult LocalbufferManager::checkDiskSpace(uint64_t reserve, uint64_t usedSpaceSize)
{
    const auto now = std::chrono::steady_clock::now();
    // Asked again every call once the space is within twice the reserve.
    if (lastDiskCheck == std::chrono::steady_clock::time_point{} || now - lastDiskCheck >= diskCheckInterval ||
        lastDiskAvailable <= 2 * reserve) {
        struct statvfs info {};
        // A failed query leaves lastDiskCheck and lastDiskAvailable as they were, and the call
        // passes as if there were room.
        if (statvfs(pathToDatabaseFolder.c_str(), &info) != 0) {
            return OperationResult(); // the file system cannot be asked: LMDB will report a real shortage
        }
        lastDiskAvailable = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
        lastDiskCheck = now;
    }
    if (lastDiskAvailable >= reserve) {
        return OperationResult();
    }
    // LMDB never gives the data file's pages back to the file system, but reuses its free pages
    // before it grows the file: they are room as good as the disk's, and a buffer drained after
    // an outage must not stay refused for the size its file kept.
    const uint64_t reusable = reusableFileBytes(usedSpaceSize);
    // With a reserve of 500 bytes, 100 available on the disk and 450 reusable in the file, the sum
    // of 550 lets the store go on. Without the second term it would be refused.
    if (lastDiskAvailable + reusable >= reserve) {
        return OperationResult();
    }
    return OperationResult(StatusCode::BadOutOfMemory,
                           fmt::format("Local Storage: the disk holding [{}] is full ({} bytes available, {} bytes "
                                       "free in the database file, {} bytes kept in reserve).",
                                       pathToDatabaseFolder, lastDiskAvailable, reusable, reserve));
}

// Estimates how many bytes of the data file LMDB can fill again without making the file larger.
// Zero is the answer when the environment cannot be asked, which leaves checkDiskSpace with the
// disk's own figure alone.
uint64_t LocalbufferManager::reusableFileBytes(uint64_t usedSpaceSize) const
{
    MDB_env* env = lmdbEnv;
    MDB_envinfo info{};
    MDB_stat environment{};
    if (env == nullptr || mdb_env_info(env, &info) != MDB_SUCCESS || mdb_env_stat(env, &environment) != MDB_SUCCESS) {
        return 0;
    }
    // The pages LMDB has written so far, as far as the file really holds them on the disk (a file
    // of a fixed map may be sparse); the two meta pages are never free.
    uint64_t written = (static_cast<uint64_t>(info.me_last_pgno) + 1) * environment.ms_psize;
    struct stat file {};
    if (stat((pathToDatabaseFolder + "/data.mdb").c_str(), &file) == 0) {
        // st_blocks counts units of 512 bytes whatever the block size of the file system, and
        // leaves out the holes of a sparse file, which st_size would include. Filling a hole takes
        // disk space, so holes must not count as reusable.
        written = std::min<uint64_t>(written, static_cast<uint64_t>(file.st_blocks) * 512);
    }
    // For 4096-byte pages, a last page number of 999 and 400 pages in use, 1000 pages are written
    // and 402 taken, which leaves 598 pages or 2449408 bytes. The comparison in the return keeps
    // the unsigned subtraction from wrapping when more is taken than written.
    const uint64_t taken = usedSpaceSize + 2ull * environment.ms_psize;
    return written > taken ? written - taken : 0;
}

namespace {

// Empty flags mean that every item is stored; otherwise the flags marked as updated are counted.
// The items are not looked at in that case, so the count also works for a call that is then
// refused because the two sizes differ.
size_t valuesToStoreOf(const std::vector<MonitoredItemNotification>& monitoredItems,
                       const std::vector<DataChangeContext>& updateFlags)
{
    return updateFlags.empty()
               ? monitoredItems.size()
               : static_cast<size_t>(std::count_if(updateFlags.begin(), updateFlags.end(),
                                                   [](const DataChangeContext& context) { return context.isUpdated; }));
}

} // namespace

// With the writer running, a good result means that the values wait in memory, not that they are
// on the disk. A bad one does not prove a loss either: while refusedForSpace is set, a call that
// fits the queue is staged and storeRefusal is returned all the same. Without the writer, the
// result is that of a finished transaction.
OperationResult LocalbufferManager::Write(const std::vector<MonitoredItemNotification>& monitoredItems,
                                          uint32_t serverId, std::vector<DataChangeContext>& updateFlags)
{
    const size_t valuesToStore = valuesToStoreOf(monitoredItems, updateFlags);
    // Counts the whole call as lost, so it must run at most once per call and not after
    // countStageLoss, which does its own counting.
    auto refuse = [this, valuesToStore](OperationResult result) {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.totalLost += static_cast<int64_t>(valuesToStore);
        return result;
    };
    if (lmdbEnv == nullptr) {
        return refuse(OperationResult(StatusCode::BadInternalError, "Local Storage is not initialized."));
    }
    if (!updateFlags.empty() && updateFlags.size() != monitoredItems.size()) {
        return refuse(OperationResult(StatusCode::BadInvalidArgument,
                                      "Local Storage, Write: monitored items size is not the same as update flags."));
    }
    // The stored records carry the server in their context.
    for (auto& context : updateFlags) {
        context.serverId = serverId;
    }
    std::unique_lock<std::mutex> lock(stageMutex);
    if (!writerRunning) {
        // Before the writer starts or after it ended: the call stores on its own.
        lock.unlock();
        // The stage mutex is released first because a store may wait many seconds for its stages,
        // and other callers would be held up meanwhile. The false leaves the counting of lost
        // values to refuse on the next line; true would count them twice.
        OperationResult result = storeCall(monitoredItems, serverId, updateFlags, false);
        return result.isGood() ? result : refuse(result);
    }
    if (monitoredItems.empty()) {
        // The check of the room, for collection paused by a full buffer: what is staged is tried
        // first, then the room of a store.
        retryNow = true;
        // The wait must outlast a pass that had begun before this request. If passesTaken is 7,
        // only passesDone reaching 8 ends it, so the end of pass 7 is not mistaken for an answer.
        const uint64_t needed = passesTaken + 1;
        stageWork.notify_one();
        // The wait also ends when the writer stops or after five seconds. Its outcome is not
        // looked at: the state of the stage below decides, and values still staged after a timeout
        // lead to a refusal.
        stagePassed.wait_for(lock, std::chrono::milliseconds(5000),
                             [&] { return passesDone >= needed || !writerRunning; });
        if (refusedForSpace || !stage.empty()) {
            return refusedForSpace ? storeRefusal
                                   : OperationResult(StatusCode::BadOutOfMemory,
                                                     "Local Storage: the values kept in memory are not stored yet.");
        }
        lock.unlock();
        // With no items this writes nothing, yet it passes through keepReserveFree, which checks
        // the reserve and may grow the map. A bad result is returned without refuse, since there
        // are no values to lose.
        return storeCall(monitoredItems, serverId, updateFlags, false);
    }
    if (valuesToStore == 0) {
        // Items were given but none is marked as updated. Nothing is staged, and the caller still
        // learns whether the buffer is refusing for lack of space.
        return refusedForSpace ? storeRefusal : OperationResult();
    }
    lock.unlock();
    // Encoded here, on the caller's thread: the writer only copies the bytes into its transaction.
    StagedCall call;
    call.values = valuesToStore;
    try {
        // Runs without the stage mutex, so that other callers can stage their values during the
        // encoding. An exception leaves the stage untouched because the call is not queued yet.
        encodeCall(monitoredItems, updateFlags, serverId, call);
    } catch (const OperationResult& error) {
        OperationResult failure(
            StatusCode::BadInternalError,
            fmt::format("Local Storage: write transaction failed with error [{}]", error.toString()));
        detail::appLogger()->critical(failure.toString());
        return refuse(failure);
    } catch (const std::exception& error) {
        OperationResult failure(StatusCode::BadInternalError,
                                fmt::format("Local Storage: write transaction failed with error [{}]", error.what()));
        detail::appLogger()->critical(failure.toString());
        return refuse(failure);
    }
    lock.lock();
    // Read only now, under the mutex taken again, because the state may have changed during the
    // encoding.
    OperationResult answer = refusedForSpace ? storeRefusal : OperationResult();
    // A call is queued whole or dropped whole. With a limit of 1000 and 900 values staged, a call
    // of 100 still fits, while one of 150 is lost entirely.
    if (stageValues + valuesToStore > stageLimit) {
        countStageLoss(valuesToStore, refusedForSpace ? "the disk is full" : "the disk does not keep up");
        return refusedForSpace ? answer
                               : OperationResult(StatusCode::BadResourceUnavailable,
                                                 fmt::format("Local Storage: the memory queue holds {} values and has "
                                                             "no room for {} more.",
                                                             stageValues, valuesToStore));
    }
    stage.push_back(std::move(call));
    stageValues += valuesToStore;
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        // Raised before the stage mutex is released. storeWith lowers the figure by its staged
        // argument, and only after a good store.
        stats.waitingInMemory += static_cast<int64_t>(valuesToStore);
    }
    // Decided while the mutex is held. During a refusal for space, new values join the queue
    // without waking the writer; the check of the room with an empty call is what sets retryNow
    // and wakes it from here.
    const bool wake = !refusedForSpace;
    lock.unlock();
    if (wake) {
        stageWork.notify_one();
    }
    return answer;
}

// Adds to the loss statistics at once but limits the log to one line a minute. Write calls it with
// the stage mutex held, which guards the stage figures and the drop counters used here.
void LocalbufferManager::countStageLoss(size_t values, const char* why)
{
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.totalLost += static_cast<int64_t>(values);
    }
    ++droppedStageCalls;
    droppedStageValues += values;
    const auto now = std::chrono::steady_clock::now();
    // The first loss is reported immediately, later ones are gathered until a loss occurs a minute
    // or more after the last report. Losses of 100, 50 and 30 values at 0, 20 and 70 seconds give
    // two reports: 100 values of 1 store, then 80 values of 2 stores.
    if (lastDropReport == std::chrono::steady_clock::time_point{} || now - lastDropReport >= std::chrono::minutes(1)) {
        detail::appLogger()->critical("Local Storage: {} and the memory queue holds {} values (at most {}); {} values "
                                      "of {} stores since the last report are lost.",
                                      why, stageValues, stageLimit, droppedStageValues, droppedStageCalls);
        lastDropReport = now;
        droppedStageCalls = 0;
        droppedStageValues = 0;
    }
}

// Stores one call directly, without the memory queue, and returns when its transaction has ended.
// countLost says who counts the values of a failed call: this path when true, the caller when
// false.
OperationResult LocalbufferManager::storeCall(const std::vector<MonitoredItemNotification>& monitoredItems,
                                              uint32_t serverId, std::vector<DataChangeContext>& updateFlags,
                                              bool countLost, size_t staged)
{
    const size_t valuesToStore = valuesToStoreOf(monitoredItems, updateFlags);
    auto refuseEarly = [this, valuesToStore, countLost](OperationResult result) {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        if (countLost) {
            stats.totalLost += static_cast<int64_t>(valuesToStore);
        }
        return result;
    };
    if (lmdbEnv == nullptr) {
        return refuseEarly(OperationResult(StatusCode::BadInternalError, "Local Storage is not initialized."));
    }
    if (!updateFlags.empty() && updateFlags.size() != monitoredItems.size()) {
        return refuseEarly(
            OperationResult(StatusCode::BadInvalidArgument,
                            "Local Storage, Write: monitored items size is not the same as update flags."));
    }

    for (auto& context : updateFlags) {
        context.serverId = serverId;
    }
    return storeWith(
        monitoredItems.size(), valuesToStore,
        [&](MDB_txn* transaction, WrittenRecords& written) {
            // Encoding happens inside the transaction here, so anything it throws is caught by
            // writeInOneTransaction, which aborts. When the map has to grow, this function runs
            // again and encodes the values anew.
            StagedCall call;
            call.values = valuesToStore;
            encodeCall(monitoredItems, updateFlags, serverId, call);
            return putEncoded(transaction, call, written);
        },
        countLost, staged);
}

// Frames a store: it claims the read and write stages, lets writeRecords do the work, then
// publishes the figures and wakes the waiting threads. The put function may run several times,
// once for each attempt, and must therefore not keep anything from an earlier one.
OperationResult LocalbufferManager::storeWith(size_t items, size_t valuesToStore, const PutRecords& put, bool countLost,
                                              size_t staged)
{
    WrittenRecords written;
    OperationResult& result = written.result;

    std::unique_lock<std::recursive_mutex> readLock(readMutex, std::defer_lock);
    std::unique_lock<std::recursive_mutex> writeLock(writeMutex, std::defer_lock);
    // On failure the reason is already in written.result through the reference, and the code goes
    // on to the statistics, so that a timeout is counted and shown like any other failed store.
    if (claimStoreStages(readLock, writeLock, items, result)) {
        written = writeRecords(items, valuesToStore, put);
        // Each flag is cleared while its own mutex is held. The write stage is given up before the
        // statistics, the read mutex only after them.
        writeInProgress = false;
        writeLock.unlock();
        readInProgress = false;
    }
    // The figures change before the read stage is released, so that no batch read, completion or
    // cancellation sees records that the statistics do not count yet.
    const auto statsStart = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        // Zero stands for not measured, as after a failed claim, and leaves the previous figure in
        // place.
        if (written.usedSpaceSize != 0) {
            stats.usedSpaceSize = written.usedSpaceSize;
        }
        if (result.isGood()) {
            stats.statusString = "OK";
            stats.totalWrites += static_cast<int64_t>(written.addedRecords);
            stats.numberOfRecords += static_cast<int64_t>(written.addedRecords);
            stats.waitingInMemory -= static_cast<int64_t>(staged);
            // The head moves only when there was none, that is for the first records of an empty
            // buffer; otherwise older records still come first.
            if (stats.headRecordId.empty()) {
                stats.headRecordId = written.firstRecordId;
            }
            // A store without values has no last id and must not wipe the existing trail.
            if (!written.lastRecordId.empty()) {
                stats.trailRecordId = written.lastRecordId;
            }
            detail::appLogger()->trace("Local Storage: added {} records, total {} records.", written.addedRecords,
                                       stats.numberOfRecords);
        } else {
            // A bad result always means that no value of the call was stored.
            if (countLost) {
                stats.totalLost += static_cast<int64_t>(valuesToStore);
            }
            stats.statusString = result.toString();
        }
        if (written.newDbSize != 0) {
            stats.dbMapSize = written.newDbSize;
        }
    }
    // The read mutex is released here on both paths, because claimStoreStages does not unlock it
    // when it fails. Both conditions are notified even then, as a failed claim of the write stage
    // has given back the read stage.
    readLock.unlock();
    readConditionVariable.notify_all();
    writeConditionVariable.notify_all();
    detail::appLogger()->trace("Local Storage: updated stats in {} ms.", detail::millisecondsSince(statsStart));
    return result;
}

// Takes the read stage first and the write stage second; storeWith and CheckRoom both come through
// here, so they cannot block each other by taking them in opposite order. The limits of 5 and 60
// seconds apply to claimStage, not to the plain lock calls before it. On success the caller must
// clear both flags and release both mutexes.
bool LocalbufferManager::claimStoreStages(std::unique_lock<std::recursive_mutex>& readLock,
                                          std::unique_lock<std::recursive_mutex>& writeLock, size_t values,
                                          OperationResult& result)
{
    const auto readStart = std::chrono::steady_clock::now();
    // Counted before the mutex is asked for: a batch read or deletion that holds it looks at the
    // count between its steps and gives way.
    storesWaiting.fetch_add(1);
    readLock.lock();
    const bool readClaimed = detail::claimStage(readLock, readConditionVariable, readInProgress, 5000ms);
    // Taken back whether the claim succeeded or not. A count left behind would make batch reads
    // and deletions give way to a store that no longer waits.
    storesWaiting.fetch_sub(1);
    detail::appLogger()->trace("Local Storage, Write: claimed read lock in {} ms.",
                               detail::millisecondsSince(readStart));
    if (!readClaimed) {
        result = OperationResult(StatusCode::BadTimeout, "Local Storage, Write: failed to acquire read lock.");
        detail::appLogger()->critical(result.text.text);
        return false;
    }
    const auto writeStart = std::chrono::steady_clock::now();
    writeLock.lock();
    const bool writeClaimed = detail::claimStage(writeLock, writeConditionVariable, writeInProgress, 60000ms);
    detail::appLogger()->trace("Local Storage, Write: claimed write lock in {} ms.",
                               detail::millisecondsSince(writeStart));
    if (!writeClaimed) {
        result = OperationResult(StatusCode::BadTimeout,
                                 fmt::format("Local Storage: Failed to acquire the lock to write {} values.", values));
        detail::appLogger()->critical(result.text.text);
        writeLock.unlock();
        // The read stage was already claimed and must be given back, otherwise later claims would
        // find it taken by a store that has ended.
        readInProgress = false;
        return false;
    }
    return true;
}

// Finds out whether a store of this many values would succeed by putting placeholder records into
// a transaction that is always aborted. No value is stored or counted as lost, but the map may
// really grow.
OperationResult LocalbufferManager::CheckRoom(size_t values)
{
    if (lmdbEnv == nullptr) {
        return OperationResult(StatusCode::BadInternalError, "Local Storage is not initialized.");
    }
    OperationResult result;
    WrittenRecords written;
    std::unique_lock<std::recursive_mutex> readLock(readMutex, std::defer_lock);
    std::unique_lock<std::recursive_mutex> writeLock(writeMutex, std::defer_lock);
    // The transaction lives inside this lambda, so it has ended before the stages are released
    // below.
    const auto probe = [&] {
        Transaction transaction;
        if (auto started = beginWriteTransaction(transaction.txn, values, true); !started.isGood()) {
            return started;
        }
        MDB_stat stat;
        int code = mdb_stat(transaction.txn, lmdbDbi, &stat);
        if (code == MDB_SUCCESS) {
            // The size a record takes in the pages so far, its share of the pages' own room included.
            const size_t recordBytes =
                stat.ms_entries == 0 ? 64 : std::max<size_t>(16, usedBytes(stat) / stat.ms_entries);
            if (!probeRecordsFit(transaction.txn, values, recordBytes)) {
                // A store grows a map that may still grow: that is room too.
                return settings.dbAutoExpand && expandedSize() <= toBytesFromGb(settings.dbMaxSize)
                           ? OperationResult()
                           : fullAtMaximumSize();
            }
            // Read again inside the same transaction, so that the sizes now include the
            // placeholder records.
            code = mdb_stat(transaction.txn, lmdbDbi, &stat);
        }
        if (code != MDB_SUCCESS) {
            return OperationResult(StatusCode::BadUnexpectedError,
                                   fmt::format("Local Storage: failed to get stats, error code {}.", code));
        }
        // With them in, the reserve must still be free (and the disk hold it), as the next store
        // will ask; the map grows here where a store would grow it.
        return keepReserveFree(transaction.txn, stat, values, written).result;
    };
    if (claimStoreStages(readLock, writeLock, values, result)) {
        result = probe();
        writeInProgress = false;
        writeLock.unlock();
        readInProgress = false;
    }
    // Only the new map size is published. The used size in written includes the placeholder
    // records and must not reach the statistics.
    if (written.newDbSize != 0) {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.dbMapSize = written.newDbSize;
    }
    readLock.unlock();
    readConditionVariable.notify_all();
    writeConditionVariable.notify_all();
    return result;
}

bool LocalbufferManager::probeRecordsFit(MDB_txn* transaction, size_t values, size_t recordBytes)
{
    // No stored key reaches this timestamp; the transaction is never committed.
    DbId key{~uint64_t(0) - 1, 0};
    for (size_t i = 0; i < values; ++i) {
        ++key.counter;
        // The counter rises with each round because MDB_APPEND accepts a key only if it sorts
        // after the last one in the database.
        MDB_val keyValue = fromIdToLmdbKey(key);
        // With MDB_RESERVE, LMDB sets aside this many bytes and returns a pointer to them, so no
        // source data is needed. The space is used up in the map as by a real record.
        MDB_val data{recordBytes, nullptr};
        if (const int code = mdb_put(transaction, lmdbDbi, &keyValue, &data, MDB_RESERVE | MDB_APPEND);
            code != MDB_SUCCESS) {
            // Only a full map says anything about room; a store finds any other failure itself.
            return code != MDB_MAP_FULL;
        }
    }
    return true;
}

// Repeats the whole transaction until it fits, fails for another reason or the map may not grow.
// Each attempt has closed its transaction before growMap is called, as LMDB allows a new map size
// only when no transaction is active in the process.
LocalbufferManager::WrittenRecords LocalbufferManager::writeRecords(size_t items, size_t valuesToStore,
                                                                    const PutRecords& put)
{
    WrittenRecords written;
    while (writeInOneTransaction(items, valuesToStore, put, written)) {
        // The records of this call do not fit into the map: grow it and write them again.
        written.addedRecords = 0;
        if (!settings.dbAutoExpand) {
            written.result = fullAtMaximumSize();
            return written;
        }
        if (auto grown = growMap(); !grown.isGood()) {
            written.result = grown;
            return written;
        }
        // Kept across the attempts, since the map stays grown even if the next attempt fails, and
        // storeWith has to publish its size.
        written.newDbSize = dbSize;
    }
    // Records put before a failure went with the aborted transaction. If the fourth put fails,
    // addedRecords is still 3 here and the ids name records that do not exist.
    if (!written.result.isGood()) {
        written.addedRecords = 0;
        written.firstRecordId.reset();
        written.lastRecordId.reset();
    }
    return written;
}

// Returns true only when the map was full and the caller should grow it and try again. Every other
// outcome, good or bad, returns false and is found in written.result.
bool LocalbufferManager::writeInOneTransaction(size_t items, size_t valuesToStore, const PutRecords& put,
                                               WrittenRecords& written)
{
    const auto transactionStart = std::chrono::steady_clock::now();
    written.result = OperationResult();
    written.firstRecordId.reset();
    written.lastRecordId.reset();
    written.addedRecords = 0;
    bool mapFull = false;
    Transaction transaction;
    try {
        if (auto started = beginWriteTransaction(transaction.txn, items, true); !started.isGood()) {
            written.result = started;
            return false;
        }
        MDB_stat stat;
        if (const int code = mdb_stat(transaction.txn, lmdbDbi, &stat); code != MDB_SUCCESS) {
            detail::appLogger()->critical("Local Storage: failed to get stats, error code {}.", code);
            written.result = OperationResult(
                StatusCode::BadUnexpectedError,
                fmt::format("Local Storage: unexpected error writing {} values, error code {}", items, code));
            return false;
        }
        // Must come before the first put: it may abort the transaction and begin another in a
        // larger map, which would drop records already written.
        const ReserveCheck reserve = keepReserveFree(transaction.txn, stat, items, written);
        if (!reserve.result.isGood()) {
            written.result = reserve.result;
            return false;
        }
        if (valuesToStore > 0) {
            mapFull = put(transaction.txn, written);
        }
        // One failed put discards the records before it, which makes the call all or nothing. A
        // call with no values also ends here, with its result still good.
        if (written.addedRecords == 0 || !written.result.isGood()) {
            transaction.abort();
        } else if (const int code = commitTransaction(std::exchange(transaction.txn, nullptr)); code == MDB_MAP_FULL) {
            // The commit itself needs pages, among others for the list of free pages, so the map
            // can turn out full although each put succeeded. The handle was given up before the
            // commit because LMDB frees it even when the commit fails.
            mapFull = true;
        } else if (code != MDB_SUCCESS) {
            written.result = commitFailure(code, reserve.reserve);
        }
        detail::appLogger()->trace("Local Storage: wrote {} values in {} ms.", written.addedRecords,
                                   detail::millisecondsSince(transactionStart));
    } catch (const OperationResult& error) {
        // Ended at once and not left to the destructor, so that the write lock of LMDB is not held
        // during the formatting and logging. mapFull is still false, so an exception does not lead
        // to another attempt.
        transaction.abort();
        written.result =
            OperationResult(StatusCode::BadInternalError,
                            fmt::format("Local Storage: write transaction failed with error [{}]", error.toString()));
        detail::appLogger()->critical(written.result.toString());
    } catch (const std::exception& error) {
        transaction.abort();
        written.result =
            OperationResult(StatusCode::BadInternalError,
                            fmt::format("Local Storage: write transaction failed with error [{}]", error.what()));
        detail::appLogger()->critical(written.result.toString());
    }
    return mapFull;
}

// Starts the transaction and sets the key order. On failure the pointer is null, so the owner has
// nothing to abort.
OperationResult LocalbufferManager::beginWriteTransaction(MDB_txn*& transaction, size_t values, bool reopenOnPanic)
{
    int code = mdb_txn_begin(lmdbEnv, nullptr, 0, &transaction);
    // Tried once more at most. keepReserveFree passes false for its second transaction, so a fatal
    // error there is returned instead of leading to another reopening.
    if (code == MDB_PANIC && reopenOnPanic && reopenAfterPanic()) {
        code = mdb_txn_begin(lmdbEnv, nullptr, 0, &transaction);
    }
    if (code != MDB_SUCCESS) {
        transaction = nullptr;
        detail::appLogger()->critical("Local Storage: failed to start a write transaction, error code {}.", code);
        return OperationResult(
            StatusCode::BadUnexpectedError,
            fmt::format("Local Storage: unexpected error writing {} values, error code {}", values, code));
    }
    // Needed before the first access to the data: without it LMDB would compare keys byte by byte
    // and not in the order of lmdbComparator.
    if ((code = mdb_set_compare(transaction, lmdbDbi, lmdbComparator)) != MDB_SUCCESS) {
        detail::appLogger()->critical("Local Storage: failed to set the key comparator, error code {}.", code);
    }
    return OperationResult();
}

// Checks the disk and the map against the reserve and grows the map if that is allowed. After the
// call the pointer may be the same transaction, a new one, or null with a bad result, so callers
// must go on with the reference and not with a copy.
LocalbufferManager::ReserveCheck LocalbufferManager::keepReserveFree(MDB_txn*& transaction, const MDB_stat& stat,
                                                                     size_t values, WrittenRecords& written)
{
    // Free space in the map must stay above the reserve.
    written.usedSpaceSize = usedBytes(stat);
    const uint64_t usedSpaceSize = written.usedSpaceSize;
    // Guards the unsigned subtraction: a used size at or above dbSize gives zero free bytes and
    // not a huge number.
    const uint64_t freeSpaceAbsolute = dbSize > usedSpaceSize ? dbSize - usedSpaceSize : 0;
    double freeSpacePercent =
        dbSize == 0 ? 0.0 : static_cast<double>(freeSpaceAbsolute) / static_cast<double>(dbSize) * 100.0;
    uint64_t spaceToBeReserved = toBytesFromGb(settings.dbReserve);
    // Five percent replaces a configured reserve that is smaller than both five percent and 1 GB.
    // With a map of 20 GB, a reserve of 0.5 GB becomes 1 GB; with a map of 100 GB, a reserve of 2
    // GB stays as it is although five percent would be 5 GB.
    const uint64_t fivePercent = dbSize / 100 * 5;
    if (spaceToBeReserved < fivePercent && spaceToBeReserved < toBytesFromGb(1.0)) {
        spaceToBeReserved = fivePercent;
    }
    // Asked before the map, since a larger map is of no use when the disk cannot hold it.
    if (auto disk = checkDiskSpace(spaceToBeReserved, usedSpaceSize); !disk.isGood()) {
        return {disk, spaceToBeReserved};
    }
    if (freeSpaceAbsolute > spaceToBeReserved) {
        return {OperationResult(), spaceToBeReserved};
    }
    MDB_envinfo info;
    if (mdb_env_info(lmdbEnv, &info) == MDB_SUCCESS) {
        dbSize = info.me_mapsize;
        freeSpacePercent =
            dbSize == 0 ? 0.0 : static_cast<double>(freeSpaceAbsolute) / static_cast<double>(dbSize) * 100.0;
    }
    if (!settings.dbAutoExpand) {
        return {
            OperationResult(StatusCode::BadOutOfMemory,
                            fmt::format("Local Storage: database is full ( {} bytes used, free space left {:.{}f}%).",
                                        usedSpaceSize, freeSpacePercent, 1)),
            spaceToBeReserved};
    }
    // The map size cannot be changed while a transaction is open. The pointer is cleared as well,
    // because the Transaction of the caller would otherwise abort it a second time.
    mdb_txn_abort(transaction);
    transaction = nullptr;
    if (auto grown = growMap(); !grown.isGood()) {
        return {grown, spaceToBeReserved};
    }
    written.newDbSize = dbSize;
    // The free space is not measured again after the growth. Records that still do not fit show up
    // as a full map in the store, and writeRecords then grows it further.
    return {beginWriteTransaction(transaction, values, false), spaceToBeReserved};
}

// Lays the encoded values end to end in call.bytes and notes in call.ends where each one stops.
// Values of 10, 20 and 5 bytes give the ends 10, 30 and 35. The flags must be empty or as many as
// the items, which the callers check beforehand.
void LocalbufferManager::encodeCall(const std::vector<MonitoredItemNotification>& monitoredItems,
                                    const std::vector<DataChangeContext>& updateFlags, uint32_t serverId,
                                    StagedCall& call)
{
    // One buffer per thread is reused for all calls, so concurrent callers of Write do not share
    // it.
    thread_local std::shared_ptr<DataBuffer> output;
    if (!output) {
        output = std::make_shared<DataBuffer>();
    }
    const DataChangeContext defaultContext{true, nullptr, 0, serverId};
    call.ends.reserve(call.values);
    call.handles.reserve(call.values);
    for (size_t j = 0; j < monitoredItems.size(); ++j) {
        const DataChangeContext* context = &defaultContext;
        if (!updateFlags.empty()) {
            if (!updateFlags[j].isUpdated) {
                continue;
            }
            context = &updateFlags[j];
        }
        const MDB_val data = fromMonitoredItemToSlice(monitoredItems[j], *context, output);
        const auto* bytes = static_cast<const uint8_t*>(data.mv_data);
        // Copied out before the next round, because the next item is encoded with the same output
        // buffer.
        call.bytes.insert(call.bytes.end(), bytes, bytes + data.mv_size);
        call.ends.push_back(static_cast<uint32_t>(call.bytes.size()));
        // Added for stored items only, so position j names the same value in handles and ends.
        // putEncoded uses it to name the client handle of a value that fails.
        call.handles.push_back(monitoredItems[j].clientHandle);
    }
}

// Writes the values of one call under new keys and returns true only if the map is full. The
// caller commits or aborts; a bad written.result tells it to abort.
bool LocalbufferManager::putEncoded(MDB_txn* transaction, const StagedCall& call, WrittenRecords& written)
{
    currentTime.now();
    const uint64_t ts = static_cast<uint64_t>(currentTime.toMillisecondsSinceUnixEpoch());
    // A clock that went back stores keys before where the reads of the shares stopped.
    if (ts < lastStoredKey.timestamp) {
        forgetReadPositions();
    }
    uint32_t begin = 0;
    for (size_t j = 0; j < call.ends.size(); ++j) {
        // All records of a call share one timestamp, and the rising index tells them apart and
        // keeps their order. Indexes used by an aborted attempt are not taken back, so the numbers
        // may have gaps.
        DbId key{ts, ++dbRecordIndex};
        MDB_val keyValue = fromIdToLmdbKey(key);
        // Each value runs from the end of the one before it: with ends 10, 30 and 35, the second
        // starts at 10 and is 20 bytes long. The cast is needed because MDB_val has no const
        // pointer; without MDB_RESERVE, mdb_put only reads from it.
        MDB_val data{call.ends[j] - begin, const_cast<uint8_t*>(call.bytes.data() + begin)};
        begin = call.ends[j];
        // MDB_NOOVERWRITE makes an existing key an error, so a stored record is not replaced.
        if (const int code = mdb_put(transaction, lmdbDbi, &keyValue, &data, MDB_NOOVERWRITE); code != MDB_SUCCESS) {
            written.result =
                OperationResult(StatusCode::BadUnexpectedError,
                                fmt::format("Failed to write value for client handle {}, error: [{}], code: {}",
                                            call.handles[j], getErrorString(code), code));
            if (code == MDB_MAP_FULL) {
                // The transaction is spoilt; it is written again after the map has grown.
                return true;
            }
            detail::appLogger()->critical("Local Storage: {}", written.result.text.text);
            break;
        }
        if (written.firstRecordId.empty()) {
            written.firstRecordId = key;
        }
        written.lastRecordId = key;
        ++written.addedRecords;
    }
    if (!written.lastRecordId.empty()) {
        lastStoredKey = written.lastRecordId;
    }
    MDB_stat stat;
    if (const int code = mdb_stat(transaction, lmdbDbi, &stat); code == MDB_SUCCESS) {
        // Replaces the figure that keepReserveFree took before the puts, so that the statistics
        // include the new records.
        written.usedSpaceSize = usedBytes(stat);
    } else {
        detail::appLogger()->critical("Local Storage: failed to update state, error code {}.", code);
    }
    return false;
}

// Turns the error code of a commit into a result and separates lack of space from other failures.
// EIO alone is ambiguous, so it counts as lack of space only if the disk or the file-size limit
// confirms it, measured against the same reserve as before the store.
OperationResult LocalbufferManager::commitFailure(int code, uint64_t reserve)
{
    OperationResult result;
    if (detail::isSpaceError(code) || (code == EIO && looksOutOfSpace(pathToDatabaseFolder, reserve))) {
        result = OperationResult(StatusCode::BadOutOfMemory,
                                 fmt::format("Local Storage: no space left on the disk holding [{}], error: [{}].",
                                             pathToDatabaseFolder, getErrorString(code)));
        // Measure the disk afresh on the next call.
        lastDiskCheck = {};
    } else {
        result =
            OperationResult(StatusCode::BadUnexpectedError,
                            fmt::format("Failed to write values into local buffer, transaction commit error {} [{}].",
                                        code, getErrorString(code)));
    }
    detail::appLogger()->critical("Local Storage: [{}]", result.text.text);
    return result;
}

} // namespace TEV::kzl
