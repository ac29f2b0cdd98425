/*
 * Pins down record equality and the SQL and time text that ValuesTable produces and reads, without
 * opening a database. Most tests walk a table of cases and put the case name or input text into
 * the failure message where one is given. Equality cases start from two identical records out of
 * record() and let a lambda alter them before comparing. Statement cases compare whole strings, so
 * column order, quoting and placeholder style are all fixed per SqlDatabaseType; a changed column
 * has to be updated in each dialect's query and insert text.
 */
#include "backends/SqliteDataValue.h"
#include "backends/TsdbRecord.h"
#include "backends/ValuesTable.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using boost::posix_time::time_from_string;

// Baseline for the equality cases. useDoubleValue is left at its default, which the case "other
// double ignored without flag" relies on being off.
TsdbRecord record()
{
    TsdbRecord r;
    r.time = time_from_string("2024-05-01 10:00:00.123");
    r.sourceid = 5;
    r.status = 0;
    r.dataType = 11;
    r.value = 1.5f;
    r.doubleValue = 2.25;
    r.intValue = 3;
    r.stringValue = "x";
    return r;
}

TEST(TsdbRecordTest, Equality)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // Receives both records by reference, because some cases must alter the left operand too,
        // for example to set its useDoubleValue.
        std::function<void(TsdbRecord&, TsdbRecord&)> change;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same", [](auto&, auto&) {}, true},
        {"other id", [](auto&, auto& b) { b.sourceid = 6; }, false},
        {"other status", [](auto&, auto& b) { b.status = -1; }, false},
        {"other time", [](auto&, auto& b) { b.time = boost::posix_time::ptime(); }, false},
        {"other value", [](auto&, auto& b) { b.value = 7; }, false},
        {"other string", [](auto&, auto& b) { b.stringValue = "y"; }, false},
        {"other double ignored without flag", [](auto&, auto& b) { b.doubleValue = 9; }, true},
        {"double flag compares only the double",
         [](auto& a, auto& b) {
             // The flag is set on the left operand alone. The records still count as equal
             // although value, stringValue and the flag itself differ, because doubleValue is 2.25
             // on both sides.
             a.useDoubleValue = true;
             b.value = 7;
             b.stringValue = "z";
         },
         true},
        {"double flag with other double",
         [](auto& a, auto& b) {
             a.useDoubleValue = true;
             b.doubleValue = 9;
         },
         false},
        {"NaN value never equal",
         [nan](auto& a, auto& b) {
             // Both sides get the same NaN, and the result must still be unequal, as IEEE
             // comparison demands. A bytewise comparison of the records would break this.
             a.value = static_cast<float>(nan);
             b.value = static_cast<float>(nan);
         },
         false},
        {"NaN double never equal",
         [nan](auto& a, auto& b) {
             a.useDoubleValue = true;
             a.doubleValue = nan;
             b.doubleValue = nan;
         },
         false},
    };
    for (const auto& c : cases) {
        // Fresh records for each case, so changes made by one lambda cannot leak into the next.
        TsdbRecord a = record();
        TsdbRecord b = record();
        c.change(a, b);
        EXPECT_EQ(a == b, c.equal) << c.name;
    }
    // A default record has no usable time until one is assigned.
    TsdbRecord empty;
    EXPECT_TRUE(empty.time.is_not_a_date_time());

    SqliteDataValue s1;
    s1.time = "2024-05-01 10:00:00.123";
    SqliteDataValue s2 = s1;
    EXPECT_TRUE(s1 == s2);
    // Equality of the untouched copy is checked before this point, since a NaN on both sides makes
    // the same pair unequal from here on.
    s2.value = std::nan("");
    s1.value = std::nan("");
    EXPECT_FALSE(s1 == s2);
}

