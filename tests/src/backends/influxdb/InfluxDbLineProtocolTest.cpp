#include "InfluxDbTestBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using quarvo::test::influxSettings;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::LogCapture;
using TEV::kzl::StorageUnit;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

constexpr int64_t oneSecond = 10000000;
// One second after 1970-01-01 00:00:00 UTC.
const DateTime secondAfterEpoch(DateTime::ticksFrom1601To1970 + oneSecond);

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
    backend->Init(true, true);
    backend->markInitialised();
    backend->setNames(7, "plant 1", tags);
    backend->takeBatch();
    return backend;
}

std::string lineOf(InfluxDbTestBackend& backend, const StorageUnit& unit)
{
    EXPECT_TRUE(backend.AddToBatch(unit));
    return backend.takeBatch();
}

template <class T>
Variant array(std::vector<T> elements)
{
    return Variant(elements);
}

TEST(InfluxDbLineProtocolTest, ScalarsWithAndWithoutConversion)
{
    struct Case {
        const char* name;
        Variant value;
        std::string options;
        std::string line;
    };
    const std::string v1 = R"({"version":"1.8")";
    const std::string v2 = R"({"version":"2.0")";
    const std::string raw = R"(,"convertNumericValuesToDouble":false})";
    const std::string prefix = "plant\\ 1,n=temp ";
    const std::vector<Case> cases{
        {"double converted", Variant(2.5), v1 + "}", prefix + "v=2.5,q=0i 1000"},
        {"int32 converted", Variant(int32_t(-3)), v1 + "}", prefix + "v=-3,q=0i 1000"},
        {"boolean converted", Variant(true), v1 + "}", prefix + "v=1,q=0i 1000"},
        {"empty converted", Variant(), v1 + "}", prefix + "v=0,q=0i 1000"},
        {"boolean raw", Variant(true), v1 + raw, prefix + "v=1,q=0i 1000"},
        {"sbyte raw", Variant(int8_t(-5)), v1 + raw, prefix + "v=-5i,q=0i 1000"},
        {"int64 raw", Variant(int64_t(-9000000000000000001)), v1 + raw, prefix + "v=-9000000000000000001i,q=0i 1000"},
        {"uint32 raw 1.x", Variant(uint32_t(4000000000u)), v1 + raw, prefix + "v=4000000000i,q=0i 1000"},
        {"uint32 raw 2.x", Variant(uint32_t(4000000000u)), v2 + raw, prefix + "v=4000000000u,q=0i 1000"},
        {"uint64 max 1.x", Variant(std::numeric_limits<uint64_t>::max()), v1 + raw, prefix + "v=-1i,q=0i 1000"},
        {"uint64 max 2.x", Variant(std::numeric_limits<uint64_t>::max()), v2 + raw,
         prefix + "v=18446744073709551615u,q=0i 1000"},
        {"float raw", Variant(0.5f), v1 + raw, prefix + "v=0.5,q=0i 1000"},
        {"empty raw", Variant(), v1 + raw, prefix + "v=0,q=0i 1000"},
        {"string", Variant(std::string("say \"hi\" \\o/")), v1 + "}", prefix + "sv=\"say \\\"hi\\\" \\\\o/\",t=12,q=0i 1000"},
        {"precision", Variant(1.0 / 3), v1 + R"(,"decimalPrecision":6})", prefix + "v=0.333333,q=0i 1000"},
        {"ns precision", Variant(1.0), v1 + R"(,"precision":"ns"})", prefix + "v=1,q=0i 1000000000"},
        {"no status key", Variant(1.0), v1 + R"(,"fieldKeyStatus":""})", prefix + "v=1 1000"},
        {"no type key", Variant(std::string("x")), v1 + R"(,"fieldKeyDataType":""})", prefix + "sv=\"x\",q=0i 1000"},
        {"array as string", array<double>({1, 2, 3}), v1 + "}", prefix + "sv=\"" + Variant(std::vector<double>{1, 2, 3}).toString(65535) + "\",t=11,q=0i 1000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto backend = backendWith(c.options);
        EXPECT_EQ(lineOf(*backend, unitOf(c.value)), c.line);
    }
}

TEST(InfluxDbLineProtocolTest, NanosecondsAddTheSourcePicoseconds)
{
    auto backend = backendWith(R"({"version":"1.8","precision":"ns"})");
    auto unit = unitOf(Variant(1.0));
    unit.data.dataValue.sourcePicoSeconds = 5000;
    EXPECT_EQ(lineOf(*backend, unit), "plant\\ 1,n=temp v=1,q=0i 1000000005");
}

TEST(InfluxDbLineProtocolTest, NanAndInfinityGiveNoLineAndOneCriticalMessage)
{
    for (const auto& [number, word] : std::vector<std::pair<double, std::string>>{
             {std::nan(""), "nan"}, {std::numeric_limits<double>::infinity(), "infinity"}})
    {
        auto backend = backendWith(R"({"version":"1.8"})");
        LogCapture log;
        EXPECT_EQ(lineOf(*backend, unitOf(Variant(number))), "");
        const auto critical = log.texts(spdlog::level::critical);
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_NE(critical[0].find("invalid value [" + word + "]"), std::string::npos) << critical[0];
    }
}

TEST(InfluxDbLineProtocolTest, ArrayElementByElementGetsIndexTags)
{
    auto backend = backendWith(R"({"version":"1.8","writeArraysAsSingleStringValue":false})");
    EXPECT_EQ(lineOf(*backend, unitOf(array<double>({1.5, 2, 3}))),
              "plant\\ 1,n=temp,nIndex=[0] v=1.5,q=0i 1000\n"
              "plant\\ 1,n=temp,nIndex=[1] v=2,q=0i 1000\n"
              "plant\\ 1,n=temp,nIndex=[2] v=3,q=0i 1000");
}

TEST(InfluxDbLineProtocolTest, TagsTexts)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"temp", "plant\\ 1,n=temp v=1,q=0i 1000"},
        {"temp,site=north,lonely", "plant\\ 1,n=temp,site=north,lonely=Unknown v=1,q=0i 1000"},
        {"a b=c d", "plant\\ 1,a\\ b=c\\ d v=1,q=0i 1000"},
        {"", "plant\\ 1,n=unknown7 v=1,q=0i 1000"},
    };
    for (const auto& [tags, line] : cases)
    {
        auto backend = backendWith(R"({"version":"1.8"})", tags);
        EXPECT_EQ(lineOf(*backend, unitOf(Variant(1.0))), line) << tags;
    }
}

