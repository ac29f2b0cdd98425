// Taking records out: batch reads mark records as in progress; completions delete them once a back
// end confirmed them; cancellations release them to be handed out again.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "buffer/BufferStage.h"

#include <opcua/types/Utils.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <map>

namespace TEV::kzl {

using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using namespace std::chrono_literals;

namespace {

struct ReadTransaction {
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    ~ReadTransaction() { close(); }
    void close()
    {
        if (cursor != nullptr) {
            mdb_cursor_close(cursor);
            cursor = nullptr;
        }
        if (txn != nullptr) {
            mdb_txn_abort(txn);
            txn = nullptr;
        }
    }
};

// A read-only transaction with a cursor on the first record; false (and closed) when there is none.
bool openAtFirstRecord(MDB_env* env, MDB_dbi dbi, ReadTransaction& read, MDB_val& key, MDB_val& value)
{
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &read.txn) != MDB_SUCCESS) {
        read.txn = nullptr;
    } else {
        mdb_set_compare(read.txn, dbi, lmdbComparator);
        if (mdb_cursor_open(read.txn, dbi, &read.cursor) != MDB_SUCCESS) {
            read.cursor = nullptr;
        }
    }
    if (read.cursor == nullptr || mdb_cursor_get(read.cursor, &key, &value, MDB_FIRST) != MDB_SUCCESS) {
        read.close();
        return false;
    }
    return true;
}

// A read-only transaction with a cursor on the first record at or after `from`; false (and closed)
// when there is none.
bool openAtRecord(MDB_env* env, MDB_dbi dbi, const DbId& from, ReadTransaction& read, MDB_val& key, MDB_val& value)
{
    if (!openAtFirstRecord(env, dbi, read, key, value)) {
        return false;
    }
    DbId position = from;
    key = LocalbufferManager::fromIdToLmdbKey(position);
    if (mdb_cursor_get(read.cursor, &key, &value, MDB_SET_RANGE) != MDB_SUCCESS) {
        read.close();
        return false;
    }
    return true;
}

} // namespace

// The oldest valid key; walks past invalid keys.
bool LocalbufferManager::findFirstValidKey(DbId& first)
{
    const auto start = std::chrono::steady_clock::now();
    first.reset();
    first.makeInvalid();
    ReadTransaction read;
    int begin = mdb_txn_begin(lmdbEnv, nullptr, MDB_RDONLY, &read.txn);
    // Every transaction of the buffer runs with readMutex held, so the environment may be opened
    // again here when LMDB has marked it broken.
    if (begin == MDB_PANIC && reopenAfterPanic()) {
        begin = mdb_txn_begin(lmdbEnv, nullptr, MDB_RDONLY, &read.txn);
    }
    if (begin != MDB_SUCCESS) {
        read.txn = nullptr;
        return false;
    }
    mdb_set_compare(read.txn, lmdbDbi, lmdbComparator);
    if (mdb_cursor_open(read.txn, lmdbDbi, &read.cursor) != MDB_SUCCESS) {
        read.cursor = nullptr;
        return false;
    }
    MDB_val key;
    MDB_val value;
    int code = mdb_cursor_get(read.cursor, &key, &value, MDB_FIRST);
    while (code == MDB_SUCCESS) {
        const DbId id = fromLmdbKeyToId(key);
        if (id.isValid()) {
            first = id;
            if (detail::millisecondsSince(start) > 100) {
                detail::appLogger()->trace("Local Storage: positioned to the first record in {} ms.",
                                           detail::millisecondsSince(start));
            }
            return true;
        }
        code = mdb_cursor_get(read.cursor, &key, &value, MDB_NEXT);
    }
    if (code != MDB_NOTFOUND) {
        detail::appLogger()->error("Local Storage: Failed to read the first record, error: [{}].",
                                   getErrorString(code));
    }
    return false;
}

OperationResult LocalbufferManager::countRecordsByVariable(std::map<uint32_t, uint64_t>& counts)
{
    counts.clear();
    waitForStaged(2000ms);
    std::lock_guard<std::recursive_mutex> lock(readMutex);
    if (lmdbEnv == nullptr) {
        return OperationResult();
    }
    ReadTransaction read;
    MDB_val key;
    MDB_val value;
    if (!openAtFirstRecord(lmdbEnv, lmdbDbi, read, key, value)) {
        return OperationResult();
    }
    int code = MDB_SUCCESS;
    while (code == MDB_SUCCESS) {
        uint32_t variable = 0;
        if (clientHandleOfSlice(value, variable)) {
            ++counts[variable];
        }
        code = mdb_cursor_get(read.cursor, &key, &value, MDB_NEXT);
    }
    if (code != MDB_NOTFOUND) {
        return OperationResult(
            StatusCode::BadUnexpectedError,
            fmt::format("Local Storage: failed to read the records, error: [{}].", getErrorString(code)));
    }
    return OperationResult();
}

