/*
 * Turns failures that SOCI reports into the layer's own exception type and quotes identifiers for
 * SQL text. The rethrow function sorts the exception in flight by its class, the message helpers
 * strip the words SOCI put before the database's own, and the DatabaseException constructor joins
 * code and message into the text of the base class.
 */
#include "configuration/DatabaseErrors.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace TEV::kzl::configdb {

namespace {

// SQLite result codes stay out of the text. The test for an empty code keeps a PostgreSQL message
// without a SQLSTATE from starting with ": ".
std::string withCode(SqlDialect dialect, const std::string& code, const std::string& message)
{
    return dialect == SqlDialect::PostgreSQL && !code.empty() ? code + ": " + message : message;
}

void trimEnd(std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
}

// SOCI puts its own words before the server's message ("Cannot execute query. Fatal error.
// ERROR:  ..."); the server's message is what users can act on.
std::string postgresMessage(std::string message)
{
    // The marker ends in two spaces and is eight characters long, hence the 8 below. A text
    // without it is kept whole, apart from its trailing white space.
    const auto severity = message.find("ERROR:  ");
    if (severity != std::string::npos) {
        message.erase(0, severity + 8);
    }
    trimEnd(message);
    return message;
}

// "sqlite3_statement_backend::loadOne: UNIQUE constraint failed: t.id" -> the SQLite part.
std::string sqliteMessage(std::string message)
{
    if (message.rfind("sqlite3_", 0) == 0) {
        const auto end = message.find(": ");
        if (end != std::string::npos) {
            message.erase(0, end + 2);
        }
    }
    trimEnd(message);
    return message;
}

} // namespace

std::string quoteIdentifier(const std::string& name)
{
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// The base class is initialised before the members, so withCode reads both strings before they are
// moved from.
DatabaseException::DatabaseException(SqlDialect dialect, std::string code, std::string message)
    : DatabaseError(withCode(dialect, code, message)), databaseDialect(dialect), errorCode(std::move(code)),
      errorMessage(std::move(message))
{}

void rethrowAsDatabaseError(SqlDialect dialect)
{
    // The bare throw needs an exception in flight; without one it ends the program through
    // std::terminate. The back end errors must be caught before soci_error, their base, or their
    // codes would be lost.
    try {
        throw;
    } catch (const DatabaseError&) {
        throw;
    } catch (const soci::postgresql_soci_error& error) {
        // The class of the error decides the dialect here; the argument counts only for the
        // general SOCI error below.
        throw DatabaseException(SqlDialect::PostgreSQL, error.sqlstate(), postgresMessage(error.get_error_message()));
    } catch (const soci::sqlite3_soci_error& error) {
        throw DatabaseException(SqlDialect::SQLite, std::to_string(error.result()),
                                sqliteMessage(error.get_error_message()));
    } catch (const soci::soci_error& error) {
        const std::string message = error.get_error_message();
        throw DatabaseException(dialect, "",
                                dialect == SqlDialect::SQLite ? sqliteMessage(message) : postgresMessage(message));
    }
}

} // namespace TEV::kzl::configdb
