#pragma once

#include "backends/sql/SqlSession.h"

#include <memory>

namespace TEV::kzl::configdb {
class DatabaseConnection;
}

// An SQLite session over the handle of an open DatabaseConnection. Parameters are bound as text;
// the columns' affinity stores numbers as numbers.
class SqliteSession : public SqlSession {
public:
    explicit SqliteSession(std::shared_ptr<TEV::kzl::configdb::DatabaseConnection> connection);

    SqlDatabaseType type() const override { return SqlDatabaseType::SQLite; }
    void execute(const std::string& sql, const Row& parameters) override;
    // Floating-point columns come back in their shortest exact text.
    void query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow) override;

private:
    std::shared_ptr<TEV::kzl::configdb::DatabaseConnection> connection;
};
