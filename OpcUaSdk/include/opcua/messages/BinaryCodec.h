#pragma once

#include <opcua/messages/Codec.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Guid.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>
#include <opcua/types/XmlElement.h>

#include <cstdint>
#include <memory>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

namespace TEV::OpcUa {

class Cryptor;

// OPC UA binary encoding (little-endian) into and out of a DataBuffer. The built-in overloads
// keep no state in the codec, so one codec may serve several threads, each with its own buffer.
// Every failure is thrown as an OperationResult; bytes already written stay in the buffer.
//
// Decoding treats its input as hostile: every length and count is checked against the bytes
// left before anything is allocated, Variants, DiagnosticInfos and ExtensionObjects nest at
// most maxDecodingDepth levels deep, and encoding bytes the standard does not define are
// refused rather than skipped.
class BinaryCodec : public Codec {
public:
    static constexpr int maxDecodingDepth = 100;

    BinaryCodec();
    explicit BinaryCodec(std::shared_ptr<Cryptor>& cryptor);
    ~BinaryCodec() override;

    void setSequenceNumber(uint32_t sequenceNumber) override;
    void setStartingSequenceNumberAfterMaxUsed(uint32_t sequenceNumber) override;
    void setMaxUseableSequenceNumber(uint32_t sequenceNumber) override;

    void encode(DataBufferPtr& buffer, bool value);
    void decode(DataBufferPtr& buffer, bool& value);
    void encode(DataBufferPtr& buffer, int8_t value);
    void decode(DataBufferPtr& buffer, int8_t& value);
    void encode(DataBufferPtr& buffer, uint8_t value);
    void decode(DataBufferPtr& buffer, uint8_t& value);
    void encode(DataBufferPtr& buffer, int16_t value);
    void decode(DataBufferPtr& buffer, int16_t& value);
    void encode(DataBufferPtr& buffer, uint16_t value);
    void decode(DataBufferPtr& buffer, uint16_t& value);
    void encode(DataBufferPtr& buffer, int32_t value);
    void decode(DataBufferPtr& buffer, int32_t& value);
    void encode(DataBufferPtr& buffer, uint32_t value);
    void decode(DataBufferPtr& buffer, uint32_t& value);
    void encode(DataBufferPtr& buffer, int64_t value);
    void decode(DataBufferPtr& buffer, int64_t& value);
    void encode(DataBufferPtr& buffer, uint64_t value);
    void decode(DataBufferPtr& buffer, uint64_t& value);
    void encode(DataBufferPtr& buffer, float value);
    void decode(DataBufferPtr& buffer, float& value);
    void encode(DataBufferPtr& buffer, double value);
    void decode(DataBufferPtr& buffer, double& value);
    void encode(DataBufferPtr& buffer, const DateTime& value);
    void decode(DataBufferPtr& buffer, DateTime& value);
    void encode(DataBufferPtr& buffer, StatusCode value);
    void decode(DataBufferPtr& buffer, StatusCode& value);

    void encode(DataBufferPtr& buffer, const std::string& value);
    // Without this a string literal would pick the bool overload.
    void encode(DataBufferPtr& buffer, const char* value) { encode(buffer, std::string(value ? value : "")); }
    void decode(DataBufferPtr& buffer, std::string& value);
    void encode(DataBufferPtr& buffer, const ByteString& value);
    void decode(DataBufferPtr& buffer, ByteString& value);
    void encode(DataBufferPtr& buffer, const XmlElement& value);
    void decode(DataBufferPtr& buffer, XmlElement& value);
    void encode(DataBufferPtr& buffer, const Guid& value);
    void decode(DataBufferPtr& buffer, Guid& value);

    // flags carries the ExpandedNodeId bits (0x80 namespace URI, 0x40 server index).
    void encode(DataBufferPtr& buffer, const NodeId& value, uint8_t flags);
    void encode(DataBufferPtr& buffer, const NodeId& value) { encode(buffer, value, 0); }
    // Returns the encoding byte read. A plain NodeId carries no ExpandedNodeId flags.
    uint8_t decode(DataBufferPtr& buffer, NodeId& value);
    void encode(DataBufferPtr& buffer, const ExpandedNodeId& value);
    void decode(DataBufferPtr& buffer, ExpandedNodeId& value) override;

