#pragma once

#include <lmdb.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace TEV::kzl::detail {

// Claims one lock stage of the buffer: with the stage's mutex held by `lock`, waits at most
// `limit` until its flag is clear, then sets it. False on time-out (the flag is left alone).
inline bool claimStage(std::unique_lock<std::recursive_mutex>& lock, std::condition_variable_any& condition,
                       bool& inProgress, std::chrono::milliseconds limit)
{
    if (!condition.wait_for(lock, limit, [&inProgress] { return !inProgress; })) {
        return false;
    }
    inProgress = true;
    return true;
}

// Records a batch read or a deletion handles between two looks at the store calls waiting for the
// buffer: a store waits behind a drain for no more than that many.
constexpr uint32_t drainStepRecords = 1024;

// Records one deletion step (and its transaction) takes at most, so that its commit and the
// bookkeeping after it, which a store call may wait for, stay short.
constexpr size_t drainStepRecordsAtMost = 16 * drainStepRecords;

// How long a drain step lets the waiting store calls go first before it goes ahead of them, so
// that a drain under a steady stream of stores still moves.
constexpr std::chrono::milliseconds drainYieldLimit{200};

// With the stage's mutex held by `lock`, waits (at most drainYieldLimit) until no store call waits
// for the buffer. The stores count themselves in `storesWaiting` before they ask for the mutex.
inline void yieldToStores(std::unique_lock<std::recursive_mutex>& lock, std::condition_variable_any& condition,
                          const std::atomic<uint32_t>& storesWaiting)
{
    if (storesWaiting.load() != 0) {
        condition.wait_for(lock, drainYieldLimit, [&storesWaiting] { return storesWaiting.load() == 0; });
    }
}

// claimStage for a step of the drain: the store calls waiting for the buffer go first.
inline bool claimStageBehindStores(std::unique_lock<std::recursive_mutex>& lock, std::condition_variable_any& condition,
                                   bool& inProgress, std::chrono::milliseconds limit,
                                   const std::atomic<uint32_t>& storesWaiting)
{
    yieldToStores(lock, condition, storesWaiting);
    return claimStage(lock, condition, inProgress, limit);
}

inline int64_t millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// LMDB and system codes that mean the map or the disk has no room left.
inline bool isSpaceError(int code) { return code == MDB_MAP_FULL || code == ENOSPC || code == EFBIG || code == EDQUOT; }

} // namespace TEV::kzl::detail
