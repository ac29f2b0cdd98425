#pragma once

#include "PortReservation.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace quarvo::test {

// The fast OPC UA test peer (tests/peers/fast-ua-peer) run as a child process on a free loopback
// port: a server without security whose variables ns=1;s=v0 .. ns=1;s=v<N-1> are Doubles that all
// change once a period, for loads node-opcua cannot serve. The constructor returns once the peer
// listens, or throws std::runtime_error with its output; the destructor stops it.
class FastUaPeer {
public:
    struct Options {
        uint32_t variables = 1000;
        // How often every variable changes; a subscription publishes no faster than this.
        std::chrono::microseconds period = std::chrono::milliseconds(100);
        // Port on 127.0.0.1 to listen on; 0 takes a free one.
        uint16_t port = 0;
        // The peer's program; the default is the one this build made.
        std::filesystem::path program = defaultProgram();
        std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
    };

    FastUaPeer() : FastUaPeer(Options{}) {}
    explicit FastUaPeer(Options options);
    ~FastUaPeer();

    FastUaPeer(const FastUaPeer&) = delete;
    FastUaPeer& operator=(const FastUaPeer&) = delete;

    uint16_t port() const { return peerPort; }
    // "opc.tcp://127.0.0.1:<port>"
    const std::string& endpointUrl() const { return url; }
    // "ns=1;s=v<index>"
    static std::string nodeId(uint32_t index) { return "ns=1;s=v" + std::to_string(index); }

    // Values the peer has sent in Publish responses, as it last reported (once a second).
    uint64_t valuesSent() const { return reportedValues; }
    // Values a new sample pushed out of a full queue before they were sent, as the peer last
    // reported. Each item's queue holds as many values as the client asked for (at most 1000);
    // with more than one, the value after those discarded carries the Overflow bit.
    uint64_t valuesReplaced() const { return reportedReplaced; }
    // Sessions open at the peer, as it last reported.
    uint32_t openSessions() const { return reportedSessions; }

    // Stops the peer (or reaps a killed one) and starts it again on the same port.
    void restart();
    // SIGKILL: the peer ends without closing anything.
    void kill();

    // What the peer has written so far.
    std::string output() const;

    static std::filesystem::path defaultProgram();

private:
    void start();
    void stop();
    void readOutput(const std::string& text);

    Options options;
    std::string url;
    uint16_t peerPort = 0;
    // The port stays held while the peer is down, so no other test program takes it meanwhile.
    PortReservation reservedPort;
    pid_t child = -1;
    int outputDescriptor = -1;
    std::atomic<bool> stopping{false};
    std::thread drain;
    std::atomic<uint64_t> reportedValues{0};
    std::atomic<uint32_t> reportedSessions{0};
    std::atomic<uint64_t> reportedReplaced{0};
    mutable std::mutex outputMutex;
    std::string collectedOutput;
    std::string partialLine;
};

} // namespace quarvo::test
