#pragma once

#include "PortReservation.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvo::test {

// A Mosquitto broker from the Debian package, run for the tests in a temporary folder on free
// loopback ports, with four listeners: plain and anonymous; plain with a password file made by
// mosquitto_passwd; TLS with a server certificate of a test CA; TLS that requires a client
// certificate of that CA. The CA, the certificates and the keys are made with openssl on
// construction. Run as root, the broker drops to its own account, so the folder is handed to it.
// The constructor returns once every listener accepts connections, or throws std::runtime_error
// with the broker's log. The broker and the subscribers get SIGTERM when the thread that started
// them ends: start them from the test's own thread.
class MosquittoBroker {
public:
    struct Options {
        // Messages of persistent sessions are kept in the folder across restarts.
        bool persistence = false;
    };

    MosquittoBroker() : MosquittoBroker(Options()) {}
    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Stops the broker (SIGTERM, so it saves its persistent state) and starts it again on the
    // same ports.
    void stop();
    void start();
    // Ends the broker with SIGKILL: it closes nothing and saves nothing after its last autosave.
    void kill();

    // The broker's process, for a test that holds it up.
    pid_t pid() const { return child; }
    uint16_t plainPort() const { return ports[0]; }
    uint16_t passwordPort() const { return ports[1]; }
    uint16_t tlsPort() const { return ports[2]; }
    uint16_t clientCertificatePort() const { return ports[3]; }

    const std::string& user() const { return userName; }
    const std::string& password() const { return userPassword; }

    // PEM files of the test CA and of a client certificate it signed; the client key is PKCS #8.
    std::string caFile() const { return (folder / "ca.crt").string(); }
    std::string clientCertificateFile() const { return (folder / "client.crt").string(); }
    std::string clientKeyFile() const { return (folder / "client.key").string(); }
    const std::filesystem::path& path() const { return folder; }

    std::string log() const;

    // The broker of this test program, started on first use and stopped at exit.
    static MosquittoBroker& shared();

private:
    void makeCertificates();
    void writeConfiguration(const Options& options);

    std::filesystem::path folder;
    std::vector<uint16_t> ports;
    // The broker's ports, held for it as long as it lives: no other test program takes them while
    // it starts or is stopped.
    PortReservation reservedPorts;
    std::string userName = "quarvo";
    std::string userPassword;
    pid_t child = -1;
};

// mosquitto_sub from Debian's mosquitto-clients, printing "topic payload" lines into a file until
// it is stopped.
class MosquittoSubscriber {
public:
    // `arguments` follow the host, port and "-v"; for example {"-t", "a/#", "-q", "1"}.
    MosquittoSubscriber(uint16_t port, const std::vector<std::string>& arguments);
    ~MosquittoSubscriber();
    MosquittoSubscriber(const MosquittoSubscriber&) = delete;
    MosquittoSubscriber& operator=(const MosquittoSubscriber&) = delete;

    // True once the broker acknowledged the subscription.
    bool waitSubscribed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The messages received so far, "topic payload" each.
    std::vector<std::string> lines() const;
    void stop();

private:
    std::filesystem::path output;
    pid_t child = -1;
};

} // namespace quarvo::test
