#pragma once

// A minimal UA TCP server side for transport tests, shared by the send-path and the
// connect/receive tests: it accepts one connection on a free loopback port, answers a Hello with
// an Acknowledge, records every chunk it reads and can send raw bytes or drop the connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::test {

class InProcessUaPeer {
public:
    struct Chunk {
        std::string messageType; // "HEL", "MSG", ...
        char chunkType = 0;      // 'F', 'C' or 'A'
        uint32_t messageSize = 0;
        std::vector<uint8_t> bytes; // the whole chunk, headers included

        uint32_t uint32At(std::size_t offset) const;
        // For secure-conversation chunks without security: the fields of the sequence header.
        uint32_t secureChannelId() const { return uint32At(8); }
        uint32_t tokenId() const { return uint32At(12); }
        uint32_t sequenceNumber() const { return uint32At(16); }
        uint32_t requestId() const { return uint32At(20); }
    };

    struct Acknowledge {
        uint32_t receiveBufferSize = 8192;
        uint32_t sendBufferSize = 8192;
        uint32_t maxMessageSize = 0;
        uint32_t maxChunkCount = 0;
    };

    InProcessUaPeer();
    explicit InProcessUaPeer(Acknowledge acknowledge);
    ~InProcessUaPeer();
    InProcessUaPeer(const InProcessUaPeer&) = delete;
    InProcessUaPeer& operator=(const InProcessUaPeer&) = delete;

    uint16_t port() const { return boundPort; }
    std::string endpointUrl() const { return "opc.tcp://127.0.0.1:" + std::to_string(boundPort); }

    // Drops the connection (with a reset) as soon as this many chunks have arrived; 0 never.
    void closeAfterChunks(std::size_t count) { closeAfter = count; }

    // Waits until at least count chunks have arrived or the time-out passes; returns the chunks.
    std::vector<Chunk> waitForChunks(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Chunk> chunks() const;
    bool waitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForConnection(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Writes raw bytes to the connected client.
    void send(const std::vector<uint8_t>& bytes);
    // Resets the connection now.
    void dropConnection();

private:
    void accept();
    void readHeader();
    void readBody(std::shared_ptr<Chunk> chunk);
    void onChunk(const Chunk& chunk);
    void closeSocket();

    Acknowledge acknowledge;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    std::vector<uint8_t> headerBytes;
    uint16_t boundPort = 0;
    std::size_t closeAfter = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Chunk> received;
    bool connected = false;
    bool disconnected = false;
};

} // namespace quarvo::test
