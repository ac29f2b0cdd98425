// Decoding of a server's structure bodies into named fields with the type definitions of its
// namespace manager, and of StructureDefinition bodies into records.
#include "messages/ComplexValueDecoding.h"

#include "messages/ComplexDecodingLimits.h"

#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/messages/StructuredTypeDefinition.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/Variant.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace TEV::OpcUa {

namespace {

// The line number comes in as a parameter because `__LINE__` expanded in here would give this
// function's own line; callers pass theirs from inside their catch blocks.
std::string decodingLocation(int line) { return fmt::format("ComplexValueDecoding.cpp:{}", line); }

// Accepts a null manager, so the error handlers can build their log line without testing the
// pointer first; the name is then empty.
std::string managerName(const std::shared_ptr<NamespaceManager>& manager)
{
    return manager ? manager->getName() : std::string();
}

// Element count from the value of a length field. Counts outside 1..INT32_MAX read no
// elements; a length field that holds no number makes the structure fail.
bool elementCountFrom(const Variant& length, int32_t& count)
{
    double value = 0;
    try {
        // Any exception other than ConversionException passes through to the caller. When false is
        // returned, `count` keeps its previous value.
        value = length.toDouble();
    } catch (const Variant::ConversionException&) {
        return false;
    }
    // The range is tested before the cast because converting a double outside the int32_t range is
    // undefined behaviour. A length of 3.7 gives 3, while -1 and 2147483648 give 0; NaN fails both
    // comparisons and also gives 0.
    count = (value >= 1 && value <= static_cast<double>(std::numeric_limits<int32_t>::max()))
                ? static_cast<int32_t>(value)
                : 0;
    return true;
}

// Takes the value of the first pair named `name` out of the fields; false when there is none.
bool takeField(std::vector<ExpandedComplexValue::Field>& fields, const std::string& name, Variant& value)
{
    // The value is moved out before the erase destroys its pair, and the loop ends there because
    // the erase invalidates `it`. Taking a length field this way also keeps it out of the decoded
    // result, where only the array it measures remains.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->first == name) {
            value = std::move(it->second);
            fields.erase(it);
            return true;
        }
    }
    return false;
}

// Wraps without copying the fields again: nested structures would otherwise be copied once per
// nesting level.
Variant complexVariant(ExpandedComplexValue&& fields)
{
    // Constructing from an empty structure sets the Variant up as that type; the swap then hands
    // over the real fields and leaves the argument's list empty.
    Variant result{ExpandedComplexValue()};
    result.value.complexValue.fieldValues.swap(fields.fieldValues);
    return result;
}

// Wraps a list of structures by swap, as complexVariant does for one. The constructor sees an
// empty vector, so the length has to be set afterwards.
Variant complexArrayVariant(std::vector<ExpandedComplexValue>&& elements)
{
    Variant result{std::vector<ExpandedComplexValue>()};
    result.value.complexValueArray.swap(elements);
    // Has to follow the swap and read the size from the result: with three structures it gives 3,
    // while `elements` is empty by now.
    result.arrayLength = static_cast<uint32_t>(result.value.complexValueArray.size());
    return result;
}

// Counterpart of complexArrayVariant for elements that are Variants themselves; here too
// `arrayLength` must be set after the swap.
Variant variantArrayVariant(std::vector<Variant>&& elements)
{
    Variant result{std::vector<Variant>()};
    result.value.variantArray.swap(elements);
    result.arrayLength = static_cast<uint32_t>(result.value.variantArray.size());
    return result;
}

// The array of an array field: structures as a structure array, anything else as a Variant
// array in which structures follow the other elements.
Variant arrayOf(std::vector<Variant>&& values, std::vector<ExpandedComplexValue>&& structures)
{
    // Two empty lists also end up here and give an empty structure array. decodeFields tests for
    // that case beforehand and stores an empty Variant array instead; decode does not.
    if (values.empty()) {
        return complexArrayVariant(std::move(structures));
    }
    // Elements read as structure A, number 5, structure B come out as 5, A, B, so positions in a
    // mixed array do not match the order in the body.
    for (auto& structure : structures) {
        values.push_back(complexVariant(std::move(structure)));
    }
    return variantArrayVariant(std::move(values));
}

