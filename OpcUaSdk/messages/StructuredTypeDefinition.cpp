/*
 * Compares type definitions and their fields by content, so two separately built definitions can
 * be equal. Comparing an object with itself returns early.
 */
#include <opcua/messages/StructuredTypeDefinition.h>

namespace TEV::OpcUa {

bool FieldType::operator==(const FieldType& other) const
{
    if (this == &other) {
        return true;
    }
    // A member added to FieldType must be added here too, or definitions that differ only in it
    // compare as equal.
    return isLengthInBytes == other.isLengthInBytes && lengh == other.lengh && lengthField == other.lengthField &&
           name == other.name && switchField == other.switchField && typeName == other.typeName &&
           typeNodeId == other.typeNodeId && value == other.value && valueRank == other.valueRank;
}

StructuredTypeDefinition::StructuredTypeDefinition(const QualifiedName& name, const QualifiedName& baseType)
    : name(name), baseType(baseType)
{}

bool StructuredTypeDefinition::operator==(const StructuredTypeDefinition& other) const
{
    if (this == &other) {
        return true;
    }
    // Fields are compared in sequence, so the same fields in another order make a different
    // definition.
    return name == other.name && baseType == other.baseType && baseTypeId == other.baseTypeId && type == other.type &&
           lenghInBits == other.lenghInBits && fields == other.fields;
}

} // namespace TEV::OpcUa
