#pragma once

// An OPC UA server stand-in for the client benchmarks: it listens on a free loopback port, takes
// one connection after the other without security (policy None) and answers every request at once
// with a recorded body of its kind (encoded by node-opcua, see subscription-peer-bodies.txt): the
// handshake, the session, Reads, subscriptions, one result per requested monitored item and, for
// every Publish, the same 1,000 values of subscription 1 (client handles 1 to 1,000).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::bench {

class AnsweringUaPeer {
public:
    explicit AnsweringUaPeer(const std::string& bodiesFile);
    ~AnsweringUaPeer();
    AnsweringUaPeer(const AnsweringUaPeer&) = delete;
    AnsweringUaPeer& operator=(const AnsweringUaPeer&) = delete;

    std::string endpointUrl() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
    // Closes the current connection (the client sees a lost server and reconnects).
    void dropConnection();
    uint64_t publishesAnswered() const { return publishes; }
    // With false, Publish requests stay unanswered (for measurements without values in flight).
    void answerPublishes(bool answer) { publishing = answer; }
    // CPU time the peer's thread has used, in microseconds.
    uint64_t cpuMicroseconds() const { return cpu; }

private:
    void run();
    bool serve(int socket);
    bool answer(int socket, const std::string& messageType, uint32_t requestId, const std::vector<uint8_t>& body);
    bool sendMessage(int socket, const char* messageType, uint32_t requestId, uint16_t typeId,
                     const std::vector<uint8_t>& body);

    std::map<std::string, std::vector<uint8_t>> bodies;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<int> current{-1};
    std::atomic<bool> stopping{false};
    std::atomic<bool> publishing{true};
    std::atomic<uint64_t> publishes{0};
    std::atomic<uint64_t> cpu{0};
    uint32_t sendBufferSize = 65536;
    uint32_t sequenceNumber = 1;
    std::thread thread;
};

} // namespace quarvo::bench
