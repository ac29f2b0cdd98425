#pragma once

#include "backends/sql/SqlSession.h"

#include <memory>

struct st_mysql;

// A MySQL (MariaDB) session over a client handle: prepared statements with text parameters.
class MySqlSession : public SqlSession {
public:
    explicit MySqlSession(std::shared_ptr<st_mysql> handle);

    SqlDatabaseType type() const override { return SqlDatabaseType::MySQL; }
    void execute(const std::string& sql, const Row& parameters) override;
    void query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow) override;
    std::string beginText() const override { return "START TRANSACTION"; }
    // The server's id of the connection (what KILL and the process list name).
    unsigned long connectionId() const;

    // Kind of a client or server error number with its SQLSTATE.
    static ErrorKind kindOfError(unsigned number, const std::string& state);

private:
    std::shared_ptr<st_mysql> handle;
};
