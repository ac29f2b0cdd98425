/*
 * Builds the SQL text for the values table in the dialect of each database and parses time text
 * into a ptime. The insert and the query both take their column order from columns, so parameters
 * must be bound and results read in that order. Names are quoted on the way in, but a condition is
 * inserted as it stands and must already be finished SQL. parseTime gives not-a-date-time for text
 * it cannot read.
 */
#include "backends/ValuesTable.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <array>
#include <cctype>
#include <string_view>

namespace {

// The place in this list is both the parameter position of the insert and the result position of
// the query, so a change here must be matched wherever values are bound or read.
constexpr std::array<const char*, 8> allColumns{"time",  "sourceid",     "status",    "data_type",
                                                "value", "double_value", "int_value", "string_value"};
// Without double_value the later columns move up: int_value has index 5 here and 6 in the full
// list.
constexpr std::array<const char*, 7> sqliteColumns{"time",  "sourceid",  "status",      "data_type",
                                                   "value", "int_value", "string_value"};

// Needs exactly `digits` digits and leaves position behind them. On failure position stays at the
// character that did not fit and result holds a partial number, so neither may be used.
bool readNumber(const std::string& text, std::size_t& position, std::size_t digits, int& result)
{
    result = 0;
    for (std::size_t i = 0; i < digits; ++i, ++position) {
        if (position >= text.size() || !std::isdigit(static_cast<unsigned char>(text[position]))) {
            return false;
        }
        result = result * 10 + (text[position] - '0');
    }
    return true;
}

} // namespace

// The pointer refers to a constant array that lives as long as the program; the caller frees
// nothing.
const char* const* ValuesTable::columns(SqlDatabaseType type, std::size_t& count)
{
    if (type == SqlDatabaseType::SQLite) {
        count = sqliteColumns.size();
        return sqliteColumns.data();
    }
    count = allColumns.size();
    return allColumns.data();
}

std::string ValuesTable::quoteIdentifier(SqlDatabaseType type, const std::string& name)
{
    char open = '"';
    char close = '"';
    if (type == SqlDatabaseType::MySQL) {
        open = close = '`';
    } else if (type == SqlDatabaseType::MSSQL) {
        open = '[';
        close = ']';
    }
    std::string quoted(1, open);
    for (const char c : name) {
        quoted += c;
        // Doubling the closing character keeps it part of the name: for MSSQL, a]b becomes [a]]b].
        // Without it the name would end early.
        if (c == close) {
            quoted += c;
        }
    }
    quoted += close;
    return quoted;
}

std::string ValuesTable::parameterMarker(SqlDatabaseType type, std::size_t number)
{
    // PostgreSQL markers carry their number, counted from 1; with the plain question mark only the
    // order of binding tells parameters apart.
    return type == SqlDatabaseType::PostgreSQL ? "$" + std::to_string(number) : std::string("?");
}

std::string ValuesTable::valuesColumn(SqlDatabaseType type, const std::string& column, const std::string& table)
{
    return quoteIdentifier(type, table) + "." + quoteIdentifier(type, column);
}

std::string ValuesTable::insertStatement(SqlDatabaseType type, const std::string& table)
{
    std::size_t count = 0;
    const auto* names = columns(type, count);
    std::string statement = "INSERT INTO " + quoteIdentifier(type, table) + " (";
    std::string markers;
    // Names and markers grow in the same loop, so their counts always match: PostgreSQL gets $1 to
    // $8, SQLite seven question marks.
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            statement += ", ";
            markers += ", ";
        }
        statement += quoteIdentifier(type, names[i]);
        markers += parameterMarker(type, i + 1);
    }
    return statement + ") VALUES (" + markers + ")";
}

std::string ValuesTable::queryStatement(SqlDatabaseType type, const std::string& condition, const std::string& table)
{
    std::size_t count = 0;
    const auto* names = columns(type, count);
    std::string statement = "SELECT ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            statement += ", ";
        }
        // The string_view makes this a comparison of characters; comparing the bare pointers would
        // not be reliable.
        if (type == SqlDatabaseType::MySQL && std::string_view(names[i]) == "value") {
            // MariaDB's client gives a FLOAT as text of 6 digits; as a DOUBLE, every digit.
            statement += "CAST(" + valuesColumn(type, names[i], table) + " AS DOUBLE)";
        } else {
            statement += valuesColumn(type, names[i], table);
        }
    }
    statement += " FROM " + quoteIdentifier(type, table);
    if (!condition.empty()) {
        statement += " WHERE " + condition;
    }
    return statement;
}

std::string ValuesTable::eraseStatement(SqlDatabaseType type, const std::string& condition, const std::string& table)
{
    std::string statement = "DELETE FROM " + quoteIdentifier(type, table);
    // An empty condition leaves out the WHERE, so the statement then deletes every row of the
    // table.
    if (!condition.empty()) {
        statement += " WHERE " + condition;
    }
    return statement;
}

boost::posix_time::ptime ValuesTable::parseTime(const std::string& text)
{
    using boost::posix_time::ptime;
    std::size_t position = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Moves on by one character even on a mismatch, which does no harm as each caller then gives
    // up. The end of the text is checked before the access.
    auto expect = [&](char c) { return position < text.size() && text[position++] == c; };
    if (!readNumber(text, position, 4, year) || !expect('-') || !readNumber(text, position, 2, month) || !expect('-') ||
        !readNumber(text, position, 2, day)) {
        return ptime();
    }
    // A date without a time of day is refused.
    if (position >= text.size() || (text[position] != ' ' && text[position] != 'T')) {
        return ptime();
    }
    ++position;
    if (!readNumber(text, position, 2, hour) || !expect(':') || !readNumber(text, position, 2, minute) ||
        !expect(':') || !readNumber(text, position, 2, second)) {
        return ptime();
    }
    int64_t fractionNanoseconds = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        // The first digit counts 100000000 ns, so .25 gives 200000000 + 50000000 = 250000000.
        // After nine digits the scale is 0, and further digits are read but add nothing.
        int64_t scale = 100000000;
        const std::size_t start = position;
        while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
            fractionNanoseconds += (text[position] - '0') * scale;
            scale /= 10;
            ++position;
        }
        if (position == start) {
            return ptime();
        }
    }
    // The Z is optional and changes nothing in the result. An offset such as +01:00 is left unread
    // and fails the end check below.
    if (position < text.size() && text[position] == 'Z') {
        ++position;
    }
    // readNumber limits only the digit count, so the ranges are checked here; a leap second
    // written as 60 is refused.
    if (position != text.size() || hour > 23 || minute > 59 || second > 59) {
        return ptime();
    }
    try {
        // Throws for a day the calendar does not have, such as 2023-02-30, which the catch turns
        // into not-a-date-time.
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        // The division cuts and does not round: .123456789 becomes 123456 microseconds.
        return ptime(date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                               boost::posix_time::seconds(second) +
                               boost::posix_time::microseconds(fractionNanoseconds / 1000));
    } catch (const std::exception&) {
        return ptime();
    }
}
