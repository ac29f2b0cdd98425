#pragma once

// The messages between the service and its script host: each a frame of a 4-byte length and
// then fields, each a 4-byte length and its bytes (lengths little-endian). Fields are bytes as
// they are, so texts that are not UTF-8 pass unchanged.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace TEV::ScriptHostChannel {

// A frame's largest size; a longer one is a fault of the peer.
constexpr uint32_t maximumFrameSize = 512u * 1024u * 1024u;
// The largest result of a script run (its JSON result, "printOutput", output and global
// variables together): room for the nodes of one page of a walk (10,000 references at the most
// by default) at well over a kilobyte each. The host refuses a larger one.
constexpr uint32_t maximumScriptResult = 16u * 1024u * 1024u;
// The largest answer the service reads from the host: a result and the log lines relayed with it.
constexpr uint32_t maximumAnswerSize = maximumScriptResult + 1024u * 1024u;

inline void appendLength(std::string& out, uint32_t length)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((length >> shift) & 0xffu));
    }
}

inline uint32_t lengthAt(const std::string& in, size_t offset)
{
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(in[offset + static_cast<size_t>(i)]);
    }
    return length;
}

inline std::string encode(const std::vector<std::string>& fields)
{
    size_t size = 0;
    for (const auto& field : fields) {
        size += 4 + field.size();
    }
    std::string frame;
    frame.reserve(4 + size);
    appendLength(frame, static_cast<uint32_t>(size));
    for (const auto& field : fields) {
        appendLength(frame, static_cast<uint32_t>(field.size()));
        frame += field;
    }
    return frame;
}

enum class Decoded { Incomplete, Frame, Malformed };

// Takes the first whole frame off `buffer` into `fields`; one larger than `largest` is malformed,
// found so by its first four bytes.
inline Decoded decode(std::string& buffer, std::vector<std::string>& fields, uint32_t largest = maximumFrameSize)
{
    if (buffer.size() < 4) {
        return Decoded::Incomplete;
    }
    const uint32_t size = lengthAt(buffer, 0);
    if (size > largest) {
        return Decoded::Malformed;
    }
    if (buffer.size() < 4 + static_cast<size_t>(size)) {
        return Decoded::Incomplete;
    }
    fields.clear();
    size_t offset = 4;
    const size_t end = 4 + static_cast<size_t>(size);
    while (offset < end) {
        if (end - offset < 4) {
            return Decoded::Malformed;
        }
        const uint32_t length = lengthAt(buffer, offset);
        offset += 4;
        if (end - offset < length) {
            return Decoded::Malformed;
        }
        fields.emplace_back(buffer, offset, length);
        offset += length;
    }
    buffer.erase(0, end);
    return Decoded::Frame;
}

// Writes the whole frame; false when the peer is gone. Blocks: only for a peer that reads all it
// is sent (the host's side).
inline bool send(int channel, const std::string& frame)
{
    size_t written = 0;
    while (written < frame.size()) {
        const ssize_t count = ::send(channel, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

enum class Sent { Done, Pending, Gone };

// Writes what the peer takes of `frame` from `written` on without waiting (so a peer that reads
// nothing holds up nobody); `Pending` while some is left.
inline Sent sendSome(int channel, const std::string& frame, size_t& written)
{
    while (written < frame.size()) {
        const ssize_t count =
            ::send(channel, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Sent::Pending;
        }
        if (count <= 0) {
            return Sent::Gone;
        }
        written += static_cast<size_t>(count);
    }
    return Sent::Done;
}

// Reads what is there (blocking until something is) onto `buffer`; false at the end or an error.
inline bool receive(int channel, std::string& buffer)
{
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(channel, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(count));
        return true;
    }
}

} // namespace TEV::ScriptHostChannel
