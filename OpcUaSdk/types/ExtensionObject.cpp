#include <opcua/types/ExtensionObject.h>

#include <opcua/types/DataBuffer.h>

#include <algorithm>
#include <typeinfo>

namespace TEV::OpcUa {

ExtensionObject::ExtensionObject(const ExpandedNodeId& typeId) : typeId(typeId) {}

ExtensionObject::~ExtensionObject() = default;

std::string ExtensionObject::toString() const { return typeId.toString() + " type ExtensionObject"; }

bool ExtensionObject::operator==(const ExtensionObject& other) const
{
    if (this == &other) {
        return true;
    }
    if (typeid(*this) != typeid(other) || !(typeId == other.typeId)) {
        return false;
    }
    return equalContent(other);
}

bool ExtensionObject::equalContent(const ExtensionObject& /*other*/) const
{
    // A plain ExtensionObject has nothing beyond its typeId.
    return typeid(*this) == typeid(ExtensionObject);
}

EncodedExtensionObject::EncodedExtensionObject(const ExpandedNodeId& typeId, ExtensibleParameterBodyType bodyType,
                                               const ByteString& body)
    : ExtensionObject(typeId), bodyType(bodyType), body(body)
{}

EncodedExtensionObject::EncodedExtensionObject(const ExpandedNodeId& typeId, ExtensibleParameterBodyType bodyType,
                                               DataBuffer& buffer)
    : ExtensionObject(typeId), bodyType(bodyType)
{
    body.assign(buffer.data(), buffer.size());
    buffer.setPosition(0);
}

EncodedExtensionObject::~EncodedExtensionObject() = default;

bool EncodedExtensionObject::equalContent(const ExtensionObject& other) const
{
    const auto& encoded = static_cast<const EncodedExtensionObject&>(other);
    return bodyType == encoded.bodyType && body.size() == encoded.body.size() &&
           std::equal(body.begin(), body.end(), encoded.body.begin());
}

} // namespace TEV::OpcUa
