/*
 * Runs the same read scenarios against SQLite, PostgreSQL and MySQL: units go in through
 * writeUnits, come back through Read for one source id and a time range, and are compared field by
 * field. The dialect's name is the test parameter, and the fixture's settings() takes the back
 * end's options as JSON. A back end has to pass Init before it can write or read; one test leaves
 * that step out to see Read refuse. The last test stands outside the parameterized suite and fills
 * a SQLite file with raw SQL, so that the stored time texts and type numbers are known exactly.
 */
#include "SqlDialectTest.h"
#include "support/SqlTestBackend.h"

#include "support/LogCapture.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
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

// The range includes both of its ends. Of source 5's four rows, 10:00:09.000 lies beyond the
// range, and the row of source 6 lies inside it but belongs to another variable, so three records
// remain.
TEST_P(SqlReadTest, RecordsOfOneVariableComeBackAscendingOnePerTime)
{
    SqlTestBackend backend(settings(R"({"valueType": "default"})"));
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    // The rows are handed over out of time order and with mixed value types, so the ascending
    // result cannot come from the order of writing.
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
    // Int32 has the built-in type id 6 in OPC UA; the record keeps the type of the value that was
    // written, not that of the column.
    EXPECT_EQ(records[1].dataType, 6);
    EXPECT_EQ(records[0].doubleValue, 1.5);
    for (const auto& record : records) {
        EXPECT_EQ(record.sourceid, 5u);
    }

    // The bounds the wrong way round: nothing, and no failure.
    records.push_back(TsdbRecord());
    // The record pushed just before must be gone afterwards: Read empties the vector itself and
    // does not append to what a caller left in it.
    EXPECT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:03.000"), at("2024-05-01 10:00:01.000")));
    EXPECT_TRUE(records.empty());
}

// The first Read succeeds with the original host, so the failure of the second can only come from
// the change. A back end that kept using its open connection would still succeed here.
TEST_P(SqlReadTest, AChangedHostMakesTheNextReadOpenANewConnection)
{
    if (GetParam() == "SQLite") {
        GTEST_SKIP() << "SQLite reads through the shared connection";
    }
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    std::vector<TsdbRecord> records;
    // Nothing has been written yet: an empty range counts as a successful read with no records.
    ASSERT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    // No server listens there: a new connection is tried and fails.
    backend.changeHost("127.0.0.2");
    // Output of the failed connection attempt is caught and dropped, which keeps it out of the
    // test's own output.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(records.empty());
}

TEST_P(SqlReadTest, ABackEndThatIsNotConnectedReadsNothing)
{
    SqlTestBackend backend(settings());
    // The vector starts with one record, so the check below shows that a refused Read clears it
    // too.
    std::vector<TsdbRecord> records(1);
    EXPECT_FALSE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 11:00:00")));
    EXPECT_TRUE(records.empty());
}

// One back end object serves five threads at once, and the test adds no lock of its own: keeping
// readers and writer apart is left to the back end.
TEST_P(SqlReadTest, FourReadersBesideAWriter)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    std::atomic<bool> writing{true};
    std::atomic<int> failedReads{0};
    std::thread writer([&] {
        // The writer stops after 200 rounds or when the flag is cleared, whichever comes first.
        // Seconds wrap at 60, so round 67 writes 10:00:07.000 again, and the readers also meet
        // times that are being written a second time.
        for (int second = 0; writing && second < 200; ++second) {
            const std::string time =
                "2024-05-01 10:00:" + std::string(second % 60 < 10 ? "0" : "") + std::to_string(second % 60) + ".000";
            backend.writeUnits({unitOf(5, 1.5, time), unitOf(6, 2.5, time)});
        }
    });
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            // Each reader fills its own vector; the back end and the failure counter are what the
            // threads share.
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
    // Cleared only after the readers are joined, so the writer is not stopped while they still
    // read. The writer uses locals by reference and must be joined before they go out of scope.
    writing = false;
    writer.join();
    EXPECT_EQ(failedReads, 0);
}

