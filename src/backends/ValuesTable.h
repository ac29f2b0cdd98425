#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <string>

// The SQL databases a time-series back end can write to. MemSQL speaks the MySQL dialect.
enum class SqlDatabaseType { PostgreSQL, MySQL, MSSQL, SQLite };

// Statements of the "values" table in each dialect, written so that the column list and the
// quoting live in one place. Conditions handed in name the qualified columns (valuesColumn) and
// bind their values; they are never built from outside text.
class ValuesTable {
public:
    static constexpr const char* defaultName = "values";

    // The columns in table order; SQLite has no double_value column.
    static const char* const* columns(SqlDatabaseType type, std::size_t& count);

    // The identifier in the dialect's quotes, inner quote characters doubled.
    static std::string quoteIdentifier(SqlDatabaseType type, const std::string& name);
    // "$n" on PostgreSQL (n from 1), "?" elsewhere.
    static std::string parameterMarker(SqlDatabaseType type, std::size_t number);

    // `"values"."time"` and the like, for conditions.
    static std::string valuesColumn(SqlDatabaseType type, const std::string& column,
                                    const std::string& table = defaultName);

    static std::string insertStatement(SqlDatabaseType type, const std::string& table = defaultName);
    // SELECT of every column; " WHERE " and the condition follow when it is not empty. No ORDER BY.
    static std::string queryStatement(SqlDatabaseType type, const std::string& condition,
                                      const std::string& table = defaultName);
    static std::string eraseStatement(SqlDatabaseType type, const std::string& condition,
                                      const std::string& table = defaultName);

    // A time column read as text ("2024-05-01 10:00:00.123", "T" as separator too, any fraction up
    // to nanoseconds, an optional "Z"): empty or unreadable text gives not-a-date-time.
    static boost::posix_time::ptime parseTime(const std::string& text);
};
