/*
 * Implements storing, finding, changing, erasing and querying records by walking the TableMapping
 * of their class. An operation takes the connection of the current transaction, gets a statement,
 * fills its parameters by position, executes it and loads the results by position. Operations on a
 * single record reuse a statement kept on the connection under the operation and class name, while
 * those with a condition build a statement of their own. Writing operations mark the transaction
 * as written before they execute. Database failures pass through guarded, which turns them into
 * DatabaseException.
 */
#pragma once

// The record operations of ConfigDatabase, for every class that has a TableMapping.

#include "configuration/ConfigDatabase.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/TableMapping.h"
#include "configuration/Transaction.h"

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace TEV::kzl::configdb {

namespace detail {

// Converts a member into a bound parameter whose form SOCI has been given already.
template <class T>
void storeColumn(const ColumnBinding<T>& column, const T& record, SqlDialect dialect, BoundValue& parameter)
{
    // The form is noted before the store because store may overwrite it. A member that comes out
    // in another form ends in a logic_error here, before the statement is executed with it.
    const auto form = parameter.form;
    column.store(record, column.kind, dialect, parameter);
    if (parameter.form != form) {
        throw std::logic_error(std::string("column ") + column.name + " changed its bound form");
    }
}

// Value i of the row goes into column i, so the select has to return the columns in the order of
// the description and the row must hold at least that many values. Members without a column are
// left as they were.
template <class T>
void loadRow(const TableDescription<T>& table, const std::vector<BoundValue>& row, SqlDialect dialect, T& record)
{
    const auto& columns = table.columns();
    for (size_t i = 0; i < columns.size(); ++i) {
        columns[i].load(record, columns[i].kind, dialect, row[i]);
    }
}

// Binds the record's id as the only parameter, or as the last one.
template <class T>
void storeId(const TableDescription<T>& table, const T& record, SqlDialect dialect, BoundValue& parameter)
{
    storeColumn(table.idColumn(), record, dialect, parameter);
}

// Does what storeId does from a bare id, for find and erase by id, where there is no record to
// read it from.
template <class T>
void storeIdValue(const TableDescription<T>& table, const typename TableMapping<T>::Id& id, SqlDialect dialect,
                  BoundValue& parameter)
{
    const auto form = parameter.form;
    storeMember(id, table.idColumn().kind, dialect, parameter);
    if (parameter.form != form) {
        throw std::logic_error("id changed its bound form");
    }
}

// Runs a statement of the table; database failures become DatabaseException.
template <class F>
auto guarded(SqlDialect dialect, F&& action) -> decltype(action())
{
    // The catch takes whatever the action throws and must call rethrowAsDatabaseError from inside
    // it, where the exception is still the current one. That call is relied on to throw, since no
    // value is returned after it.
    try {
        return action();
    } catch (...) {
        rethrowAsDatabaseError(dialect);
    }
}

// Each row is loaded into a record of its own, never copied afterwards: some records leave
// members out of their copies.
template <class T>
std::vector<std::shared_ptr<T>> readRows(BoundStatement& statement, const TableDescription<T>& table,
                                         SqlDialect dialect)
{
    std::vector<std::shared_ptr<T>> records;
    // The first execute already delivers the first row and each fetch the next one. With three
    // rows that makes one execute and three fetches, the last of which returns false; with none
    // the vector stays empty.
    bool row = guarded(dialect, [&] { return statement.execute(true); });
    while (row) {
        auto record = std::make_shared<T>();
        // The row has to be loaded before the next fetch, which puts new values into the same
        // results. Loading happens outside guarded, so a conversion error reaches the caller
        // unchanged.
        loadRow(table, statement.results(), dialect, *record);
        records.push_back(std::move(record));
        row = guarded(dialect, [&] { return statement.fetch(); });
    }
    return records;
}

// Runs a statement kept on the connection. One that failed is forgotten, so that the next
// call prepares it afresh instead of reusing a statement in an unknown state.
inline bool executeKept(DatabaseConnection& connection, const std::string& name, BoundStatement& statement,
                        SqlDialect dialect)
{
    try {
        return guarded(dialect, [&] { return statement.execute(true); });
    } catch (...) {
        // The name must be the one the statement is kept under. After this the reference to the
        // statement must not be used again, so callers let the exception pass without touching it.
        connection.dropStatement(name);
        throw;
    }
}

// An empty condition adds no restriction to the statement; otherwise its text follows after one
// space.
inline std::string withCondition(const std::string& text, const RenderedCondition& condition)
{
    return condition.text.empty() ? text : text + " " + condition.text;
}

} // namespace detail

// A query prepared once and executed again and again on one connection; it must not outlive
// the transaction it was prepared in (or another on the same connection).
template <class T>
class PreparedQuery {
public:
    PreparedQuery(std::unique_ptr<BoundStatement> statement, SqlDialect dialect)
        : statement(std::move(statement)), dialect(dialect)
    {}

    // Runs the statement again with the values bound when it was prepared and returns new records
    // each time; records from an earlier call are not touched.
    std::vector<std::shared_ptr<T>> execute()
    {
        return detail::readRows(*statement, TableMapping<T>::description(), dialect);
    }

private:
    std::unique_ptr<BoundStatement> statement;
    SqlDialect dialect;
};

// Inserts the record and, when the database generates the id, writes that id back into it. T may
// be const for a class whose id is set by the caller.
template <class T>
void ConfigDatabase::persist(T& record)
{
    using Record = std::remove_const_t<T>;
    const auto& table = TableMapping<Record>::description();
    // Checked before the transaction is touched: a const record could not receive its generated
    // id, and the caller would be left with a stored row it cannot identify.
    if (std::is_const_v<T> && table.generatedId()) {
        throw std::logic_error("a record with a generated id must be writable to persist it");
    }
    const SqlDialect dialect = databaseDialect;
    auto& transaction = Transaction::currentOn(*this);
    transaction.markWritten();
    auto& connection = transaction.connection();
    const std::string name = "persist_" + table.className();
    auto& statement = connection.statement(name, table.statements(dialect).insert, table.insertForms(dialect),
                                           table.insertResultForms(dialect));
    auto& parameters = statement.parameters();
    const auto& columns = table.columns();
    // Counts parameters apart from columns, because a generated id has no parameter on PostgreSQL.
    // For LoggingVariable, json takes parameter 0; on SQLite the id's NULL takes 1 and server_id
    // 2, while on PostgreSQL server_id takes 1.
    size_t next = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i == table.idIndex() && table.generatedId()) {
            if (dialect == SqlDialect::SQLite) {
                // NULL lets SQLite assign the next AUTOINCREMENT id.
                parameters[next++].setNull();
            }
            continue;
        }
        detail::storeColumn(columns[i], static_cast<const Record&>(record), dialect, parameters[next++]);
    }
    try {
        detail::executeKept(connection, name, statement, dialect);
    } catch (const DatabaseException& error) {
        // 23505 is PostgreSQL's unique violation and 19 is SQLite's constraint error. Only a class
        // that brings its own id gets ObjectAlreadyPersistent; with a generated id the
        // DatabaseException goes on unchanged.
        const bool duplicate = error.code() == (dialect == SqlDialect::PostgreSQL ? "23505" : "19");
        if (duplicate && !table.generatedId()) {
            throw ObjectAlreadyPersistent();
        }
        throw;
    }
    // Decided at compile time, because load needs a writable record and would not compile for a
    // const one.
    if constexpr (!std::is_const_v<T>) {
        if (table.generatedId()) {
            BoundValue id;
            if (dialect == SqlDialect::PostgreSQL) {
                // On PostgreSQL the insert itself returns the id as its only result, so it is read
                // from the statement.
                id = statement.results().at(0);
            } else {
                // On SQLite the id comes from the connection, so no other insert may run on it
                // between the execute and this call.
                id.form = BoundValue::Form::Integer;
                id.integer = connection.lastInsertId();
            }
            // The id goes through the column's own load, so it is converted just as when a row is
            // read.
            table.idColumn().load(record, table.idColumn().kind, dialect, id);
        }
    }
}

