#pragma once

#include <string>

namespace TEV::kzl::configdb {

// The two kinds of configuration database.
enum class SqlDialect { SQLite, PostgreSQL };

inline const char* dialectName(SqlDialect dialect) { return dialect == SqlDialect::SQLite ? "SQLite" : "PostgreSQL"; }

// The parameter marker of the number-th parameter (from 1) of a statement: "?" or "$n".
inline std::string parameterMarker(SqlDialect dialect, std::size_t number)
{
    return dialect == SqlDialect::SQLite ? std::string("?") : "$" + std::to_string(number);
}

// A double-quoted identifier, inner double quotes doubled.
std::string quoteIdentifier(const std::string& name);

} // namespace TEV::kzl::configdb