OperationResult LocalbufferManager::ReadBatch(uint32_t maxRecords, uint32_t maxWaitTime, UnitsPtr& units,
                                              std::atomic<bool>& cancelFlag, uint32_t shares, uint32_t share)
{
    shares = std::max<uint32_t>(shares, 1);
    if (units) {
        units->clear();
    } else {
        units = std::make_shared<std::vector<StorageUnit>>();
    }
    if (lmdbEnv == nullptr) {
        return OperationResult(StatusCode::BadInternalError);
    }
    // Records delivered before and not yet deleted leave first, once their pause is over.
    retryPendingDeletions();
    // Values staged before the call are committed first when the committed ones do not fill the
    // batch: a read after a store finds its values. A drain, with more than a batch waiting, never
    // waits for the writer.
    bool fewCommitted = false;
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        fewCommitted = stats.numberOfRecords - stats.totalProgress < static_cast<int64_t>(maxRecords);
    }
    if (fewCommitted) {
        waitForStaged(std::chrono::milliseconds(std::max<uint32_t>(maxWaitTime, 2000)));
    }
    // Room for what the batch may take, made before the read stage: growing a large batch while
    // holding it would keep a store waiting for the copy. A vector kept from a larger batch is
    // used again while a backlog drains (fresh pages of a large batch cost more than its reading)
    // and given back once batches are small again.
    const auto wanted = static_cast<size_t>(std::min<int64_t>(maxRecords, waitingRecords()));
    if (units->capacity() > 2 * std::max(wanted, detail::drainStepRecordsAtMost)) {
        units->shrink_to_fit();
    }
    units->reserve(wanted);

    DbId currentRecordId;
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    auto dataPredicate = [&]() {
        if (readInProgress) {
            return false;
        }
        if (findFirstValidKey(currentRecordId)) {
            return true;
        }
        return shutdownFlag.load() || cancelFlag.load();
    };
    // A store call that waits for the buffer goes first.
    detail::yieldToStores(readLock, readConditionVariable, storesWaiting);
    const bool found = readConditionVariable.wait_for(readLock, std::chrono::milliseconds(maxWaitTime), dataPredicate);
    auto leave = [&](OperationResult result) {
        readLock.unlock();
        readConditionVariable.notify_all();
        return result;
    };
    if (shutdownFlag) {
        return leave(OperationResult(StatusCode::BadShutdown));
    }
    if (cancelFlag) {
        return leave(OperationResult(StatusCode::BadRequestCancelledByClient));
    }
    if (!found) {
        return leave(OperationResult());
    }
    if (currentRecordId.empty()) {
        readLock.unlock();
        readConditionVariable.notify_all();
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.headRecordId.reset();
        return OperationResult();
    }

    ReadTransaction read;
    MDB_val key;
    MDB_val value;
    // The share's records before where its last read stopped are all in progress or gone.
    if (readPositions.size() != shares) {
        // Positions found for another number of shares say nothing of these shares.
        forgetReadPositions();
        readPositions.resize(shares);
    }
    const uint64_t generation = readPositionsGeneration;
    const DbId readFrom = readPositions[share % shares];
    if (readFrom.empty() || !openAtRecord(lmdbEnv, lmdbDbi, readFrom, read, key, value)) {
        if (!openAtFirstRecord(lmdbEnv, lmdbDbi, read, key, value)) {
            OperationResult result(StatusCode::BadInternalError,
                                   "Local Storage: Invalid state detected (the first record not found).");
            detail::appLogger()->critical(result.text.text);
            return leave(result);
        }
    }

    readInProgress = true;
    const auto start = std::chrono::steady_clock::now();
    CollectedRecords collected;
    int64_t counted = 0;
    // The batch is read in steps: between two, the store calls that wait for the buffer go first,
    // and the records handed out so far are counted, so that the figures and the in-progress set
    // agree whenever the read stage is free.
    while (true) {
        const DbId headOfInProgressRecords = recordsInProgress.empty() ? DbId{} : *recordsInProgress.rbegin();
        bool paused = false;
        try {
            paused = collectRecords(read.cursor, key, value, maxRecords, headOfInProgressRecords, *units, collected,
                                    shares, share);
        } catch (const std::exception& error) {
            detail::appLogger()->critical("Local Storage: Failed to read data, error: [{}].", error.what());
        }
        read.close();
        {
            std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
            stats.totalReads += collected.recordsInBlock - counted;
            stats.totalProgress += collected.recordsInBlock - counted;
        }
        counted = collected.recordsInBlock;
        if (!paused) {
            // Released records or a store behind the positions since the read began leave them forgotten.
            if (generation == readPositionsGeneration && !collected.lastVisited.empty()) {
                readPositions[share % shares] = collected.lastVisited;
            }
            break;
        }
        readInProgress = false;
        detail::yieldToStores(readLock, readConditionVariable, storesWaiting);
        if (!detail::claimStage(readLock, readConditionVariable, readInProgress, 60000ms)) {
            // What was handed out so far is counted and goes out; undecodable records found so
            // far stay in progress until the next start.
            detail::appLogger()->error("Local Storage: a batch read could not go on for 60 s; it hands out {} "
                                       "records.",
                                       units->size());
            return leave(OperationResult());
        }
        if (!openAtRecord(lmdbEnv, lmdbDbi, collected.resumeAt, read, key, value)) {
            break;
        }
    }
    if (!units->empty()) {
        detail::appLogger()->trace("Local Storage: Read {} records in {} ms{}. In progress {} records.", units->size(),
                                   detail::millisecondsSince(start), "", recordsInProgress.size());
    }
    if (!collected.undecodable.empty()) {
        dropUndecodable(collected.undecodable);
    }

    {
        // Inside the read stage, so that the figures and the in-progress set agree.
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.headRecordId = currentRecordId;
        stats.statusString = "OK";
        if (stats.totalProgress > stats.numberOfRecords) {
            detail::appLogger()->critical(
                "Local Storage: Unexpected state detected: {} records in progress of {} records.", stats.totalProgress,
                stats.numberOfRecords);
        }
    }
    readInProgress = false;
    readLock.unlock();
    readConditionVariable.notify_all();
    return OperationResult();
}

