/*
 * Builds OPC UA type descriptions in memory and raw encoded values to go with them, so that
 * decoding can be exercised without a server. Fields are made first, then grouped into structure
 * or enumeration definitions, which TestTypes registers in a NamespaceManager. A definition's
 * position in the list passed to TestTypes is what ties it to its values: the same index yields
 * the encoding id at registration and in each ExtensionObject built later.
 */
#pragma once

#include "support/HexBytes.h"

#include <opcua/messages/NamespaceManager.h>
#include <opcua/messages/StructuredTypeDefinition.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Variant.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarvo::test {

// Namespace of the test server's own types.
inline constexpr uint16_t serverNamespace = 2;

// The defaults describe a scalar (value rank -1) of a type from namespace 0, the OPC UA standard's
// own, with no length field.
inline TEV::OpcUa::FieldType field(const std::string& name, const std::string& typeName,
                                   const std::string& lengthField = "", int32_t valueRank = -1,
                                   uint16_t typeNamespace = 0)
{
    TEV::OpcUa::FieldType result;
    result.name = name;
    result.typeName = TEV::OpcUa::QualifiedName(typeName, typeNamespace);
    result.lengthField = lengthField;
    result.valueRank = valueRank;
    return result;
}

// A field whose type is one of the test server's own types.
inline TEV::OpcUa::FieldType serverField(const std::string& name, const std::string& typeName,
                                         const std::string& lengthField = "", int32_t valueRank = -1)
{
    return field(name, typeName, lengthField, valueRank, serverNamespace);
}

// Only the base name "Structure" is looked up in namespace 0; any other base, such as "Point",
// becomes 2:Point and so has to be one of the server's own types.
inline TEV::OpcUa::StructuredTypeDefinitionPtr
structure(const std::string& name, std::vector<TEV::OpcUa::FieldType> fields, const std::string& baseType = "Structure")
{
    auto definition = std::make_shared<TEV::OpcUa::StructuredTypeDefinition>(
        TEV::OpcUa::QualifiedName(name, serverNamespace),
        TEV::OpcUa::QualifiedName(baseType, baseType == "Structure" ? 0 : serverNamespace));
    definition->fields = std::move(fields);
    return definition;
}

// An enumeration has no fields and an empty base type name; its width is given in bits, so 32
// means four bytes.
inline TEV::OpcUa::StructuredTypeDefinitionPtr enumeration(const std::string& name, uint16_t bits)
{
    auto definition = std::make_shared<TEV::OpcUa::StructuredTypeDefinition>(
        TEV::OpcUa::QualifiedName(name, serverNamespace), TEV::OpcUa::QualifiedName());
    definition->type = TEV::OpcUa::StructuredTypeDefinition::EnumeratedType;
    definition->lenghInBits = bits;
    return definition;
}

// A manager holding the given definitions; definition i gets data type id ns=2;i=(1000+i) and
// binary encoding id ns=2;i=(2000+i).
class TestTypes {
public:
    // Order matters: the third definition gets data type id 1002 and encoding id 2002. With more
    // than 1000 definitions the data type ids would run into the encoding ids.
    explicit TestTypes(std::vector<TEV::OpcUa::StructuredTypeDefinitionPtr> definitions)
        : manager(std::make_shared<TEV::OpcUa::NamespaceManager>())
    {
        manager->setName("TestServer");
        uint32_t index = 0;
        for (auto& definition : definitions) {
            manager->addTypeDefinition(definition->name, TEV::OpcUa::NodeId(1000 + index, serverNamespace),
                                       TEV::OpcUa::ExpandedNodeId(encodingId(index)), definition);
            ++index;
        }
    }

    static TEV::OpcUa::NodeId encodingId(uint32_t index) { return TEV::OpcUa::NodeId(2000 + index, serverNamespace); }

    // An ExtensionObject of definition `index` with the body given as hex.
    static TEV::OpcUa::ExtensionObject::Ptr object(uint32_t index, const std::string& bodyHex)
    {
        // The body stays undecoded here, and the index is not checked against the registered
        // definitions.
        TEV::OpcUa::ByteString body;
        body = fromHex(bodyHex);
        return std::make_shared<TEV::OpcUa::EncodedExtensionObject>(
            TEV::OpcUa::ExpandedNodeId(encodingId(index)), TEV::OpcUa::ExtensibleParameterBodyType::ByteString, body);
    }

    static TEV::OpcUa::Variant value(uint32_t index, const std::string& bodyHex)
    {
        return TEV::OpcUa::Variant(object(index, bodyHex));
    }

    std::shared_ptr<TEV::OpcUa::NamespaceManager> manager;
};

} // namespace quarvo::test
