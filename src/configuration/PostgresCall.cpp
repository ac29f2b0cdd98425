/*
 * Runs statements, COPY data and connects on PostgreSQL through libpq's nonblocking calls. A
 * statement is sent and then finish collects its results through nextResult, which flushes what is
 * queued and waits until a result can be taken without blocking. Waiting during a call happens in
 * waitForSocket, which checks the stop flag and the deadline between short polls and gives up
 * through abandon. Opening a connection has a wait loop of its own, since no PostgresCall exists
 * yet.
 */
#include "configuration/PostgresCall.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace TEV::kzl::configdb {

namespace {

// The longest single wait on the socket: a stop is seen within it.
constexpr std::chrono::milliseconds waitStep{50};

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

bool isCopyState(ExecStatusType status)
{
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

// libpq ends its messages with a newline, which would otherwise end up inside the exception text.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Waits up to `wait` for the socket; true when it is ready (or failed, which the next libpq
// call reports).
bool socketReady(int socket, bool forRead, bool forWrite, std::chrono::milliseconds wait)
{
    pollfd descriptor{};
    descriptor.fd = socket;
    descriptor.events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    const int ready = ::poll(&descriptor, 1, static_cast<int>(wait.count()));
    // An interrupted poll counts as not ready, so the caller's loop looks at the flag and the
    // deadline again before it waits on.
    if (ready < 0) {
        return errno != EINTR;
    }
    return ready > 0;
}

std::chrono::milliseconds nextWait(std::chrono::steady_clock::time_point deadline, bool limited)
{
    if (!limited) {
        return waitStep;
    }
    // With 300 ms left the wait is 50 ms, with 20 ms left it is 20. Less than a millisecond left
    // rounds down to 0 and is raised to 1, and a deadline just passed must not give a negative
    // number, which poll takes as waiting forever.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(waitStep, left));
}

} // namespace

// The time limit starts at construction, so an object is made right before its statement is sent.
PostgresCall::PostgresCall(pg_conn* connection, const PostgresCallLimit& limit)
    : connection(connection), limit(limit), deadline(std::chrono::steady_clock::now() + limit.timeout)
{
    PQsetnonblocking(connection, 1);
}

void PostgresCall::abandon(const std::string& reason, bool pastTimeLimit)
{
    // Shut, not closed: the descriptor stays libpq's until PQfinish, but every call on it fails
    // at once from now on, and libpq never waits to send its goodbye.
    const int socket = PQsocket(connection);
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        PQconsumeInput(connection);
    }
    throw PostgresCallAbandoned(reason, pastTimeLimit);
}

void PostgresCall::waitForSocket(bool forWrite)
{
    const bool limited = limit.timeout.count() > 0;
    for (;;) {
        // Looked at before the deadline, so a stop is reported as a stop even when the time is up
        // as well.
        if (limit.cancel != nullptr && *limit.cancel) {
            abandon("the call to the database was cancelled by the stop");
        }
        if (limited && std::chrono::steady_clock::now() >= deadline) {
            abandon("no answer from the database within " + std::to_string(limit.timeout.count()) +
                        " ms; the connection is closed",
                    true);
        }
        const int socket = PQsocket(connection);
        if (socket < 0) {
            // Broken already: the next libpq call says why.
            return;
        }
        if (socketReady(socket, true, forWrite, nextWait(deadline, limited))) {
            // With a limit of 5000 ms, a socket ready after 4900 ms gives the next wait the full
            // 5000 again.
            deadline = std::chrono::steady_clock::now() + limit.timeout;
            // Input is read even when the wait was for writing: a server blocked on sending its
            // own output would otherwise never take ours.
            PQconsumeInput(connection);
            return;
        }
    }
}

void PostgresCall::flush()
{
    // 1 means that data is still queued. 0 ends the loop, and so does -1, whose error shows up in
    // the result read afterwards.
    while (PQflush(connection) == 1) {
        waitForSocket(true);
    }
}

PGresult* PostgresCall::nextResult()
{
    // Part of the query may still be in libpq's buffer, and waiting for an answer to it would be
    // in vain.
    flush();
    while (PQisBusy(connection) != 0) {
        waitForSocket(false);
    }
    return PQgetResult(connection);
}

PGresult* PostgresCall::finish()
{
    Result kept;
    while (Result result{nextResult()}) {
        const ExecStatusType status = PQresultStatus(result.get());
        // For two good results the second replaces the first; once an error is kept, later results
        // are dropped.
        if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) {
            kept = std::move(result);
        }
        // During a COPY, PQgetResult would return the same state again and again until the data
        // has been moved, so the loop has to end here. The status was read before the result could
        // be moved away.
        if (isCopyState(status) || PQstatus(connection) == CONNECTION_BAD) {
            break;
        }
    }
    return kept.release();
}

PGresult* PostgresCall::exec(const std::string& sql)
{
    // Null means that the query could not be sent; the connection holds the reason.
    if (PQsendQuery(connection, sql.c_str()) == 0) {
        return nullptr;
    }
    return finish();
}

PGresult* PostgresCall::execParams(const std::string& sql, const std::vector<const char*>& values)
{
    // Values go as text with types left to the server, and a null pointer among them is an SQL
    // NULL.
    if (PQsendQueryParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0) {
        return nullptr;
    }
    return finish();
}

void PostgresCall::putCopyData(const char* data, int size)
{
    for (;;) {
        // 0 means that the buffer is full and nothing was queued, so the same data is offered
        // again after the wait.
        const int queued = PQputCopyData(connection, data, size);
        if (queued != 0) {
            // -1 leaves the reason with the connection, for the COPY's result.
            return;
        }
        waitForSocket(true);
        PQflush(connection);
    }
}

void PostgresCall::putCopyEnd()
{
    for (;;) {
        // The null message ends the COPY normally; a text here would make the server fail it.
        const int queued = PQputCopyEnd(connection, nullptr);
        if (queued != 0) {
            break;
        }
        waitForSocket(true);
        PQflush(connection);
    }
    flush();
}

pg_conn* PostgresCall::connect(const std::string& connectString, std::chrono::milliseconds connectTimeout,
                               const std::atomic<bool>* cancel)
{
    PGconn* opened = PQconnectStart(connectString.c_str());
    if (opened == nullptr) {
        throw std::bad_alloc();
    }
    // One deadline for the whole connect, not restarted by progress. A timeout of zero gives up at
    // the first check instead of lifting the limit.
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout;
    // libpq asks that a new connection be treated as if the last poll had wanted to write.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (PQstatus(opened) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        const bool forWrite = polling == PGRES_POLLING_WRITING;
        bool ready = false;
        while (!ready) {
            std::string reason;
            if (cancel != nullptr && *cancel) {
                reason = "the connect was cancelled by the stop";
            } else if (std::chrono::steady_clock::now() >= deadline) {
                reason = "no answer from the database within " + std::to_string(connectTimeout.count()) + " ms";
            }
            if (!reason.empty()) {
                PQfinish(opened);
                throw PostgresCallAbandoned(reason);
            }
            // The socket can change between two polls (another address, a retry without TLS).
            ready = socketReady(PQsocket(opened), !forWrite, forWrite, nextWait(deadline, true));
        }
        polling = PQconnectPoll(opened);
    }
    if (PQstatus(opened) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the connection together with its message.
        const std::string message = trimmed(PQerrorMessage(opened));
        PQfinish(opened);
        throw std::runtime_error(message);
    }
    PQsetnonblocking(opened, 1);
    return opened;
}

} // namespace TEV::kzl::configdb
