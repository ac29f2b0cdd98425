#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::test {

using Bytes = std::vector<uint8_t>;

// One UA TCP chunk as it travels: the 8-byte header and the rest.
struct UaChunk {
    std::string type; // "HEL", "ACK", "MSG", ...
    char chunkType = 'F';
    Bytes bytes; // the whole chunk, header included

    uint32_t u32(size_t offset) const
    {
        return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
               (static_cast<uint32_t>(bytes[offset + 3]) << 24);
    }
};

// A blocking TCP connection with deadlines, as a scripted peer sees it.
class UaPeerConnection {
public:
    explicit UaPeerConnection(int descriptor) : descriptor(descriptor) {}
    ~UaPeerConnection();
    UaPeerConnection(const UaPeerConnection&) = delete;
    UaPeerConnection& operator=(const UaPeerConnection&) = delete;

    // The next whole chunk; throws std::runtime_error on a time-out or a closed connection.
    UaChunk read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void send(const Bytes& bytes);
    // True when the other side closes the connection before the time-out (data is dropped).
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();
    int fd() const { return descriptor; }

private:
    bool readExactly(uint8_t* target, size_t size, std::chrono::steady_clock::time_point deadline);
    int descriptor;
};

// An in-process UA TCP server that runs a script per accepted connection on its own thread, on a
// free port of 127.0.0.1. A script that throws records the failure; the destructor closes
// everything and joins the thread.
class ScriptedUaPeer {
public:
    using Script = std::function<void(UaPeerConnection&)>;

    explicit ScriptedUaPeer(Script script, int connections = 1);
    ~ScriptedUaPeer();
    ScriptedUaPeer(const ScriptedUaPeer&) = delete;
    ScriptedUaPeer& operator=(const ScriptedUaPeer&) = delete;

    uint16_t port() const { return listenPort; }
    std::string endpointUrl() const { return "opc.tcp://127.0.0.1:" + std::to_string(listenPort); }
    // Waits for the scripts to end; empty when they all ran through, else the failures.
    std::string waitForScript(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void run(Script script, int connections);

    int listener = -1;
    uint16_t listenPort = 0;
    std::thread worker;
    std::mutex mutex;
    std::string failures;
    bool done = false;
};

// Builders of the server's side of the conversation, policy None.
namespace UaMessages {

void putU32(Bytes& bytes, uint32_t value);
void putI64(Bytes& bytes, int64_t value);
void putString(Bytes& bytes, const std::string& text);
// Writes the size into bytes 4..7.
void finish(Bytes& bytes);

Bytes acknowledge(uint32_t receiveBufferSize, uint32_t sendBufferSize, uint32_t maxMessageSize, uint32_t maxChunkCount);
Bytes error(uint32_t code, const std::string& reason);
// An OPN chunk answering an OpenSecureChannel request under the policy None.
Bytes openSecureChannelResponse(uint32_t channelId, uint32_t tokenId, uint32_t sequenceNumber, uint32_t requestId,
                                int32_t revisedLifetime, uint32_t serviceResult = 0);
// A symmetric chunk (MSG or CLO) carrying the given part of a message body.
Bytes symmetricChunk(const char* type, char chunkType, uint32_t channelId, uint32_t tokenId, uint32_t sequenceNumber,
                     uint32_t requestId, const Bytes& body);
// The body of a ReadResponse with one DataValue holding a ByteString of the given size.
Bytes readResponseBody(uint32_t byteStringSize, uint32_t requestHandle = 1);
// Cuts a message body into symmetric chunks of at most chunkBodySize body bytes each.
std::vector<Bytes> messageChunks(uint32_t channelId, uint32_t tokenId, uint32_t firstSequenceNumber, uint32_t requestId,
                                 const Bytes& body, uint32_t chunkBodySize);

// Request id and sequence number of a chunk the client sent (OPN or MSG/CLO).
uint32_t requestIdOf(const UaChunk& chunk);

} // namespace UaMessages

} // namespace quarvo::test