TEST(InfluxDbLineProtocolTest, InvalidUtf8Forms)
{
    const std::string bytes = std::string("ab\xFF", 3);
    const std::string withQuote = std::string("a\"\xFF", 3);
    struct Case {
        std::string options;
        std::string text;
        std::string field;
    };
    const std::vector<Case> cases{
        {R"({"version":"1.8"})", bytes, "ab\xEF\xBF\xBD"},
        {R"({"version":"1.8"})", withQuote, "6122FF"},
        {R"({"version":"1.8","prefixStringsWrittenInHexFormatBy0x":true})", withQuote, "0x6122FF"},
        {R"({"version":"1.8","writeInvalidUTF8StringsInHexFormat":true})", bytes, "6162FF"},
        {R"({"version":"1.8","templateToWriteInvalidUTF8strings":"bad: {}"})", bytes, "bad: ab\xEF\xBF\xBD"},
        {R"({"version":"1.8","templateToWriteInvalidUTF8strings":"invalid"})", bytes, "invalid"},
        // Templates fmt cannot format are written as they stand, never thrown.
        {R"({"version":"1.8","templateToWriteInvalidUTF8strings":"{} and {}"})", bytes, "{} and {}"},
        {R"({"version":"1.8","templateToWriteInvalidUTF8strings":"{x} {}"})", bytes, "{x} {}"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        auto backend = backendWith(c.options);
        LogCapture log;
        EXPECT_EQ(lineOf(*backend, unitOf(Variant(c.text))), "plant\\ 1,n=temp sv=\"" + c.field + "\",t=12,q=0i 1000");
        EXPECT_EQ(log.texts(spdlog::level::warn).size(), 1u);
    }
}

TEST(InfluxDbLineProtocolTest, RetentionLimitForwardsOrSkipsOldValues)
{
    const int64_t now = DateTime(true).value;
    for (const std::string action : {"forward", "skip"})
    {
        SCOPED_TRACE(action);
        auto backend = backendWith(R"({"version":"1.8","precision":"s","actionForOutOfRangeTimestamps":")" + action +
                                   "\"}");
        backend->setRetention(3600, 10);
        const auto old = unitOf(Variant(1.0), DateTime(now - 3600 * oneSecond));
        const std::string first = lineOf(*backend, old);
        const std::string second = lineOf(*backend, old);
        if (action == "skip")
        {
            EXPECT_EQ(first, "");
            EXPECT_EQ(second, "");
        }
        else
        {
            const int64_t expected = (now - DateTime::ticksFrom1601To1970) / oneSecond - 3590;
            const int64_t stamp = std::stoll(first.substr(first.rfind(' ') + 1));
            EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(expected), 2.0);
            // The second point of the same series at the same corrected time stays apart.
            EXPECT_EQ(std::stoll(second.substr(second.rfind(' ') + 1)), stamp + 1);
        }
        const int64_t future = now + 600 * oneSecond;
        const std::string kept = lineOf(*backend, unitOf(Variant(1.0), DateTime(future)));
        EXPECT_EQ(kept.substr(kept.rfind(' ') + 1), std::to_string((future - DateTime::ticksFrom1601To1970) / oneSecond));
    }
}