// Walks from the cursor's record, handing out up to maxRecords records that no batch holds yet.
// True when it paused for a store call that waits: the walk goes on at collected.resumeAt.
bool LocalbufferManager::collectRecords(MDB_cursor* cursor, MDB_val key, MDB_val value, uint32_t maxRecords,
                                        const DbId& headOfInProgressRecords, std::vector<StorageUnit>& units,
                                        CollectedRecords& collected, uint32_t shares, uint32_t share)
{
    // A shared read passes over the records of the other shares and those handed out to them; it
    // stops after this many, so that a reader far behind the others does not make every read of
    // theirs walk its whole backlog.
    const uint64_t passLimit = shares > 1 ? static_cast<uint64_t>(maxRecords) * shares * 4 : UINT64_MAX;
    uint32_t visited = 0;
    int code = MDB_SUCCESS;
    while (code == MDB_SUCCESS && units.size() < maxRecords && collected.passedOver < passLimit) {
        const DbId currentRecordId = fromLmdbKeyToId(key);
        if (++visited > detail::drainStepRecords && storesWaiting.load() != 0 && !currentRecordId.empty()) {
            collected.resumeAt = currentRecordId;
            return true;
        }
        if (!currentRecordId.empty()) {
            collected.lastVisited = currentRecordId;
        }
        // The records of the other shares are passed over by their variable alone; only a record
        // whose variable cannot be read that way is decoded whole (and set aside if it fails).
        if (uint32_t variable = 0; shares > 1 && !currentRecordId.empty() && clientHandleOfSlice(value, variable) &&
                                   variable % shares != share) {
            ++collected.passedOver;
            code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
            continue;
        }
        const bool beyondInProgress = !headOfInProgressRecords.empty() && currentRecordId > headOfInProgressRecords;
        if (!beyondInProgress && recordsInProgress.count(currentRecordId) != 0) {
            collected.passedOver += shares > 1 ? 1 : 0;
            code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
            continue;
        }
        // Records with invalid keys are never handed out; they must not hold back the records
        // behind them either.
        if (currentRecordId.empty()) {
            if (!collected.invalidReported) {
                detail::appLogger()->warn("Local Storage: skipped a record with an invalid key.");
                collected.invalidReported = true;
            }
            code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
            continue;
        }
        StorageUnit unit;
        unit.id = currentRecordId;
        try {
            fromSliceToMonitoredItem(value, unit);
            if (shares > 1 && unit.data.clientHandle % shares != share) {
                ++collected.passedOver;
                code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
                continue;
            }
            units.push_back(std::move(unit));
            ++collected.recordsInBlock;
        } catch (const OperationResult& error) {
            detail::appLogger()->critical("Local Storage: failed to decode a record, error: [{}].", error.toString());
            const auto* bytes = static_cast<const uint8_t*>(value.mv_data);
            collected.undecodable.push_back(
                {currentRecordId, std::vector<uint8_t>(bytes, bytes + value.mv_size), error.toString()});
        }
        recordsInProgress.insert(currentRecordId);
        if (units.size() >= maxRecords) {
            break;
        }
        code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
    }
    return false;
}

