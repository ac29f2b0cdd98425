#pragma once

#include "backends/ValuesTable.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One open connection of the SQL back end as the writes, the side table and the history reads
// use it: statements with bound text parameters (NULL as an empty optional), results as text,
// and transactions. Each dialect has its own subclass over its client library. A session is used
// by one thread at a time.
class SqlSession {
public:
    using Value = std::optional<std::string>;
    using Row = std::vector<Value>;

    // What a failed statement says about the rest of a batch: a row the database refused for its
    // values (the other rows can still be stored), a lost connection (nothing can be stored now,
    // and a running COMMIT may or may not have taken effect), or anything else.
    enum class ErrorKind { Data, Connection, Other };
    // The SQL state of a statement ended at its time limit, by the server or by the client's own
    // deadline: a smaller batch may fit where this one did not.
    static constexpr const char* pastTimeLimitState = "57014";

    class Error : public std::runtime_error {
    public:
        Error(ErrorKind kind, std::string state, const std::string& message)
            : std::runtime_error(message), errorKind(kind), errorState(std::move(state))
        {}
        ErrorKind kind() const { return errorKind; }
        const std::string& state() const { return errorState; }
        bool pastTimeLimit() const { return errorState == pastTimeLimitState; }

    private:
        ErrorKind errorKind;
        std::string errorState;
    };

    virtual ~SqlSession() = default;
    virtual SqlDatabaseType type() const = 0;

    // Runs one statement with its parameters (markers as ValuesTable::parameterMarker writes them).
    virtual void execute(const std::string& sql, const Row& parameters) = 0;
    // Runs a query and hands each row to `onRow`, column values as text (NULL as empty).
    virtual void query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow) = 0;

    virtual void begin();
    virtual void commit();
    virtual void rollback();
    virtual void savepoint(const std::string& name);
    virtual void rollbackToSavepoint(const std::string& name);

    // Statement texts of the dialect.
    virtual std::string beginText() const { return "BEGIN"; }

    // True while the connection is usable as far as the client knows.
    virtual bool alive() const { return true; }

    // Kind of an SQLSTATE: classes 22 (data exception) and 23 (constraint violation) are Data,
    // class 08 (connection exception) is Connection.
    static ErrorKind kindOfState(const std::string& state);
};
