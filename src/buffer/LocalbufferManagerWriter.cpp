// The writer: one thread owns the buffer's write transactions. Store calls stage their values and
// return; completions queue the keys of delivered records and wait. Each pass of the writer takes
// all of it and puts the records and deletes the keys in one transaction with one commit, so that
// a drain costs no commit of its own and no store call ever waits for one. A pass that finds no
// room, a full map or a failed deletion goes the calls' and the deletions' own ways instead, one
// by one, with the steps that keep the reserve, grow the map and retry deletions.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "buffer/BufferStage.h"

#include <opcua/runtime/ThreadName.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace TEV::kzl {

using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using namespace std::chrono_literals;

namespace {

// Values and keys one pass takes at most, so that one transaction stays well within LMDB's limit of
// dirty pages and a pass within a fraction of a second; the rest waits for the next pass.
constexpr size_t passValuesAtMost = 256 * 1024;
constexpr size_t passKeysAtMost = 64 * 1024;

// A writer refused for lack of space tries the staged values again this often (and at once after
// a deletion or a check of the room).
constexpr auto spaceRetryInterval = 1000ms;

std::atomic<int64_t> commitDelayMilliseconds{0};

} // namespace

void LocalbufferManager::setCommitDelayForTests(std::chrono::milliseconds delay)
{
    commitDelayMilliseconds = delay.count();
}

