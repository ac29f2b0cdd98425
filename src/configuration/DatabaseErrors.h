#pragma once

#include "configuration/SqlDialect.h"

#include <stdexcept>
#include <string>

namespace TEV::kzl::configdb {

// Base of every failure the configuration database layer raises. The texts of the fixed
// failures are the ones the configuration database manager has always written into its log
// lines, so they stay word for word.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& text) : std::runtime_error(text) {}
};

// A row with the record's supplied id exists already.
class ObjectAlreadyPersistent : public DatabaseError {
public:
    ObjectAlreadyPersistent() : DatabaseError("object already persistent") {}
};

// No row has the record's id (update and erase never insert or ignore).
class ObjectNotPersistent : public DatabaseError {
public:
    ObjectNotPersistent() : DatabaseError("object not persistent") {}
};

// An operation ran on a thread that has no current transaction on that database.
class NotInTransaction : public DatabaseError {
public:
    NotInTransaction() : DatabaseError("operation can only be performed in transaction") {}
};

// A transaction was begun on a thread that has one already.
class AlreadyInTransaction : public DatabaseError {
public:
    AlreadyInTransaction() : DatabaseError("transaction already in progress in this thread") {}
};

// Commit or rollback of a transaction that has been committed or rolled back.
class TransactionAlreadyFinalized : public DatabaseError {
public:
    TransactionAlreadyFinalized() : DatabaseError("transaction already committed or rolled back") {}
};

// Plus or minus infinity cannot be stored in a SQLite time stamp column.
class UnrepresentableTimeValue : public DatabaseError {
public:
    UnrepresentableTimeValue() : DatabaseError("unrepresentable date/time special value") {}
};

// Any other failure reported by the database: the database's own message, for PostgreSQL
// preceded by its SQLSTATE ("23505: duplicate key value ...").
class DatabaseException : public DatabaseError {
public:
    DatabaseException(SqlDialect dialect, std::string code, std::string message);

    SqlDialect dialect() const { return databaseDialect; }
    // The SQLSTATE for PostgreSQL, the SQLite result code in decimal; empty when unknown.
    const std::string& code() const { return errorCode; }
    // The database's message without the code.
    const std::string& message() const { return errorMessage; }

private:
    SqlDialect databaseDialect;
    std::string errorCode;
    std::string errorMessage;
};

// Turns the exception in flight (a SOCI or database error) into DatabaseException and throws
// it; errors of the layer itself pass unchanged. Call only from a catch block.
[[noreturn]] void rethrowAsDatabaseError(SqlDialect dialect);

} // namespace TEV::kzl::configdb
