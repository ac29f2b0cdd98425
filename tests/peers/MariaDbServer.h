#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quarvo::test {

// A MariaDB server from the Debian package, run for the tests: a data folder made by
// mariadb-install-db in a temporary folder, listening on a free loopback port, run as the
// unprivileged "mysql" account when the tests run as root. A user with a random password and all
// rights connects over TCP. The constructor returns once the server accepts connections, or
// throws std::runtime_error with the server's log; the destructor stops the server and removes
// the folder.
class MariaDbServer {
public:
    explicit MariaDbServer(std::chrono::milliseconds startTimeout = std::chrono::seconds(60));
    ~MariaDbServer();

    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    const std::string& host() const { return loopback; }
    uint16_t port() const { return serverPort; }
    const std::string& user() const { return userName; }
    const std::string& password() const { return userPassword; }

    // Runs SQL as the test user and returns the rows, fields separated by '|', one row a line.
    std::string query(const std::string& sql, const std::string& database = "") const;
    // The server's process (see FrozenProcess); -1 while it is not running.
    pid_t processId() const { return child; }

    // The server of this test program, started on first use and stopped at exit.
    static MariaDbServer& shared();
    // True when the server programs are not installed and the tests do not run under CI.
    static bool skipHere();

private:
    std::string log() const;

    std::filesystem::path folder;
    std::string loopback = "127.0.0.1";
    std::string userName = "quarvo";
    std::string userPassword;
    uint16_t serverPort = 0;
    pid_t child = -1;
};

} // namespace quarvo::test
