#include "SqlDialectTest.h"
#include "support/SqlTestBackend.h"

#include "support/LogCapture.h"

#include <atomic>
#include <thread>

using quarvo::test::SqlTestBackend;
using quarvo::test::unitOf;
using TEV::OpcUa::DateTime;

namespace {

using SqlReadTest = quarvo::test::SqlDialectTest;

DateTime at(const std::string& text)
{
    DateTime time;
    time.parse(text);
    return time;
}

TEST_P(SqlReadTest, RecordsOfOneVariableComeBackAscendingOnePerTime)
{
    SqlTestBackend backend(settings(R"({"valueType": "default"})"));
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    ASSERT_TRUE(
        backend.writeUnits({unitOf(5, 3.5, "2024-05-01 10:00:03.000"), unitOf(5, 1.5, "2024-05-01 10:00:01.000"),
                            unitOf(5, int32_t(42), "2024-05-01 10:00:02.500"),
                            unitOf(5, "late", "2024-05-01 10:00:09.000"), unitOf(6, 9.5, "2024-05-01 10:00:02.000")}))
        << backend.getLastError();
    std::vector<TsdbRecord> records;
    ASSERT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:01.000"), at("2024-05-01 10:00:03.000")));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].time, ValuesTable::parseTime("2024-05-01 10:00:01.000"));
    EXPECT_EQ(records[1].time, ValuesTable::parseTime("2024-05-01 10:00:02.500"));
    EXPECT_EQ(records[2].time, ValuesTable::parseTime("2024-05-01 10:00:03.000"));
    EXPECT_EQ(records[1].intValue, 42);
    EXPECT_EQ(records[1].dataType, 6);
    EXPECT_EQ(records[0].doubleValue, 1.5);
    for (const auto& record : records) {
        EXPECT_EQ(record.sourceid, 5u);
    }

    // The bounds the wrong way round: nothing, and no failure.
    records.push_back(TsdbRecord());
    EXPECT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:03.000"), at("2024-05-01 10:00:01.000")));
    EXPECT_TRUE(records.empty());
}

TEST_P(SqlReadTest, AChangedHostMakesTheNextReadOpenANewConnection)
{
    if (GetParam() == "SQLite") {
        GTEST_SKIP() << "SQLite reads through the shared connection";
    }
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    std::vector<TsdbRecord> records;
    ASSERT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    // No server listens there: a new connection is tried and fails.
    backend.changeHost("127.0.0.2");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(records.empty());
}

TEST_P(SqlReadTest, ABackEndThatIsNotConnectedReadsNothing)
{
    SqlTestBackend backend(settings());
    std::vector<TsdbRecord> records(1);
    EXPECT_FALSE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    EXPECT_TRUE(records.empty());
}

TEST_P(SqlReadTest, FourReadersBesideAWriter)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    std::atomic<bool> writing{true};
    std::atomic<int> failedReads{0};
    std::thread writer([&] {
        for (int second = 0; writing && second < 200; ++second) {
            const std::string time =
                "2024-05-01 10:00:" + std::string(second % 60 < 10 ? "0" : "") + std::to_string(second % 60) + ".000";
            backend.writeUnits({unitOf(5, 1.5, time), unitOf(6, 2.5, time)});
        }
    });
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            std::vector<TsdbRecord> records;
            for (int read = 0; read < 20; ++read) {
                if (!backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00"))) {
                    ++failedReads;
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    writing = false;
    writer.join();
    EXPECT_EQ(failedReads, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SqlReadTest, ::testing::Values("SQLite", "PostgreSQL", "MySQL"),
                         [](const auto& info) { return info.param; });

TEST(SqliteReadTest, TimeTextsAndSinglePrecisionNumbers)
{
    quarvo::test::TempFolder folder;
    DbSettings settings;
    settings.type = "SQLite";
    settings.path = folder.file("read.sqlite");
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
    SqlTestBackend backend(settings);
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    ASSERT_TRUE(backend.ExecuteSqlCommand(backend.getSession(),
                                          "INSERT INTO \"values\" (time, sourceid, status, data_type, value) VALUES "
                                          "('2024-05-01 10:00:00.123', 5, 0, 10, 1.5), "
                                          "('2024-05-01 10:00:01.000', 5, 0, 11, 0.1)"));
    std::vector<TsdbRecord> records;
    ASSERT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 10:01:00")));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].time, ValuesTable::parseTime("2024-05-01T10:00:00.123"));
    EXPECT_FALSE(records[0].useDoubleValue);
    EXPECT_EQ(records[0].value, 1.5f);
    EXPECT_TRUE(records[1].useDoubleValue);
    EXPECT_EQ(records[1].value, 0.0f);
    EXPECT_EQ(records[1].doubleValue, 0.1);
}

} // namespace