// Returns false and leaves the record untouched when no row has the id. When one has, the mapped
// members are overwritten and the others keep their values.
template <class T>
bool ConfigDatabase::find(const typename TableMapping<T>::Id& id, T& record)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& connection = Transaction::currentOn(*this).connection();
    const std::string name = "find_" + table.className();
    auto& statement = connection.statement(name, table.statements(dialect).selectById, table.idForms(dialect),
                                           table.rowForms(dialect));
    detail::storeIdValue(table, id, dialect, statement.parameters()[0]);
    if (!detail::executeKept(connection, name, statement, dialect)) {
        return false;
    }
    detail::loadRow(table, statement.results(), dialect, record);
    return true;
}

// Returns null when no row has the id.
template <class T>
std::shared_ptr<T> ConfigDatabase::find(const typename TableMapping<T>::Id& id)
{
    auto record = std::make_shared<T>();
    if (!find<T>(id, *record)) {
        return nullptr;
    }
    return record;
}

// Reads the record's row again by the id it holds now; false means the row is gone, with the
// record unchanged.
template <class T>
bool ConfigDatabase::reload(T& record)
{
    typename TableMapping<T>::Id id{};
    const auto& table = TableMapping<T>::description();
    BoundValue value;
    // The id is taken out through a BoundValue because the description knows the member only by
    // its store and load functions. The value belongs to no prepared statement, so the form check
    // of storeColumn is not needed.
    table.idColumn().store(record, table.idColumn().kind, databaseDialect, value);
    loadMember(value, table.idColumn().kind, databaseDialect, id);
    return find<T>(id, record);
}

