/*
 * Supplies the default transaction statements, sent through the subclass's execute(), and sorts
 * SQLSTATEs by class.
 */
#include "backends/sql/SqlSession.h"

void SqlSession::begin() { execute(beginText(), {}); }

void SqlSession::commit() { execute("COMMIT", {}); }

void SqlSession::rollback() { execute("ROLLBACK", {}); }

void SqlSession::savepoint(const std::string& name) { execute("SAVEPOINT " + name, {}); }

void SqlSession::rollbackToSavepoint(const std::string& name) { execute("ROLLBACK TO SAVEPOINT " + name, {}); }

SqlSession::ErrorKind SqlSession::kindOfState(const std::string& state)
{
    // The first two characters are the class: 23505 gives Data, 08006 Connection, and 40001 or an
    // empty state Other.
    const std::string category = state.substr(0, 2);
    if (category == "22" || category == "23") {
        return ErrorKind::Data;
    }
    if (category == "08") {
        return ErrorKind::Connection;
    }
    return ErrorKind::Other;
}
