/*
 * Follows batches of values from writeUnits to the stored rows and checks columns, texts, times,
 * status codes, rejected rows and log volume. In the parameterized tests settings() gives a new
 * database, Init runs the dialect's script, writeUnits stores the units, and the rows are read
 * back through rowsOf or a session query. Expected rows are written as fields joined by a bar with
 * one row per line, and SQLite lacks the double_value column, so expectations often differ there.
 * The last two tests look at the bound rows directly and cover SQL Server without a server.
 */
#include "SqlDialectTest.h"
#include "support/SqlTestBackend.h"

#include "support/BuiltInTypeValues.h"
#include "support/LogCapture.h"

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>

using quarvo::test::linesContaining;
using quarvo::test::rowsOf;
using quarvo::test::runtimeFolder;
using quarvo::test::SqlTestBackend;
using quarvo::test::TempFolder;
using quarvo::test::unitOf;
using TEV::OpcUa::Variant;

namespace {

// The same cases on every dialect that has a server here.
class SqlBatchWriteTest : public quarvo::test::SqlDialectTest {
protected:
    // sourceid, data_type and the value columns (double_value only where the dialect has it).
    std::string valueColumns()
    {
        // The order must match the expected row texts below, which are compared as whole strings.
        return GetParam() == "SQLite" ? "sourceid,data_type,value,int_value,string_value"
                                      : "sourceid,data_type,value,double_value,int_value,string_value";
    }
};

// With real every number goes to value, so 2.25, -3 and true are all found there. With default the
// type decides: -3 and true go to int_value, and 2.25 to double_value, or to value on SQLite. Text
// goes to string_value in both.
TEST_P(SqlBatchWriteTest, ValuesLandInTheColumnsOfTheirValueType)
{
    struct Case {
        const char* valueType;
        // One field shorter per row than the other dialects' text, for want of double_value.
        const char* sqliteRows;
        const char* rows;
    };
    const Case cases[] = {
        {"real", "5|11|2.25|NULL|NULL\n7|6|-3|NULL|NULL\n8|1|1|NULL|NULL\n9|12|NULL|NULL|OPEN\n",
         "5|11|2.25|NULL|NULL|NULL\n7|6|-3|NULL|NULL|NULL\n8|1|1|NULL|NULL|NULL\n9|12|NULL|NULL|NULL|OPEN\n"},
        {"default", "5|11|2.25|NULL|NULL\n7|6|NULL|-3|NULL\n8|1|NULL|1|NULL\n9|12|NULL|NULL|OPEN\n",
         "5|11|NULL|2.25|NULL|NULL\n7|6|NULL|NULL|-3|NULL\n8|1|NULL|NULL|1|NULL\n9|12|NULL|NULL|NULL|OPEN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.valueType);
        // Every round calls settings() again and so writes to a database of its own; rows of the
        // previous value type cannot appear in the result.
        SqlTestBackend backend(settings(std::string(R"({"valueType": ")") + c.valueType + "\"}"));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        ASSERT_TRUE(backend.writeUnits(
            {unitOf(5, 2.25), unitOf(7, int32_t(-3), "2024-05-01 10:00:00.456"), unitOf(8, true), unitOf(9, "OPEN")}))
            << backend.getLastError();
        EXPECT_EQ(rowsOf(backend, "SELECT " + valueColumns() + " FROM " + table() + " ORDER BY sourceid"),
                  GetParam() == "SQLite" ? c.sqliteRows : c.rows);
        EXPECT_EQ(backend.getLastError(), "");
    }
}

// The texts hold what breaks a statement put together by hand: a quote, a trailing backslash, a
// closing parenthesis with a second statement, and control characters.
TEST_P(SqlBatchWriteTest, TextsAreStoredUnchangedAndTimesKeepTheirMilliseconds)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    const std::vector<std::string> texts = {"O'Brien", "ends\\", "x'); DROP TABLE \"values\"; --", "tab\there\nline"};
    std::vector<TEV::kzl::StorageUnit> units;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The index becomes the last digit of the seconds, so text 2 is stored at 10:00:02.123.
        // This works for up to ten texts.
        units.push_back(
            unitOf(static_cast<uint32_t>(i + 1), texts[i], "2024-05-01 10:00:0" + std::to_string(i) + ".123"));
    }
    ASSERT_TRUE(backend.writeUnits(units)) << backend.getLastError();
    std::vector<std::string> stored;
    std::vector<std::string> times;
    // Rows are read through the session and not with rowsOf, because one of the texts contains a
    // line break and would blur the joined output.
    backend.getSession()->query("SELECT string_value, time FROM " + table() + " ORDER BY sourceid", {},
                                [&](const SqlSession::Row& row) {
                                    stored.push_back(row[0].value_or("NULL"));
                                    times.push_back(row[1].value_or("NULL"));
                                });
    EXPECT_EQ(stored, texts);
    ASSERT_EQ(times.size(), texts.size());
    // Both sides are parsed before comparing, so the way a database writes its times does not
    // matter, while a lost millisecond would still show.
    EXPECT_EQ(ValuesTable::parseTime(times[2]), ValuesTable::parseTime("2024-05-01 10:00:02.123")) << times[2];
}