// Writes the mapped columns of the record, changed or not, to the row with its id.
template <class T>
void ConfigDatabase::update(const T& record)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& transaction = Transaction::currentOn(*this);
    transaction.markWritten();
    auto& connection = transaction.connection();
    const std::string name = "update_" + table.className();
    auto& statement = connection.statement(name, table.statements(dialect).update, table.updateForms(dialect), {});
    auto& parameters = statement.parameters();
    const auto& columns = table.columns();
    size_t next = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i != table.idIndex()) {
            detail::storeColumn(columns[i], record, dialect, parameters[next++]);
        }
    }
    // The id comes last, after the values to set: for LoggingVariable with its 29 columns the
    // values fill parameters 0 to 27 and the id parameter 28.
    detail::storeId(table, record, dialect, parameters[next]);
    detail::executeKept(connection, name, statement, dialect);
    // Both databases count the rows matched, even when the new values equal the old ones, so zero
    // means that no row has this id.
    if (detail::guarded(dialect, [&] { return statement.affectedRows(); }) == 0) {
        throw ObjectNotPersistent();
    }
}

// Throws ObjectNotPersistent when no row has the id; the transaction stays marked as written even
// then.
template <class T>
void ConfigDatabase::erase(const typename TableMapping<T>::Id& id)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& transaction = Transaction::currentOn(*this);
    transaction.markWritten();
    auto& connection = transaction.connection();
    const std::string name = "erase_" + table.className();
    auto& statement = connection.statement(name, table.statements(dialect).eraseById, table.idForms(dialect), {});
    detail::storeIdValue(table, id, dialect, statement.parameters()[0]);
    detail::executeKept(connection, name, statement, dialect);
    if (detail::guarded(dialect, [&] { return statement.affectedRows(); }) == 0) {
        throw ObjectNotPersistent();
    }
}

// Uses only the id of the record, and shares the kept statement with erase by id, so the two must
// keep the same name, text and forms.
template <class T>
void ConfigDatabase::erase(const T& record)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& transaction = Transaction::currentOn(*this);
    transaction.markWritten();
    auto& connection = transaction.connection();
    const std::string name = "erase_" + table.className();
    auto& statement = connection.statement(name, table.statements(dialect).eraseById, table.idForms(dialect), {});
    detail::storeId(table, record, dialect, statement.parameters()[0]);
    detail::executeKept(connection, name, statement, dialect);
    if (detail::guarded(dialect, [&] { return statement.affectedRows(); }) == 0) {
        throw ObjectNotPersistent();
    }
}

template <class T>
std::vector<std::shared_ptr<T>> ConfigDatabase::query(const Condition& condition)
{
    return prepareQuery<T>(condition).execute();
}

// The matching rows are all loaded before the first is picked, so a condition with a limit saves
// work. Which row comes first is settled only by an order in the condition.
template <class T>
std::shared_ptr<T> ConfigDatabase::queryOne(const Condition& condition)
{
    auto records = query<T>(condition);
    if (records.empty()) {
        return nullptr;
    }
    return records.front();
}

