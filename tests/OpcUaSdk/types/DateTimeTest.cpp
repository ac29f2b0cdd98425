/*
 * Checks DateTime, a signed count of 100-nanosecond ticks from 1601-01-01, against fixed numbers
 * and texts. Tables drive the printing and parsing tests, and a further one sends a value through
 * toString and back through parse. The remaining tests cover Unix milliseconds, std::chrono and
 * Boost times, and arithmetic. The TZ variable is state shared with the whole process, so a
 * TimeZone object changes it only for the length of its scope.
 */
#include <opcua/types/DateTime.h>

#include <cstdlib>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;

namespace {

// Ticks from 1601-01-01 to 1970-01-01: 11644473600 seconds times 10000000 ticks per second.
constexpr int64_t unixEpoch = 116444736000000000;

// Sets the process time zone for one test and puts the previous one back.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // The text is copied because the pointer from getenv refers to the environment itself,
        // which the setenv below may overwrite.
        if (const char* previous = std::getenv("TZ")) {
            saved = previous;
            hadZone = true;
        }
        setenv("TZ", zone, 1);
        // tzset makes the C library take up the changed TZ; without it, later local-time
        // conversions could go on using the old zone.
        tzset();
    }
    ~TimeZone()
    {
        // A variable that was unset before must be removed, not set to an empty text, since the C
        // library treats the two differently.
        if (hadZone) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved;
    bool hadZone = false;
};

} // namespace

