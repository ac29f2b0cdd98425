#include "configuration/ConfigDbManager.h"

#include <fmt/format.h>
// SOCI's back end declares SQLite's interface in its own namespace; through it, this file sees the
// same declarations wherever else <sqlite3.h> was included first.
#include <soci/sqlite3/soci-sqlite3.h>

using namespace sqlite_api;

// Read straight through SQLite, outside the mapping layer: it runs while no database object of
// the manager has the file open.
std::string ConfigDbManager::GetColumnDataTypes(const std::string& pathToDb, const std::string& tableName,
                                                std::map<std::string, std::string>& dataTypes)
{
    dataTypes.clear();
    std::string result;
    sqlite3* database = nullptr;
    if (sqlite3_open(pathToDb.c_str(), &database) != SQLITE_OK) {
        result = fmt::format("Error opening SQLIte database: {}", sqlite3_errmsg(database));
        sqlite3_close(database);
        return result;
    }
    sqlite3_stmt* statement = nullptr;
    // The table name is bound, never spliced into the text.
    if (sqlite3_prepare_v2(database, "SELECT * FROM pragma_table_info(?)", -1, &statement, nullptr) != SQLITE_OK) {
        result = fmt::format("Error preparing statement: {}", sqlite3_errmsg(database));
    } else {
        sqlite3_bind_text(statement, 1, tableName.c_str(), static_cast<int>(tableName.size()), SQLITE_TRANSIENT);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* name = sqlite3_column_text(statement, 1);
            const auto* type = sqlite3_column_text(statement, 2);
            if (name != nullptr && type != nullptr) {
                dataTypes[reinterpret_cast<const char*>(name)] = reinterpret_cast<const char*>(type);
            }
        }
        if (step != SQLITE_DONE) {
            result = fmt::format("Error executing statement: {}", sqlite3_errmsg(database));
        }
    }
    if (sqlite3_finalize(statement) != SQLITE_OK && result.empty()) {
        result = fmt::format("Error finalizing statement: {}", sqlite3_errmsg(database));
    }
    if (sqlite3_close(database) != SQLITE_OK) {
        result = fmt::format("Error closing database: {}", sqlite3_errmsg(database));
    }
    return result;
}
