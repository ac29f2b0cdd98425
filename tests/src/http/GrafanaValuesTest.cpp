/*
 * Checks how stored records, OPC UA values and target texts are converted into plain results,
 * where a converted value is a variant holding an integer, a double or a string. The tests call
 * static functions with data built in place, so they share no state and may run in any order. The
 * conversions meet in the last test, where lastValueRecord turns a live value into a record and
 * fromRecord turns that record into the final value. Comparing variants also compares the held
 * type, so the integer 7 and the double 7.0 are different results.
 */
#include "http/GrafanaRequest.h"
#include "http/GrafanaValues.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <limits>
#include <vector>

using TEV::OpcUa::DataValue;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;
using Value = GrafanaValues::Value;

namespace {

// Sets only the fields that matter to the value conversion; time, status and source id stay as
// constructed. The numeric arguments convert silently into one another, so keep to the order
// float, double, integer, text.
TsdbRecord record(uint8_t dataType, float value, double doubleValue, int64_t intValue, const std::string& text,
                  bool useDoubleValue = false)
{
    TsdbRecord result;
    result.dataType = dataType;
    result.value = value;
    result.doubleValue = doubleValue;
    result.intValue = intValue;
    result.stringValue = text;
    result.useDoubleValue = useDoubleValue;
    return result;
}

DateTime at(const std::string& text)
{
    DateTime time;
    time.parse(text);
    return time;
}

struct RecordCase {
    const char* name;
    TsdbRecord input;
    Value expected;
};

TEST(GrafanaValuesTest, RecordValuesFollowTheirTypeCode)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // For integer type codes the column that holds the number decides the result type: -42 in
    // intValue stays an integer, while 7.0 in the float column gives a double. With all columns
    // zero the result is the double 0.0, but unreadable text gives the integer 0. The literal
    // 9007199254740993.0 (2^53 + 1) has no exact double and rounds to 9007199254740992 on both
    // sides, so that row still compares equal.
    const std::vector<RecordCase> cases{
        {"plain number as float", record(0, 1.5f, 9.0, 0, ""), Value(1.5)},
        {"plain number as double", record(0, 0, 2.25, 0, "", true), Value(2.25)},
        {"text flag", record(0x80 | 11, 1, 1, 1, "[1,2]"), Value(std::string("[1,2]"))},
        {"Int32", record(6, 0, 0, -42, ""), Value(int64_t(-42))},
        {"StatusCode", record(19, 0, 0, 2147483648LL, ""), Value(int64_t(2147483648LL))},
        {"UInt64 kept as text", record(9, 0, 0, 0, "12345678901"), Value(int64_t(12345678901LL))},
        {"integer text that does not read", record(6, 0, 0, 0, "abc"), Value(int64_t(0))},
        // SQL back ends with a floating value column keep integers in the number columns.
        {"Int32 in the float column", record(6, 7.0f, 7.0, 0, ""), Value(7.0)},
        {"Int64 in the double column", record(8, 0, 9007199254740993.0, 0, "", true), Value(9007199254740993.0)},
        {"integer zero", record(3, 0, 0, 0, ""), Value(0.0)},
        {"Float", record(10, 0.5f, 9.0, 0, ""), Value(0.5)},
        {"Float NaN with text", record(10, nan, 0, 0, "3.5"), Value(3.5)},
        {"Double", record(11, 0, 6.125, 0, ""), Value(6.125)},
        {"Double with NaN float and text", record(11, nan, 0, 0, "2.5"), Value(2.5)},
        {"Double text that does not read", record(11, nan, 0, 0, "x"), Value(0.0)},
        {"String", record(12, 0, 0, 0, "hello"), Value(std::string("hello"))},
        {"DateTime", record(13, 0, 0, 5, "2026-01-01"), Value(std::string("2026-01-01"))},
    };
    for (const auto& entry : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one
        // failed.
        EXPECT_EQ(GrafanaValues::fromRecord(entry.input), entry.expected) << entry.name;
    }
}

TEST(GrafanaValuesTest, OpcUaValuesAreNumbersOrTheirText)
{
    // An integer Variant becomes a double here, unlike an Int32 record, whose intValue stays an
    // integer.
    EXPECT_EQ(GrafanaValues::fromVariant(Variant(int32_t(-3))), Value(-3.0));
    EXPECT_EQ(GrafanaValues::fromVariant(Variant(true)), Value(1.0));
    EXPECT_EQ(GrafanaValues::fromVariant(Variant(2.5)), Value(2.5));
    EXPECT_EQ(GrafanaValues::fromVariant(Variant("running")), Value(std::string("running")));
    const Variant array(std::vector<double>{1.0, 2.0});
    // Only the held type is checked, so this test does not fix how an array is written as text.
    EXPECT_TRUE(std::holds_alternative<std::string>(GrafanaValues::fromVariant(array)));
}