TEST(TsdbRecordTest, QueryTextPerDialect)
{
    struct Case {
        SqlDatabaseType type;
        const char* query;
        const char* insert;
    };
    // The dialects differ in more than quoting. SQLite has no double_value column, so it lists 7
    // columns and 7 placeholders instead of 8. MySQL casts value to DOUBLE when reading but
    // inserts it plainly. PostgreSQL numbers its placeholders $1 to $8 where the others use a
    // question mark.
    const std::vector<Case> cases = {
        {SqlDatabaseType::MSSQL,
         "SELECT [values].[time], [values].[sourceid], [values].[status], [values].[data_type], [values].[value], "
         "[values].[double_value], [values].[int_value], [values].[string_value] FROM [values]",
         "INSERT INTO [values] ([time], [sourceid], [status], [data_type], [value], [double_value], [int_value], "
         "[string_value]) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
        {SqlDatabaseType::PostgreSQL,
         "SELECT \"values\".\"time\", \"values\".\"sourceid\", \"values\".\"status\", \"values\".\"data_type\", "
         "\"values\".\"value\", \"values\".\"double_value\", \"values\".\"int_value\", \"values\".\"string_value\" "
         "FROM \"values\"",
         "INSERT INTO \"values\" (\"time\", \"sourceid\", \"status\", \"data_type\", \"value\", \"double_value\", "
         "\"int_value\", \"string_value\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"},
        {SqlDatabaseType::MySQL,
         "SELECT `values`.`time`, `values`.`sourceid`, `values`.`status`, `values`.`data_type`, "
         "CAST(`values`.`value` AS DOUBLE), `values`.`double_value`, `values`.`int_value`, `values`.`string_value` "
         "FROM `values`",
         "INSERT INTO `values` (`time`, `sourceid`, `status`, `data_type`, `value`, `double_value`, `int_value`, "
         "`string_value`) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
        {SqlDatabaseType::SQLite,
         "SELECT \"values\".\"time\", \"values\".\"sourceid\", \"values\".\"status\", \"values\".\"data_type\", "
         "\"values\".\"value\", \"values\".\"int_value\", \"values\".\"string_value\" FROM \"values\"",
         "INSERT INTO \"values\" (\"time\", \"sourceid\", \"status\", \"data_type\", \"value\", \"int_value\", "
         "\"string_value\") VALUES (?, ?, ?, ?, ?, ?, ?)"},
    };
    for (const auto& c : cases) {
        // An empty condition must leave out the WHERE clause completely.
        EXPECT_EQ(ValuesTable::queryStatement(c.type, ""), c.query);
        EXPECT_EQ(ValuesTable::insertStatement(c.type), c.insert);
    }
    // The caller supplies the condition with its column already quoted for the dialect. Cutting
    // off the length of the unconditioned statement leaves just the appended part, which must
    // begin with a blank before WHERE.
    const std::string condition = ValuesTable::valuesColumn(SqlDatabaseType::PostgreSQL, "sourceid") + " = $1";
    EXPECT_EQ(ValuesTable::queryStatement(SqlDatabaseType::PostgreSQL, condition)
                  .substr(ValuesTable::queryStatement(SqlDatabaseType::PostgreSQL, "").size()),
              " WHERE \"values\".\"sourceid\" = $1");
    // With an empty condition the statement deletes every row of the table, so callers must pass a
    // condition to limit it.
    EXPECT_EQ(ValuesTable::eraseStatement(SqlDatabaseType::MSSQL, ""), "DELETE FROM [values]");
    EXPECT_EQ(ValuesTable::eraseStatement(SqlDatabaseType::MySQL, "`values`.`sourceid` = ?"),
              "DELETE FROM `values` WHERE `values`.`sourceid` = ?");
}

TEST(TsdbRecordTest, QuotingDoublesTheClosingQuote)
{
    // A quote character inside a name is doubled so that it does not end the identifier early: a"b
    // becomes "a""b".
    EXPECT_EQ(ValuesTable::quoteIdentifier(SqlDatabaseType::PostgreSQL, "a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(ValuesTable::quoteIdentifier(SqlDatabaseType::MySQL, "a`b"), "`a``b`");
    // SQL Server brackets are asymmetric, and the closing one is what ends a name, so a]b becomes
    // [a]]b].
    EXPECT_EQ(ValuesTable::quoteIdentifier(SqlDatabaseType::MSSQL, "a]b"), "[a]]b]");
}

TEST(TsdbRecordTest, TimeTextParsing)
{
    struct Case {
        const char* text;
        const char* expected; // empty: not-a-date-time
    };
    // Blank and T both separate date and time, and a trailing Z is accepted. The fraction is
    // optional, but a bare dot is rejected. Digits beyond microseconds are cut, not rounded:
    // .1234567 gives .123456, not .123457. A missing time part, month 13 or trailing text makes
    // the whole input invalid.
    const std::vector<Case> cases = {
        {"2024-05-01 10:00:00.123", "2024-05-01 10:00:00.123"},
        {"2024-05-01T10:00:00.123456Z", "2024-05-01 10:00:00.123456"},
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
        {"2024-05-01 10:00:00.1234567", "2024-05-01 10:00:00.123456"},
        {"", ""},
        {"2024-05-01", ""},
        {"2024-13-01 10:00:00", ""},
        {"2024-05-01 10:00:00.", ""},
        {"2024-05-01 10:00:00 junk", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = ValuesTable::parseTime(c.text);
        // The empty marker is handled first, so time_from_string is called just for texts that
        // hold a real time.
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(parsed.is_not_a_date_time()) << c.text;
        } else {
            EXPECT_EQ(parsed, time_from_string(c.expected)) << c.text;
        }
    }
}

} // namespace