TEST_P(SqlBatchWriteTest, ATextWithNulIsStoredWholeOrEscaped)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    struct Case {
        std::string text;
        std::string escaped; // as PostgreSQL's text type keeps it
    };
    // The lengths are given explicitly because a string built from the literal alone would stop at
    // the first NUL. The first case has 3 bytes and becomes 8 characters when escaped.
    const std::vector<Case> cases = {
        {std::string("a\0b", 3), "a\\u0000b"},
        {std::string("\0\0x", 3), "\\u0000\\u0000x"},
        {std::string("end\0", 4), "end\\u0000"},
    };
    std::vector<TEV::kzl::StorageUnit> units;
    for (size_t i = 0; i < cases.size(); ++i) {
        units.push_back(unitOf(static_cast<uint32_t>(i + 1), Variant(cases[i].text)));
    }
    ASSERT_TRUE(backend.writeUnits(units)) << backend.getLastError();
    std::vector<std::string> stored;
    backend.getSession()->query("SELECT string_value FROM " + table() + " ORDER BY sourceid", {},
                                [&](const SqlSession::Row& row) { stored.push_back(row[0].value_or("NULL")); });
    std::vector<std::string> expected;
    expected.reserve(cases.size());
    for (const auto& c : cases) {
        expected.push_back(GetParam() == "PostgreSQL" ? c.escaped : c.text);
    }
    EXPECT_EQ(stored, expected);
}

// The middle value 13 breaks a CHECK constraint. The write still reports success, the rows on both
// sides of it are stored, and the refused one is counted as lost and recorded in a file.
TEST_P(SqlBatchWriteTest, ARefusedRowIsSetAsideAndTheOthersAreStored)
{
    auto options = settings();
    if (GetParam() == "SQLite") {
        // SQLite adds no CHECK to an existing table: the test's script has it from the start.
        std::string script;
        TEV::OpcUa::Utils::readFileToString(runtimeFolder + "init-db-sqlite.sql", script, false);
        const std::string column = "value REAL NULL,";
        // The search text must stand in the script exactly like this: if it is not found, replace
        // gets a position past the end and throws std::out_of_range.
        script.replace(script.find(column), column.size(), "value REAL NULL CHECK (value IS NULL OR value <> 13),");
        options.initScript = folder.file("check.sql");
        TEV::OpcUa::Utils::saveStringToFile(script, options.initScript);
    }
    SqlTestBackend backend(options);
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    // The constraint can be added only after Init, whose script creates the table.
    if (GetParam() != "SQLite") {
        ASSERT_TRUE(backend.ExecuteSqlCommand(backend.getSession(), "ALTER TABLE " + table() +
                                                                        " ADD CONSTRAINT no13 CHECK (value IS NULL OR "
                                                                        "value <> 13)"));
    }
    const std::string marker = "2024-05-01 11:22:33.444";
    quarvo::test::LogCapture log;
    ASSERT_TRUE(backend.writeUnits({unitOf(1, 2.0, marker), unitOf(424242, 13.0, marker), unitOf(3, 4.0, marker)}))
        << backend.getLastError();
    EXPECT_EQ(rowsOf(backend, "SELECT sourceid FROM " + table() + " ORDER BY sourceid"), "1\n3\n");
    EXPECT_EQ(backend.getNumberOfLostValues(), 1u);
    std::string rejected;
    TEV::OpcUa::Utils::readFileToString("./data/Rejected values.txt", rejected, false);
    // The file lies under the working directory, so id and time together identify the entry that
    // belongs to this row.
    EXPECT_NE(rejected.find("variable 424242 at " + marker), std::string::npos) << rejected;
}