int LocalbufferManager::commitTransaction(MDB_txn* transaction)
{
    if (const int64_t delay = commitDelayMilliseconds.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return mdb_txn_commit(transaction);
}

void LocalbufferManager::startWriter()
{
    std::lock_guard<std::mutex> lock(stageMutex);
    if (writerRunning) {
        return;
    }
    writerStop = false;
    writerRunning = true;
    writerThread = std::thread([this] { writerLoop(); });
}

void LocalbufferManager::stopWriter()
{
    {
        std::lock_guard<std::mutex> lock(stageMutex);
        if (!writerRunning && !writerThread.joinable()) {
            return;
        }
        writerStop = true;
    }
    stageWork.notify_all();
    if (writerThread.joinable()) {
        writerThread.join();
    }
}

void LocalbufferManager::writerLoop()
{
    TEV::OpcUa::Utils::setThreadName("buffer-writer");
    std::unique_lock<std::mutex> lock(stageMutex);
    while (true) {
        const auto hasWork = [this] {
            return writerStop || retryNow || !deletionRequests.empty() || (!stage.empty() && !refusedForSpace);
        };
        if (refusedForSpace) {
            stageWork.wait_for(lock, spaceRetryInterval, hasWork);
        } else {
            stageWork.wait(lock, hasWork);
        }
        const bool stopping = writerStop;
        retryNow = false;
        std::vector<StagedCall> calls;
        size_t takenValues = 0;
        while (!stage.empty() && (calls.empty() || takenValues + stage.front().values <= passValuesAtMost)) {
            takenValues += stage.front().values;
            calls.push_back(std::move(stage.front()));
            stage.pop_front();
        }
        std::vector<DeletionRequest> deletions;
        size_t takenKeys = 0;
        while (!deletionRequests.empty() &&
               (deletions.empty() || takenKeys + deletionRequests.front().keys.size() <= passKeysAtMost)) {
            takenKeys += deletionRequests.front().keys.size();
            deletions.push_back(std::move(deletionRequests.front()));
            deletionRequests.pop_front();
        }
        const uint64_t pass = ++passesTaken;
        lock.unlock();

        PassOutcome outcome;
        if (!calls.empty() || !deletions.empty()) {
            try {
                outcome = writePass(calls, deletions);
            } catch (const std::exception& error) {
                detail::appLogger()->critical("Local Storage: the writer's pass failed: {}", error.what());
                outcome.stagesClaimed = false;
            }
        }

        lock.lock();
        if (!outcome.stagesClaimed) {
            // Nothing done: everything goes back, in its order, for the next pass.
            outcome.callsDone = 0;
            outcome.valuesDone = 0;
            for (auto request = deletions.rbegin(); request != deletions.rend(); ++request) {
                deletionRequests.push_front(std::move(*request));
            }
            deletions.clear();
            retryNow = true;
        }
        for (size_t i = calls.size(); i > outcome.callsDone; --i) {
            stage.push_front(std::move(calls[i - 1]));
        }
        stageValues -= outcome.valuesDone;
        if (!outcome.spaceRefusal.isGood()) {
            refusedForSpace = true;
            storeRefusal = outcome.spaceRefusal;
        } else if (outcome.callsDone > 0 && refusedForSpace) {
            refusedForSpace = false;
            detail::appLogger()->info("Local Storage: the values kept in memory while the disk was full are stored.");
        }
        for (auto& request : deletions) {
            request.slot->done = true;
        }
        passesDone = pass;
        stagePassed.notify_all();

        if (stopping && (!outcome.stagesClaimed || ((stage.empty() || refusedForSpace) && deletionRequests.empty()))) {
            break;
        }
    }
    // Deletions still queued are not done: their records stay and are sent again after a start.
    for (auto& request : deletionRequests) {
        request.slot->result = OperationResult(StatusCode::BadShutdown, "Local Storage: the buffer stops.");
        request.slot->done = true;
    }
    deletionRequests.clear();
    // What could not be stored before the stop is lost: counted and said.
    size_t droppedValues = 0;
    size_t droppedCalls = stage.size();
    for (const auto& call : stage) {
        droppedValues += call.values;
    }
    stage.clear();
    stageValues = 0;
    if (droppedValues > 0) {
        {
            std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
            stats.totalLost += static_cast<int64_t>(droppedValues);
            stats.waitingInMemory -= static_cast<int64_t>(droppedValues);
        }
        detail::appLogger()->critical("Local Storage: {} values of {} stores kept in memory could not be stored "
                                      "before the stop ({}) and are lost.",
                                      droppedValues, droppedCalls, storeRefusal.toString());
    }
    if (droppedStageValues > 0) {
        detail::appLogger()->critical("Local Storage: {} values of {} stores that the memory queue had no room for "
                                      "since the last report are lost.",
                                      droppedStageValues, droppedStageCalls);
        droppedStageValues = 0;
        droppedStageCalls = 0;
    }
    refusedForSpace = false;
    writerRunning = false;
    writerStop = false;
    passesDone = passesTaken;
    stagePassed.notify_all();
}

LocalbufferManager::PassOutcome LocalbufferManager::writePass(std::vector<StagedCall>& calls,
                                                              std::vector<DeletionRequest>& deletions)
{
    bool claimed = true;
    if (groupCommit(calls, deletions, claimed)) {
        PassOutcome outcome;
        outcome.callsDone = calls.size();
        for (const auto& call : calls) {
            outcome.valuesDone += call.values;
        }
        for (auto& request : deletions) {
            request.slot->result = OperationResult();
        }
        return outcome;
    }
    if (!claimed) {
        PassOutcome outcome;
        outcome.stagesClaimed = false;
        return outcome;
    }
    return passOneByOne(calls, deletions);
}

bool LocalbufferManager::groupCommit(std::vector<StagedCall>& calls, std::vector<DeletionRequest>& deletions,
                                     bool& claimed)
{
    if (lmdbEnv == nullptr) {
        return false;
    }
    size_t values = 0;
    for (const auto& call : calls) {
        values += call.values;
    }
    const size_t items = values;
    size_t keyCount = 0;
    for (const auto& request : deletions) {
        keyCount += request.keys.size();
    }
    OperationResult claim;
    std::unique_lock<std::recursive_mutex> readLock(readMutex, std::defer_lock);
    std::unique_lock<std::recursive_mutex> writeLock(writeMutex, std::defer_lock);
    if (!claimStoreStages(readLock, writeLock, items, claim)) {
        claimed = false;
        readLock.unlock();
        readConditionVariable.notify_all();
        return false;
    }
    const auto releaseStages = [&] {
        writeInProgress = false;
        writeLock.unlock();
        readInProgress = false;
        readLock.unlock();
        readConditionVariable.notify_all();
        writeConditionVariable.notify_all();
    };
    // Deletions need room of their own; when it is short, their own path deletes in smaller steps.
    if (keyCount > 0 && deletionsThatFit(keyCount) < keyCount) {
        releaseStages();
        return false;
    }
    WrittenRecords written;
    MDB_txn* transaction = nullptr;
    bool good = false;
    DbId newHead;
    size_t deleted = 0;
    try {
        good = beginWriteTransaction(transaction, items, true).isGood();
        MDB_stat stat;
        good = good && mdb_stat(transaction, lmdbDbi, &stat) == MDB_SUCCESS;
        if (good && values > 0) {
            good = keepReserveFree(transaction, stat, items, written).result.isGood() && transaction != nullptr;
        }
        for (auto& call : calls) {
            if (!good) {
                break;
            }
            if (call.values == 0) {
                continue;
            }
            good = !putEncoded(transaction, call, written) && written.result.isGood();
        }
        for (const auto& request : deletions) {
            for (size_t i = 0; good && i < request.keys.size(); ++i) {
                MDB_val key = fromIdToLmdbKey(request.keys[i]);
                const int code = mdb_del(transaction, lmdbDbi, &key, nullptr);
                if (code == MDB_SUCCESS) {
                    ++deleted;
                } else if (code != MDB_NOTFOUND) {
                    good = false;
                }
            }
        }
        if (good && keyCount > 0) {
            MDB_cursor* cursor = nullptr;
            if (mdb_cursor_open(transaction, lmdbDbi, &cursor) == MDB_SUCCESS) {
                MDB_val key;
                MDB_val value;
                if (mdb_cursor_get(cursor, &key, &value, MDB_FIRST) == MDB_SUCCESS) {
                    newHead = fromLmdbKeyToId(key);
                }
                mdb_cursor_close(cursor);
            }
        }
    } catch (const std::exception& error) {
        detail::appLogger()->critical("Local Storage: a group commit failed: {}", error.what());
        good = false;
    }
    if (good) {
        good = commitTransaction(transaction) == MDB_SUCCESS;
        transaction = nullptr;
        ++commitsByWriter;
    } else if (transaction != nullptr) {
        mdb_txn_abort(transaction);
    }
    if (!good) {
        // Nothing of the transaction stays; the keys it numbered are simply not used.
        releaseStages();
        return false;
    }
    // The figures change before the read stage is released, as a store's and a deletion's do.
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        if (written.usedSpaceSize != 0) {
            stats.usedSpaceSize = written.usedSpaceSize;
        }
        if (written.newDbSize != 0) {
            stats.dbMapSize = written.newDbSize;
        }
        stats.statusString = "OK";
        stats.totalWrites += static_cast<int64_t>(written.addedRecords);
        stats.numberOfRecords += static_cast<int64_t>(written.addedRecords);
        stats.waitingInMemory -= static_cast<int64_t>(values);
        if (written.addedRecords > 0) {
            if (stats.headRecordId.empty()) {
                stats.headRecordId = written.firstRecordId;
            }
            stats.trailRecordId = written.lastRecordId;
        }
    }
    if (keyCount > 0) {
        std::vector<DbId> keys;
        keys.reserve(keyCount);
        for (const auto& request : deletions) {
            keys.insert(keys.end(), request.keys.begin(), request.keys.end());
        }
        DeleteOutcome outcome;
        outcome.deleted = deleted;
        outcome.settled = keys.size();
        outcome.newHead = newHead;
        const size_t released = settleDeletion(keys, outcome);
        updateStatsAfterDelete(deleted, released, keys.back(), keys.front(), &newHead);
    }
    releaseStages();
    return true;
}

