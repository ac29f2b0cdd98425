#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <opcua/types/ChunkSink.h>

namespace TEV::OpcUa {

class ByteString;

// Byte buffer that every binary encoding writes into and every decoding reads
// from. With a transport attached it is the current chunk of an outgoing
// message: after each appended byte it offers itself to the transport, which
// sends the chunk once it is full and refills the buffer with the headers of
// the next one.
class DataBuffer : public std::enable_shared_from_this<DataBuffer> {
public:
    DataBuffer() = default;
    explicit DataBuffer(uint32_t reserved);
    DataBuffer(uint32_t n, uint8_t fill);
    explicit DataBuffer(const ByteString& bytes);
    DataBuffer(const DataBuffer& other) = default;
    ~DataBuffer() = default;

    // Copies every field; the shared-ownership link of the source stays with it.
    DataBuffer& operator=(const DataBuffer& other) = default;
    // New content for decoding: bookkeeping back to a fresh message, transport kept.
    DataBuffer& operator=(const std::vector<uint8_t>& bytes);

    uint8_t& operator[](uint32_t index) { return buffer[index]; }
    const uint8_t& operator[](uint32_t index) const { return buffer[index]; }
    uint8_t* data() { return buffer.data(); }
    const uint8_t* data() const { return buffer.data(); }
    uint32_t size() const { return static_cast<uint32_t>(buffer.size()); }

    void reserve(uint32_t n);
    void resize(uint32_t n, const uint8_t& fill) { buffer.resize(n, fill); }
    // Overwrites bytes already written (message size, length prefixes).
    void replace(uint32_t pos, const uint8_t* src, uint32_t len);
    void replace(uint32_t pos, const void* src, uint32_t len);
    void swap(std::vector<uint8_t>& other) { buffer.swap(other); }
    void clear();
    void init();

    void setPosition(uint32_t pos) { position = pos; }
    uint32_t getPosition() const { return position; }

    // Appends the unread bytes of other, bypassing the transport.
    void push_back(std::shared_ptr<DataBuffer>& other);

    // Throws BadDecodingError, and copies nothing, when fewer than len bytes are left.
    void sgetn(uint8_t* dst, uint32_t len)
    {
        if (static_cast<uint64_t>(position) + len > buffer.size()) {
            throwReadBeyondEnd(len);
        }
        if (len > 0) {
            std::memcpy(dst, buffer.data() + position, len);
        }
        position += len;
    }
    void sgetn(void* dst, uint32_t len) { sgetn(static_cast<uint8_t*>(dst), len); }
    void sputn(const uint8_t* src, uint32_t len)
    {
        // Plain buffers (no transport, or one that has gone) take the bytes in
        // one block and skip the reference counting of locking the transport.
        if (transport.expired()) {
            appendBulk(src, len);
        } else {
            sputnThroughTransport(src, len);
        }
    }
    void sputn(const void* src, uint32_t len) { sputn(static_cast<const uint8_t*>(src), len); }

    // True when written bytes go straight into this buffer: no live transport takes chunks from
    // it. Encoders may then gather a value's fields and append them in one write.
    bool writesDirectly() const { return transport.expired(); }
    // Appends n bytes (zero) without consulting a transport and returns where they start, for
    // the caller to fill in place; resize() gives back what it does not use. The address holds
    // only until the buffer next changes size.
    uint8_t* extend(uint32_t n);

    void setFlag(char flag);
    char getFlag() const { return messageFlag; }
    bool incrementChunkNumber();
    uint32_t getNumberOfChunks() const { return chunkNumber; }
    void setSecurityRequestId(uint32_t id) { securityRequestId = id; }
    uint32_t getSecurityRequestId() const { return securityRequestId; }
    void setSequenceHeaderPosition() { sequenceHeaderPosition = size(); }
    uint32_t getSequenceHeaderPosition() const { return sequenceHeaderPosition; }
    void setSendInProgress(bool inProgress) { sendInProgress = inProgress; }
    bool getSendInProgress() const { return sendInProgress; }
    void setTransport(std::weak_ptr<ChunkSink> newTransport) { transport = std::move(newTransport); }
    std::weak_ptr<ChunkSink> getTransport() const { return transport; }

private:
    [[noreturn]] void throwReadBeyondEnd(uint32_t len) const;
    void sputnThroughTransport(const uint8_t* src, uint32_t len);
    void appendBulk(const uint8_t* src, uint32_t len);
    void resetBookkeeping();

    std::vector<uint8_t> buffer;
    uint32_t position = 0;
    std::weak_ptr<ChunkSink> transport;
    uint32_t totalMessageSize = 0;
    uint32_t chunkNumber = 0;
    char messageFlag = 'F';
    uint32_t securityRequestId = 0;
    uint32_t sequenceHeaderPosition = 0;
    bool sendInProgress = false;
};

using DataBufferPtr = std::shared_ptr<DataBuffer>;

} // namespace TEV::OpcUa