// A good value that was NaN gets a bad status along with its 0, while a value that was already bad
// keeps its own code.
TEST_P(SqlBatchWriteTest, NaNIsStoredAsZeroWithABadStatus)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    quarvo::test::LogCapture log;
    auto good = unitOf(5, std::numeric_limits<double>::quiet_NaN());
    auto bad = unitOf(6, std::numeric_limits<float>::quiet_NaN());
    bad.data.dataValue.statusCode = TEV::OpcUa::StatusCode::BadInternalError;
    ASSERT_TRUE(backend.writeUnits({good, bad})) << backend.getLastError();
    // Status codes are stored as signed 32-bit numbers: -2137128960 is 0x809E0000, negative
    // because the top bit marks a bad status.
    EXPECT_EQ(rowsOf(backend, "SELECT sourceid, status, value FROM " + table() + " ORDER BY sourceid"),
              "5|-2137128960|0\n6|" + std::to_string(static_cast<int32_t>(TEV::OpcUa::StatusCode::BadInternalError)) +
                  "|0\n");
    // Named by the value's own type, whatever the column that stores it.
    EXPECT_EQ(log.count("TimeSeriesDbManager: detected double value NaN for variable with id = 5, replaced by 0."), 1u);
}

// A 4-byte float has 24 significant bits, so 0x80000001, or 2147483649, would come back as
// 2147483648. The code must therefore be kept exactly even when valueType is real or decimals are
// limited.
TEST_P(SqlBatchWriteTest, AStatusCodeIsStoredAsItsExactCodeWhateverTheValueType)
{
    // Codes whose low bits (limits, overflow) no 4-byte float holds beside the high ones.
    const std::vector<uint32_t> codes = {0x800A0000u, 0x00000000u, 0x80000001u, 0x40A20480u, 0xFFFFFFFFu};
    for (const char* options : {R"({"valueType": "real"})", R"({"valueType": "double"})", R"({"valueType": "default"})",
                                R"({"valueType": "double", "decimalPrecision": 3})"}) {
        SCOPED_TRACE(options);
        SqlTestBackend backend(settings(options));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        std::vector<TEV::kzl::StorageUnit> units;
        for (size_t i = 0; i < codes.size(); ++i) {
            units.push_back(
                unitOf(static_cast<uint32_t>(i + 1), Variant(static_cast<TEV::OpcUa::StatusCode>(codes[i]))));
        }
        ASSERT_TRUE(backend.writeUnits(units)) << backend.getLastError();
        const std::string numberColumns =
            GetParam() == "SQLite" ? "value, int_value" : "value, double_value, int_value";
        std::vector<std::string> stored;
        backend.getSession()->query("SELECT data_type, " + numberColumns + " FROM " + table() + " ORDER BY sourceid",
                                    {}, [&](const SqlSession::Row& row) {
                                        std::string numbers;
                                        // Starts at 1 because field 0 is data_type. Every number
                                        // column that is not NULL is added, so a code stored in
                                        // two columns would give two numbers and fail the
                                        // comparison.
                                        for (size_t i = 1; i < row.size(); ++i) {
                                            if (row[i]) {
                                                // An exact double reads back as an integer.
                                                numbers += (numbers.empty() ? "" : " ") +
                                                           std::to_string(static_cast<uint64_t>(std::stod(*row[i])));
                                            }
                                        }
                                        stored.push_back(row[0].value_or("NULL") + ":" + numbers);
                                    });
        std::vector<std::string> expected;
        expected.reserve(codes.size());
        for (const uint32_t code : codes) {
            // Status codes have data_type 19; 0x800A0000 is expected as 19:2148139008.
            expected.push_back("19:" + std::to_string(code));
        }
        EXPECT_EQ(stored, expected);
        backend.ExecuteSqlCommand(backend.getSession(), "DELETE FROM " + table());
    }
}

