#pragma once

#include <opcua/types/ByteString.h>
#include <opcua/types/ExpandedNodeId.h>

#include <cstdint>
#include <memory>
#include <string>

namespace TEV::OpcUa {

class DataBuffer;

// How the body of an extension object is encoded; the numbers are the
// body-encoding byte of the binary ExtensionObject.
enum class ExtensibleParameterBodyType : uint8_t {
    None = 0,
    ByteString = 1,
    Xml = 2,
    Json = 3,
};

// Polymorphic base of every structured value that travels as an OPC UA
// ExtensionObject. Always held through Ptr.
class ExtensionObject {
public:
    using Ptr = std::shared_ptr<ExtensionObject>;

    ExtensionObject() = default;
    explicit ExtensionObject(const ExpandedNodeId& typeId);
    ExtensionObject(const ExtensionObject& other) = default;
    ExtensionObject& operator=(const ExtensionObject& other) = default;
    virtual ~ExtensionObject();

    virtual std::string toString() const;

    // Equal when both are the same object, or of the same class with the same
    // typeId and equal contents. Change detection relies on a changed field
    // making two objects unequal.
    bool operator==(const ExtensionObject& other) const;
    bool operator!=(const ExtensionObject& other) const { return !(*this == other); }

    ExpandedNodeId typeId;

protected:
    // Compares the fields a derived class adds; `other` is of the same class.
    // A class that adds fields and does not override this is equal only to
    // itself, so that an unknown difference never passes for "unchanged".
    virtual bool equalContent(const ExtensionObject& other) const;
};

// An extension object whose body the library does not decode: the body bytes
// are kept exactly as they were in the message.
class EncodedExtensionObject : public ExtensionObject {
public:
    EncodedExtensionObject() = default;
    EncodedExtensionObject(const ExpandedNodeId& typeId, ExtensibleParameterBodyType bodyType, const ByteString& body);
    // Takes every byte of the buffer, whatever its read position, and rewinds it.
    EncodedExtensionObject(const ExpandedNodeId& typeId, ExtensibleParameterBodyType bodyType, DataBuffer& buffer);
    EncodedExtensionObject(const EncodedExtensionObject& other) = default;
    EncodedExtensionObject& operator=(const EncodedExtensionObject& other) = default;
    ~EncodedExtensionObject() override;

    ExtensibleParameterBodyType bodyType = ExtensibleParameterBodyType::None;
    ByteString body;

protected:
    bool equalContent(const ExtensionObject& other) const override;
};

} // namespace TEV::OpcUa
