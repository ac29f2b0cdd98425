#pragma once

#include <lmdb.h>

#include <cerrno>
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

inline int64_t millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// LMDB and system codes that mean the map or the disk has no room left.
inline bool isSpaceError(int code) { return code == MDB_MAP_FULL || code == ENOSPC || code == EFBIG || code == EDQUOT; }

} // namespace TEV::kzl::detail
