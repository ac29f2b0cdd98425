/*
 * Copies, clears and renders the buffer's figures. The status line is put together by small
 * helpers that turn a key into a local time, a span into a duration and bytes into megabytes, and
 * an empty status text reads as OK. Clearing has two depths, the deeper one running the shallower
 * one first. Nothing here takes a lock, so an object shared between threads has to be guarded by
 * its owner.
 */
#include "buffer/LocalStorageStats.h"

#include "core/Helper.h"

#include <opcua/types/DateTime.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace TEV::kzl {

namespace {

constexpr uint64_t millisecondsPerDay = 86400000;

std::string keyTime(const DbId& id)
{
    // A reset key, as an empty buffer has, is shown as null and not as a date in 1970.
    if (id.timestamp == 0) {
        return "null";
    }
    TEV::OpcUa::DateTime time;
    time.fromMillisecondsSinceUnixEpoch(static_cast<int64_t>(id.timestamp));
    return time.toString(true, false, 0, 0, TEV::OpcUa::DateTime::Seconds);
}

// The duration text takes 32 bits of milliseconds (about 49.7 days); longer ranges are written as
// whole days followed by the rest.
std::string rangeDuration(uint64_t milliseconds)
{
    if (milliseconds <= std::numeric_limits<uint32_t>::max()) {
        return Helper::toFormattedDuration(static_cast<uint32_t>(milliseconds));
    }
    // 5,000,000,000 ms gives 57 days and a rest of 75,200,000 ms; the rest is below one day, so it
    // fits the 32-bit cast.
    const uint64_t days = milliseconds / millisecondsPerDay;
    const uint64_t rest = milliseconds % millisecondsPerDay;
    std::string text = fmt::format("{} days", days);
    if (rest != 0) {
        text += ", " + Helper::toFormattedDuration(static_cast<uint32_t>(rest));
    }
    return text;
}

std::string megabytes(uint64_t bytes) { return formatFloat(static_cast<float>(bytes) / 1024.0f / 1024.0f, 1); }

} // namespace

// The atomic folder size rules out a defaulted copy, so the fields are listed by hand. The copy
// constructor comes through here too: a new field left out would keep its default in every copy.
LocalStorageStats& LocalStorageStats::operator=(const LocalStorageStats& other)
{
    if (this == &other) {
        return *this;
    }
    totalAtStart = other.totalAtStart;
    totalWrites = other.totalWrites;
    numberOfRecords = other.numberOfRecords;
    totalLost = other.totalLost;
    waitingInMemory = other.waitingInMemory;
    totalReads = other.totalReads;
    totalDeletes = other.totalDeletes;
    totalCancels = other.totalCancels;
    totalProgress = other.totalProgress;
    totalUndecodable = other.totalUndecodable;
    lastDeletedRecordId = other.lastDeletedRecordId;
    headRecordId = other.headRecordId;
    trailRecordId = other.trailRecordId;
    statusString = other.statusString;
    dataBaseFolderName = other.dataBaseFolderName;
    databaseFolderSize = other.databaseFolderSize.load();
    availableSpace = other.availableSpace;
    usedSpaceSize = other.usedSpaceSize;
    dbMapSize = other.dbMapSize;
    valuesInPerSecond = other.valuesInPerSecond;
    valuesOutPerSecond = other.valuesOutPerSecond;
    backlogGrowing = other.backlogGrowing;
    return *this;
}

void LocalStorageStats::reset()
{
    numberOfRecords = 0;
    totalAtStart = 0;
    totalWrites = 0;
    totalReads = 0;
    totalDeletes = 0;
    totalCancels = 0;
    totalProgress = 0;
    totalUndecodable = 0;
    valuesInPerSecond = 0;
    valuesOutPerSecond = 0;
    backlogGrowing = false;
}

void LocalStorageStats::init()
{
    reset();
    totalLost = 0;
    databaseFolderSize = 0;
    availableSpace = 0;
    usedSpaceSize = 0;
    dbMapSize = 0;
}

std::string LocalStorageStats::getStatusString() const
{
    std::string range = "n/a";
    if (headRecordId.timestamp != 0 && trailRecordId.timestamp != 0) {
        // The difference is unsigned: a newest key older than the oldest would wrap to a huge
        // span, so it counts as 0.
        const uint64_t span =
            trailRecordId.timestamp >= headRecordId.timestamp ? trailRecordId.timestamp - headRecordId.timestamp : 0;
        range = rangeDuration(span);
    }
    return fmt::format("{}, used {} out of {}, available {} MB at [{}], range from {} to {} ({}).",
                       statusString.empty() ? std::string("OK") : statusString, megabytes(usedSpaceSize),
                       megabytes(dbMapSize), megabytes(availableSpace), dataBaseFolderName, keyTime(headRecordId),
                       keyTime(trailRecordId), range);
}

std::string formatFloat(float value, int decimals)
{
    const double number = value;
    double integral = 0.0;
    const bool hasFraction = std::modf(number, &integral) != 0.0;
    // A whole number drops the point whatever `decimals` says: 65.0 gives "65".
    if (!hasFraction || decimals <= 0) {
        return fmt::format("{:L}", static_cast<int64_t>(integral));
    }
    int64_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    // Scaling before rounding carries into the integer part: 1.96 with one decimal becomes 20 and
    // prints "2.0". The sign is written apart because -0.5 becomes 5, whose integer part 0 could
    // not carry it. The fraction is padded with zeros, so 105 at two decimals prints "1.05".
    const int64_t scaled = static_cast<int64_t>(std::llround(std::fabs(number) * static_cast<double>(scale)));
    const std::string sign = number < 0 ? "-" : "";
    return fmt::format("{}{:L}.{:0{}d}", sign, scaled / scale, scaled % scale, decimals);
}

} // namespace TEV::kzl
