#pragma once

#include "PortReservation.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quarvo::test {

// An InfluxDB 1.x server (influxd from the Debian package) run for the tests: its meta, data and
// WAL folders in a temporary folder, HTTP on a free loopback port with authentication on, run as
// the unprivileged "influxdb" (else "nobody") account when the tests run as root. An admin user
// with a random password is made at the first start. The constructor returns once the server
// answers, or throws std::runtime_error with its log; the destructor stops it and removes the
// folder. stop() and start() keep folder and ports, for outage tests.
class InfluxDbServer {
public:
    explicit InfluxDbServer(std::chrono::milliseconds startTimeout = std::chrono::seconds(60));
    ~InfluxDbServer();

    InfluxDbServer(const InfluxDbServer&) = delete;
    InfluxDbServer& operator=(const InfluxDbServer&) = delete;

    const std::string& host() const { return loopback; }
    uint16_t port() const { return serverPort; }
    std::string url() const { return "http://" + loopback + ":" + std::to_string(serverPort); }
    const std::string& user() const { return userName; }
    const std::string& password() const { return userPassword; }

    // Runs InfluxQL as the admin user (POST /query) and returns the JSON reply; throws on an
    // error status.
    std::string query(const std::string& influxQl, const std::string& database = "") const;
    // The first value of the first series of a query's reply as text ("" when there is none).
    std::string scalar(const std::string& influxQl, const std::string& database) const;

    void stop();
    void start();
    bool running() const { return child > 0; }
    // The server's process (see FrozenProcess); -1 while it is not running.
    pid_t processId() const { return child; }

    // The server of this test program, started on first use and stopped at exit.
    static InfluxDbServer& shared();
    // True when influxd is not installed and the tests do not run under CI.
    static bool skipHere();

private:
    std::string log() const;
    void waitReady();

    std::filesystem::path folder;
    std::string loopback = "127.0.0.1";
    std::string userName = "quarvo_admin";
    std::string userPassword;
    uint16_t serverPort = 0;
    // The server's ports, held for it as long as it lives: no other test program takes them while
    // it starts or is stopped.
    PortReservation reservedPorts;
    pid_t child = -1;
    uid_t runAsUser = 0;
    gid_t runAsGroup = 0;
    std::chrono::milliseconds startTimeout;
};

} // namespace quarvo::test