// Log volume must depend on elapsed time and not on the number of values: the first NaN gets a
// line of its own, and later ones appear only as a count per window.
TEST_P(SqlBatchWriteTest, NaNValuesWriteALineAndACountAWindowNotALineAValue)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    // A minute in the program; shortened here, it gives the same lines per window.
    const std::chrono::milliseconds window(400);
    // Set before the first write, so that all NaN lines of the test fall under the short window.
    backend.repeatedLines.setWindow(window);
    quarvo::test::LogCapture log;
    // One variable and fifty more, all NaN, batch after batch for five windows.
    const auto start = std::chrono::steady_clock::now();
    size_t written = 0;
    while (std::chrono::steady_clock::now() - start < 5 * window) {
        std::vector<TEV::kzl::StorageUnit> units;
        for (uint32_t variable = 100; variable <= 150; ++variable) {
            // Variable 100 is written as id 5 and the rest keep 101 to 150, which makes 51 values
            // a batch.
            units.push_back(unitOf(variable == 100 ? 5 : variable, std::numeric_limits<float>::quiet_NaN()));
        }
        ASSERT_TRUE(backend.writeUnits(units)) << backend.getLastError();
        written += units.size();
    }
    // Whole windows elapsed, at least 5 because the loop runs that long; a slow last batch raises
    // the number and the limit with it.
    const auto windows = (std::chrono::steady_clock::now() - start) / window;
    const size_t lines = linesContaining(log, "NaN");
    // With 5 windows at most 7 lines are allowed, however many values were written.
    EXPECT_LE(lines, static_cast<size_t>(2 + windows)) << written << " values";
    EXPECT_EQ(linesContaining(log, "TimeSeriesDbManager: NaN values replaced by 0: "), lines - 1)
        << "after the first line, only counts";
    // Every value is stored all the same, as 0 with a bad status.
    EXPECT_EQ(rowsOf(backend, "SELECT DISTINCT status, value FROM " + table()), "-2137128960|0\n");
    // The batches repeat the same ids, and unitOf gives them the same default time, so an equal
    // count also shows that no row replaced an earlier one.
    EXPECT_EQ(rowsOf(backend, "SELECT COUNT(*) FROM " + table()), std::to_string(written) + "\n");
}

// Source time 0 stands for no source time. The client time is used next, and where that is missing
// too, the time in the unit's id, in milliseconds since 1970.
TEST_P(SqlBatchWriteTest, AValueWithoutTimestampsTakesItsClientTimeOrItsBufferTime)
{
    SqlTestBackend backend(settings());
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    auto client = unitOf(1, 1.0);
    // Cleared because unitOf fills in a source time, which would otherwise be stored.
    client.data.dataValue.sourceTimestamp = 0;
    client.data.dataValue.clientTimestamp.parse("2024-05-02 08:00:00.250");
    auto buffered = unitOf(2, 2.0);
    buffered.data.dataValue.sourceTimestamp = 0;
    buffered.id.timestamp = 1714636800500; // 2024-05-02 08:00:00.500 UTC
    ASSERT_TRUE(backend.writeUnits({client, buffered})) << backend.getLastError();
    std::vector<boost::posix_time::ptime> times;
    backend.getSession()->query("SELECT time FROM " + table() + " ORDER BY sourceid", {},
                                [&](const SqlSession::Row& row) { times.push_back(ValuesTable::parseTime(*row[0])); });
    // Must hold before the two elements are read by index.
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], ValuesTable::parseTime("2024-05-02 08:00:00.250"));
    EXPECT_EQ(times[1], ValuesTable::parseTime("2024-05-02 08:00:00.500"));
}

