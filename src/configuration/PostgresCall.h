#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace TEV::kzl::configdb {

// How long a call on a PostgreSQL connection may go without an answer, and the flag that calls
// it off at once (a stop). A zero timeout sets no time limit; the flag is looked at all the same.
struct PostgresCallLimit {
    std::chrono::milliseconds timeout{0};
    const std::atomic<bool>* cancel = nullptr;
};

// A call given up on: past its time limit or called off. The connection is closed by then.
class PostgresCallAbandoned : public std::runtime_error {
public:
    explicit PostgresCallAbandoned(const std::string& reason, bool pastTimeLimit = false)
        : std::runtime_error(reason), timedOut(pastTimeLimit)
    {}
    // Past its time limit, rather than called off.
    bool pastTimeLimit() const { return timedOut; }

private:
    bool timedOut;
};

// One statement on a libpq connection in nonblocking mode, run with libpq's asynchronous calls:
// the socket is waited for in short steps, so that neither a server that stops answering nor a
// path that drops every packet holds the caller longer than the limit. A call given up on shuts
// the connection's socket, so that libpq takes the connection for broken (nothing more is sent
// on it, closing it never waits) and the server, once it answers again, finds the client gone and
// rolls back what it ran; it throws PostgresCallAbandoned. The time limit runs afresh whenever the
// server takes or sends data: a large COPY that keeps moving is no stalled one.
class PostgresCall {
public:
    PostgresCall(pg_conn* connection, const PostgresCallLimit& limit);

    // PQexec and PQexecParams within the limit: every result is read; the first error, else the
    // last result, is returned (the caller clears it).
    pg_result* exec(const std::string& sql);
    pg_result* execParams(const std::string& sql, const std::vector<const char*>& values);

    // The parts of a COPY FROM STDIN: the data queued (waiting while libpq's buffer is full),
    // the end sent, and the results read one by one (null after the last).
    void putCopyData(const char* data, int size);
    void putCopyEnd();
    pg_result* nextResult();

    // Opens a connection with PQconnectStart and PQconnectPoll within `connectTimeout` (libpq
    // leaves connect_timeout to the caller of its asynchronous connect) and the limit's flag;
    // throws PostgresCallAbandoned, or std::runtime_error with libpq's message when the server
    // refuses. The connection is left in nonblocking mode.
    static pg_conn* connect(const std::string& connectString, std::chrono::milliseconds connectTimeout,
                            const std::atomic<bool>* cancel);

private:
    // Sends the query and reads its results.
    pg_result* finish();
    // Sends everything libpq holds, reading what arrives meanwhile.
    void flush();
    // Waits for the socket to be readable (or writable, when `forWrite`) and reads what arrived.
    void waitForSocket(bool forWrite);
    [[noreturn]] void abandon(const std::string& reason, bool pastTimeLimit = false);

    pg_conn* connection;
    PostgresCallLimit limit;
    std::chrono::steady_clock::time_point deadline;
};

} // namespace TEV::kzl::configdb