TEST(GrafanaValuesTest, TargetIdsAreTheNumberBeforeTheSeparator)
{
    EXPECT_EQ(GrafanaRequest::targetVariableId("12 | Temperature"), 12u);
    EXPECT_EQ(GrafanaRequest::targetVariableId("12"), 12u);
    EXPECT_EQ(GrafanaRequest::targetVariableId("7 | a | b"), 7u);
    // The whole text before " | " must be an unsigned 32-bit number: 4294967296 is 2^32, one too
    // large, and "12|x" fails because the separator includes its spaces.
    for (const char* bad : {"abc", "", "12abc | x", "-1", "4294967296", " 12 | x", "12|x"}) {
        EXPECT_FALSE(GrafanaRequest::targetVariableId(bad)) << bad;
    }
}

TEST(GrafanaValuesTest, CurrentRangeIsShortAndEndsNow)
{
    const DateTime now = at("2026-03-01T10:00:00.000Z");
    EXPECT_TRUE(GrafanaValues::isCurrentRange(now, now, now));
    // The limit is one second and exclusive: 999 ms before now passes, the 1000 ms checked further
    // down does not.
    EXPECT_TRUE(GrafanaValues::isCurrentRange(at("2026-03-01T09:59:59.001Z"), now, now));
    EXPECT_TRUE(
        GrafanaValues::isCurrentRange(now - std::chrono::milliseconds(500), now - std::chrono::milliseconds(999), now));
    EXPECT_FALSE(GrafanaValues::isCurrentRange(at("2026-03-01T09:59:59.000Z"), now, now));
    // An empty range is not enough; it must also lie close to now, and this one is five seconds
    // old.
    EXPECT_FALSE(GrafanaValues::isCurrentRange(now - std::chrono::seconds(5), now - std::chrono::seconds(5), now));
}

TEST(GrafanaValuesTest, LastValueStandsInOnlyWhenNotNewerThanTheRangeStart)
{
    const DateTime start = at("2026-03-01T09:00:00Z");
    const DateTime end = at("2026-03-01T10:00:00Z");
    const DateTime now = at("2026-03-01T12:00:00Z");
    DataValue value(Variant(int16_t(-5)));
    // A timestamp equal to the range start still counts as not newer, so this is the latest one
    // accepted.
    value.serverTimestamp = start;

    auto stored = GrafanaValues::lastValueRecord(value, 9, start, end, now);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sourceid, 9u);
    EXPECT_EQ(stored->dataType, Variant::T_Int16);
    EXPECT_EQ(stored->intValue, -5);
    // The record is stamped with the range end, not with the value's own timestamp, because this
    // range ends two hours before now.
    EXPECT_EQ(GrafanaValues::unixMilliseconds(stored->time), end.toMillisecondsSinceUnixEpoch());

    // A range that ends in the future shows the value at its start.
    stored = GrafanaValues::lastValueRecord(value, 9, start, now + std::chrono::seconds(60), now);
    ASSERT_TRUE(stored);
    EXPECT_EQ(GrafanaValues::unixMilliseconds(stored->time), start.toMillisecondsSinceUnixEpoch());

    // One millisecond past the start is enough for no record to be returned.
    value.serverTimestamp = start + std::chrono::milliseconds(1);
    EXPECT_FALSE(GrafanaValues::lastValueRecord(value, 9, start, end, now));
    // A default-constructed timestamp is refused too, although it is not newer than the start.
    value.serverTimestamp = DateTime();
    EXPECT_FALSE(GrafanaValues::lastValueRecord(value, 9, start, end, now));
}

TEST(GrafanaValuesTest, LastValueKeepsItsStatusAndType)
{
    const DateTime start = at("2026-03-01T09:00:00Z");
    // 4000000000 does not fit a signed 32-bit integer; passing through one would turn it into
    // -294967296.
    DataValue value(Variant(uint32_t(4000000000u)));
    value.serverTimestamp = start;
    value.statusCode = StatusCode::BadInvalidState;
    auto stored = GrafanaValues::lastValueRecord(value, 1, start, start, start);
    ASSERT_TRUE(stored);
    EXPECT_EQ(static_cast<uint32_t>(stored->status), static_cast<uint32_t>(StatusCode::BadInvalidState));
    EXPECT_EQ(stored->intValue, 4000000000LL);

    // Only the payload is replaced; the timestamp stays at the start, so a record is still
    // produced.
    value.value = Variant(1.25f);
    stored = GrafanaValues::lastValueRecord(value, 1, start, start, start);
    EXPECT_EQ(GrafanaValues::fromRecord(*stored), Value(1.25));

    value.value = Variant("idle");
    stored = GrafanaValues::lastValueRecord(value, 1, start, start, start);
    EXPECT_EQ(stored->dataType, Variant::T_String);
    EXPECT_EQ(GrafanaValues::fromRecord(*stored), Value(std::string("idle")));
}

} // namespace