LocalbufferManager::PassOutcome LocalbufferManager::passOneByOne(std::vector<StagedCall>& calls,
                                                                 std::vector<DeletionRequest>& deletions)
{
    PassOutcome outcome;
    // Deletions first: they make the room that the stores may be waiting for.
    for (auto& request : deletions) {
        request.slot->result = completeKeys(request.keys, request.handles, 60000ms,
                                            "Local Storage, CompleteReadBatch: failed to acquire read lock.");
        ++commitsByWriter;
    }
    for (auto& call : calls) {
        if (call.values == 0) {
            ++outcome.callsDone;
            continue;
        }
        OperationResult result = storeWith(
            call.values, call.values,
            [this, &call](MDB_txn* transaction, WrittenRecords& written) {
                return putEncoded(transaction, call, written);
            },
            false, call.values);
        ++commitsByWriter;
        if (result.code == StatusCode::BadOutOfMemory) {
            // This call and the ones after it wait in the stage for room.
            outcome.spaceRefusal = result;
            break;
        }
        if (result.code == StatusCode::BadTimeout) {
            // The stages were not given in time: tried again by the next pass.
            break;
        }
        if (!result.isGood()) {
            std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
            stats.totalLost += static_cast<int64_t>(call.values);
            stats.waitingInMemory -= static_cast<int64_t>(call.values);
        }
        ++outcome.callsDone;
        outcome.valuesDone += call.values;
    }
    return outcome;
}

void LocalbufferManager::waitForStaged(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(stageMutex);
    if (!writerRunning || (refusedForSpace && deletionRequests.empty()) ||
        (stage.empty() && passesDone == passesTaken)) {
        return;
    }
    // What is staged now is taken by the next pass at the latest.
    const uint64_t needed = stage.empty() ? passesTaken : passesTaken + 1;
    stagePassed.wait_for(lock, limit, [&] { return passesDone >= needed || !writerRunning; });
}

OperationResult LocalbufferManager::deleteThroughWriter(std::vector<DbId> keys, std::vector<uint32_t> handles,
                                                        std::chrono::milliseconds limit, const char* timeoutText)
{
    std::unique_lock<std::mutex> lock(stageMutex);
    if (!writerRunning) {
        lock.unlock();
        return completeKeys(keys, handles, limit, timeoutText);
    }
    auto slot = std::make_shared<DeletionSlot>();
    deletionRequests.push_back({std::move(keys), std::move(handles), slot});
    lock.unlock();
    stageWork.notify_one();
    lock.lock();
    if (!stagePassed.wait_for(lock, limit, [&] { return slot->done; })) {
        // The keys stay queued and in progress: the writer deletes them later.
        OperationResult result(StatusCode::BadTimeout, timeoutText);
        detail::appLogger()->critical(result.text.text);
        return result;
    }
    return slot->result;
}

} // namespace TEV::kzl