// Records that cannot be decoded would block nothing but would never leave either: they are
// copied beside the buffer and deleted.
void LocalbufferManager::dropUndecodable(const std::vector<UndecodableRecord>& undecodable)
{
    for (const auto& record : undecodable) {
        setAside(record.id, MDB_val{record.bytes.size(), const_cast<uint8_t*>(record.bytes.data())},
                 OperationResult(StatusCode::BadDecodingError, record.error));
    }
    std::vector<DbId> keys;
    std::vector<uint32_t> handles;
    for (const auto& record : undecodable) {
        keys.push_back(record.id);
        handles.push_back(0);
    }
    std::unique_lock<std::recursive_mutex> writeLock(writeMutex);
    DeleteOutcome outcome;
    if (detail::claimStage(writeLock, writeConditionVariable, writeInProgress, 60000ms)) {
        const auto result = deleteRecords(keys, handles, "ReadBatch", outcome, false, false);
        writeInProgress = false;
        // Records whose deletion failed are released: the next read that finds them tries again.
        for (const auto& id : keys) {
            recordsInProgress.erase(id);
        }
        forgetReadPositions();
        if (!result.isGood()) {
            detail::appLogger()->critical("Local Storage: failed to delete undecodable records: {}", result.toString());
        }
    }
    writeLock.unlock();
    writeConditionVariable.notify_all();
    std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
    stats.totalUndecodable += static_cast<int64_t>(outcome.deleted);
    stats.numberOfRecords -= static_cast<int64_t>(outcome.deleted);
}

void LocalbufferManager::forgetReadPositions()
{
    readPositions.clear();
    ++readPositionsGeneration;
}

void LocalbufferManager::setAside(const DbId& id, const MDB_val& value, const OperationResult& error)
{
    const std::string path = pathToDatabaseFolder + "/" + undecodableRecordsFileName;
    std::ofstream file(path, std::ios::app);
    file << id.timestamp << ' ' << id.counter << ' '
         << TEV::OpcUa::Utils::toHex(static_cast<const uint8_t*>(value.mv_data), value.mv_size) << ' '
         << error.toString() << '\n';
    if (!file) {
        detail::appLogger()->critical("Local Storage: failed to copy undecodable record {}/{} to [{}].", id.timestamp,
                                      id.counter, path);
    } else {
        detail::appLogger()->critical(
            "Local Storage: record {}/{} cannot be decoded; it was copied to [{}] and is deleted.", id.timestamp,
            id.counter, path);
    }
}

void LocalbufferManager::updateStatsAfterDelete(size_t deleted, size_t released, const DbId& lastDeleted,
                                                const DbId& firstOfBatch, const DbId* newHead)
{
    bool recount = false;
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.statusString = "OK";
        stats.lastDeletedRecordId = lastDeleted;
        stats.totalProgress -= static_cast<int64_t>(released);
        stats.totalDeletes += static_cast<int64_t>(deleted);
        stats.numberOfRecords -= static_cast<int64_t>(deleted);
        if (stats.numberOfRecords > 0) {
            if (newHead != nullptr && !newHead->empty()) {
                stats.headRecordId = *newHead;
            } else if (!(stats.headRecordId > firstOfBatch)) {
                recount = true;
            }
        } else {
            stats.headRecordId.reset();
            stats.trailRecordId.reset();
        }
    }
    if (recount) {
        std::lock_guard<std::recursive_mutex> readLock(readMutex);
        updateDbStats(false);
    }
}

} // namespace TEV::kzl
