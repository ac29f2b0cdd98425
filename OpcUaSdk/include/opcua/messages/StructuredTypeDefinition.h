#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>

namespace TEV::OpcUa {

// One field of a structure, or one value of an enumeration, as a server's type
// dictionary or its data type nodes describe it.
class FieldType {
public:
    FieldType() = default;
    FieldType(const FieldType&) = default;
    FieldType(FieldType&&) = default;
    FieldType& operator=(const FieldType&) = default;
    FieldType& operator=(FieldType&&) = default;

    // dataTypeNodeId is only a hint kept by type discovery and does not make two
    // fields different.
    bool operator==(const FieldType& other) const;
    bool operator!=(const FieldType& other) const { return !(*this == other); }

    QualifiedName typeName;
    NodeId typeNodeId;
    std::string name;
    std::string lengthField;
    std::string switchField;
    NodeId dataTypeNodeId;
    uint64_t lengh = 0;
    bool isLengthInBytes = true;
    uint32_t value = 0;
    int32_t valueRank = -1;
};

class StructuredTypeDefinition {
public:
    enum Types : uint8_t {
        OpaqueType = 0,
        EnumeratedType = 1,
        StructuredType = 2,
    };

    StructuredTypeDefinition() = default;
    StructuredTypeDefinition(const QualifiedName& name, const QualifiedName& baseType);
    StructuredTypeDefinition(const StructuredTypeDefinition&) = default;
    StructuredTypeDefinition& operator=(const StructuredTypeDefinition&) = default;

    bool operator==(const StructuredTypeDefinition& other) const;
    bool operator!=(const StructuredTypeDefinition& other) const { return !(*this == other); }

    QualifiedName name;
    QualifiedName baseType;
    NodeId baseTypeId;
    std::vector<FieldType> fields;
    Types type = StructuredType;
    uint16_t lenghInBits = 0;
};

using StructuredTypeDefinitionPtr = std::shared_ptr<StructuredTypeDefinition>;

// The standard's StructureField, as read from a DataTypeDefinition attribute.
class StructureField {
public:
    std::string name;
    LocalizedText description;
    NodeId dataType;
    int32_t valueRank = -1;
    std::vector<uint32_t> arrayDimensions;
    uint32_t maxStringLength = 0;
    bool isOptional = false;
};

// The standard's StructureDefinition, as read from a DataTypeDefinition attribute.
class StructureDefinition {
public:
    NodeId defaultEncodingId;
    NodeId baseDataType;
    int32_t structureType = 0;
    std::vector<StructureField> fields;
};

} // namespace TEV::OpcUa
