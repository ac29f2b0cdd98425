/*
 * Plays the server side of OPC UA's binary protocol from a test's script, over a loopback socket.
 * A worker thread accepts the expected connections one after another and runs the script on each,
 * which reads whole chunks and sends bytes of its choice. Exceptions from the script become lines
 * of text that the test collects with waitForScript(), under the mutex the worker also uses. The
 * UaMessages functions build the bytes: a header with an empty size field, the fields in
 * little-endian order, then finish() to fill in the size.
 */
#include "ScriptedUaPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarvo::test {

namespace {

// Never negative, because poll() takes a negative time-out as "wait for ever". A deadline that has
// passed gives 0, which still picks up data that is already there.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

// Runs when a script returns or throws, so the client is disconnected before the next one is
// accepted.
UaPeerConnection::~UaPeerConnection() { close(); }

// May be called repeatedly: the descriptor becomes -1, so a later call cannot close a number the
// system has since given to something else.
void UaPeerConnection::close()
{
    if (descriptor >= 0) {
        ::shutdown(descriptor, SHUT_RDWR);
        ::close(descriptor);
        descriptor = -1;
    }
}

// Returns false when the client closed or reset the connection, even after part of the bytes, and
// throws when the deadline passes. The deadline is a fixed point in time, so a client that sends
// byte by byte cannot extend it. A size of 0 succeeds at once.
bool UaPeerConnection::readExactly(uint8_t* target, size_t size, std::chrono::steady_clock::time_point deadline)
{
    size_t done = 0;
    while (done < size) {
        pollfd waiting{descriptor, POLLIN, 0};
        const int polled = poll(&waiting, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            throw std::runtime_error("peer: no data before the deadline");
        }
        const ssize_t count = ::recv(descriptor, target + done, size - done, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

// Reads the 8-byte header, then as much as its size field asks for, both under one deadline. The
// header stays in chunk.bytes, so offsets count from the start of the chunk.
UaChunk UaPeerConnection::read(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UaChunk chunk;
    chunk.bytes.resize(8);
    if (!readExactly(chunk.bytes.data(), 8, deadline)) {
        throw std::runtime_error("peer: connection closed by the client");
    }
    chunk.type.assign(reinterpret_cast<const char*>(chunk.bytes.data()), 3);
    chunk.chunkType = static_cast<char>(chunk.bytes[3]);
    const uint32_t size = chunk.u32(4);
    // The size includes the header: 32 means 24 more bytes. Below 8 the subtraction further down
    // would wrap around, and the upper limit of 64 MiB bounds the allocation.
    if (size < 8 || size > (64u << 20)) {
        throw std::runtime_error("peer: implausible chunk size " + std::to_string(size));
    }
    chunk.bytes.resize(size);
    if (!readExactly(chunk.bytes.data() + 8, size - 8, deadline)) {
        throw std::runtime_error("peer: connection closed inside a chunk");
    }
    return chunk;
}

// Repeats until all bytes are handed over, since one call may take just a part. It has no deadline
// and blocks while the client does not read.
void UaPeerConnection::send(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would by default end the test process.
        const ssize_t count = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw std::runtime_error(std::string("peer: send failed: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(count);
    }
}

// Reads and discards what the client still sends, because the end of the stream shows only after
// the data before it. A reset counts as closed too; false means that the time ran out.
bool UaPeerConnection::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t sink[4096];
    while (true) {
        pollfd waiting{descriptor, POLLIN, 0};
        const int polled = poll(&waiting, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        const ssize_t count = ::recv(descriptor, sink, sizeof(sink), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return true;
        }
    }
}

// Port 0 lets the system choose, and getsockname writes the chosen port back into address. The
// thread starts last, when the port is known and clients can already connect.
ScriptedUaPeer::ScriptedUaPeer(Script script, int connections)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        throw std::runtime_error("peer: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The listener is closed by hand here because a constructor that throws does not run the
    // destructor.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("peer: cannot listen on 127.0.0.1");
    }
    listenPort = ntohs(address.sin_port);
    worker = std::thread([this, script = std::move(script), connections] { run(script, connections); });
}

// Waits up to 20 seconds for each client. A missing client ends the run, while a script that
// throws ends just its own connection and the next is still served. Scripts should throw types
// derived from std::exception, as anything else would leave the thread and terminate the process.
void ScriptedUaPeer::run(Script script, int connections)
{
    for (int served = 0; served < connections; ++served) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 20000) <= 0) {
            std::lock_guard lock(mutex);
            failures += "peer: no client connected\n";
            break;
        }
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            std::lock_guard lock(mutex);
            failures += "peer: accept failed\n";
            break;
        }
        UaPeerConnection connection(client);
        try {
            script(connection);
        } catch (const std::exception& failure) {
            std::lock_guard lock(mutex);
            failures += failure.what();
            failures += "\n";
        }
    }
    std::lock_guard lock(mutex);
    // Set under the same lock as the failures, so whoever sees it also sees every failure.
    done = true;
}

