#pragma once

#include <cstdint>
#include <string>

#include <opcua/types/ByteString.h>
#include <opcua/types/Guid.h>
#include <opcua/types/NumericNodeId.h>
#include <opcua/types/ObjectId.h>

namespace TEV::OpcUa {

enum class IdentifierType : uint8_t { Numeric = 0, String = 1, Guid = 2, Opaque = 3 };

// The identifier of a NodeId: the member alive is the one its owner's identifierType names. The
// owning NodeId constructs and destroys the string and byte-string members.
union NodeIdIdentifier {
    NodeIdIdentifier() : numericValue(0) {}
    ~NodeIdIdentifier() {}

    uint32_t numericValue;
    std::string stringValue;
    Guid guidValue;
    ByteString opaqueValue;
};

class NodeId {
public:
    NodeId() = default;
    NodeId(uint32_t value, uint16_t namespaceIndex);
    NodeId(Ids::NumericNodeId value);
    NodeId(ObjectId value, uint16_t namespaceIndex);
    NodeId(const std::string& value, uint16_t namespaceIndex);
    NodeId(const char* value, uint16_t namespaceIndex);
    NodeId(const Guid& value, uint16_t namespaceIndex);
    NodeId(const ByteString& value, uint16_t namespaceIndex);
    NodeId(const NodeId& other);
    NodeId(NodeId&& other) noexcept;
    NodeId& operator=(const NodeId& other);
    NodeId& operator=(NodeId&& other) noexcept;
    virtual ~NodeId();

    uint16_t getNamespaceIndex() const { return namespaceIndex; }
    void setNamespaceIndex(uint16_t index) { namespaceIndex = index; }
    IdentifierType getIdentifierType() const { return identifierType; }
    // The caller reads the member that getIdentifierType names.
    const NodeIdIdentifier& getIdentifier() const { return identifier; }

    void setNumericIdentifier(uint32_t value, uint16_t namespaceIndex);
    void setStringIdentifier(const std::string& value, uint16_t namespaceIndex);
    void setStringIdentifier(std::string&& value, uint16_t namespaceIndex);
    void setGuidIdentifier(const Guid& value, uint16_t namespaceIndex);
    void setOpaqueIdentifier(const ByteString& value, uint16_t namespaceIndex);
    void setOpaqueIdentifier(ByteString&& value, uint16_t namespaceIndex);

    // Makes this the null NodeId: namespace 0, numeric 0.
    void clear();
    bool isNull() const
    {
        return namespaceIndex == 0 && identifierType == IdentifierType::Numeric && identifier.numericValue == 0;
    }

    bool operator==(const NodeId& other) const;
    bool operator!=(const NodeId& other) const { return !(*this == other); }
    // By namespace index, then kind (Numeric < String < Guid < Opaque), then value.
    bool operator<(const NodeId& other) const;

    // "ns=3;s=Pump.Speed", "i=85", "ns=1;g={...}", "ns=2;o=[01 ab ff]"; the namespace part is left
    // out for namespace 0 and when `omitNamespace` is set. Every opaque byte is written, so the
    // text always reads back to the same NodeId (an empty string identifier excepted).
    std::string toString(bool omitNamespace = false) const;

    // Reads the text form; returns false and leaves this object unchanged when the text is not a
    // node id. Numbers must be whole decimal numbers that fit their field. A string identifier
    // keeps every ";" and "=" after "s=", with or without a namespace part. An empty text gives the
    // null NodeId.
    bool parse(const std::string& text);

private:
    void release() noexcept;
    void copyIdentifierFrom(const NodeId& other);
    // Leaves `other` null.
    void moveIdentifierFrom(NodeId& other) noexcept;

    uint16_t namespaceIndex = 0;
    IdentifierType identifierType = IdentifierType::Numeric;
    NodeIdIdentifier identifier;
};

} // namespace TEV::OpcUa