TEST(InfluxDbLineProtocolTest, BadStatusFarFromNowIsStampedNow)
{
    auto backend = backendWith(R"({"version":"1.8","precision":"s"})");
    const int64_t now = DateTime(true).value;
    const auto twoYearsOld =
        unitOf(Variant(1.0), DateTime(now - int64_t{730} * 86400 * oneSecond), 7, StatusCode::BadNoCommunication);
    const std::string line = lineOf(*backend, twoYearsOld);
    const int64_t stamp = std::stoll(line.substr(line.rfind(' ') + 1));
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>((now - DateTime::ticksFrom1601To1970) / oneSecond), 2.0);

    const int64_t minuteAhead = now + 60 * oneSecond;
    const std::string ahead = lineOf(*backend, unitOf(Variant(1.0), DateTime(minuteAhead), 7, StatusCode::BadNoCommunication));
    EXPECT_EQ(ahead.substr(ahead.rfind(' ') + 1),
              std::to_string((minuteAhead - DateTime::ticksFrom1601To1970) / oneSecond));
}

TEST(InfluxDbLineProtocolTest, NotInitialisedRefusesValues)
{
    auto backend = backendWith(R"({"version":"1.8"})");
    backend->markInitialised(false);
    EXPECT_FALSE(backend->AddToBatch(unitOf(Variant(1.0))));
    EXPECT_EQ(backend->takeBatch(), "");
}

TEST(InfluxDbLineProtocolTest, StatusLine)
{
    auto backend = backendWith(R"({"version":"1.8","statusLog":{"interval":1,"tagName":"site","tagValue":"a b"}})");
    const std::string line = backend->composeStatusLogMessage("Run \"1\"");
    EXPECT_EQ(line.substr(0, line.rfind(' ')), "logger,site=a\\ b status=\"Run \\\"1\\\"\"");
}

} // namespace
