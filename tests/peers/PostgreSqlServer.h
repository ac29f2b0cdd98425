#pragma once

#include "PortReservation.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// A PostgreSQL server from the Debian package, run for the tests: a cluster made by initdb in
// a temporary folder with password authentication for every connection, listening on a free
// loopback port, run as the unprivileged "postgres" account when the tests run as root. The
// constructor returns once the server accepts connections, or throws std::runtime_error with
// the server's output when it does not within the start time-out. The destructor stops the
// server and removes the folder.
class PostgreSqlServer {
public:
    struct Options {
        std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
        // PEM files of the server's certificate and key: when set, the server also offers TLS.
        // They are copied into the server's folder at each start.
        std::filesystem::path tlsCertificate;
        std::filesystem::path tlsKey;
        // Commits reach the disk (fsync, full page writes and synchronous commit on, the
        // server's own buffer size), as on a production server; the tests run without, for speed.
        bool durable = false;
        // Further server settings, each "name=value", passed as -c options.
        std::vector<std::string> settings;
    };

    PostgreSqlServer() : PostgreSqlServer(Options{}) {}
    explicit PostgreSqlServer(Options options);
    ~PostgreSqlServer();

    PostgreSqlServer(const PostgreSqlServer&) = delete;
    PostgreSqlServer& operator=(const PostgreSqlServer&) = delete;

    const std::string& host() const { return loopback; }
    uint16_t port() const { return serverPort; }
    // The superuser and its password (random per server).
    const std::string& user() const { return superuser; }
    const std::string& password() const { return superuserPassword; }

    // A libpq connection string for the database.
    std::string connectString(const std::string& database = "postgres") const;

    // Runs SQL through psql on the database (unaligned, tuples only) and returns what it
    // printed; the password reaches psql through a password file, never the command line.
    std::string psql(const std::string& sql, const std::string& database = "postgres") const;

    // Creates an empty database with a fresh name and returns the name.
    std::string createDatabase();

    // Stops the server (fast shutdown: sessions end) and starts it again on the same port; the
    // start throws std::runtime_error when the server does not come up. The server is killed
    // when the thread that started it ends: start it from the test's own thread.
    void stopServer();
    void startServer();
    bool running() const { return child > 0; }
    // The server's process (see FrozenProcess); -1 while it is not running.
    pid_t processId() const { return child; }

    // What the server has written to its log so far.
    std::string log() const;

    // The server of this test program, started on first use and stopped at exit. Throws when
    // it cannot start.
    static PostgreSqlServer& shared();

    // True when the PostgreSQL server programs are installed.
    static bool installed();
    // True when tests that need the server are to be skipped: it is not installed and the
    // tests do not run under CI (the environment variable CI unset), where a server that
    // cannot start fails them.
    static bool skipHere();

private:
    bool start(const Options& options, uint16_t port, std::string& failure);
    Options startOptions;
    void stop();

    std::filesystem::path folder;
    std::string loopback = "127.0.0.1";
    std::string superuser = "postgres";
    std::string superuserPassword;
    uint16_t serverPort = 0;
    // The server's port, held for it as long as it lives: no other test program takes it while
    // the server starts or is stopped.
    PortReservation reservedPort;
    pid_t child = -1;
    int databaseCounter = 0;
};

} // namespace quarvo::test
