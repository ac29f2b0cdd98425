// Fixed-size reads and writes shared by the binary codec's source files. Numbers are copied in
// machine order: BinaryCodec.cpp checks that the host is little-endian.
#pragma once

#include <opcua/types/DataBuffer.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/Guid.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/OperationResult.h>

#include <cstdint>
#include <cstring>

namespace TEV::OpcUa::BinaryCodecPrimitives {

template <typename T>
inline void put(DataBufferPtr& buffer, T value)
{
    buffer->sputn(&value, sizeof(T));
}

template <typename T>
inline T get(DataBufferPtr& buffer)
{
    T value;
    buffer->sgetn(&value, sizeof(T));
    return value;
}

[[noreturn]] inline void throwDecodingError(const char* text)
{
    throw OperationResult(StatusCode::BadDecodingError, text);
}

// The numeric identifier of a type id of the standard's own namespace (index 0, no namespace URI,
// local server). The library's structures and the bodies it decodes are recognised by it; a
// server's own type with the same number in another namespace is not one of them.
inline bool standardNumericId(const ExpandedNodeId& typeId, uint32_t& value)
{
    const NodeId& nodeId = typeId.nodeId;
    if (!typeId.namespaceURI.empty() || typeId.serverIndex != 0 || nodeId.getNamespaceIndex() != 0 ||
        nodeId.getIdentifierType() != IdentifierType::Numeric) {
        return false;
    }
    value = nodeId.getIdentifier().numericValue;
    return true;
}

// Writes the fields of one value. Into a buffer that no live transport takes chunks from, the
// fields are copied straight into room made at the end of the buffer, a block at a time, so the
// size check and growth of the buffer run once per value instead of once per field. With a live
// transport every field goes out through its own sputn, exactly as the per-field encoders write
// it, so the chunk hand-off and the message size checks see the same writes as always.
//
// While a writer holds room, the buffer's size includes it: anything else that writes to the
// buffer or reads its size must come after flush(). The destructor gives unused room back, so a
// value that fails half way leaves the fields written before the failure, as the encoders do.
class FieldWriter {
public:
    // blockSize: the room made at a time; a writer of many values makes more at once.
    explicit FieldWriter(DataBufferPtr& buffer, uint32_t blockSize = 64)
        : buffer(*buffer), direct(buffer->writesDirectly()), blockSize(blockSize)
    {}
    ~FieldWriter() { flush(); }
    FieldWriter(const FieldWriter&) = delete;
    FieldWriter& operator=(const FieldWriter&) = delete;

    template <typename T>
    void put(T value)
    {
        if (!direct) {
            buffer.sputn(&value, sizeof(T));
            return;
        }
        if (sizeof(T) > room) {
            makeRoom(sizeof(T));
        }
        std::memcpy(cursor, &value, sizeof(T));
        cursor += sizeof(T);
        room -= static_cast<uint32_t>(sizeof(T));
    }

    // One field of several bytes; with a transport it is one sputn.
    void putBytes(const void* bytes, uint32_t length)
    {
        if (!direct) {
            buffer.sputn(bytes, length);
            return;
        }
        if (length > room) {
            makeRoom(length);
        }
        if (length > 0) {
            std::memcpy(cursor, bytes, length);
        }
        cursor += length;
        room -= length;
    }

    // Gives the unused room back. Call it before anything else writes to the buffer.
    void flush() noexcept
    {
        if (room > 0) {
            buffer.resize(buffer.size() - room, 0);
            room = 0;
        }
    }

private:
    void makeRoom(uint32_t length)
    {
        flush();
        const uint32_t block = length > blockSize ? length : blockSize;
        cursor = buffer.extend(block);
        room = block;
    }

    DataBuffer& buffer;
    const bool direct;
    const uint32_t blockSize;
    uint8_t* cursor = nullptr;
    uint32_t room = 0;
};

// The built-in types that need no codec state, written through a FieldWriter. The public
// encoders of BinaryCodec wrap these; composite encoders call them with their own writer, so a
// whole value is written with one size check.
void write(FieldWriter& out, const std::string& value);
void write(FieldWriter& out, const ByteString& value);
void write(FieldWriter& out, const Guid& value);
// flags carries the ExpandedNodeId bits (0x80 namespace URI, 0x40 server index).
void write(FieldWriter& out, const NodeId& value, uint8_t flags = 0);
void write(FieldWriter& out, const ExpandedNodeId& value);
void write(FieldWriter& out, const QualifiedName& value);
void write(FieldWriter& out, const LocalizedText& value);

} // namespace TEV::OpcUa::BinaryCodecPrimitives
