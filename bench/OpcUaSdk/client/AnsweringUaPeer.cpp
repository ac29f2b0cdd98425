/*
 * Runs a small OPC UA server on loopback that replies to a client with response bodies prepared in
 * a text file, while measuring the CPU time of its own thread. The constructor loads the bodies,
 * opens a port and starts the thread, which accepts and serves one connection at a time. For each
 * connection, chunks are joined by request id until a message is complete; its type id then
 * selects a body, which is framed, split into chunks and sent. The Hello message has to come
 * first, because it sets the chunk size for later replies. Other threads steer the peer through
 * the stop flag and the current socket, and the destructor relies on both to end the thread.
 */
#include "AnsweringUaPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarvo::bench {

namespace {

// These ids go into the header of outgoing messages and are not read from the prepared
// OpenSecureChannelResponse, so that body has to carry the same two values.
constexpr uint32_t channelId = 11;
constexpr uint32_t tokenId = 2;
const std::string policyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Two digits make one byte, so "0A10" gives 10 and 16. A pair that does not start with a hex digit
// makes stoul throw, which ends the constructor.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

// OPC UA binary is little-endian, so the low byte goes first: 28 becomes 1C 00 00 00.
void put32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

uint32_t get32(const uint8_t* bytes)
{
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. Four readable bytes are the caller's duty.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool readAll(int socket, uint8_t* target, size_t size)
{
    while (size > 0) {
        // recv may deliver less than asked, hence the loop. Zero means the connection was closed
        // or shut down, which is also how dropConnection() ends a blocked read.
        const ssize_t count = ::recv(socket, target, size, 0);
        if (count <= 0) {
            return false;
        }
        target += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

bool writeAll(int socket, const uint8_t* source, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process.
        const ssize_t count = ::send(socket, source, size, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        source += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

// Skips a binary-encoded NodeId; false when the bytes end first.
bool skipNodeId(const std::vector<uint8_t>& body, size_t& at)
{
    if (at >= body.size()) {
        return false;
    }
    // The low six bits select the layout; the top two are flags. The steps below count the bytes
    // after this one: layout 1 has one namespace byte and a two-byte id, so 3.
    const uint8_t encoding = body[at++] & 0x3F;
    switch (encoding) {
    case 0:
        at += 1;
        break;
    case 1:
        at += 3;
        break;
    case 2:
        at += 6;
        break;
    case 4:
        at += 18;
        break;
    case 3:
    case 5: {
        at += 2;
        if (at + 4 > body.size()) {
            return false;
        }
        // A null string has length -1, which counts as no bytes.
        const auto length = static_cast<int32_t>(get32(&body[at]));
        at += 4 + static_cast<size_t>(std::max(length, 0));
        break;
    }
    default:
        return false;
    }
    // The fixed-size steps add without looking, so this final check covers them all; ending
    // exactly at the end is allowed.
    return at <= body.size();
}

// The number of items of a CreateMonitoredItems request body (type id included).
uint32_t requestedItems(const std::vector<uint8_t>& body)
{
    // The fields before the item count vary in length, so they are walked one by one. With a
    // four-byte session token, a null audit string and an empty extension, the position goes 4, 8,
    // 24, 32, 34, 35, 43, and the count is read at 43.
    size_t at = 4;
    if (!skipNodeId(body, at)) {
        return 0;
    }
    // Timestamp, request handle and diagnostics mask.
    at += 8 + 4 + 4;
    if (at + 4 > body.size()) {
        return 0;
    }
    const auto audit = static_cast<int32_t>(get32(&body[at]));
    // The last 4 bytes are the timeout hint that follows the audit string.
    at += 4 + static_cast<size_t>(std::max(audit, 0)) + 4;
    if (!skipNodeId(body, at) || at >= body.size()) {
        return 0;
    }
    const uint8_t extension = body[at++];
    if (extension != 0) {
        const auto length = static_cast<int32_t>(get32(&body[at]));
        at += 4 + static_cast<size_t>(std::max(length, 0));
    }
    // Subscription id and the timestamps choice stand before the item array.
    at += 8;
    if (at + 4 > body.size()) {
        return 0;
    }
    const auto count = static_cast<int32_t>(get32(&body[at]));
    // A null array is encoded as -1 and counts as no items.
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

uint64_t threadCpuMicroseconds()
{
    // RUSAGE_THREAD covers only the calling thread, so this has to run on the peer's thread to
    // measure it. The microsecond parts may add up to more than a second without harm: 1.2 s user
    // and 0.9 s system give 2100000.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

} // namespace

AnsweringUaPeer::AnsweringUaPeer(const std::string& bodiesFile)
{
    std::ifstream input(bodiesFile);
    if (!input) {
        throw std::runtime_error("cannot read " + bodiesFile);
    }
    for (std::string line; std::getline(input, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.find(' ');
        // A line holds a name, a space and hex digits; a repeated name replaces the earlier body.
        // The names must include those answer() looks up, since at() throws for a missing one.
        bodies[line.substr(0, space)] = fromHex(line.substr(space + 1));
    }
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The zeroed structure leaves the port at 0, so the system picks a free one; getsockname below
    // finds out which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The thread starts last because run() uses the listener and the bodies at once, and they have
    // to be complete by then.
    thread = std::thread([this] { run(); });
}

AnsweringUaPeer::~AnsweringUaPeer()
{
    // The flag is set before the sockets are shut down, so the thread sees it when it wakes. run()
    // stores the socket before serve() tests the flag, so a connection accepted just now is either
    // shut down here or not served.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    dropConnection();
    // Joining before the listener is closed keeps run() from polling a descriptor number that has
    // been released.
    thread.join();
    ::close(listener);
}

// Shutting down, not closing, wakes the reading thread but leaves the descriptor to run(), which
// closes it and goes on to accept the next client. -1 means that no connection is open.
void AnsweringUaPeer::dropConnection()
{
    const int socket = current.load();
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void AnsweringUaPeer::run()
{
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        // The 100 ms limit makes the loop look at the stop flag even when no client connects.
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        const int socket = ::accept(listener, nullptr, nullptr);
        if (socket < 0) {
            continue;
        }
        const int yes = 1;
        // Small replies leave at once instead of waiting for earlier data to be acknowledged,
        // which would add delay to each exchange.
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        current = socket;
        serve(socket);
        // Cleared before the close, so dropConnection() no longer picks up a number that is about
        // to be released.
        current = -1;
        ::close(socket);
    }
}

// Returns true after a close message or a stop request, false when reading, writing or the size
// check fails. run() closes the socket in either case.
bool AnsweringUaPeer::serve(int socket)
{
    // Chunks of several requests may interleave, so each request id has its own buffer. Unfinished
    // ones vanish with the connection.
    std::map<uint32_t, std::vector<uint8_t>> partial;
    while (!stopping) {
        uint8_t header[8];
        if (!readAll(socket, header, sizeof header)) {
            return false;
        }
        const std::string messageType(reinterpret_cast<const char*>(header), 3);
        const char chunkType = static_cast<char>(header[3]);
        const uint32_t size = get32(header + 4);
        // The size includes the 8 header bytes; a smaller value would wrap in the subtraction
        // below. The 64 MiB ceiling is tested before memory is allocated.
        if (size < 8 || size > (64u << 20)) {
            return false;
        }
        std::vector<uint8_t> rest(size - 8);
        if (!readAll(socket, rest.data(), rest.size())) {
            return false;
        }
        if (messageType == "HEL") {
            // The peer sends chunks no larger than the client receives.
            sendBufferSize = std::min<uint32_t>(get32(&rest[4]), 1u << 20);
            std::vector<uint8_t> acknowledge = {'A', 'C', 'K', 'F'};
            // 28 is the 8-byte header plus five 4-byte fields: protocol version, receive buffer,
            // send buffer, and the message size and chunk count limits, where 0 means no limit.
            put32(acknowledge, 28);
            put32(acknowledge, 0);
            put32(acknowledge, 1u << 20);
            put32(acknowledge, sendBufferSize);
            put32(acknowledge, 0);
            put32(acknowledge, 0);
            if (!writeAll(socket, acknowledge.data(), acknowledge.size())) {
                return false;
            }
            continue;
        }
        if (messageType == "CLO") {
            return true;
        }
        size_t at = 4; // the secure channel id
        if (messageType == "OPN") {
            // Policy, sender certificate and receiver thumbprint, each a length and its bytes,
            // with -1 for null.
            for (int field = 0; field < 3; ++field) {
                const auto length = static_cast<int32_t>(get32(&rest[at]));
                at += 4 + static_cast<size_t>(std::max(length, 0));
            }
        } else {
            at += 4; // the token id
        }
        // A sequence number, which is not checked, precedes the request id. For an ordinary
        // message the id is at 12 and the body starts at 16.
        const uint32_t requestId = get32(&rest[at + 4]);
        at += 8;
        std::vector<uint8_t>& body = partial[requestId];
        body.insert(body.end(), rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
        // An abort chunk discards what has been collected, and the request gets no reply.
        if (chunkType == 'A') {
            partial.erase(requestId);
            continue;
        }
        if (chunkType != 'F') {
            continue;
        }
        // The bytes are moved out first, because body refers into the map entry that the next line
        // removes.
        std::vector<uint8_t> complete = std::move(body);
        partial.erase(requestId);
        if (!answer(socket, messageType, requestId, complete)) {
            return false;
        }
        // Sampled after each answered message, so the figure includes reading, joining and sending
        // it.
        cpu = threadCpuMicroseconds();
    }
    return true;
}

// Prepared bodies go out as loaded, except for the two patched cases below; the request id in the
// chunk header is what ties a reply to its request. False means that sending failed and ends the
// connection.
bool AnsweringUaPeer::answer(int socket, const std::string& messageType, uint32_t requestId,
                             const std::vector<uint8_t>& body)
{
    if (messageType == "OPN") {
        return sendMessage(socket, "OPN", requestId, 449, bodies.at("OpenSecureChannelResponse"));
    }
    // The body starts with a four-byte NodeId whose last two bytes are the id, low byte first: CD
    // 01 gives 461. A shorter body gives 0 and ends in the fault branch.
    const uint16_t typeId = body.size() >= 4 ? static_cast<uint16_t>(body[2] | body[3] << 8) : 0;
    switch (typeId) {
    case 461:
        return sendMessage(socket, "MSG", requestId, 464, bodies.at("CreateSessionResponse"));
    case 467:
        return sendMessage(socket, "MSG", requestId, 470, bodies.at("ActivateSessionResponse"));
    case 473:
        return sendMessage(socket, "MSG", requestId, 476, bodies.at("CloseSessionResponse"));
    case 631:
        return sendMessage(socket, "MSG", requestId, 634, bodies.at("ReadResponse"));
    case 787:
        return sendMessage(socket, "MSG", requestId, 790, bodies.at("CreateSubscriptionResponse"));
    case 847:
        return sendMessage(socket, "MSG", requestId, 850, bodies.at("DeleteSubscriptionsResponse"));
    case 826:
        // With publishing off the request is dropped, not queued, so it stays unanswered even if
        // publishing is turned on later. True keeps the connection open.
        if (!publishing) {
            return true;
        }
        ++publishes;
        return sendMessage(socket, "MSG", requestId, 829, bodies.at("PublishResponse1000"));
    case 751: {
        const std::vector<uint8_t>& empty = bodies.at("CreateMonitoredItemsResponseEmpty");
        const std::vector<uint8_t>& result = bodies.at("MonitoredItemCreateResult");
        const uint32_t items = requestedItems(body);
        // The last 8 bytes of the empty response are its two array counts. They are cut off and
        // written anew around the results: the item count before them, a zero diagnostics count
        // after them.
        std::vector<uint8_t> response(empty.begin(), empty.end() - 8);
        response.reserve(response.size() + 8 + static_cast<size_t>(items) * result.size());
        put32(response, items);
        for (uint32_t item = 0; item < items; ++item) {
            const size_t start = response.size();
            response.insert(response.end(), result.begin(), result.end());
            const uint32_t serverId = item + 1;
            // The item id follows the 4-byte status code of each result. Ids run from 1 to the
            // item count and start again at 1 for each request.
            std::memcpy(&response[start + 4], &serverId, 4);
        }
        put32(response, 0);
        return sendMessage(socket, "MSG", requestId, 754, response);
    }
    default: {
        // Anything else: a ServiceFault with BadServiceUnsupported.
        std::vector<uint8_t> fault = bodies.at("CloseSessionResponse");
        const uint32_t unsupported = 0x800B0000u;
        // A CloseSessionResponse is nothing but a response header, just as a fault is, so it
        // serves as the template. Its result code stands at 12, after the 8-byte timestamp and the
        // 4-byte request handle.
        std::memcpy(&fault[12], &unsupported, 4);
        return sendMessage(socket, "MSG", requestId, 397, fault);
    }
    }
}

bool AnsweringUaPeer::sendMessage(int socket, const char* messageType, uint32_t requestId, uint16_t typeId,
                                  const std::vector<uint8_t>& body)
{
    const bool open = std::strcmp(messageType, "OPN") == 0;
    std::vector<uint8_t> securityHeader;
    put32(securityHeader, channelId);
    // Opening a channel uses the longer header with the policy name; the two 0xFFFFFFFF lengths
    // stand for a null certificate and a null thumbprint.
    if (open) {
        put32(securityHeader, static_cast<uint32_t>(policyNone.size()));
        securityHeader.insert(securityHeader.end(), policyNone.begin(), policyNone.end());
        put32(securityHeader, 0xFFFFFFFFu);
        put32(securityHeader, 0xFFFFFFFFu);
    } else {
        put32(securityHeader, tokenId);
    }
    std::vector<uint8_t> payload = {0x01, 0x00, static_cast<uint8_t>(typeId), static_cast<uint8_t>(typeId >> 8)};
    payload.insert(payload.end(), body.begin(), body.end());
    const size_t overhead = 8 + securityHeader.size() + 8;
    // An open response always goes out as one chunk. Other messages have 24 bytes of overhead, so
    // a buffer of 65536 leaves 65512 per chunk, and a payload of 100000 is sent as 65512 and 34488
    // bytes.
    const size_t perChunk = open ? payload.size() : sendBufferSize - overhead;
    std::vector<uint8_t> chunk;
    for (size_t offset = 0; offset < payload.size() || offset == 0; offset += perChunk) {
        const size_t length = std::min(perChunk, payload.size() - offset);
        const bool last = offset + length >= payload.size();
        chunk.assign(messageType, messageType + 3);
        chunk.push_back(last ? 'F' : 'C');
        put32(chunk, static_cast<uint32_t>(overhead + length));
        chunk.insert(chunk.end(), securityHeader.begin(), securityHeader.end());
        // The number advances per chunk, not per message, and runs on from one message to the
        // next.
        put32(chunk, sequenceNumber++);
        put32(chunk, requestId);
        chunk.insert(chunk.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                     payload.begin() + static_cast<std::ptrdiff_t>(offset + length));
        if (!writeAll(socket, chunk.data(), chunk.size())) {
            return false;
        }
        if (last) {
            break;
        }
    }
    return true;
}

} // namespace quarvo::bench
