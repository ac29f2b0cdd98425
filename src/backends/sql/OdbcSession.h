#pragma once

#include "backends/sql/SqlSession.h"

#include <memory>
#include <string>

// A session through the ODBC driver manager (unixODBC); the driver the connection string names
// (FreeTDS for SQL Server by default) is loaded by it. Transactions switch auto-commit off for
// their duration.
class OdbcSession : public SqlSession {
public:
    OdbcSession();
    ~OdbcSession() override;
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    // False with the driver's diagnostics in `error`.
    bool connect(const std::string& connectionString, std::string& error);

    SqlDatabaseType type() const override { return SqlDatabaseType::MSSQL; }
    void execute(const std::string& sql, const Row& parameters) override;
    void query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow) override;
    void begin() override;
    void commit() override;
    void rollback() override;
    void savepoint(const std::string& name) override;
    void rollbackToSavepoint(const std::string& name) override;
    bool alive() const override { return connected; }

private:
    void endTransaction(bool commitIt);

    void* environment = nullptr;
    void* connection = nullptr;
    bool connected = false;
};
