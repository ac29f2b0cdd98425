/*
 * Checks the exact line-protocol text a back end composes for a value, without a server behind it.
 * A back end is built from an options text, given a StorageUnit through AddToBatch, and its batch
 * is taken out again as text to compare. Plain cases come from the tables in InfluxDbLineTables.h;
 * cases that depend on the clock, on logged messages or on several timestamps set up their input
 * here. Where the back end itself reads the clock, the stamp after the last blank is compared with
 * a tolerance or left out.
 */
#include "InfluxDbLineTables.h"
#include "support/InfluxDbTestBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::LogCapture;
using quarvo::test::oneSecond;
using quarvo::test::secondAfterEpoch;
using TEV::kzl::StorageUnit;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// The default id 7 must match the variable that backendWith names, and the default source time is
// what makes the tables' lines end in 1000 (milliseconds). Server time, client time and
// picoseconds keep their defaults; tests that need them set them on the returned unit.
StorageUnit unitOf(const Variant& value, DateTime source = secondAfterEpoch, uint32_t id = 7,
                   StatusCode status = StatusCode::Good)
{
    StorageUnit unit;
    unit.data.clientHandle = id;
    unit.data.dataValue.value = value;
    unit.data.dataValue.statusCode = status;
    unit.data.dataValue.sourceTimestamp = source;
    return unit;
}

// A back end that never reached a server, with the options applied and the names of variable 7.
std::unique_ptr<InfluxDbTestBackend> backendWith(const std::string& options, const std::string& tags = "n=temp")
{
    auto backend = std::make_unique<InfluxDbTestBackend>(influxSettings("127.0.0.1", 1, options));
    // The result is ignored because no connection is expected here; markInitialised then sets the
    // state without which AddToBatch refuses values.
    backend->Init(true, true);
    backend->markInitialised();
    backend->setNames(7, "plant 1", tags);
    // Empties the batch, so that the next takeBatch returns only what the test itself added.
    backend->takeBatch();
    return backend;
}

// Takes the batch after every single value, so each call returns the text of its own unit only.
// Other state of the back end lives on between calls, which the retention test relies on. An empty
// result means the value was accepted but gave no line.
std::string lineOf(InfluxDbTestBackend& backend, const StorageUnit& unit)
{
    EXPECT_TRUE(backend.AddToBatch(unit));
    return backend.takeBatch();
}

TEST(InfluxDbLineProtocolTest, ScalarsWithAndWithoutConversion)
{
    for (const auto& c : quarvo::test::scalarLineCases()) {
        SCOPED_TRACE(c.name);
        auto backend = backendWith(c.options, c.tags);
        EXPECT_EQ(lineOf(*backend, unitOf(c.value)), c.line);
    }
}

TEST(InfluxDbLineProtocolTest, ValuesWithoutAPlainTextAreWrittenAsJson)
{
    for (const auto& c : quarvo::test::jsonTextLineCases()) {
        SCOPED_TRACE(c.name);
        auto backend = backendWith(c.options, c.tags);
        EXPECT_EQ(lineOf(*backend, unitOf(c.value)), c.line);
    }
}

TEST(InfluxDbLineProtocolTest, NanosecondsAddTheSourcePicoseconds)
{
    auto backend = backendWith(R"({"version":"1.8","precision":"ns"})");
    auto unit = unitOf(Variant(1.0));
    unit.data.dataValue.sourcePicoSeconds = 5000;
    // One second is 1000000000 ns, and the 5000 picoseconds add 5 to it.
    EXPECT_EQ(lineOf(*backend, unit), "plant\\ 1,n=temp v=1,q=0i 1000000005");
}

TEST(InfluxDbLineProtocolTest, NanAndInfinityGiveNoLineAndOneCriticalMessage)
{
    for (const auto& [number, word] : std::vector<std::pair<double, std::string>>{
             {std::nan(""), "nan"}, {std::numeric_limits<double>::infinity(), "infinity"}}) {
        auto backend = backendWith(R"({"version":"1.8"})");
        // Starts capturing after the back end is built, so messages from Init cannot disturb the
        // count of one.
        LogCapture log;
        // lineOf also expects AddToBatch to return true: a number that cannot be written is
        // dropped, not refused.
        EXPECT_EQ(lineOf(*backend, unitOf(Variant(number))), "");
        const auto critical = log.texts(spdlog::level::critical);
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_NE(critical[0].find("invalid value [" + word + "]"), std::string::npos) << critical[0];
    }
}

TEST(InfluxDbLineProtocolTest, TagsTexts)
{
    for (const auto& c : quarvo::test::tagsLineCases()) {
        auto backend = backendWith(c.options, c.tags);
        EXPECT_EQ(lineOf(*backend, unitOf(c.value)), c.line) << c.tags;
    }
}

TEST(InfluxDbLineProtocolTest, InvalidUtf8Forms)
{
    for (const auto& c : quarvo::test::invalidUtf8LineCases()) {
        SCOPED_TRACE(c.name);
        auto backend = backendWith(c.options, c.tags);
        LogCapture log;
        EXPECT_EQ(lineOf(*backend, unitOf(c.value)), c.line);
        // Exactly one warning for each value; the capture begins after backendWith for the same
        // reason as in the NaN test.
        EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1u);
    }
}