// Links the type names in builtInFieldTypes to the reading code in readBuiltIn. A new entry needs
// a case in that switch as well: without one, readBuiltIn would return an empty Variant and
// consume no bytes, and the fields after it would be read from the wrong position.
enum class BuiltIn {
    Boolean,
    SByte,
    Byte,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float,
    Double,
    String,
    DateTime,
    ByteString,
    Guid,
    LocalizedText,
    NodeId,
    QualifiedName,
    StatusCode,
    ExpandedNodeId,
    XmlElement,
    DiagnosticInfo,
    Variant,
    ExtensionObject,
    DataValue,
};

// Maps the unqualified name of a field type to its reader. The names are case-sensitive and carry
// no namespace, so decode checks the namespace before it looks here. `Char` and `CharArray` are
// second names for SByte and String.
const std::unordered_map<std::string, BuiltIn>& builtInFieldTypes()
{
    // Built once, on the first call; later calls share the same map through the returned
    // reference.
    static const std::unordered_map<std::string, BuiltIn> types = {
        {"Boolean", BuiltIn::Boolean},
        {"SByte", BuiltIn::SByte},
        {"Char", BuiltIn::SByte},
        {"Byte", BuiltIn::Byte},
        {"Int16", BuiltIn::Int16},
        {"UInt16", BuiltIn::UInt16},
        {"Int32", BuiltIn::Int32},
        {"UInt32", BuiltIn::UInt32},
        {"Int64", BuiltIn::Int64},
        {"UInt64", BuiltIn::UInt64},
        {"Float", BuiltIn::Float},
        {"Double", BuiltIn::Double},
        {"String", BuiltIn::String},
        {"CharArray", BuiltIn::String},
        {"DateTime", BuiltIn::DateTime},
        {"ByteString", BuiltIn::ByteString},
        {"Guid", BuiltIn::Guid},
        {"LocalizedText", BuiltIn::LocalizedText},
        {"NodeId", BuiltIn::NodeId},
        {"QualifiedName", BuiltIn::QualifiedName},
        {"StatusCode", BuiltIn::StatusCode},
        {"ExpandedNodeId", BuiltIn::ExpandedNodeId},
        {"XmlElement", BuiltIn::XmlElement},
        {"DiagnosticInfo", BuiltIn::DiagnosticInfo},
        {"Variant", BuiltIn::Variant},
        {"ExtensionObject", BuiltIn::ExtensionObject},
        {"DataValue", BuiltIn::DataValue},
    };
    return types;
}

// T selects both the codec overload and the Variant constructor, so the type of the returned
// Variant follows from it. An error from the codec leaves as an exception.
template <typename T>
Variant read(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<DataBuffer>& buffer)
{
    T value{};
    codec->decode(buffer, value);
    return Variant(value);
}

