/*
 * Builds the SQL text for one table in a single pass over its columns, then joins the collected
 * pieces into insert, select, update and delete statements. Insert and update number their
 * parameters separately, so values have to be bound in the order of the column list. The list
 * needs an id column, because the update and both statements by id compare with idName.
 */
#include "configuration/TableMapping.h"

namespace TEV::kzl::configdb {

TableStatements buildTableStatements(const std::string& table, const std::vector<ColumnInfo>& columns,
                                     SqlDialect dialect)
{
    const std::string quotedTable = quoteIdentifier(table);
    std::string names;
    std::string qualifiedNames;
    std::string values;
    std::string assignments;
    std::string idName;
    bool generatedId = false;
    size_t insertMarkers = 0;
    size_t updateMarkers = 0;
    for (const auto& column : columns) {
        const std::string name = quoteIdentifier(column.name);
        const std::string separator = names.empty() ? "" : ", ";
        names += separator + name;
        qualifiedNames.append(separator).append(quotedTable).append(".").append(name);
        const bool isId = column.kind == ColumnKind::GeneratedId || column.kind == ColumnKind::TextId;
        if (isId) {
            idName = name;
            generatedId = column.kind == ColumnKind::GeneratedId;
        }
        // PostgreSQL fills a generated id itself, so the column gets DEFAULT and uses up no
        // parameter number. For the columns json, id, name the values are parameter 1, DEFAULT,
        // parameter 2; another dialect numbers all three.
        if (isId && generatedId && dialect == SqlDialect::PostgreSQL) {
            values += separator + "DEFAULT";
        } else {
            values += separator + parameterMarker(dialect, ++insertMarkers);
        }
        if (!isId) {
            assignments += (assignments.empty() ? "" : ", ") + name + "=" + parameterMarker(dialect, ++updateMarkers);
        }
    }
    TableStatements statements;
    statements.insert = "INSERT INTO " + quotedTable + " (" + names + ") VALUES (" + values + ")";
    if (generatedId && dialect == SqlDialect::PostgreSQL) {
        statements.insert += " RETURNING " + idName;
    }
    statements.select = "SELECT " + qualifiedNames + " FROM " + quotedTable;
    statements.selectById =
        statements.select + " WHERE " + quotedTable + "." + idName + "=" + parameterMarker(dialect, 1);
    // The id is not assigned but bound last: after 16 assigned columns it is parameter 17.
    statements.update = "UPDATE " + quotedTable + " SET " + assignments + " WHERE " + idName + "=" +
                        parameterMarker(dialect, updateMarkers + 1);
    statements.eraseById = "DELETE FROM " + quotedTable + " WHERE " + idName + "=" + parameterMarker(dialect, 1);
    statements.eraseQuery = "DELETE FROM " + quotedTable;
    return statements;
}

} // namespace TEV::kzl::configdb