// Runs values of many types through each value type. None may stop the writer, and each has to end
// up either as a row or in the count of lost values.
TEST_P(SqlBatchWriteTest, EveryKindOfValueIsStoredOrSetAsideOnceAndTheNextBatchIsWritten)
{
    for (const char* valueType : {"real", "double", "default"}) {
        SCOPED_TRACE(valueType);
        SqlTestBackend backend(settings(std::string(R"({"valueType": ")") + valueType + "\"}"));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        quarvo::test::LogCapture log;
        const auto values = quarvo::test::everyKindOfValue();
        std::vector<TEV::kzl::StorageUnit> units;
        for (size_t i = 0; i < values.size(); ++i) {
            // Only value and status are copied, so the unit keeps the source time from unitOf and
            // a sourceid equal to the value's index plus 1.
            auto unit = unitOf(static_cast<uint32_t>(i + 1), Variant());
            unit.data.dataValue.value = values[i].dataValue.value;
            unit.data.dataValue.statusCode = values[i].dataValue.statusCode;
            units.push_back(unit);
        }
        ASSERT_TRUE(backend.writeUnits(units)) << backend.getLastError();
        const std::string stored = rowsOf(backend, "SELECT COUNT(*) FROM " + table());
        // Stored and lost values must add up to the input, so a value that vanishes unnoticed, or
        // is both stored and counted as lost, changes the sum.
        EXPECT_EQ(std::stoul(stored) + backend.getNumberOfLostValues(), values.size()) << stored;
        // A status code is a number wherever numbers are kept.
        const auto statusIndex =
            std::find_if(values.begin(), values.end(), [](const auto& v) { return v.name == "StatusCode"; }) -
            values.begin();
        // Stays 0 when no row is found or all number columns are NULL, and then fails the
        // comparison below.
        double statusNumber = 0;
        const std::string numberColumns =
            GetParam() == "SQLite" ? "value, int_value" : "value, double_value, int_value";
        backend.getSession()->query("SELECT " + numberColumns + " FROM " + table() +
                                        " WHERE sourceid = " + std::to_string(statusIndex + 1),
                                    {}, [&](const SqlSession::Row& row) {
                                        // Takes the first column that is not NULL, since the value
                                        // type and the dialect decide which one holds the number.
                                        for (const auto& field : row) {
                                            if (field) {
                                                statusNumber = std::stod(*field);
                                                break;
                                            }
                                        }
                                    });
        // 0x800A0000 read as an unsigned number: 2147483648 + 655360.
        EXPECT_EQ(statusNumber, 2148139008.0);
        EXPECT_EQ(linesContaining(log, "exception in queue processing"), 0u);
        // The writer goes on with the next batch.
        ASSERT_TRUE(backend.writeUnits({unitOf(1000, 7.5)})) << backend.getLastError();
        EXPECT_EQ(rowsOf(backend, "SELECT COUNT(*) FROM " + table() + " WHERE sourceid = 1000"), "1\n");
        backend.ExecuteSqlCommand(backend.getSession(), "DELETE FROM " + table());
    }
}

// The parameter also serves as the suffix of the test name, so a dialect added here needs a name
// of letters, digits or underscores, and one that settings() can tell apart.
INSTANTIATE_TEST_SUITE_P(Dialects, SqlBatchWriteTest, ::testing::Values("SQLite", "PostgreSQL", "MySQL"),
                         [](const auto& info) { return info.param; });

