#pragma once

// The rows of the generated table of the standard's structures and enumerations
// (generated/StandardTypeTable.cpp, made by scripts/generate-opcua-tables.mjs).

#include <span>
#include <cstdint>

namespace TEV::OpcUa::StandardTypeTable {

struct Field {
    const char* name;
    // A built-in type ("Double", "LocalizedText", "Variant") or a structure or enumeration below.
    const char* typeName;
    // The field before it that holds the element count, for an array; else empty.
    const char* lengthField;
};

struct Structure {
    const char* name;
    uint32_t dataTypeId;
    // 0 for the few structures that have no binary encoding.
    uint32_t binaryEncodingId;
    uint32_t firstField;
    uint32_t fieldCount;
};

struct Enumeration {
    const char* name;
    uint32_t lengthInBits;
};

extern const std::span<const Field> fields;
extern const std::span<const Structure> structures;
extern const std::span<const Enumeration> enumerations;

} // namespace TEV::OpcUa::StandardTypeTable