    void encode(DataBufferPtr& buffer, const QualifiedName& value);
    void decode(DataBufferPtr& buffer, QualifiedName& value);
    void encode(DataBufferPtr& buffer, const LocalizedText& value);
    void decode(DataBufferPtr& buffer, LocalizedText& value);
    void encode(DataBufferPtr& buffer, const DiagnosticInfo& value);
    void decode(DataBufferPtr& buffer, DiagnosticInfo& value);
    void encode(DataBufferPtr& buffer, const Variant& value);
    void decode(DataBufferPtr& buffer, Variant& value);
    void encode(DataBufferPtr& buffer, const DataValue& value);
    void decode(DataBufferPtr& buffer, DataValue& value);
    void encode(DataBufferPtr& buffer, const ExtensionObject::Ptr& value);
    void decode(DataBufferPtr& buffer, ExtensionObject::Ptr& value);

    // A set of namespace indices: UInt16 count, then the members in ascending order.
    void encode(DataBufferPtr& buffer, const std::set<uint16_t>& value);
    void decode(DataBufferPtr& buffer, std::set<uint16_t>& value);

    // Int32 count, then the elements; an empty vector as -1 (0 with emptyAsZero).
    template <typename T>
    void encode(DataBufferPtr& buffer, const std::vector<T>& values, bool emptyAsZero) {
        if (values.empty()) {
            encode(buffer, static_cast<int32_t>(emptyAsZero ? 0 : -1));
            return;
        }
        encode(buffer, static_cast<int32_t>(values.size()));
        for (const T& element : values) {
            encode(buffer, element);
        }
    }

    // Int32 count, then the elements; a count of 0 or less gives an empty vector.
    template <typename T>
    void decode(DataBufferPtr& buffer, std::vector<T>& values) {
        values.clear();
        const uint32_t count = decodeArrayLength(buffer, minimumEncodedSize<T>());
        values.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            values.emplace_back();
            decode(buffer, values.back());
        }
    }

    // Bytes between the read position and the end of the buffer.
    static uint32_t bytesLeft(const DataBufferPtr& buffer) {
        const uint32_t size = buffer->size();
        const uint32_t position = buffer->getPosition();
        return position < size ? size - position : 0;
    }

    // Reads an Int32 array count; 0 or less gives 0. A count that cannot fit in the bytes left,
    // at minimumElementSize bytes per element, throws BadDecodingError "Invalid array length.".
    static uint32_t decodeArrayLength(DataBufferPtr& buffer, uint32_t minimumElementSize);

    // The fewest bytes one encoded element of T takes; array counts are checked with it.
    template <typename T>
    static constexpr uint32_t minimumEncodedSize() {
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            return sizeof(T);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, ByteString> ||
                             std::is_same_v<T, XmlElement>) {
            return 4;
        } else if constexpr (std::is_same_v<T, DateTime>) {
            return 8;
        } else if constexpr (std::is_same_v<T, Guid>) {
            return 16;
        } else if constexpr (std::is_same_v<T, QualifiedName>) {
            return 6;
        } else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) {
            return 2;
        } else if constexpr (std::is_same_v<T, ExtensionObject::Ptr>) {
            return 3;
        } else {
            return 1;
        }
    }

private:
    // The body of an extension object that is not an EncodedExtensionObject, written into a
    // buffer of its own so that its length is known before it goes into the message. The
    // library's own structures add their bodies here.
    void encodeExtensionObjectBody(DataBufferPtr& body, const ExtensionObject& object);
    // Turns a binary body into an object; an EncodedExtensionObject for every type the library
    // does not decode itself. May return an empty pointer for bodies that carry no object.
    ExtensionObject::Ptr decodeExtensionObjectBody(const ExpandedNodeId& typeId, DataBufferPtr& body);

    void encodeVariantArray(DataBufferPtr& buffer, const Variant& value);
    void decodeVariantArray(DataBufferPtr& buffer, Variant& value, uint8_t typeId);
    void decodeVariantScalar(DataBufferPtr& buffer, Variant& value, uint8_t typeId);

    std::shared_ptr<Cryptor> cryptor;
    uint32_t sequenceNumber = 0;
    uint32_t startingSequenceNumberAfterMaxUsed = 0;
    uint32_t maxUseableSequenceNumber = 0xFFFFFFFFu;
};

}  // namespace TEV::OpcUa
