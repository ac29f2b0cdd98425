// Deleting delivered records. A deletion copies every page it changes before the old ones become
// free, so it needs room of its own in the map and on the disk: the keys are deleted in
// transactions that fit the room left, and delivered records whose deletion failed all the same
// stay out of the batches handed out and are deleted by a later attempt.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "buffer/BufferStage.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace TEV::kzl {

using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// Pages a deletion of any size needs besides its records' share of the leaves: the branches on
// the way to them and the pages that list the freed ones.
constexpr uint64_t deletionOverheadPages = 64;

// Codes after which the same keys in smaller transactions may still be deleted. A short write
// (EIO) is what LMDB reports when the disk fills during a commit.
bool roomMayHelp(int code) { return detail::isSpaceError(code) || code == EIO || code == MDB_TXN_FULL; }

} // namespace

size_t LocalbufferManager::deletionsThatFit(size_t wanted) const
{
    MDB_env* env = lmdbEnv;
    MDB_stat stat{};
    MDB_envinfo info{};
    if (wanted == 0 || env == nullptr || mdb_env_stat(env, &stat) != MDB_SUCCESS ||
        mdb_env_info(env, &info) != MDB_SUCCESS) {
        return std::max<size_t>(wanted, 1);
    }
    const uint64_t page = stat.ms_psize;
    const uint64_t used = page * (stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages);
    // Each record's share of the leaf pages is copied once and the old page listed as free.
    const uint64_t perRecord = 2 * (stat.ms_entries > 0 ? std::max<uint64_t>(used / stat.ms_entries, 1) : page);
    // The map's room: its free pages and what the file may still grow by.
    uint64_t room = info.me_mapsize > used ? info.me_mapsize - used : 0;
    struct statvfs disk {};
    if (statvfs(pathToDatabaseFolder.c_str(), &disk) == 0) {
        const uint64_t available = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
        room = std::min(room, available + reusableFileBytes(used));
    }
    const uint64_t overhead = deletionOverheadPages * page;
    const uint64_t fitting = room > overhead ? (room - overhead) / perRecord : 1;
    return static_cast<size_t>(std::clamp<uint64_t>(fitting, 1, wanted));
}

// Deletes the keys in transactions that fit the room left; both stages are held by the caller. A
// key that is gone already counts as deleted. A transaction that finds no room is tried again in
// halves; a single key that finds the map full grows the map (no maximum applies) once.
OperationResult LocalbufferManager::deleteRecords(std::span<const DbId> keys, std::span<const uint32_t> clientHandles,
                                                  const char* operation, DeleteOutcome& outcome, bool findNewHead,
                                                  bool mayPause)
{
    outcome = DeleteOutcome{};
    size_t chunk = std::min(deletionsThatFit(keys.size()), detail::drainStepRecordsAtMost);
    if (chunk < keys.size()) {
        detail::appLogger()->debug("Local Storage, {}: deleting {} records in transactions of {}.", operation,
                                   keys.size(), chunk);
    }
    bool mapGrown = false;
    while (outcome.settled < keys.size()) {
        size_t count = std::min(chunk, keys.size() - outcome.settled);
        int code = MDB_SUCCESS;
        bool paused = false;
        OperationResult result = deleteInOneTransaction(keys, clientHandles, outcome.settled, count, operation, outcome,
                                                        findNewHead, mayPause, paused, code);
        if (result.isGood()) {
            outcome.settled += count;
            if (paused) {
                return result;
            }
            continue;
        }
        if (!roomMayHelp(code)) {
            return result;
        }
        if (count > 1) {
            chunk = count / 2;
            continue;
        }
        if (code != MDB_MAP_FULL || mapGrown) {
            return result;
        }
        detail::appLogger()->critical(
            "Local Storage: detected invalid state of the database (records cannot be deleted when database is full).");
        const uint64_t newDbSize = expandedSize();
        int expandCode = 0;
        if (!setMapSize(newDbSize, expandCode)) {
            OperationResult failure(StatusCode::BadUnexpectedError,
                                    fmt::format("Local Storage: failed to expand database after record delete failure "
                                                "to new size {}, error {} [{}]",
                                                newDbSize, expandCode, getErrorString(expandCode)));
            detail::appLogger()->critical(failure.toString());
            detail::consoleLogger()->critical(failure.toString());
            return failure;
        }
        mapGrown = true;
        settings.dbSize = static_cast<double>(dbSize >> 10) / 1024.0 / 1024.0;
        {
            std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
            stats.dbMapSize = dbSize;
        }
        detail::appLogger()->critical("Local Storage: database expanded to new size {} after record delete failure.",
                                      dbSize);
        detail::consoleLogger()->critical(
            "Local Storage: database expanded to new size {} after record delete failure.", dbSize);
    }
    return OperationResult();
}