// Reads one value and leaves the buffer at the start of the next. There is no failure result: an
// exception from the codec travels up through decode to Variant::expand, which logs it and returns
// null.
Variant readBuiltIn(BuiltIn kind, std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<DataBuffer>& buffer)
{
    switch (kind) {
    case BuiltIn::Boolean: {
        // Read as a byte, so that 1 and any other nonzero value alike become true.
        uint8_t byte = 0;
        codec->decode(buffer, byte);
        return Variant(byte != 0);
    }
    case BuiltIn::SByte:
        return read<int8_t>(codec, buffer);
    case BuiltIn::Byte:
        return read<uint8_t>(codec, buffer);
    case BuiltIn::Int16:
        return read<int16_t>(codec, buffer);
    case BuiltIn::UInt16:
        return read<uint16_t>(codec, buffer);
    case BuiltIn::Int32:
        return read<int32_t>(codec, buffer);
    case BuiltIn::UInt32:
        return read<uint32_t>(codec, buffer);
    case BuiltIn::Int64:
        return read<int64_t>(codec, buffer);
    case BuiltIn::UInt64:
        return read<uint64_t>(codec, buffer);
    case BuiltIn::Float:
        return read<float>(codec, buffer);
    case BuiltIn::Double:
        return read<double>(codec, buffer);
    case BuiltIn::String:
        return read<std::string>(codec, buffer);
    case BuiltIn::DateTime:
        return read<DateTime>(codec, buffer);
    case BuiltIn::ByteString:
        return read<ByteString>(codec, buffer);
    case BuiltIn::Guid:
        return read<Guid>(codec, buffer);
    case BuiltIn::LocalizedText: {
        // The leading mask tells which parts follow, the locale before the text. Mask 0x03 reads
        // both, 0x02 the text alone, and 0x00 reads nothing more and leaves both parts as
        // constructed. Reading a part whose bit is clear would consume bytes of the next field.
        uint8_t mask = 0;
        codec->decode(buffer, mask);
        LocalizedText text;
        if (mask & 0x01) {
            codec->decode(buffer, text.locale);
        }
        if (mask & 0x02) {
            codec->decode(buffer, text.text);
        }
        return Variant(text);
    }
    case BuiltIn::NodeId: {
        NodeId id;
        codec->decode(buffer, id);
        return Variant(id);
    }
    case BuiltIn::QualifiedName:
        return read<QualifiedName>(codec, buffer);
    case BuiltIn::StatusCode:
        return read<StatusCode>(codec, buffer);
    case BuiltIn::ExpandedNodeId:
        return read<ExpandedNodeId>(codec, buffer);
    case BuiltIn::XmlElement:
        return read<XmlElement>(codec, buffer);
    case BuiltIn::DiagnosticInfo:
        return read<DiagnosticInfo>(codec, buffer);
    case BuiltIn::Variant: {
        // The field's value is the Variant itself, not a Variant holding one.
        Variant value;
        codec->decode(buffer, value);
        return value;
    }
    case BuiltIn::ExtensionObject: {
        // Kept encoded: the rendering expands it as it does a value's own structure.
        ExtensionObject::Ptr object;
        codec->decode(buffer, object);
        return Variant(object);
    }
    case BuiltIn::DataValue: {
        DataValue dataValue;
        codec->decode(buffer, dataValue);
        // A DataValue is spread out as a structure of four named members, which are added whether
        // or not the body carried them. Since the result is a structure, arrays of DataValue end
        // up as structure arrays in decodeFields.
        ExpandedComplexValue members;
        members.fieldValues.emplace_back("Value", std::move(dataValue.value));
        members.fieldValues.emplace_back("StatusCode", Variant(dataValue.statusCode));
        members.fieldValues.emplace_back("SourceTimestamp", Variant(dataValue.sourceTimestamp));
        members.fieldValues.emplace_back("ServerTimestamp", Variant(dataValue.serverTimestamp));
        return complexVariant(std::move(members));
    }
    }
    // Reached only for a value that is none of the enumerators, as each of them returns from its
    // case.
    return Variant();
}

// Builds a typed numeric array. The vector grows with the elements read instead of reserving
// `count`, which comes from the body. A count of zero or below, such as -1, runs no iteration and
// gives an empty array.
template <typename T>
Variant readNumbers(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<DataBuffer>& buffer, int32_t count)
{
    std::vector<T> values;
    for (int32_t i = 0; i < count; ++i) {
        T element{};
        codec->decode(buffer, element);
        values.push_back(element);
    }
    return Variant(std::move(values));
}

// For the element types that the static_assert in decode_elements admits; another T does not
// compile. The returned flag can be ignored because it is always true and errors arrive as
// exceptions.
template <typename T>
Variant readElements(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<DataBuffer>& buffer, int32_t count)
{
    std::vector<T> values;
    decode_elements<T>(codec, buffer, count, values);
    return Variant(values);
}

// For element types that decode_elements does not admit, such as DateTime, NodeId or extension
// object pointers. It works like readNumbers but moves the elements into the vector, since they
// may own memory.
template <typename T>
Variant readEach(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<DataBuffer>& buffer, int32_t count)
{
    std::vector<T> values;
    for (int32_t i = 0; i < count; ++i) {
        T element{};
        codec->decode(buffer, element);
        values.push_back(std::move(element));
    }
    return Variant(values);
}