TEST(DateTimeTest, TextFormInEveryLayout)
{
    struct Case {
        int64_t value;
        bool grouped;
        char separator;
        char suffix;
        DateTime::Precision precision;
        std::string text;
    };
    const int64_t sample = unixEpoch + 1234567;
    // A separator of 0 prints a space and a suffix of 0 prints nothing. Digits beyond the
    // precision are cut, not rounded: 1234567 ticks print as .123456 in Microseconds, where
    // rounding would end in 7. Grouping puts a dot between groups of three digits, so it changes
    // nothing in Milliseconds.
    const std::vector<Case> cases = {
        {sample, false, 0, 0, DateTime::HundredNanoseconds, "1970-01-01 00:00:00.1234567"},
        {sample, true, 0, 0, DateTime::HundredNanoseconds, "1970-01-01 00:00:00.123.456.7"},
        {sample, false, 0, 0, DateTime::Microseconds, "1970-01-01 00:00:00.123456"},
        {sample, true, 0, 0, DateTime::Microseconds, "1970-01-01 00:00:00.123.456"},
        {sample, false, 0, 0, DateTime::Milliseconds, "1970-01-01 00:00:00.123"},
        {sample, true, 0, 0, DateTime::Milliseconds, "1970-01-01 00:00:00.123"},
        {sample, true, 0, 0, DateTime::Seconds, "1970-01-01 00:00:00"},
        {sample, false, 'T', 'Z', DateTime::Milliseconds, "1970-01-01T00:00:00.123Z"},
        {0, true, 0, 0, DateTime::HundredNanoseconds, "1601-01-01 00:00:00.000.000.0"},
        {unixEpoch + 19, false, 0, 0, DateTime::HundredNanoseconds, "1970-01-01 00:00:00.0000019"},
        // Before 1970 the date is its own and the fraction stays non-negative.
        {unixEpoch - 5000000, false, 0, 0, DateTime::Milliseconds, "1969-12-31 23:59:59.500"},
        {-1, false, 0, 0, DateTime::HundredNanoseconds, "1600-12-31 23:59:59.9999999"},
        {132593079671234567, true, 'T', 'Z', DateTime::HundredNanoseconds, "2021-03-04T05:06:07.123.456.7Z"},
        {132591168000000000, false, 0, 0, DateTime::Seconds, "2021-03-02 00:00:00"},
        {std::numeric_limits<int64_t>::max(), false, 0, 0, DateTime::HundredNanoseconds,
         "30828-09-14 02:48:05.4775807"},
        {std::numeric_limits<int64_t>::min(), false, 0, 0, DateTime::Seconds, "-27627-04-19 21:11:54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateTime(c.value).toString(false, c.grouped, c.separator, c.suffix, c.precision), c.text) << c.value;
    }
    EXPECT_EQ(DateTime(sample).toString(), "1970-01-01 00:00:00.123.456.7");
}

TEST(DateTimeTest, UtcTextIgnoresTheTimeZoneAndLocalTextFollowsIt)
{
    const DateTime sample(unixEpoch + 1234567);
    // POSIX zone texts give the offset to add to local time to reach UTC, so IST-5:30 lies east of
    // UTC. The last two zones have daylight-saving rules, one for each hemisphere.
    for (const char* zone : {"UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        TimeZone timeZone(zone);
        EXPECT_EQ(sample.toString(false, true, 0, 0, DateTime::HundredNanoseconds), "1970-01-01 00:00:00.123.456.7")
            << zone;
    }
    TimeZone india("IST-5:30");
    EXPECT_EQ(sample.toString(true, false, 0, 0, DateTime::Milliseconds), "1970-01-01 05:30:00.123");
}

TEST(DateTimeTest, ParseReadsTheTextForms)
{
    struct Case {
        std::string text;
        int64_t value;
    };
    // Fractions are filled or cut to seven digits, so .5 adds 5000000 ticks and .123456789 counts
    // as .1234567. An offset is subtracted: +02:00 takes off 7200 seconds, or 72000000000 ticks,
    // and -0530 adds 198000000000. The 1601-01-01 row also expects 0, so the value alone does not
    // tell that instant from a failure.
    const std::vector<Case> cases = {
        {"2021-03-04T05:06:07.123Z", 132593079671230000},
        {"2021-03-04 05:06:07", 132593079670000000},
        {"2021-03-04 05:06:07.1234567", 132593079671234567},
        {"  2021-3-4 5:6:7", 132593079670000000},
        {"2021-03-04T05:06:07Z", 132593079670000000},
        {"2021-03-04 05:06:07.5", 132593079675000000},
        {"2021-03-04 05:06:07.123456789", 132593079671234567},
        {"2021-03-04 05:06:07Z", 132593079670000000},
        // Only the millisecond group of a grouped fraction is read.
        {"2021-03-04 05:06:07.123.456.7", 132593079671230000},
        // A day beyond the month's end carries into the next month.
        {"2021-02-30 00:00:00", 132591168000000000},
        {"1970-01-01 00:00:00", unixEpoch},
        {"1601-01-01 00:00:00", 0},
        // The last second of 1969 is a time like any other.
        {"1969-12-31 23:59:59", unixEpoch - 10000000},
        // Time-zone offsets are applied to give UTC.
        {"2021-03-04T05:06:07.123+02:00", 132593007671230000},
        {"2021-03-04T07:06:07.123+02:00", 132593079671230000},
        {"2021-03-04T05:06:07+0200", 132593007670000000},
        {"2021-03-04 05:06:07-0530", 132593277670000000},
        {"2021-03-04 05:06:07.123 -05:30", 132593277671230000},
        {"2021-03-04T05:06:07+02", 132593007670000000},
        {"2021-03-04T05:06:07.123-00:00", 132593079671230000},
        // Failures give 0.
        {"2021-03-04", 0},
        {"05:06:07", 0},
        {"", 0},
        {"2021-03-04 05:06:07T", 0},
        {"2021-13-04 05:06:07", 0},
        {"2021-03-04 24:06:07", 0},
        {"2021-03-04 05:60:07", 0},
        {"2021-03-04T05:06:07+2", 0},
        {"2021-03-04T05:06:07+02:0", 0},
        {"2021-03-04T05:06:07+25:00", 0},
        {"2021-03-04T05:06:07+02:00:00", 0},
        {"2021-03-04T05:06:07.123+xx", 0},
        {"garbage", 0},
    };
    for (const auto& c : cases) {
        // The start value of 77 gives the failure rows their meaning, because a 0 cannot be left
        // over from before the call.
        DateTime time(77);
        EXPECT_EQ(time.parse(c.text).value, c.value) << c.text;
    }
    DateTime offset;
    DateTime zulu;
    EXPECT_EQ(offset.parse("2021-03-04T07:06:07.123+02:00"), zulu.parse("2021-03-04T05:06:07.123Z"));
}

TEST(DateTimeTest, UtcTextParsesBackTruncatedToItsPrecision)
{
    const int64_t value = 132593079671234567;
    struct Case {
        char separator;
        char suffix;
        DateTime::Precision precision;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {0, 0, DateTime::HundredNanoseconds, value},          {'T', 'Z', DateTime::HundredNanoseconds, value},
        {'T', 0, DateTime::Microseconds, 132593079671234560}, {0, 'Z', DateTime::Milliseconds, 132593079671230000},
        {'T', 'Z', DateTime::Seconds, 132593079670000000},
    };
    for (const auto& c : cases) {
        // Grouping stays off because parse reads only the first group of a grouped fraction, which
        // would lose the last four digits.
        const std::string text = DateTime(value).toString(false, false, c.separator, c.suffix, c.precision);
        EXPECT_EQ(DateTime().parse(text).value, c.expected) << text;
    }
}

TEST(DateTimeTest, ConversionsToAndFromOtherClocks)
{
    // Only values above 0 count as set. The bool constructor with false leaves the time unset,
    // while true, used in NowIsTheSystemClock, takes the current time.
    EXPECT_FALSE(DateTime().isSet());
    EXPECT_FALSE(DateTime(-5).isSet());
    EXPECT_TRUE(DateTime(1).isSet());
    EXPECT_FALSE(DateTime(false).isSet());

    DateTime time;
    EXPECT_EQ(time.fromMillisecondsSinceUnixEpoch(0).value, unixEpoch);
    EXPECT_EQ(time.toMillisecondsSinceUnixEpoch(), 0);
    // 1614834367123 ms times 10000 ticks, plus unixEpoch, gives 132593079671230000.
    EXPECT_EQ(time.fromMillisecondsSinceUnixEpoch(1614834367123).value, 132593079671230000);
    EXPECT_EQ(time.toMillisecondsSinceUnixEpoch(), 1614834367123);

    const DateTime precise(unixEpoch + 15);
    EXPECT_EQ(precise.toChronoTimePoint().time_since_epoch(), 1500ns);
    DateTime back;
    back = precise.toChronoTimePoint();
    EXPECT_EQ(back, precise);
    // Nanoseconds in 64 bits reach about 292 years either side of 1970, so the years 30828 and
    // 1601 are both out of range and clamp to the ends instead of wrapping.
    EXPECT_EQ(DateTime(std::numeric_limits<int64_t>::max()).toChronoTimePoint(), DateTime::TimePoint::max());
    EXPECT_EQ(DateTime(0).toChronoTimePoint(), DateTime::TimePoint::min());

    EXPECT_EQ(static_cast<std::chrono::milliseconds>(DateTime(123456789)), 12345ms);
    EXPECT_EQ(static_cast<std::chrono::microseconds>(DateTime(123456789)), 12345678us);
    EXPECT_EQ(static_cast<std::chrono::seconds>(DateTime(123456789)), 12s);

    const auto ptime = DateTime(132593079671234567).toBoostPtime();
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(*ptime), "2021-03-04T05:06:07.123456");
    DateTime fromPtime(5);
    // A null pointer leaves the value alone, whereas not_a_date_time below resets it to 0.
    fromPtime.fromBoostPtime(nullptr);
    EXPECT_EQ(fromPtime.value, 5);
    fromPtime.fromBoostPtime(ptime.get());
    // Boost holds microseconds by default, so the last tick digit, 7, comes back as 0.
    EXPECT_EQ(fromPtime.value, 132593079671234560);
    const boost::posix_time::ptime special(boost::posix_time::not_a_date_time);
    fromPtime.fromBoostPtime(&special);
    EXPECT_EQ(fromPtime.value, 0);
}

TEST(DateTimeTest, NowIsTheSystemClock)
{
    const auto before = std::chrono::system_clock::now();
    const DateTime current(true);
    const auto after = std::chrono::system_clock::now();
    // DateTime holds whole 100 ns ticks, so its time may lie up to one tick before the clock
    // reading taken first.
    EXPECT_GE(current.toChronoTimePoint(), std::chrono::time_point_cast<std::chrono::nanoseconds>(before) - 100ns);
    EXPECT_LE(current.toChronoTimePoint(), std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
}

TEST(DateTimeTest, ArithmeticAndDifferences)
{
    DateTime time(1000);
    time += 1us;
    time += 1ms;
    time += 1s;
    EXPECT_EQ(time.value, 1000 + 10 + 10000 + 10000000);
    EXPECT_EQ((time - 1s).value, 1000 + 10 + 10000);
    EXPECT_EQ((time + 2ms - 2ms), time);
    EXPECT_EQ((time - 1us).value, 1000 + 10000 + 10000000);
    EXPECT_LT(DateTime(1), DateTime(2));
    EXPECT_GE(DateTime(2), DateTime(2));

    // Both times are cut to whole milliseconds before subtracting: 9999 ticks is 0 ms and 10000 is
    // 1 ms, so a single tick counts as 1 ms here.
    EXPECT_EQ(DateTime::diffInMilliseconds(DateTime(9999), DateTime(10000)), 1ms);
    const DateTime start(unixEpoch);
    EXPECT_EQ(DateTime::diffInSeconds(start, start + 1999ms), 1u);
    EXPECT_EQ(DateTime::diffInMinutes(start, start + std::chrono::seconds(3599)), 59u);
    EXPECT_EQ(DateTime::diffInHours(start, start + std::chrono::seconds(7200)), 2u);
    EXPECT_EQ(DateTime::diffInDays(start, start + std::chrono::seconds(47 * 3600)), 1u);
    // The result is second minus first in an unsigned type, so a reversed pair wraps to 2^64 - 2
    // rather than turning negative.
    EXPECT_EQ(DateTime::diffInSeconds(start + 2s, start), static_cast<uint64_t>(-2));
}
