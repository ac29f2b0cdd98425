#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

namespace boost::posix_time {
class ptime;
}

namespace TEV::OpcUa {

// The OPC UA DateTime: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC; 0 and negative values
// mean "not set".
class DateTime {
public:
    enum Precision : int { HundredNanoseconds = 0, Microseconds = 1, Milliseconds = 2, Seconds = 3 };

    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    static constexpr int64_t microSecondsFrom1601To1970 = 11644473600000000;
    static constexpr int64_t ticksFrom1601To1970 = microSecondsFrom1601To1970 * 10;

    DateTime() = default;
    DateTime(int64_t ticks) : value(ticks) {}
    // The current time when `current` is true, else not set. A template so that DateTime(0)
    // stays a tick count.
    template <std::same_as<bool> Bool>
    explicit DateTime(Bool current) : value(0)
    {
        if (current) {
            now();
        }
    }
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;
    DateTime& operator=(int64_t ticks)
    {
        value = ticks;
        return *this;
    }
    DateTime& operator=(const TimePoint& timePoint);

    DateTime& now();
    bool isSet() const { return value > 0; }

    DateTime& fromMillisecondsSinceUnixEpoch(int64_t milliseconds);
    int64_t toMillisecondsSinceUnixEpoch() const { return value / 10000 - microSecondsFrom1601To1970 / 1000; }
    // Times outside the span a nanosecond time point can hold (1677 to 2262) give its minimum or
    // maximum.
    TimePoint toChronoTimePoint() const;

    // Durations since 1601-01-01.
    operator std::chrono::microseconds() const { return std::chrono::microseconds(value / 10); }
    operator std::chrono::milliseconds() const { return std::chrono::milliseconds(value / 10000); }
    operator std::chrono::seconds() const { return std::chrono::seconds(value / 10000000); }

    DateTime& operator+=(const std::chrono::microseconds& duration);
    DateTime& operator+=(const std::chrono::milliseconds& duration);
    DateTime& operator+=(const std::chrono::seconds& duration);
    DateTime operator+(const std::chrono::microseconds& duration) const;
    DateTime operator+(const std::chrono::milliseconds& duration) const;
    DateTime operator+(const std::chrono::seconds& duration) const;
    DateTime operator-(const std::chrono::microseconds& duration) const;
    DateTime operator-(const std::chrono::milliseconds& duration) const;
    DateTime operator-(const std::chrono::seconds& duration) const;

    auto operator<=>(const DateTime&) const = default;
    bool operator==(const DateTime&) const = default;

    // End minus start, each cut to whole milliseconds first. The coarser ones divide the seconds
    // as unsigned numbers, so an end before the start gives a huge count.
    static std::chrono::milliseconds diffInMilliseconds(const DateTime& startTime, const DateTime& endTime);
    static uint64_t diffInSeconds(const DateTime& startTime, const DateTime& endTime);
    static uint64_t diffInMinutes(const DateTime& startTime, const DateTime& endTime);
    static uint64_t diffInHours(const DateTime& startTime, const DateTime& endTime);
    static uint64_t diffInDays(const DateTime& startTime, const DateTime& endTime);

    std::shared_ptr<boost::posix_time::ptime> toBoostPtime() const;
    // A null pointer changes nothing; a special time (not-a-date-time, infinities) gives "not set".
    DateTime& fromBoostPtime(const boost::posix_time::ptime* time);

    // "2021-03-04 05:06:07.123.456.7" by default: UTC (or local time), the fraction in groups of
    // milliseconds, microseconds and 100 ns (or ungrouped), `separator` in place of the blank
    // between date and time and `suffix` at the end when not 0, the fraction cut to `precision`.
    std::string toString(bool localTime = false, bool groupDigits = true, char separator = 0, char suffix = 0,
                         Precision precision = HundredNanoseconds) const;

    // Reads "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DDThh:mm:ss", an optional fraction of a second and
    // an optional "Z" or time-zone offset ("+02:00", "-0530", "+02"), which is applied to give
    // UTC. Any other text sets the value to 0 (not set); it never throws.
    DateTime& parse(const std::string& text);

    int64_t value = 0;
};

} // namespace TEV::OpcUa