// Each number written in the column its "valueType" chooses and read back: "double" keeps every
// Double (and a 64-bit integer as the double nearest to it), "real" every Float.
TEST_P(SqlReadTest, NumbersReadBackExactlyAsTheirColumnHoldsThem)
{
    struct Case {
        const char* name;
        TEV::OpcUa::Variant value;
        // Held as a double for both column types; the "real" comparisons narrow it to float first.
        double expected;
    };
    const double pi = std::numbers::pi;
    const float floatPi = std::numbers::pi_v<float>;
    // A double has 53 significant bits, so both large UInt64 values are expected as
    // 18446744073709551616 and the largest Int64 as 9223372036854775808, while the smallest Int64
    // is a power of two and stays exact. In the other group 16777215 is 2^24 - 1, which uses up a
    // Float's 24 bits, and the Double pi is expected back as the Float nearest to it.
    const std::map<std::string, std::vector<Case>> cases = {
        {"double",
         {{"pi", pi, pi},
          {"largest UInt64", std::numeric_limits<uint64_t>::max(),
           static_cast<double>(std::numeric_limits<uint64_t>::max())},
          {"largest UInt64 but one", std::numeric_limits<uint64_t>::max() - 1,
           static_cast<double>(std::numeric_limits<uint64_t>::max() - 1)},
          {"largest Int64", std::numeric_limits<int64_t>::max(),
           static_cast<double>(std::numeric_limits<int64_t>::max())},
          {"smallest Int64", std::numeric_limits<int64_t>::min(),
           static_cast<double>(std::numeric_limits<int64_t>::min())},
          {"1e-300", 1e-300, 1e-300},
          {"smallest subnormal", std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::denorm_min()},
          {"largest subnormal", std::nextafter(std::numeric_limits<double>::min(), 0.0),
           std::nextafter(std::numeric_limits<double>::min(), 0.0)},
          {"largest double", -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()},
          {"a third", 1.0 / 3, 1.0 / 3},
          {"a Float", floatPi, static_cast<double>(floatPi)}}},
        {"real",
         {{"Float pi", floatPi, static_cast<double>(floatPi)},
          {"Float 0.1", 0.1f, static_cast<double>(0.1f)},
          {"largest Float", std::numeric_limits<float>::max(), static_cast<double>(std::numeric_limits<float>::max())},
          {"Float of 24 bits", 16777215.0f, 16777215.0},
          {"a Double", pi, static_cast<double>(floatPi)}}},
    };
    for (const auto& [valueType, numbers] : cases) {
        SCOPED_TRACE(valueType);
        SqlTestBackend backend(settings(R"({"valueType": ")" + valueType + "\"}"));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        std::vector<TEV::kzl::StorageUnit> units;
        for (size_t i = 0; i < numbers.size(); ++i) {
            // The source id is the index plus one, so the numbers can be read back one by one
            // although they are written in one batch. No time is passed, so unitOf's default has
            // to lie within the minute read below.
            units.push_back(unitOf(static_cast<uint32_t>(i + 1), numbers[i].value));
        }
        ASSERT_TRUE(backend.writeUnits(units)) << backend.getLastError();
        for (size_t i = 0; i < numbers.size(); ++i) {
            SCOPED_TRACE(numbers[i].name);
            std::vector<TsdbRecord> records;
            ASSERT_TRUE(backend.Read(records, static_cast<uint32_t>(i + 1), at("2024-05-01 10:00:00"),
                                     at("2024-05-01 10:01:00")));
            ASSERT_EQ(records.size(), 1u);
            if (valueType == "double") {
                // Compared for exact equality: a number sent with too few digits or a subnormal
                // flushed to zero would fail here.
                EXPECT_EQ(records[0].doubleValue, numbers[i].expected);
            } else if (records[0].useDoubleValue) {
                // SQLite keeps one 8-byte column: a float's value comes back in it.
                EXPECT_EQ(static_cast<float>(records[0].doubleValue), static_cast<float>(numbers[i].expected));
            } else {
                EXPECT_EQ(records[0].value, static_cast<float>(numbers[i].expected));
            }
        }
    }
}

// The lambda makes the dialect the end of the test's name, as in
// Dialects/SqlReadTest.FourReadersBesideAWriter/MySQL. GoogleTest accepts only letters, digits and
// underscores there.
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
    // Inserted past the batch writer, so the type numbers are set by hand: 10 is Float and 11 is
    // Double in OPC UA. The reader has to choose the record's field from them.
    ASSERT_TRUE(backend.ExecuteSqlCommand(backend.getSession(),
                                          "INSERT INTO \"values\" (time, sourceid, status, data_type, value) VALUES "
                                          "('2024-05-01 10:00:00.123', 5, 0, 10, 1.5), "
                                          "('2024-05-01 10:00:01.000', 5, 0, 11, 0.1)"));
    std::vector<TsdbRecord> records;
    ASSERT_TRUE(backend.Read(records, 5, at("2024-05-01 10:00:00"), at("2024-05-01 10:01:00")));
    ASSERT_EQ(records.size(), 2u);
    // The expected time is written with a T and the stored one with a space; parseTime has to give
    // the same value for both.
    EXPECT_EQ(records[0].time, ValuesTable::parseTime("2024-05-01T10:00:00.123"));
    EXPECT_FALSE(records[0].useDoubleValue);
    EXPECT_EQ(records[0].value, 1.5f);
    EXPECT_TRUE(records[1].useDoubleValue);
    // For a Double the float field stays at zero, so a caller must look at useDoubleValue before
    // picking a field.
    EXPECT_EQ(records[1].value, 0.0f);
    EXPECT_EQ(records[1].doubleValue, 0.1);
}

} // namespace
