// The standard's structures and enumerations as type definitions, made from the generated table.
#include "messages/StandardTypes.h"

#include "messages/StandardTypeTable.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace TEV::OpcUa::StandardTypes {

namespace {

// Three indexes over one set of definitions: a structure found by name and by encoding id is the
// same shared object, so changing it through one index would show in the other.
struct StandardCatalogue {
    std::unordered_map<std::string, StructuredTypeDefinitionPtr> byName;
    std::unordered_map<uint32_t, StructuredTypeDefinitionPtr> byEncodingId;
    std::unordered_map<uint32_t, QualifiedName> nameOfDataType;
};

// The function-local static is built on the first call, and the language makes concurrent first
// callers wait until it is complete. Later calls only read it, so the lookups need no lock.
const StandardCatalogue& standardCatalogue()
{
    static const StandardCatalogue made = [] {
        StandardCatalogue table;
        for (const auto& structure : StandardTypeTable::structures) {
            // The schema lists inherited fields with the structure that inherits them, so the
            // definition stands alone: its base type is one that adds no fields.
            auto definition = std::make_shared<StructuredTypeDefinition>(QualifiedName(structure.name, 0),
                                                                         QualifiedName("ExtensionObject", 0));
            definition->fields.reserve(structure.fieldCount);
            for (uint32_t i = 0; i < structure.fieldCount; ++i) {
                // The fields of all structures lie in one flat table, and each structure owns a
                // consecutive run: firstField 10 with fieldCount 3 takes rows 10, 11 and 12.
                const auto& row = StandardTypeTable::fields[structure.firstField + i];
                FieldType field;
                field.name = row.name;
                field.typeName = QualifiedName(row.typeName, 0);
                field.lengthField = row.lengthField;
                definition->fields.push_back(std::move(field));
            }
            definition->baseTypeId = NodeId(22, 0);
            table.nameOfDataType.emplace(structure.dataTypeId, definition->name);
            // Structures without a binary encoding share the id 0; indexing them would make a
            // lookup of 0 return whichever came first.
            if (structure.binaryEncodingId != 0) {
                table.byEncodingId.emplace(structure.binaryEncodingId, definition);
            }
            // The pointer is moved away here, so this must stay after the other uses of
            // definition. emplace keeps an existing entry, so a structure takes precedence over an
            // enumeration of the same name.
            table.byName.emplace(structure.name, std::move(definition));
        }
        // Enumerations are indexed by name only, so byEncodingId and nameOfDataType do not find
        // them.
        for (const auto& enumeration : StandardTypeTable::enumerations) {
            auto definition =
                std::make_shared<StructuredTypeDefinition>(QualifiedName(enumeration.name, 0), QualifiedName());
            definition->type = StructuredTypeDefinition::EnumeratedType;
            definition->lenghInBits = static_cast<uint16_t>(enumeration.lengthInBits);
            table.byName.emplace(enumeration.name, std::move(definition));
        }
        return table;
    }();
    return made;
}

} // namespace

StructuredTypeDefinitionPtr byEncodingId(uint32_t encodingId)
{
    const auto& table = standardCatalogue().byEncodingId;
    const auto found = table.find(encodingId);
    return found == table.end() ? nullptr : found->second;
}

StructuredTypeDefinitionPtr byName(const std::string& name)
{
    const auto& table = standardCatalogue().byName;
    const auto found = table.find(name);
    return found == table.end() ? nullptr : found->second;
}

QualifiedName nameOfDataType(uint32_t dataTypeId)
{
    const auto& table = standardCatalogue().nameOfDataType;
    const auto found = table.find(dataTypeId);
    return found == table.end() ? QualifiedName() : found->second;
}

} // namespace TEV::OpcUa::StandardTypes
