#pragma once

#include "backends/sql/SqlSession.h"

#include <memory>

namespace TEV::kzl::configdb {
class DatabaseConnection;
}

// A PostgreSQL session over the libpq connection of an open DatabaseConnection.
class PostgresSession : public SqlSession {
public:
    explicit PostgresSession(std::shared_ptr<TEV::kzl::configdb::DatabaseConnection> connection);

    SqlDatabaseType type() const override { return SqlDatabaseType::PostgreSQL; }
    void execute(const std::string& sql, const Row& parameters) override;
    void query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow) override;
    bool alive() const override;

    // COPY of the rows into the table's columns (each row one value per column), in one call.
    void copy(const std::string& table, const std::vector<std::string>& columns, const std::vector<Row>& rows);

    // The id of the running transaction (txid_current), and what became of a transaction by its id:
    // "committed", "aborted", "in progress", or empty when the server no longer knows.
    std::string transactionId();
    std::string transactionStatus(const std::string& id);

    // COPY's text form of one value: backslash, tab, line ends escaped; NULL as \N.
    static void appendCopyValue(std::string& out, const Value& value);

private:
    std::shared_ptr<TEV::kzl::configdb::DatabaseConnection> connection;
};