// Init fails for want of a server, yet the statement text and the row conversion are ready
// afterwards, and these are what the test checks.
TEST(SqlServerBatchTest, StatementsAndBoundValuesWithinTheParameterLimit)
{
    DbSettings settings;
    settings.type = "MSSQL";
    settings.host = "127.0.0.1";
    settings.port = 9; // nothing listens: only the texts are checked
    settings.path = "plant";
    settings.connectionWaitTimeInSeconds = 1;
    settings.json = R"({"valueType": "default"})";
    SqlTestBackend backend(settings);
    // Keeps the expected connection failure out of the test's console output; the captured text is
    // not used.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Init(false, true));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(backend.batchInsertText(2), "INSERT INTO dbo.[values] (time,sourceid,status,data_type,value,double_value,"
                                          "int_value,string_value) VALUES (?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?)");
    EXPECT_EQ(backend.columnsPerRow(), 8u);
    // SQL Server accepts at most 2100 parameters in a request. With 8 columns both checks together
    // allow only 262 rows: 262 * 8 = 2096 fits, while 263 * 8 = 2104 does not.
    EXPECT_LE(backend.rowsPerStatement() * backend.columnsPerRow(), 2100u);
    EXPECT_GT((backend.rowsPerStatement() + 1) * backend.columnsPerRow(), 2099u);
    using Row = SqlSession::Row;
    // Fields follow the column list of the statement above, so index 5 is double_value, 6 is
    // int_value and 7 is string_value.
    EXPECT_EQ(backend.batchRow(unitOf(5, 2.25)),
              (Row{"2024-05-01 10:00:00.123", "5", "0", "11", std::nullopt, "2.25", std::nullopt, std::nullopt}));
    EXPECT_EQ(backend.batchRow(unitOf(7, int32_t(-3))),
              (Row{"2024-05-01 10:00:00.123", "7", "0", "6", std::nullopt, std::nullopt, "-3", std::nullopt}));
    // The largest unsigned 64-bit number has all bits set and is bound as the signed number with
    // the same bits, -1.
    EXPECT_EQ(backend.batchRow(unitOf(8, std::numeric_limits<uint64_t>::max()))[6], "-1");
    // The text is passed as a parameter and not put into the statement, so it needs no escaping
    // and must arrive unchanged.
    EXPECT_EQ(backend.batchRow(unitOf(9, "x'); DROP TABLE [values]; --"))[7], "x'); DROP TABLE [values]; --");
    EXPECT_EQ(TimeSeriesDbManager::msSqlIsolationStatement("isolation_snapshot"),
              "SET TRANSACTION ISOLATION LEVEL SNAPSHOT");
    // A name that is not recognized, such as snapshot without its prefix, falls back to READ
    // COMMITTED.
    EXPECT_EQ(TimeSeriesDbManager::msSqlIsolationStatement("snapshot"),
              "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
}

TEST(SqlBatchRowTest, ArraysAndTextsNeverGoToTheNumberColumns)
{
    TempFolder folder;
    DbSettings settings;
    settings.type = "SQLite";
    settings.path = folder.file("rows.sqlite");
    settings.initScript = runtimeFolder + "init-db-sqlite.sql";
    settings.json = R"({"valueType": "double"})";
    SqlTestBackend backend(settings);
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    using Row = SqlSession::Row;
    // double: numbers in value, exactly; texts and DateTimes as text.
    EXPECT_EQ(backend.batchRow(unitOf(1, 0.1)),
              (Row{"2024-05-01 10:00:00.123", "1", "0", "11", "0.1", std::nullopt, std::nullopt}));
    // A text that looks like a number remains a text: value is empty and string_value holds 12.5.
    // SQLite rows have 7 fields, so string_value is index 6 here and not 7.
    const auto text = backend.batchRow(unitOf(2, "12.5"));
    EXPECT_EQ(text[4], std::nullopt);
    EXPECT_EQ(text[6], "12.5");
    TEV::OpcUa::DateTime time;
    time.parse("2024-05-01 10:00:00");
    // A DateTime has data_type 13 and is kept as text too, leaving the number column empty.
    const auto dateTime = backend.batchRow(unitOf(3, Variant(time)));
    EXPECT_EQ(dateTime[3], "13");
    EXPECT_EQ(dateTime[4], std::nullopt);
    EXPECT_TRUE(dateTime[6].has_value());
}

} // namespace