// An array of a built-in element type inside a nested structure. False for a type the body
// cannot carry as a plain array.
bool readBuiltInArray(Variant::dataType elementType, std::shared_ptr<BinaryCodec>& codec,
                      std::shared_ptr<DataBuffer>& buffer, int32_t count, Variant& out)
{
    switch (elementType) {
    case Variant::T_Boolean: {
        // The elements of `std::vector<bool>` are proxies, not bools that a reference can bind to,
        // so the codec writes into a local variable first.
        std::vector<bool> values;
        for (int32_t i = 0; i < count; ++i) {
            bool element = false;
            codec->decode(buffer, element);
            values.push_back(element);
        }
        out = Variant(std::move(values));
        return true;
    }
    case Variant::T_SByte:
        out = readNumbers<int8_t>(codec, buffer, count);
        return true;
    case Variant::T_Byte:
        out = readNumbers<uint8_t>(codec, buffer, count);
        return true;
    case Variant::T_Int16:
        out = readNumbers<int16_t>(codec, buffer, count);
        return true;
    case Variant::T_UInt16:
        out = readNumbers<uint16_t>(codec, buffer, count);
        return true;
    case Variant::T_Int32:
        out = readNumbers<int32_t>(codec, buffer, count);
        return true;
    case Variant::T_UInt32:
        out = readNumbers<uint32_t>(codec, buffer, count);
        return true;
    case Variant::T_Int64:
        out = readNumbers<int64_t>(codec, buffer, count);
        return true;
    case Variant::T_UInt64:
        out = readNumbers<uint64_t>(codec, buffer, count);
        return true;
    case Variant::T_Float:
        out = readNumbers<float>(codec, buffer, count);
        return true;
    case Variant::T_Double:
        out = readNumbers<double>(codec, buffer, count);
        return true;
    case Variant::T_String:
        out = readElements<std::string>(codec, buffer, count);
        return true;
    case Variant::T_DateTime:
        out = readEach<DateTime>(codec, buffer, count);
        return true;
    case Variant::T_Guid:
        out = readEach<Guid>(codec, buffer, count);
        return true;
    case Variant::T_ByteString:
        out = readElements<ByteString>(codec, buffer, count);
        return true;
    case Variant::T_XmlElement:
        out = readElements<XmlElement>(codec, buffer, count);
        return true;
    case Variant::T_NodeId:
        out = readEach<NodeId>(codec, buffer, count);
        return true;
    case Variant::T_ExpandedNodeId:
        out = readEach<ExpandedNodeId>(codec, buffer, count);
        return true;
    case Variant::T_StatusCode:
        out = readEach<StatusCode>(codec, buffer, count);
        return true;
    case Variant::T_QualifiedName:
        out = readElements<QualifiedName>(codec, buffer, count);
        return true;
    case Variant::T_LocalizedText:
        out = readElements<LocalizedText>(codec, buffer, count);
        return true;
    case Variant::T_DiagnosticInfo:
        out = readEach<DiagnosticInfo>(codec, buffer, count);
        return true;
    case Variant::T_ExtensionObject:
        out = readEach<ExtensionObject::Ptr>(codec, buffer, count);
        return true;
    case Variant::T_Variant:
        out = readElements<Variant>(codec, buffer, count);
        return true;
    default:
        // Nothing has been read and `out` is untouched at this point. decode answers with false as
        // well, which fails the enclosing structure.
        return false;
    }
}

} // namespace

// Expands the extension object, or array of them, held by this Variant. Null stands for every kind
// of failure as well as for a Variant of another type; that last case is not logged. The manager
// is taken by value because a null one is replaced below.
std::shared_ptr<ExpandedComplexValue> Variant::expand(std::shared_ptr<NamespaceManager> manager) const
{
    if (type != T_ExtensionObject) {
        return nullptr;
    }
    if (!manager) {
        manager = NamespaceManager::standardTypesOnly();
    }
    try {
        auto codec = std::make_shared<BinaryCodec>();
        auto result = std::make_shared<ExpandedComplexValue>();
        if (isArray) {
            // Whole or not at all, as a scalar: an array with elements left out would read as
            // complete.
            std::vector<ExpandedComplexValue> expanded;
            // Reserving is fine here, unlike in the array readers: the size is that of a vector
            // already in memory, not a number read from a body.
            expanded.reserve(value.extensionObjectArray.size());
            for (const auto& object : value.extensionObjectArray) {
                ExpandedComplexValue element;
                if (!expand(manager, codec, object, element)) {
                    return nullptr;
                }
                expanded.push_back(std::move(element));
            }
            // An array is returned as one field with an empty name that holds the structures.
            // Three objects give a single pair whose array has length 3, and an empty array gives
            // a single pair with length 0.
            result->fieldValues.emplace_back(std::string(), complexArrayVariant(std::move(expanded)));
            return result;
        }
        // The fields decoded before a failure would read as a complete value, with the rest
        // silently missing: a structure is whole or not at all.
        if (!expand(manager, codec, value.extensionObject, *result)) {
            return nullptr;
        }
        return result;
    } catch (const OperationResult& error) {
        spdlog::error("{}: Failed to expand Variant object, error: {} at {}.", managerName(manager), error.toString(),
                      decodingLocation(__LINE__));
    } catch (const std::exception& error) {
        spdlog::error("{}: Failed to expand Variant object, error: {} at {}.", managerName(manager), error.what(),
                      decodingLocation(__LINE__));
    } catch (...) {
        spdlog::error("{}: Failed to expand Variant object, error: unknown exception at {}.", managerName(manager),
                      decodingLocation(__LINE__));
    }
    return nullptr;
}

