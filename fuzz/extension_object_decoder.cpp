// libFuzzer target: the ExtensionObject decoder turns any byte sequence into a value or a
// BadDecodingError, never a crash, a hang or an unbounded allocation; whatever it decodes
// encodes again and decodes back.
//
// The same bytes are also expanded as the body of one of a fixed set of structure definitions
// (or of a StructureDefinition): expansion never throws, and the JSON of whatever it gives is
// valid JSON.
#include "DecoderHarness.h"

#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/messages/StructuredTypeDefinition.h>
#include <opcua/types/Variant.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace TEV::OpcUa;

constexpr uint16_t serverNamespace = 2;

FieldType makeField(const std::string& name, const std::string& typeName, uint16_t typeNamespace = 0,
                    const std::string& lengthField = "", int32_t valueRank = -1)
{
    FieldType field;
    field.name = name;
    field.typeName = QualifiedName(typeName, typeNamespace);
    field.lengthField = lengthField;
    field.valueRank = valueRank;
    return field;
}

FieldType own(const std::string& name, const std::string& typeName, const std::string& lengthField = "",
              int32_t valueRank = -1)
{
    return makeField(name, typeName, serverNamespace, lengthField, valueRank);
}

StructuredTypeDefinitionPtr structure(const std::string& name, std::vector<FieldType> fields,
                                      const std::string& base = "")
{
    auto definition = std::make_shared<StructuredTypeDefinition>(QualifiedName(name, serverNamespace),
                                                                 base.empty() ? QualifiedName("Structure", 0)
                                                                              : QualifiedName(base, serverNamespace));
    definition->fields = std::move(fields);
    return definition;
}

// Ordinary shapes (built-in fields, arrays with length fields, nesting, unions, enumerations,
// base types) and hostile ones (self reference, base cycles, empty elements in numbers).
std::vector<StructuredTypeDefinitionPtr> fixedDefinitions()
{
    auto mode = std::make_shared<StructuredTypeDefinition>(QualifiedName("Mode", serverNamespace), QualifiedName());
    mode->type = StructuredTypeDefinition::EnumeratedType;
    mode->lenghInBits = 32;
    std::vector<FieldType> allBuiltIns;
    for (const char* name : {"Boolean",  "SByte",      "Char",   "Byte",          "Int16",  "UInt16",       "Int32",
                             "UInt32",   "Int64",      "UInt64", "Float",         "Double", "String",       "CharArray",
                             "DateTime", "ByteString", "Guid",   "LocalizedText", "NodeId", "QualifiedName"}) {
        allBuiltIns.push_back(makeField(std::string("f") + name, name));
    }
    std::vector<FieldType> nestedArrays = {makeField("n", "Int32")};
    for (const char* name :
         {"Boolean", "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId", "ExpandedNodeId",
          "StatusCode", "QualifiedName", "LocalizedText", "Variant", "DiagnosticInfo"}) {
        nestedArrays.push_back(makeField(std::string("a") + name, name, 0, "n"));
    }
    return {
        structure("AllBuiltIns", allBuiltIns),
        structure("Point", {makeField("x", "Double"), makeField("y", "Double")}),
        structure("Path", {makeField("n", "Int32"), own("points", "Point", "n"), own("mode", "Mode")}),
        structure("Ranked", {own("points", "Point", "", 1), makeField("v", "Int32", 0, "", 1)}),
        structure("Choice", {makeField("SwitchValue", "UInt32"), makeField("A", "Int32"), own("B", "Path")}),
        structure("NestedChoice", {makeField("SwitchField", "UInt32"), own("A", "Point"), makeField("B", "String")}),
        structure("Arrays", nestedArrays),
        structure("HoldsArrays", {own("inner", "Arrays"), own("choice", "NestedChoice")}),
        structure("Derived", {makeField("extra", "String")}, "Path"),
        mode,
        structure("Self", {own("me", "Self")}),
        structure("CycleA", {makeField("a", "Int32")}, "CycleB"),
        structure("CycleB", {makeField("b", "Int32")}, "CycleA"),
        structure("Nothing", {}),
        structure("Nothings", {own("n", "Nothing", "", 1)}),
        structure("CountedNothings", {makeField("n", "UInt32"), own("e", "Nothing", "n")}),
        structure("WrapsCounted", {own("c", "CountedNothings"), own("d", "Derived")}),
    };
}

struct FixedTypes {
    FixedTypes() : manager(std::make_shared<NamespaceManager>())
    {
        manager->setName("fuzz");
        uint32_t index = 0;
        for (auto& definition : fixedDefinitions()) {
            encodingIds.emplace_back(NodeId(2000 + index, serverNamespace));
            manager->addTypeDefinition(definition->name, NodeId(1000 + index, serverNamespace), encodingIds.back(),
                                       definition);
            ++index;
        }
        encodingIds.emplace_back(NodeId(122, 0));
    }
    std::shared_ptr<NamespaceManager> manager;
    std::vector<ExpandedNodeId> encodingIds;
};

// The first byte picks the definition (and whether the object stands alone or in an array);
// the rest is the body. One expansion per input keeps the target fast enough to also fuzz the
// ExtensionObject decoder itself.
void expandAsFixedType(const uint8_t* data, size_t size)
{
    // Every failure logs a line; at fuzzing speed that is all the target would do.
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    static FixedTypes types;
    if (size == 0) {
        return;
    }
    const uint8_t selector = data[0];
    ByteString body;
    body.assign(data + 1, static_cast<uint32_t>(size - 1));
    const ExpandedNodeId& encodingId = types.encodingIds[(selector & 0x7f) % types.encodingIds.size()];
    auto object = std::make_shared<EncodedExtensionObject>(encodingId, ExtensibleParameterBodyType::ByteString, body);
    const Variant value = (selector & 0x80) ? Variant(std::vector<ExtensionObject::Ptr>{object, object})
                                            : Variant(ExtensionObject::Ptr(object));
    if (!nlohmann::json::accept(value.toJson(types.manager, 0))) {
        __builtin_trap();
    }
    (void)value.toStructureDefinition();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace TEV::OpcUa;
    expandAsFixedType(data, size);
    return Fuzz::decodeAndRoundTrip<ExtensionObject::Ptr>(data, size, [](const ExtensionObject::Ptr& value) {
        if (!nlohmann::json::accept(Variant(value).toJson(nullptr, 0))) {
            __builtin_trap();
        }
    });
}