// Deletes keys[first, first + count) in one write transaction; on success the outcome counts them.
// `code` is the LMDB or system code of a failure. With `mayPause` it stops early, after a whole step,
// when a store call waits; `count` then says how many keys it took.
OperationResult LocalbufferManager::deleteInOneTransaction(std::span<const DbId> keys,
                                                           std::span<const uint32_t> clientHandles, size_t first,
                                                           size_t& count, const char* operation, DeleteOutcome& outcome,
                                                           bool findNewHead, bool mayPause, bool& paused, int& code)
{
    paused = false;
    MDB_txn* txn = nullptr;
    code = mdb_txn_begin(lmdbEnv, nullptr, 0, &txn);
    // An environment that LMDB marked unusable after a failed write refuses every transaction
    // until it is opened again.
    if (code == MDB_PANIC && reopenAfterPanic()) {
        code = mdb_txn_begin(lmdbEnv, nullptr, 0, &txn);
    }
    if (code != MDB_SUCCESS) {
        return OperationResult(StatusCode::BadUnexpectedError,
                               fmt::format("Local Storage: failed to start transaction, error: [{}], code: {}",
                                           getErrorString(code), code));
    }
    mdb_set_compare(txn, lmdbDbi, lmdbComparator);
    size_t deleted = 0;
    std::vector<DbId> passedOver;
    for (size_t i = first; i < first + count; ++i) {
        if (mayPause && i > first && (i - first) % detail::drainStepRecords == 0 && storesWaiting.load() != 0) {
            count = i - first;
            paused = true;
            break;
        }
        MDB_val key = fromIdToLmdbKey(keys[i]);
        code = mdb_del(txn, lmdbDbi, &key, nullptr);
        if (code == MDB_SUCCESS) {
            ++deleted;
            continue;
        }
        if (code == MDB_NOTFOUND) {
            detail::appLogger()->warn("Local Storage, {}: record {}/{} was deleted already.", operation,
                                      keys[i].timestamp, keys[i].counter);
            code = MDB_SUCCESS;
            continue;
        }
        // Pages copied for the deletion may find the map full: smaller transactions may fit.
        if (settings.rescueMode && !roomMayHelp(code)) {
            passedOver.push_back(keys[i]);
            detail::appLogger()->error("Local Storage: Ignoring failure to delete record for client handle {} "
                                       "(as running in rescue mode), error: {}.",
                                       clientHandles[i], getErrorString(code));
            code = MDB_SUCCESS;
            continue;
        }
        mdb_txn_abort(txn);
        const OperationResult failure(
            StatusCode::BadUnexpectedError,
            fmt::format("Local Storage: Failed to delete record for client handle {}, error: {}.", clientHandles[i],
                        getErrorString(code)));
        return OperationResult(
            StatusCode::BadUnexpectedError,
            fmt::format("Failed to delete records from local buffer, error: {}", failure.toString()));
    }
    DbId newHead;
    if (findNewHead) {
        MDB_cursor* cursor = nullptr;
        if (mdb_cursor_open(txn, lmdbDbi, &cursor) == MDB_SUCCESS) {
            MDB_val key;
            MDB_val value;
            if (mdb_cursor_get(cursor, &key, &value, MDB_FIRST) == MDB_SUCCESS) {
                newHead = fromLmdbKeyToId(key);
            }
            mdb_cursor_close(cursor);
        }
    }
    code = commitTransaction(txn);
    if (code != MDB_SUCCESS) {
        // Smaller transactions or a later attempt follow: a warning, not yet a failure. A full disk
        // fails many in a row: one line a minute, with the count of the others.
        deletionCommitLines.log(
            detail::appLogger(), spdlog::level::warn,
            fmt::format("Local Storage: Failed to commit delete transaction, error: {}.", getErrorString(code)));
        return OperationResult(StatusCode::BadUnexpectedError,
                               fmt::format("Local Storage: Failed to commit delete transaction, error: [{}], code: {}",
                                           getErrorString(code), code));
    }
    deletionCommitLines.flush(detail::appLogger());
    outcome.deleted += deleted;
    outcome.failedKeys.insert(passedOver.begin(), passedOver.end());
    if (findNewHead) {
        outcome.newHead = newHead;
    }
    return OperationResult();
}

} // namespace TEV::kzl
