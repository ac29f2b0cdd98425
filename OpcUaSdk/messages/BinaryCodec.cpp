/*
 * Turns OPC UA built-in values into their binary wire form and back. The public encoders of
 * strings, byte strings, Guids, node ids, qualified names and localized texts go through a
 * FieldWriter and the shared write overloads, which call one another for nested parts, while
 * numbers are put straight into the buffer. Decoders read the fields in the order the encoders
 * wrote them, because the stream carries no field names. Lengths read from the stream are compared
 * with the bytes left before a string, byte string or array length is accepted, and values that
 * cannot be represented end in an exception.
 */
#include <opcua/messages/BinaryCodec.h>

#include "messages/BinaryCodecPrimitives.h"

#include <opcua/security/Cryptor.h>

#include <bit>

namespace TEV::OpcUa {

static_assert(std::endian::native == std::endian::little,
              "the binary encoding copies numbers in machine order and needs a little-endian host");

namespace {

using namespace BinaryCodecPrimitives;

// Reads an Int32 length prefix of a String or ByteString and checks it against the bytes left
// before anything is allocated.
uint32_t decodeByteLength(DataBufferPtr& buffer, const char* errorText)
{
    // The prefix is signed: -1 stands for a null value. Null, empty and any other negative length
    // all come back as 0, so callers cannot tell them apart. A prefix of 10 with 4 bytes left
    // throws.
    const int32_t length = get<int32_t>(buffer);
    if (length <= 0) {
        return 0;
    }
    if (static_cast<uint32_t>(length) > BinaryCodec::bytesLeft(buffer)) {
        throwDecodingError(errorText);
    }
    return static_cast<uint32_t>(length);
}

// Writes an Int32 length and then the raw bytes, so "abc" becomes 03 00 00 00 61 62 63. An empty
// value is sent as null, length -1 with nothing after it, which the decoders here turn back into
// an empty value.
void writeBytes(FieldWriter& out, const void* bytes, size_t size)
{
    if (size == 0) {
        out.put<int32_t>(-1);
        return;
    }
    // The length field is a signed 32-bit number; a larger size would turn negative in the cast
    // below and be read as null.
    if (size > 0x7FFFFFFFu) {
        throw OperationResult(StatusCode::BadEncodingError, "String or ByteString is too long to be encoded.");
    }
    out.put<int32_t>(static_cast<int32_t>(size));
    out.putBytes(bytes, static_cast<uint32_t>(size));
}

// Encodes one value through a writer of its own; the public encoders of single values use it.
template <typename T>
void writeAlone(DataBufferPtr& buffer, const T& value)
{
    FieldWriter out(buffer);
    write(out, value);
}

} // namespace

namespace BinaryCodecPrimitives {

void write(FieldWriter& out, const std::string& value) { writeBytes(out, value.data(), value.size()); }

void write(FieldWriter& out, const ByteString& value) { writeBytes(out, value.data(), value.size()); }

// Takes 16 bytes without a length prefix. The first three fields are numbers and go out in
// little-endian order, while Data4 is a plain byte sequence and keeps its order.
void write(FieldWriter& out, const Guid& value)
{
    out.put(value.Data1);
    out.put(value.Data2);
    out.put(value.Data3);
    out.putBytes(value.Data4.data(), 8);
}

// Picks the shortest numeric form that holds both parts; other identifier kinds have one form
// each. The low bits of the first byte name the form, so flags may only use the bits above them,
// 0x80 and 0x40 as ExpandedNodeId does.
void write(FieldWriter& out, const NodeId& value, uint8_t flags)
{
    const uint16_t namespaceIndex = value.getNamespaceIndex();
    const NodeIdIdentifier& identifier = value.getIdentifier();
    switch (value.getIdentifierType()) {
    case IdentifierType::Numeric: {
        const uint32_t number = identifier.numericValue;
        // The two-byte form has no room for a namespace, so it is limited to namespace 0. Number 5
        // in namespace 1 therefore takes the four-byte form, although the number fits in one byte.
        if (number <= 0xFF && namespaceIndex == 0) {
            const uint8_t bytes[2] = {flags, static_cast<uint8_t>(number)};
            out.putBytes(bytes, 2);
        } else if (number <= 0xFFFF && namespaceIndex <= 0xFF) {
            // Here the namespace shrinks to one byte and the number to two, low byte first: number
            // 1025 (0x0401) in namespace 2 becomes 01 02 01 04.
            const uint8_t bytes[4] = {static_cast<uint8_t>(flags | 0x01), static_cast<uint8_t>(namespaceIndex),
                                      static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
            out.putBytes(bytes, 4);
        } else {
            // Seven bytes, used as soon as either part is too big: number 5 in namespace 300
            // becomes 02 2C 01 05 00 00 00.
            out.put<uint8_t>(flags | 0x02);
            out.put(namespaceIndex);
            out.put(number);
        }
        break;
    }
    case IdentifierType::String:
        out.put<uint8_t>(flags | 0x03);
        out.put(namespaceIndex);
        write(out, identifier.stringValue);
        break;
    case IdentifierType::Guid:
        out.put<uint8_t>(flags | 0x04);
        out.put(namespaceIndex);
        write(out, identifier.guidValue);
        break;
    case IdentifierType::Opaque:
        out.put<uint8_t>(flags | 0x05);
        out.put(namespaceIndex);
        write(out, identifier.opaqueValue);
        break;
    default:
        throw OperationResult(StatusCode::BadEncodingError, "Unknown NodeId identifier type.");
    }
}

void write(FieldWriter& out, const ExpandedNodeId& value)
{
    // The flags share the first byte with the NodeId form, so they must be known before the node
    // id is written. The optional parts follow it, URI first and server index second. Number 85 in
    // namespace 0 on server 1 becomes 40 55 01 00 00 00.
    uint8_t flags = 0;
    if (!value.namespaceURI.empty()) {
        flags |= 0x80;
    }
    if (value.serverIndex != 0) {
        flags |= 0x40;
    }
    write(out, value.nodeId, flags);
    if (flags & 0x80) {
        write(out, value.namespaceURI);
    }
    if (flags & 0x40) {
        out.put(value.serverIndex);
    }
}

void write(FieldWriter& out, const QualifiedName& value)
{
    out.put(value.namespaceIndex);
    write(out, value.name);
}

void write(FieldWriter& out, const LocalizedText& value)
{
    // Empty parts are left out and only their mask bit tells the reader so. Two empty parts take a
    // single zero byte; the text "Hi" without a locale becomes 02 02 00 00 00 48 69.
    const uint8_t mask = (value.locale.empty() ? 0 : 0x01) | (value.text.empty() ? 0 : 0x02);
    out.put(mask);
    if (mask & 0x01) {
        write(out, value.locale);
    }
    if (mask & 0x02) {
        write(out, value.text);
    }
}

} // namespace BinaryCodecPrimitives

BinaryCodec::BinaryCodec() = default;

// Inside the parentheses the name means the parameter, which hides the member it initializes.
BinaryCodec::BinaryCodec(std::shared_ptr<Cryptor>& cryptor) : cryptor(cryptor) {}

BinaryCodec::~BinaryCodec() = default;

// This setter and the two after it only store their value; the order of the three limits is not
// checked.
void BinaryCodec::setSequenceNumber(uint32_t value) { sequenceNumber = value; }

void BinaryCodec::setStartingSequenceNumberAfterMaxUsed(uint32_t value) { startingSequenceNumberAfterMaxUsed = value; }

void BinaryCodec::setMaxUseableSequenceNumber(uint32_t value) { maxUseableSequenceNumber = value; }

// Returns the element count, with null and empty arrays both giving 0. Callers pass the fewest
// bytes one element can occupy, which must be at least 1, since 0 would let every count pass.
uint32_t BinaryCodec::decodeArrayLength(DataBufferPtr& buffer, uint32_t minimumElementSize)
{
    const int32_t count = get<int32_t>(buffer);
    if (count <= 0) {
        return 0;
    }
    // The product is formed in 64 bits: 0x40000000 elements of 4 bytes would wrap to 0 in 32 bits
    // and pass the check.
    if (static_cast<uint64_t>(count) * minimumElementSize > bytesLeft(buffer)) {
        throwDecodingError("Invalid array length.");
    }
    return static_cast<uint32_t>(count);
}

void BinaryCodec::encode(DataBufferPtr& buffer, bool value) { put<uint8_t>(buffer, value ? 1 : 0); }
// Any nonzero byte counts as true, though the encoder writes only 1.
void BinaryCodec::decode(DataBufferPtr& buffer, bool& value) { value = get<uint8_t>(buffer) != 0; }
void BinaryCodec::encode(DataBufferPtr& buffer, int8_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, int8_t& value) { value = get<int8_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, uint8_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, uint8_t& value) { value = get<uint8_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, int16_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, int16_t& value) { value = get<int16_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, uint16_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, uint16_t& value) { value = get<uint16_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, int32_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, int32_t& value) { value = get<int32_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, uint32_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, uint32_t& value) { value = get<uint32_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, int64_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, int64_t& value) { value = get<int64_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, uint64_t value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, uint64_t& value) { value = get<uint64_t>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, float value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, float& value) { value = get<float>(buffer); }
void BinaryCodec::encode(DataBufferPtr& buffer, double value) { put(buffer, value); }
void BinaryCodec::decode(DataBufferPtr& buffer, double& value) { value = get<double>(buffer); }
// The stored 64-bit value travels as it is, with no conversion of epoch or unit.
void BinaryCodec::encode(DataBufferPtr& buffer, const DateTime& value) { put<int64_t>(buffer, value.value); }
void BinaryCodec::decode(DataBufferPtr& buffer, DateTime& value) { value = DateTime(get<int64_t>(buffer)); }
void BinaryCodec::encode(DataBufferPtr& buffer, StatusCode value) { put(buffer, static_cast<uint32_t>(value)); }
void BinaryCodec::decode(DataBufferPtr& buffer, StatusCode& value)
{
    // The number is not compared with the known codes, so a code without a named constant still
    // reaches the caller.
    value = static_cast<StatusCode>(get<uint32_t>(buffer));
}

void BinaryCodec::encode(DataBufferPtr& buffer, const std::string& value) { writeAlone(buffer, value); }

void BinaryCodec::decode(DataBufferPtr& buffer, std::string& value)
{
    const uint32_t length = decodeByteLength(buffer, "Invalid string length.");
    // Resizing comes before the zero test so that a null or empty string also clears what the
    // caller's string held.
    value.resize(length);
    if (length == 0) {
        return;
    }
    // Every byte is kept: a zero byte is a character of the text like any other.
    buffer->sgetn(value.data(), length);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ByteString& value) { writeAlone(buffer, value); }

void BinaryCodec::decode(DataBufferPtr& buffer, ByteString& value)
{
    const uint32_t length = decodeByteLength(buffer, "Invalid ByteString length.");
    value.resize(length);
    if (length > 0) {
        buffer->sgetn(value.data(), length);
    }
}

void BinaryCodec::encode(DataBufferPtr& buffer, const XmlElement& value)
{
    // The cast selects the std::string overload; without it this function would call itself
    // without end. The decoder below needs its cast for the same reason.
    encode(buffer, static_cast<const std::string&>(value));
}

void BinaryCodec::decode(DataBufferPtr& buffer, XmlElement& value) { decode(buffer, static_cast<std::string&>(value)); }

void BinaryCodec::encode(DataBufferPtr& buffer, const Guid& value) { writeAlone(buffer, value); }

void BinaryCodec::decode(DataBufferPtr& buffer, Guid& value)
{
    value.Data1 = get<uint32_t>(buffer);
    value.Data2 = get<uint16_t>(buffer);
    value.Data3 = get<uint16_t>(buffer);
    buffer->sgetn(value.Data4.data(), 8);
}

// Passes the flags on, which writeAlone has no parameter for. The plain NodeId decoder rejects a
// first byte with 0x80 or 0x40 set.
void BinaryCodec::encode(DataBufferPtr& buffer, const NodeId& value, uint8_t flags)
{
    FieldWriter out(buffer);
    write(out, value, flags);
}

namespace {

// Reads the identifier that follows an encoding byte whose flag bits have been taken off.
void decodeNodeIdForm(BinaryCodec& codec, DataBufferPtr& buffer, NodeId& value, uint8_t form)
{
    switch (form) {
    case 0x00:
        value.setNumericIdentifier(get<uint8_t>(buffer), 0);
        break;
    case 0x01: {
        // The namespace is read in a statement of its own because C++ does not fix the order in
        // which call arguments are evaluated; two reads inside the call could swap the fields.
        // Bytes 02 01 04 give namespace 2 and number 1025.
        const uint8_t namespaceIndex = get<uint8_t>(buffer);
        value.setNumericIdentifier(get<uint16_t>(buffer), namespaceIndex);
        break;
    }
    case 0x02: {
        const uint16_t namespaceIndex = get<uint16_t>(buffer);
        value.setNumericIdentifier(get<uint32_t>(buffer), namespaceIndex);
        break;
    }
    case 0x03: {
        const uint16_t namespaceIndex = get<uint16_t>(buffer);
        std::string text;
        codec.decode(buffer, text);
        value.setStringIdentifier(text, namespaceIndex);
        break;
    }
    case 0x04: {
        const uint16_t namespaceIndex = get<uint16_t>(buffer);
        Guid guid;
        codec.decode(buffer, guid);
        value.setGuidIdentifier(guid, namespaceIndex);
        break;
    }
    case 0x05: {
        const uint16_t namespaceIndex = get<uint16_t>(buffer);
        ByteString bytes;
        codec.decode(buffer, bytes);
        value.setOpaqueIdentifier(bytes, namespaceIndex);
        break;
    }
    default:
        // Skipping an unknown form would read everything after it out of place.
        throwDecodingError("Invalid NodeId encoding byte.");
    }
}

} // namespace

uint8_t BinaryCodec::decode(DataBufferPtr& buffer, NodeId& value)
{
    const uint8_t encodingByte = get<uint8_t>(buffer);
    if ((encodingByte & 0xC0) != 0) {
        // The namespace URI and server index that these flags announce belong to an
        // ExpandedNodeId; a plain NodeId has nowhere to put them.
        throwDecodingError("Invalid NodeId encoding byte.");
    }
    // With both flag bits ruled out, the whole byte is the form; 0x06 to 0x3F still fail in the
    // default case.
    decodeNodeIdForm(*this, buffer, value, encodingByte);
    return encodingByte;
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ExpandedNodeId& value) { writeAlone(buffer, value); }

void BinaryCodec::decode(DataBufferPtr& buffer, ExpandedNodeId& value)
{
    const uint8_t encodingByte = get<uint8_t>(buffer);
    // Masking with 0x3F removes the two flags, so 0x81 is read as form 0x01 followed by a URI. The
    // URI must be read before the server index, as it was written.
    decodeNodeIdForm(*this, buffer, value.nodeId, encodingByte & 0x3F);
    if (encodingByte & 0x80) {
        decode(buffer, value.namespaceURI);
    }
    if (encodingByte & 0x40) {
        value.serverIndex = get<uint32_t>(buffer);
    }
}

void BinaryCodec::encode(DataBufferPtr& buffer, const QualifiedName& value) { writeAlone(buffer, value); }

void BinaryCodec::decode(DataBufferPtr& buffer, QualifiedName& value)
{
    value.namespaceIndex = get<uint16_t>(buffer);
    decode(buffer, value.name);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const LocalizedText& value) { writeAlone(buffer, value); }

void BinaryCodec::decode(DataBufferPtr& buffer, LocalizedText& value)
{
    const uint8_t mask = get<uint8_t>(buffer);
    if (mask & 0x01) {
        decode(buffer, value.locale);
    }
    if (mask & 0x02) {
        decode(buffer, value.text);
    }
}

// The count here is a UInt16, unlike the Int32 of ordinary arrays, hence the limit of 65535. The
// set iterates in ascending order, so {3, 1} becomes 02 00 01 00 03 00.
void BinaryCodec::encode(DataBufferPtr& buffer, const std::set<uint16_t>& value)
{
    if (value.size() > 0xFFFF) {
        throw OperationResult(StatusCode::BadEncodingError, "Too many namespace indices to encode.");
    }
    put(buffer, static_cast<uint16_t>(value.size()));
    for (const uint16_t index : value) {
        put(buffer, index);
    }
}

// Replaces the old contents. Repeated indices collapse, so the set can end up smaller than the
// count read.
void BinaryCodec::decode(DataBufferPtr& buffer, std::set<uint16_t>& value)
{
    value.clear();
    const uint16_t count = get<uint16_t>(buffer);
    for (uint16_t i = 0; i < count; ++i) {
        value.insert(get<uint16_t>(buffer));
    }
}

} // namespace TEV::OpcUa
