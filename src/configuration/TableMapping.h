#pragma once

#include "configuration/ColumnValues.h"
#include "configuration/QueryCondition.h"
#include "configuration/SqlDialect.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace TEV::kzl::configdb {

// The mapping of a record class to its table: specialised by each table's header with
//   using Id = <type of the id member>;
//   static const TableDescription<T>& description();
template <class T>
struct TableMapping;

// The query columns of a record class, one per stored member, named after the member:
// specialised by each table's header (Columns<UserAccount>::salt renders as
// "iam_users"."code1").
template <class T>
struct Columns;

// One column of a table bound to a member of its record.
template <class T>
struct ColumnBinding {
    const char* name;
    ColumnKind kind;
    void (*store)(const T& record, ColumnKind kind, SqlDialect dialect, BoundValue& out);
    void (*load)(T& record, ColumnKind kind, SqlDialect dialect, const BoundValue& in);
};

// The column of the member in the record's table: column<Config, &Config::name>("name", ...).
// The member may belong to a base class of the record.
template <class T, auto Member>
ColumnBinding<T> column(const char* name, ColumnKind kind)
{
    return ColumnBinding<T>{name, kind,
                            [](const T& record, ColumnKind k, SqlDialect dialect, BoundValue& out) {
                                storeMember(record.*Member, k, dialect, out);
                            },
                            [](T& record, ColumnKind k, SqlDialect dialect, const BoundValue& in) {
                                loadMember(in, k, dialect, record.*Member);
                            }};
}

// The six statement texts of a table in one dialect.
struct TableStatements {
    std::string insert;
    std::string selectById;
    std::string update;
    std::string eraseById;
    std::string select;     // the select for queries; a condition follows after a blank
    std::string eraseQuery; // the delete for erase by query; likewise
};

// Name and kind of a column, as the statement texts need them.
struct ColumnInfo {
    std::string name;
    ColumnKind kind;
};

// Builds the statements of a table whose columns are given in table order; the id column is
// the one of kind GeneratedId or TextId.
TableStatements buildTableStatements(const std::string& table, const std::vector<ColumnInfo>& columns,
                                     SqlDialect dialect);

// A table's name, columns and statements, with what the operations need to bind them.
template <class T>
class TableDescription {
public:
    TableDescription(std::string className, std::string table, std::vector<ColumnBinding<T>> bindings)
        : recordClass(std::move(className)), tableName(std::move(table)), bindings(std::move(bindings))
    {
        std::vector<ColumnInfo> infos;
        for (size_t i = 0; i < this->bindings.size(); ++i) {
            const auto& binding = this->bindings[i];
            infos.push_back({binding.name, binding.kind});
            if (binding.kind == ColumnKind::GeneratedId || binding.kind == ColumnKind::TextId) {
                id = i;
                generated = binding.kind == ColumnKind::GeneratedId;
            }
        }
        if (id == npos) {
            throw std::logic_error("table " + tableName + " has no id column");
        }
        sqliteStatements = buildTableStatements(tableName, infos, SqlDialect::SQLite);
        postgresStatements = buildTableStatements(tableName, infos, SqlDialect::PostgreSQL);
    }

    const std::string& className() const { return recordClass; }
    const std::string& table() const { return tableName; }
    const std::vector<ColumnBinding<T>>& columns() const { return bindings; }
    const ColumnBinding<T>& idColumn() const { return bindings[id]; }
    size_t idIndex() const { return id; }
    bool generatedId() const { return generated; }
    const TableStatements& statements(SqlDialect dialect) const
    {
        return dialect == SqlDialect::SQLite ? sqliteStatements : postgresStatements;
    }

    // Forms of the parameters of the insert: every column in table order, except a generated
    // id in PostgreSQL (its place says DEFAULT).
    std::vector<BoundValue::Form> insertForms(SqlDialect dialect) const
    {
        std::vector<BoundValue::Form> forms;
        for (size_t i = 0; i < bindings.size(); ++i) {
            if (i != id || !generated || dialect == SqlDialect::SQLite) {
                forms.push_back(boundForm(bindings[i].kind, dialect));
            }
        }
        return forms;
    }
    // The result of the insert: the generated id that PostgreSQL returns.
    std::vector<BoundValue::Form> insertResultForms(SqlDialect dialect) const
    {
        if (generated && dialect == SqlDialect::PostgreSQL) {
            return {boundForm(bindings[id].kind, dialect)};
        }
        return {};
    }
    // The parameters of the update: every column but the id in table order, then the id.
    std::vector<BoundValue::Form> updateForms(SqlDialect dialect) const
    {
        std::vector<BoundValue::Form> forms;
        for (size_t i = 0; i < bindings.size(); ++i) {
            if (i != id) {
                forms.push_back(boundForm(bindings[i].kind, dialect));
            }
        }
        forms.push_back(boundForm(bindings[id].kind, dialect));
        return forms;
    }
    std::vector<BoundValue::Form> idForms(SqlDialect dialect) const { return {boundForm(bindings[id].kind, dialect)}; }
    // Every column, as the selects return them.
    std::vector<BoundValue::Form> rowForms(SqlDialect dialect) const
    {
        std::vector<BoundValue::Form> forms;
        for (const auto& binding : bindings) {
            forms.push_back(boundForm(binding.kind, dialect));
        }
        return forms;
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    std::string recordClass;
    std::string tableName;
    std::vector<ColumnBinding<T>> bindings;
    size_t id = npos;
    bool generated = false;
    TableStatements sqliteStatements;
    TableStatements postgresStatements;
};

} // namespace TEV::kzl::configdb
