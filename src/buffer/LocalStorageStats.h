#pragma once

#include "buffer/DbId.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace TEV::kzl {

// Figures of the local buffer, copied by value for status requests.
struct LocalStorageStats {
    LocalStorageStats() = default;
    LocalStorageStats(const LocalStorageStats& other) { *this = other; }
    LocalStorageStats& operator=(const LocalStorageStats& other);

    // Zeroes the counters of one opening; keeps totalLost, sizes, keys and texts.
    void reset();
    // reset() and the sizes and totalLost too.
    void init();

    // "OK, used 0.0 out of 65, available 10240 MB at [folder], range from null to null (n/a)."
    std::string getStatusString() const;

    int64_t totalAtStart = 0;
    int64_t totalWrites = 0;
    int64_t numberOfRecords = 0;
    int64_t totalLost = 0;
    // Values handed to the buffer and still in its memory stage, not yet committed to the disk.
    // Every value a store call hands over is at any moment in exactly one of totalWrites,
    // waitingInMemory and totalLost.
    int64_t waitingInMemory = 0;
    int64_t totalReads = 0;
    int64_t totalDeletes = 0;
    int64_t totalCancels = 0;
    int64_t totalProgress = 0;
    // Records that could not be decoded; they were copied to a file beside the buffer and deleted.
    int64_t totalUndecodable = 0;
    DbId lastDeletedRecordId;
    DbId headRecordId;
    DbId trailRecordId;
    std::string statusString;
    std::string dataBaseFolderName;
    std::atomic<uint64_t> databaseFolderSize{0};
    uint64_t availableSpace = 0;
    uint64_t usedSpaceSize = 0;
    uint64_t dbMapSize = 0;
    // The backlog over the last whole minute: values stored and values deleted per second, and
    // whether the backlog grew through that minute.
    double valuesInPerSecond = 0;
    double valuesOutPerSecond = 0;
    bool backlogGrowing = false;
};

// The value with exactly `decimals` digits after the point when it has a fraction, else its
// integer part alone.
std::string formatFloat(float value, int decimals);

} // namespace TEV::kzl