// Expands one object by looking up the definition of its type id and decoding its body with it. On
// false, `out` may be partly filled; the public overload discards it.
bool Variant::expand(std::shared_ptr<NamespaceManager> manager, std::shared_ptr<BinaryCodec> codec,
                     const ExtensionObject::Ptr& object, ExpandedComplexValue& out) const
{
    if (!manager || !object) {
        return false;
    }
    auto encoded = std::dynamic_pointer_cast<EncodedExtensionObject>(object);
    // Only a body kept as a byte string can be read with the binary codec. Objects of another
    // class or with another kind of body are refused without a log line.
    if (!encoded || encoded->bodyType != ExtensibleParameterBodyType::ByteString) {
        return false;
    }
    if (!codec) {
        codec = std::make_shared<BinaryCodec>();
    }
    // The buffer's read position is shared by all the nested calls: each continues where the one
    // before it stopped, so the fields must be decoded strictly in definition order.
    auto buffer = std::make_shared<DataBuffer>(encoded->body);
    auto definition = manager->getTypeDefinition(object->typeId);
    if (!definition) {
        // Every value of the type fails alike: the line is written once per type and manager.
        if (manager->reportMissingDefinition(object->typeId.nodeId)) {
            spdlog::critical("{}: Failed, could not find type definition for id = {} to expand variant value.",
                             manager->getName(), object->typeId.toString());
        }
        return false;
    }
    return decodeFields(manager, codec, buffer, definition, out);
}

// Decodes a structure by its definition, base types first, and appends the fields to `out`. On
// false, `out` keeps the fields appended so far and the buffer stands somewhere inside the body,
// so neither can be used further. decode differs here: it changes its output only on success.
bool Variant::decodeFields(std::shared_ptr<NamespaceManager>& manager, std::shared_ptr<BinaryCodec>& codec,
                           std::shared_ptr<DataBuffer>& buffer, std::shared_ptr<StructuredTypeDefinition>& definition,
                           ExpandedComplexValue& out) const
{
    if (!manager || !codec || !buffer || !definition) {
        return false;
    }
    // Lives until the function returns and so also spans the recursion into base types and nested
    // fields; decode holds one of its own per call.
    ComplexDecodingLimits step(*buffer);
    const std::string name = manager->getName();
    auto logFieldFailure = [&](const FieldType& field) {
        spdlog::critical("{}: Failed to decode field {} of type {} for complex type {}.", name, field.name,
                         field.typeName.toString(), definition->name.toString());
    };

    // Inherited fields come first in the body. A base without a definition of its own (the
    // standard roots such as Union) contributes no fields.
    if (NamespaceManager::canHaveFields(definition->baseType)) {
        // The base is looked up by name first and then by the name registered for its node id. If
        // both fail, the structure is decoded as if it had no base.
        auto base = manager->getTypeDefinition(definition->baseType);
        if (!base) {
            base = manager->getTypeDefinition(manager->getTypeNameByTypeDefNodeId(definition->baseTypeId));
        }
        // The recursion writes into the same `out`, so fields of the outermost base come first. It
        // also lets an array field of the derived type find its length field among the inherited
        // ones.
        if (base && !decodeFields(manager, codec, buffer, base, out)) {
            spdlog::critical("{}: Failed to decode fields of base type {} for complex type {}.", name,
                             base->name.toString(), definition->name.toString());
            return false;
        }
    }

    auto& fields = definition->fields;
    const bool allSingle = definition->name.namespaceIndex == 0 && definition->name.name == "StructureField";
    for (size_t index = 0; index < fields.size(); ++index) {
        FieldType& field = fields[index];
        // Either sign is enough: a positive rank, or the name of a length field even when the rank
        // is not positive. A rank of -1 or 0 without a length field is decoded as a single value.
        const bool isArrayField = !allSingle && (field.valueRank > 0 || !field.lengthField.empty());
        if (isArrayField) {
            int32_t count = 0;
            if (field.lengthField.empty()) {
                // The count is used as read. A negative one, such as -1, skips the loop below and
                // gives an empty array.
                codec->decode(buffer, count);
            } else {
                Variant length;
                // The length field was decoded earlier and is removed from the result here. If it
                // held 3, three elements are read; if no field of that name is present, `count`
                // stays 0 and the array is empty. Only a length that is not a number is a failure.
                if (takeField(out.fieldValues, field.lengthField, length) && !elementCountFrom(length, count)) {
                    logFieldFailure(field);
                    return false;
                }
            }
            std::vector<Variant> values;
            std::vector<ExpandedComplexValue> structures;
            for (int32_t i = 0; i < count; ++i) {
                // A failed element reads no further bytes, so going on would turn a hostile count
                // into that many empty elements; the array, and so the structure, fails instead.
                Variant element;
                if (!decode(codec, manager, buffer, field, element)) {
                    logFieldFailure(field);
                    return false;
                }
                // An element that is itself an array of structures does not count as a structure
                // and stays whole among the values.
                if (element.type == T_ComplexValue && !element.isArray) {
                    structures.push_back(std::move(element.value.complexValue));
                } else {
                    values.push_back(std::move(element));
                }
            }
            // Without elements there is nothing to tell structures from other values, and arrayOf
            // would choose a structure array; this branch settles on an empty Variant array.
            if (values.empty() && structures.empty()) {
                out.fieldValues.emplace_back(field.name, variantArrayVariant({}));
            } else {
                out.fieldValues.emplace_back(field.name, arrayOf(std::move(values), std::move(structures)));
            }
            continue;
        }

        Variant fieldValue;
        if (!decode(codec, manager, buffer, field, fieldValue)) {
            logFieldFailure(field);
            return false;
        }
        // Only a first field with exactly this name starts a union. The same name at a later
        // position is an ordinary field.
        if (index != 0 || field.name != "SwitchValue") {
            out.fieldValues.emplace_back(field.name, std::move(fieldValue));
            continue;
        }

        // A union: the switch value picks the one field that follows in the body.
        if (fieldValue.type != T_UInt32 || fieldValue.isArray) {
            spdlog::critical("{}: Failed to decode union value, switch field {} is no UInt32, for complex type {}.",
                             name, field.name, definition->name.toString());
            return false;
        }
        // Copied before the next line moves `fieldValue` away.
        const uint32_t switchValue = fieldValue.value.UInt32;
        out.fieldValues.emplace_back(field.name, std::move(fieldValue));
        // The switch value is used as an index into `fields`, where index 0 is the switch field
        // itself. With four fields, 1 to 3 are accepted, and 0 or 4 fails.
        if (switchValue < 1 || switchValue >= fields.size()) {
            spdlog::critical("{}: Failed to decode union value at index {} for complex type {}.", name, switchValue,
                             definition->name.toString());
            return false;
        }
        FieldType& chosen = fields[switchValue];
        Variant chosenValue;
        if (!decode(codec, manager, buffer, chosen, chosenValue)) {
            logFieldFailure(chosen);
            return false;
        }
        out.fieldValues.emplace_back(chosen.name, std::move(chosenValue));
        // The other fields are alternatives that are not in the body. With the fields SwitchValue,
        // A and B and a switch of 2, the result holds SwitchValue and B.
        return true;
    }
    return true;
}