TEST(InfluxDbLineProtocolTest, RetentionLimitForwardsOrSkipsOldValues)
{
    const int64_t now = DateTime(true).value;
    for (const std::string action : {"forward", "skip"}) {
        SCOPED_TRACE(action);
        auto backend =
            backendWith(R"({"version":"1.8","precision":"s","actionForOutOfRangeTimestamps":")" + action + "\"}");
        // A limit of 3600 seconds with 10 seconds to spare: a forwarded value is moved to now -
        // 3600 + 10, which is the 3590 subtracted below.
        backend->setRetention(3600, 10);
        // Exactly at the limit when the test reads the clock, and past it by the time the back end
        // looks.
        const auto old = unitOf(Variant(1.0), DateTime(now - 3600 * oneSecond));
        const std::string first = lineOf(*backend, old);
        const std::string second = lineOf(*backend, old);
        if (action == "skip") {
            EXPECT_EQ(first, "");
            EXPECT_EQ(second, "");
        } else {
            const int64_t expected = (now - DateTime::ticksFrom1601To1970) / oneSecond - 3590;
            const int64_t stamp = std::stoll(first.substr(first.rfind(' ') + 1));
            // The back end reads the clock later than the test did, hence the tolerance of two
            // seconds.
            EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(expected), 2.0);
            // The second point of the same series at the same corrected time stays apart.
            EXPECT_EQ(std::stoll(second.substr(second.rfind(' ') + 1)), stamp + 1);
        }
        // Ten minutes ahead is not out of range: under both actions the value keeps its own time.
        const int64_t future = now + 600 * oneSecond;
        const std::string kept = lineOf(*backend, unitOf(Variant(1.0), DateTime(future)));
        EXPECT_EQ(kept.substr(kept.rfind(' ') + 1),
                  std::to_string((future - DateTime::ticksFrom1601To1970) / oneSecond));
    }
}

TEST(InfluxDbLineProtocolTest, BadStatusFarFromNowIsStampedNow)
{
    // No retention is set here, so the change of time below comes from the bad status and the
    // distance from now, not from the limit.
    auto backend = backendWith(R"({"version":"1.8","precision":"s"})");
    const int64_t now = DateTime(true).value;
    const auto twoYearsOld =
        unitOf(Variant(1.0), DateTime(now - int64_t{730} * 86400 * oneSecond), 7, StatusCode::BadNoCommunication);
    const std::string line = lineOf(*backend, twoYearsOld);
    const int64_t stamp = std::stoll(line.substr(line.rfind(' ') + 1));
    const int64_t nowInSeconds = (now - DateTime::ticksFrom1601To1970) / oneSecond;
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(nowInSeconds), 2.0);

    // One minute from now is near enough: the same bad status keeps its source time exactly.
    const int64_t minuteAhead = now + 60 * oneSecond;
    const std::string ahead =
        lineOf(*backend, unitOf(Variant(1.0), DateTime(minuteAhead), 7, StatusCode::BadNoCommunication));
    EXPECT_EQ(ahead.substr(ahead.rfind(' ') + 1),
              std::to_string((minuteAhead - DateTime::ticksFrom1601To1970) / oneSecond));
}

// A value without source time keeps a time of its own from before the batch was written: written
// from a backlog at the time of writing, it would replace a later value of its variable.
TEST(InfluxDbLineProtocolTest, ValueWithoutSourceTimeKeepsTheTimeItWasTaken)
{
    const int64_t minuteAgo = DateTime(true).value - 60 * oneSecond;
    // A tick is 100 ns, so 10000 of them make a millisecond, the unit of the stamps compared
    // below.
    const auto milliseconds = [](int64_t ticks) { return (ticks - DateTime::ticksFrom1601To1970) / 10000; };
    struct Case {
        std::string name;
        DateTime server;
        DateTime client;
        uint64_t storedAt; // milliseconds since 1970
        int64_t expected;  // milliseconds since 1970
    };
    // The order of preference is server time, client time, then the time in the storage id. The
    // rows place the competing times one second apart, so that taking the wrong one changes the
    // stamp: in "received time" the buffer time is 60 seconds ago and the expected client time 59.
    const std::vector<Case> cases = {
        {"server time", DateTime(minuteAgo), DateTime(minuteAgo + oneSecond), 0, milliseconds(minuteAgo)},
        {"received time", DateTime(), DateTime(minuteAgo + oneSecond), static_cast<uint64_t>(milliseconds(minuteAgo)),
         milliseconds(minuteAgo + oneSecond)},
        {"time it entered the buffer", DateTime(), DateTime(), static_cast<uint64_t>(milliseconds(minuteAgo)),
         milliseconds(minuteAgo)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = backendWith(R"({"version":"1.8"})");
        // An empty DateTime as source time is what makes the back end look for another one.
        auto unit = unitOf(Variant(1.0), DateTime());
        unit.data.dataValue.serverTimestamp = c.server;
        unit.data.dataValue.clientTimestamp = c.client;
        unit.id.timestamp = c.storedAt;
        unit.id.counter = 1;
        const std::string line = lineOf(*backend, unit);
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::to_string(c.expected)) << line;
    }
}

TEST(InfluxDbLineProtocolTest, NotInitialisedRefusesValues)
{
    auto backend = backendWith(R"({"version":"1.8"})");
    // Takes back what backendWith set; the value must be refused and also leave nothing in the
    // batch.
    backend->markInitialised(false);
    EXPECT_FALSE(backend->AddToBatch(unitOf(Variant(1.0))));
    EXPECT_EQ(backend->takeBatch(), "");
}

TEST(InfluxDbLineProtocolTest, StatusLine)
{
    auto backend = backendWith(R"({"version":"1.8","statusLog":{"interval":1,"tagName":"site","tagValue":"a b"}})");
    const std::string line = backend->composeStatusLogMessage("Run \"1\"");
    // The stamp after the last blank is the current time and is cut off. The blank in the tag
    // value is escaped by a backslash, while the status is a quoted string field whose inner
    // quotes are escaped.
    EXPECT_EQ(line.substr(0, line.rfind(' ')), "logger,site=a\\ b status=\"Run \\\"1\\\"\"");
}

} // namespace