template <class T>
unsigned long long ConfigDatabase::count(const Condition& condition)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& connection = Transaction::currentOn(*this).connection();
    // Not const, because the parameters are moved into the statement below. The text is read from
    // another member, so the order in which the arguments are evaluated does not matter.
    RenderedCondition rendered = condition.render(dialect);
    return detail::guarded(dialect, [&] {
        BoundStatement statement(
            connection.session(), dialect,
            detail::withCondition("SELECT COUNT(*) FROM " + quoteIdentifier(table.table()), rendered),
            std::move(rendered.parameters), {BoundValue::Form::Integer});
        statement.execute(true);
        // A COUNT(*) yields a row even when nothing matches, with the value 0, so the result can
        // be read without testing for one.
        return static_cast<unsigned long long>(statement.results().at(0).integer);
    });
}

// Passes the ids of the matching rows to visit one at a time without loading the records. The id
// is fetched as an integer, so this fits classes with an integer id column.
template <class T, class Visit>
void ConfigDatabase::forEachId(const Condition& condition, Visit&& visit)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& connection = Transaction::currentOn(*this).connection();
    RenderedCondition rendered = condition.render(dialect);
    const std::string select =
        "SELECT " + quoteIdentifier(table.idColumn().name) + " FROM " + quoteIdentifier(table.table());
    auto statement = detail::guarded(dialect, [&] {
        return std::make_unique<BoundStatement>(connection.session(), dialect, detail::withCondition(select, rendered),
                                                std::move(rendered.parameters),
                                                std::vector<BoundValue::Form>{BoundValue::Form::Integer});
    });
    bool row = detail::guarded(dialect, [&] { return statement->execute(true); });
    while (row) {
        // Called outside guarded, so an exception from visit reaches the caller as it was thrown
        // and ends the loop. The statement is still open meanwhile.
        visit(statement->results().at(0).integer);
        row = detail::guarded(dialect, [&] { return statement->fetch(); });
    }
}

// Holds one record at a time instead of collecting them as query does, which suits large tables.
template <class T, class Visit>
void ConfigDatabase::forEach(const Condition& condition, Visit&& visit)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& connection = Transaction::currentOn(*this).connection();
    RenderedCondition rendered = condition.render(dialect);
    auto statement = detail::guarded(dialect, [&] {
        return std::make_unique<BoundStatement>(connection.session(), dialect,
                                                detail::withCondition(table.statements(dialect).select, rendered),
                                                std::move(rendered.parameters), table.rowForms(dialect));
    });
    bool row = detail::guarded(dialect, [&] { return statement->execute(true); });
    while (row) {
        // A new record for each row, so that nothing of the previous one remains in members
        // without a column. It ends with the pass, so visit must not keep a reference to it.
        T record;
        detail::loadRow(table, statement->results(), dialect, record);
        visit(record);
        row = detail::guarded(dialect, [&] { return statement->fetch(); });
    }
}

// Returns the number of rows erased; unlike erase, it does not treat zero as an error.
template <class T>
unsigned long long ConfigDatabase::eraseQuery(const Condition& condition)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& transaction = Transaction::currentOn(*this);
    transaction.markWritten();
    auto& connection = transaction.connection();
    RenderedCondition rendered = condition.render(dialect);
    return detail::guarded(dialect, [&] {
        BoundStatement statement(connection.session(), dialect,
                                 detail::withCondition(table.statements(dialect).eraseQuery, rendered),
                                 std::move(rendered.parameters), {});
        statement.execute(true);
        return statement.affectedRows();
    });
}

// The condition is rendered here, so later changes to it do not affect the query. The statement
// belongs to the returned object and is not kept on the connection by name.
template <class T>
PreparedQuery<T> ConfigDatabase::prepareQuery(const Condition& condition)
{
    const auto& table = TableMapping<T>::description();
    const SqlDialect dialect = databaseDialect;
    auto& connection = Transaction::currentOn(*this).connection();
    RenderedCondition rendered = condition.render(dialect);
    auto statement = detail::guarded(dialect, [&] {
        return std::make_unique<BoundStatement>(connection.session(), dialect,
                                                detail::withCondition(table.statements(dialect).select, rendered),
                                                std::move(rendered.parameters), table.rowForms(dialect));
    });
    return PreparedQuery<T>(std::move(statement), dialect);
}

} // namespace TEV::kzl::configdb