// Decodes one value of the field's type: a built-in by its name, an enumeration as a number, or a
// structure by calling itself for its fields. The field's rank is not looked at here; callers call
// it once per element. `out` is assigned only on success, while the buffer may have advanced on
// failure too.
bool Variant::decode(std::shared_ptr<BinaryCodec>& codec, std::shared_ptr<NamespaceManager>& manager,
                     std::shared_ptr<DataBuffer>& buffer, FieldType& field, Variant& out) const
{
    if (!manager || !codec || !buffer) {
        return false;
    }
    ComplexDecodingLimits step(*buffer);
    const QualifiedName& typeName = field.typeName;

    const uint16_t schemaIndex = manager->getIndexByUri(NamespaceManager::BinarySchemaNamespaceUri);
    // Built-in names count only in the binary schema's namespace and in namespace 0. A server's
    // own type called `String` in another namespace goes on to the definition lookup.
    if (typeName.namespaceIndex == schemaIndex || typeName.namespaceIndex == 0) {
        const auto& builtIns = builtInFieldTypes();
        auto builtIn = builtIns.find(typeName.name);
        if (builtIn != builtIns.end()) {
            out = readBuiltIn(builtIn->second, codec, buffer);
            return true;
        }
    }

    const std::string name = manager->getName();
    auto definition = manager->getTypeDefinition(typeName);
    if (!definition) {
        spdlog::critical("{}: Failed to find type definition for field {}, of type [{}].", name, field.name,
                         typeName.toString());
        return false;
    }
    switch (definition->type) {
    case StructuredTypeDefinition::EnumeratedType:
        // The definition's size decides how many bytes are consumed: 32 bits give 4, read as a
        // UInt32. Other sizes, such as 64 bits, fail. The result is the plain number, not the name
        // of the enumeration value.
        switch (definition->lenghInBits / 8) {
        case 1:
            out = read<uint8_t>(codec, buffer);
            return true;
        case 2:
            out = read<uint16_t>(codec, buffer);
            return true;
        case 4:
            out = read<uint32_t>(codec, buffer);
            return true;
        default:
            return false;
        }
    case StructuredTypeDefinition::OpaqueType:
        // The definition describes no fields to read, and without knowing where the value ends the
        // next field could not be found, so the enclosing structure fails.
        return false;
    case StructuredTypeDefinition::StructuredType:
        break;
    default:
        return false;
    }

    // The fields collect apart from `out`, which changes only when the whole body decoded.
    ExpandedComplexValue collected;
    auto& fields = definition->fields;
    size_t firstIndex = 0;
    size_t endIndex = fields.size();
    // A definition with only this one field has no alternatives and is read as an ordinary
    // structure.
    if (fields.size() > 1 && fields[0].name == "SwitchField") {
        uint32_t switchValue = 0;
        codec->decode(buffer, switchValue);
        // Index 0 is the switch field itself, so it cannot be chosen. With three fields, 1 and 2
        // are accepted.
        if (switchValue == 0 || switchValue >= fields.size()) {
            return false;
        }
        collected.fieldValues.emplace_back(fields[0].name, Variant(switchValue));
        // Narrows the loop below to the chosen field: a switch of 2 gives the range from 2 up to,
        // but not including, 3. The alternative passes through the same steps as an ordinary
        // field, so it may be an array as well.
        firstIndex = switchValue;
        endIndex = switchValue + 1;
    }

    const bool allSingle = typeName.namespaceIndex == 0 && typeName.name == "StructuredField";
    for (size_t index = firstIndex; index < endIndex; ++index) {
        FieldType& nested = fields[index];
        // An array field carries its element count in a length field before it or, without
        // one (definitions read from a server's DataTypeDefinition), in the body itself.
        const bool isArrayField = !allSingle && (nested.valueRank > 0 || !nested.lengthField.empty());
        if (!isArrayField) {
            Variant nestedValue;
            if (!decode(codec, manager, buffer, nested, nestedValue)) {
                return false;
            }
            collected.fieldValues.emplace_back(nested.name, std::move(nestedValue));
            continue;
        }

        int32_t count = 0;
        Variant length;
        if (nested.lengthField.empty()) {
            // Length fields are searched in `collected`, that is, among the fields of this
            // structure and not those of the enclosing one. As in decodeFields, a length field
            // that is not found leaves the count at 0.
            codec->decode(buffer, count);
        } else if (takeField(collected.fieldValues, nested.lengthField, length) && !elementCountFrom(length, count)) {
            spdlog::critical("{}: Failed to decode field {} of type {} for complex type {}.", name, nested.name,
                             nested.typeName.toString(), typeName.toString());
            return false;
        }

        StructuredTypeDefinitionPtr elementDefinition;
        // A field with an empty type name in namespace 0 is identified by its data type node id,
        // from which the manager supplies the name to look up.
        if (nested.typeName.namespaceIndex == 0 && nested.typeName.name.empty()) {
            elementDefinition = manager->getTypeDefinition(manager->getTypeNameByTypeDefNodeId(nested.dataTypeNodeId));
        } else {
            elementDefinition = manager->getTypeDefinition(nested.typeName);
        }

        // With a definition, the elements go through decode one at a time. Without one,
        // readBuiltInArray reads them into a typed array, so Int32 elements become an Int32 array
        // here, whereas decodeFields stores them as an array of Variants.
        if (elementDefinition) {
            std::vector<Variant> values;
            std::vector<ExpandedComplexValue> structures;
            for (int32_t i = 0; i < count; ++i) {
                Variant element;
                if (!decode(codec, manager, buffer, nested, element)) {
                    spdlog::critical("{}: Failed to decode element {} of the array for the field {}, of type [{}].",
                                     name, i, field.name, typeName.toString());
                    return false;
                }
                // Enumerations give numbers; they are kept like the numbers of an outer
                // structure's arrays, in a Variant array.
                if (element.type == T_ComplexValue && !element.isArray) {
                    structures.push_back(std::move(element.value.complexValue));
                } else {
                    values.push_back(std::move(element));
                }
            }
            // With a count of 0 this stores an empty structure array, even if the element type is
            // an enumeration.
            collected.fieldValues.emplace_back(nested.name, arrayOf(std::move(values), std::move(structures)));
            continue;
        }

        Variant elements;
        try {
            if (!readBuiltInArray(Variant::typeFromString(nested.typeName.name), codec, buffer, count, elements)) {
                return false;
            }
        } catch (const OperationResult&) {
            // Codec errors go on to Variant::expand, which logs them with their own text. This
            // handler has to stand before the one for std::exception, which turns other exceptions
            // into a logged failure.
            throw;
        } catch (const std::exception& error) {
            spdlog::critical(
                "{}: Failed to decode element array of elements for the field {}, of type [{}], text: [{}].", name,
                field.name, typeName.toString(), error.what());
            return false;
        }
        collected.fieldValues.emplace_back(nested.name, std::move(elements));
    }

    // The first change to `out` for a structure; the earlier returns with false leave it as the
    // caller passed it.
    out = complexVariant(std::move(collected));
    return true;
}

