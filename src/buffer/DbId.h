#pragma once

#include <cstdint>
#include <string>

namespace TEV::kzl {

// Key of one record of the local buffer: the store time in milliseconds since the Unix epoch and
// the buffer's record counter. Stored as 16 bytes, both halves little-endian.
struct DbId {
    static constexpr uint64_t invalidCounter = ~uint64_t(0);

    uint64_t timestamp = 0;
    uint64_t counter = 0;

    bool empty() const { return (timestamp == 0 && counter == 0) || counter == invalidCounter; }
    void reset()
    {
        timestamp = 0;
        counter = 0;
    }
    void makeInvalid() { counter = invalidCounter; }
    bool isValid() const { return counter != invalidCounter; }
    static constexpr uint32_t size() { return 16; }

    // "now" for a zero timestamp, else the local date and time to whole seconds.
    std::string timestampToString() const;

    friend bool operator==(const DbId& left, const DbId& right) = default;
    friend bool operator<(const DbId& left, const DbId& right)
    {
        return left.timestamp < right.timestamp || (left.timestamp == right.timestamp && left.counter < right.counter);
    }
    friend bool operator>(const DbId& left, const DbId& right) { return right < left; }
    friend bool operator<=(const DbId& left, const DbId& right) { return !(right < left); }
    friend bool operator>=(const DbId& left, const DbId& right) { return !(left < right); }
};

static_assert(sizeof(DbId) == 16, "the key bytes are the in-memory image of DbId");

} // namespace TEV::kzl
