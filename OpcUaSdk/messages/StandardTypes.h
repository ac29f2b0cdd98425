#pragma once

// The definitions of the standard's own structures and enumerations (namespace 0), built once
// from the generated table of the binary schema the program ships. Servers send values of these
// types (a Range, an EUInformation, a BuildInfo) without describing them, so they are known
// whatever a connection read from its server. The definitions are shared by every caller and
// never changed.

#include <opcua/messages/StructuredTypeDefinition.h>
#include <opcua/types/QualifiedName.h>

#include <cstdint>
#include <string>

namespace TEV::OpcUa::StandardTypes {

// The structure whose default binary encoding node is `encodingId` (namespace 0); null for any
// other number.
StructuredTypeDefinitionPtr byEncodingId(uint32_t encodingId);

// The structure or enumeration called `name` in namespace 0; null for any other name.
StructuredTypeDefinitionPtr byName(const std::string& name);

// The name of the structure whose data type node is `dataTypeId` (namespace 0); empty for any
// other number.
QualifiedName nameOfDataType(uint32_t dataTypeId);

} // namespace TEV::OpcUa::StandardTypes