bool Variant::isStructureDefinition() const
{
    // The order of the tests matters: the pointer is looked at only once the Variant is known to
    // hold a single extension object, and is dereferenced only if it is not null. The type id must
    // be node 122 in namespace 0.
    return !isArray && type == T_ExtensionObject && value.extensionObject &&
           value.extensionObject->typeId.nodeId == NodeId(122, 0);
}

// Reads the body into a record. Null means that the Variant is no such object or that decoding
// failed; an object that is not in encoded form gives a record with nothing filled in.
std::shared_ptr<StructureDefinition> Variant::toStructureDefinition() const
{
    if (!isStructureDefinition()) {
        return nullptr;
    }
    auto result = std::make_shared<StructureDefinition>();
    auto encoded = std::dynamic_pointer_cast<EncodedExtensionObject>(value.extensionObject);
    if (!encoded) {
        return result;
    }
    try {
        auto codec = std::make_shared<BinaryCodec>();
        auto buffer = std::make_shared<DataBuffer>(encoded->body);
        // The reads follow the order of the members in the body, and each starts where the
        // previous one ended, so they cannot be rearranged. A field count of zero or below leaves
        // the field list empty.
        codec->decode(buffer, result->defaultEncodingId);
        codec->decode(buffer, result->baseDataType);
        codec->decode(buffer, result->structureType);
        int32_t fieldCount = 0;
        codec->decode(buffer, fieldCount);
        // Fields are appended one by one: a count from the body reserves nothing.
        for (int32_t i = 0; i < fieldCount; ++i) {
            StructureField field;
            codec->decode(buffer, field.name);
            codec->decode(buffer, field.description);
            codec->decode(buffer, field.dataType);
            codec->decode(buffer, field.valueRank);
            int32_t dimensionCount = 0;
            codec->decode(buffer, dimensionCount);
            if (dimensionCount > 0) {
                // Checked before the reserve, so that a wrong count cannot request a huge block. A
                // dimension takes four bytes, so this is a coarse upper bound: with 40 bytes left,
                // 1000 is refused here, while 30 passes and fails in the codec once the bytes run
                // out. The cast needs the preceding test that the count is positive.
                if (static_cast<uint32_t>(dimensionCount) > BinaryCodec::bytesLeft(buffer)) {
                    // Caught by the first handler below, so the caller sees null and not an
                    // exception.
                    throw OperationResult(StatusCode::BadDecodingError, "Invalid array length.");
                }
                field.arrayDimensions.reserve(static_cast<size_t>(dimensionCount));
                for (int32_t d = 0; d < dimensionCount; ++d) {
                    uint32_t dimension = 0;
                    codec->decode(buffer, dimension);
                    field.arrayDimensions.push_back(dimension);
                }
            }
            codec->decode(buffer, field.maxStringLength);
            codec->decode(buffer, field.isOptional);
            result->fields.push_back(std::move(field));
        }
        return result;
    } catch (const OperationResult& error) {
        // The partly filled record is dropped and null returned. In contrast to Variant::expand
        // there is no handler for other exception types; those would reach the caller.
        spdlog::error("Variant: Failed to decode StructureDefinition, error: {}, at {}.", error.toString(),
                      decodingLocation(__LINE__));
    } catch (const std::exception& error) {
        spdlog::error("Variant: Failed to decode StructureDefinition, error: {}, at {}.", error.what(),
                      decodingLocation(__LINE__));
    }
    return nullptr;
}

} // namespace TEV::OpcUa