// An empty result means that all expected connections were served without a failure. Otherwise it
// holds one line for each failure, with a last line added if the time ran out.
std::string ScriptedUaPeer::waitForScript(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (done) {
                return failures;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(mutex);
    return failures + "peer: the script did not end in time\n";
}

// Joins before closing, since the worker still uses the listener. This waits for the running
// script and for clients still expected, so a script that never returns blocks here.
ScriptedUaPeer::~ScriptedUaPeer()
{
    if (worker.joinable()) {
        worker.join();
    }
    if (listener >= 0) {
        ::close(listener);
    }
}

namespace UaMessages {

// Lowest byte first: 449 (0x1C1) becomes C1 01 00 00.
void putU32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void putI64(Bytes& bytes, int64_t value)
{
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
}

// Writes the length in bytes, then the text without a terminator: "ab" becomes 02 00 00 00 61 62.
// An empty text has length 0, which differs from the null string, whose length field is
// 0xFFFFFFFF.
void putString(Bytes& bytes, const std::string& text)
{
    putU32(bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Writes the total size, header included, over bytes 4 to 7. Call it last, on bytes begun with
// header(): anything appended later would not be counted.
void finish(Bytes& bytes)
{
    const auto size = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
}

namespace {

// Writes the 8 bytes every chunk starts with: three letters, the chunk type ('F' for final, 'C'
// for more to follow) and a zero size that finish() replaces.
Bytes header(const char* type, char chunkType)
{
    Bytes bytes(type, type + 3);
    bytes.push_back(static_cast<uint8_t>(chunkType));
    putU32(bytes, 0);
    return bytes;
}

void putTypeId(Bytes& bytes, uint16_t id)
{
    // Four-byte NodeId encoding: namespace 0, 16-bit identifier.
    bytes.push_back(0x01);
    bytes.push_back(0x00);
    bytes.push_back(static_cast<uint8_t>(id));
    bytes.push_back(static_cast<uint8_t>(id >> 8));
}

// Adds 24 bytes. The client matches a response to its request by the handle; a serviceResult other
// than 0 reports a failure.
void putResponseHeader(Bytes& bytes, uint32_t requestHandle, uint32_t serviceResult = 0)
{
    putI64(bytes, 133000000000000000LL); // a timestamp in 2022
    putU32(bytes, requestHandle);
    putU32(bytes, serviceResult);
    bytes.push_back(0x00);     // no diagnostics
    putU32(bytes, 0xFFFFFFFF); // no string table
    bytes.push_back(0x00);     // additional header: null NodeId, no body
    bytes.push_back(0x00);
    bytes.push_back(0x00);
}

} // namespace

Bytes acknowledge(uint32_t receiveBufferSize, uint32_t sendBufferSize, uint32_t maxMessageSize, uint32_t maxChunkCount)
{
    Bytes bytes = header("ACK", 'F');
    putU32(bytes, 0);
    putU32(bytes, receiveBufferSize);
    putU32(bytes, sendBufferSize);
    putU32(bytes, maxMessageSize);
    putU32(bytes, maxChunkCount);
    finish(bytes);
    return bytes;
}

// An empty reason is sent as a null string, making the message 16 bytes long: header, code and
// length field.
Bytes error(uint32_t code, const std::string& reason)
{
    Bytes bytes = header("ERR", 'F');
    putU32(bytes, code);
    if (reason.empty()) {
        putU32(bytes, 0xFFFFFFFF);
    } else {
        putString(bytes, reason);
    }
    finish(bytes);
    return bytes;
}

// The channel id appears twice, in the chunk's header and in the token that the body grants. The
// request handle is always 0, so the client has to find its request by requestId.
Bytes openSecureChannelResponse(uint32_t channelId, uint32_t tokenId, uint32_t sequenceNumber, uint32_t requestId,
                                int32_t revisedLifetime, uint32_t serviceResult)
{
    Bytes bytes = header("OPN", 'F');
    putU32(bytes, channelId);
    putString(bytes, "http://opcfoundation.org/UA/SecurityPolicy#None");
    putU32(bytes, 0xFFFFFFFF); // no sender certificate
    putU32(bytes, 0xFFFFFFFF); // no receiver thumbprint
    putU32(bytes, sequenceNumber);
    putU32(bytes, requestId);
    putTypeId(bytes, 449);
    putResponseHeader(bytes, 0, serviceResult);
    putU32(bytes, 0); // server protocol version
    putU32(bytes, channelId);
    putU32(bytes, tokenId);
    putI64(bytes, 133000000000000000LL);
    putU32(bytes, static_cast<uint32_t>(revisedLifetime));
    putU32(bytes, 0xFFFFFFFF); // no server nonce
    finish(bytes);
    return bytes;
}

// Puts 24 bytes before the body: the header and four numbers, with the request id at offset 20,
// where requestIdOf() looks for it. Nothing is signed, encrypted or padded.
Bytes symmetricChunk(const char* type, char chunkType, uint32_t channelId, uint32_t tokenId, uint32_t sequenceNumber,
                     uint32_t requestId, const Bytes& body)
{
    Bytes bytes = header(type, chunkType);
    bytes.reserve(24 + body.size());
    putU32(bytes, channelId);
    putU32(bytes, tokenId);
    putU32(bytes, sequenceNumber);
    putU32(bytes, requestId);
    bytes.insert(bytes.end(), body.begin(), body.end());
    finish(bytes);
    return bytes;
}

// Builds the bare body, which messageChunks() can cut into chunks. The fields around the byte
// string take 42 bytes, so the 64 reserved on top of it avoid a reallocation.
Bytes readResponseBody(uint32_t byteStringSize, uint32_t requestHandle)
{
    Bytes bytes;
    bytes.reserve(byteStringSize + 64);
    putTypeId(bytes, 634);
    putResponseHeader(bytes, requestHandle);
    putU32(bytes, 1);      // one result
    bytes.push_back(0x01); // DataValue with a value only
    bytes.push_back(15);   // Variant of a ByteString
    putU32(bytes, byteStringSize);
    for (uint32_t i = 0; i < byteStringSize; ++i) {
        // The pattern 0, 31, 62 and so on, modulo 256, repeats only after 256 bytes, so a test can
        // notice pieces lost or out of order.
        bytes.push_back(static_cast<uint8_t>(i * 31u));
    }
    putU32(bytes, 0xFFFFFFFF); // no diagnostic infos
    return bytes;
}

// Cuts the body into parts that share the request id and have rising sequence numbers. A body of
// 10 bytes with chunkBodySize 4 gives parts of 4, 4 and 2 bytes marked C, C and F. chunkBodySize
// must not be 0, or the loop would not advance; an empty body gives no chunks.
std::vector<Bytes> messageChunks(uint32_t channelId, uint32_t tokenId, uint32_t firstSequenceNumber, uint32_t requestId,
                                 const Bytes& body, uint32_t chunkBodySize)
{
    std::vector<Bytes> chunks;
    uint32_t sequenceNumber = firstSequenceNumber;
    for (size_t offset = 0; offset < body.size(); offset += chunkBodySize) {
        const size_t end = std::min(body.size(), offset + chunkBodySize);
        const Bytes part(body.begin() + static_cast<std::ptrdiff_t>(offset),
                         body.begin() + static_cast<std::ptrdiff_t>(end));
        chunks.push_back(symmetricChunk("MSG", end == body.size() ? 'F' : 'C', channelId, tokenId, sequenceNumber++,
                                        requestId, part));
    }
    return chunks;
}

// Finds the id by the chunk's layout, so the chunk must be one that carries a request id. In an
// "OPN" chunk three fields of variable length come first.
uint32_t requestIdOf(const UaChunk& chunk)
{
    if (chunk.type != "OPN") {
        return chunk.u32(20);
    }
    size_t offset = 12;
    // Steps over the policy, the certificate and the thumbprint; a null field takes just its 4
    // length bytes. With a 47-byte policy and two null fields the offset goes from 12 to 63, 67
    // and 71, where the sequence number stands, and the request id follows at 75.
    for (int field = 0; field < 3; ++field) {
        const uint32_t length = chunk.u32(offset);
        offset += 4 + (length == 0xFFFFFFFF ? 0 : length);
    }
    return chunk.u32(offset + 4);
}

} // namespace UaMessages

} // namespace quarvo::test
