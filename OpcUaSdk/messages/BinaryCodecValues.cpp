// Binary encoding of the composite built-in types: Variant, DataValue, DiagnosticInfo and
// ExtensionObject.
#include <opcua/messages/BinaryCodec.h>

#include "messages/BinaryCodecPrimitives.h"
#include "messages/ServiceStructureScope.h"
#include "messages/DecodingDepthGuard.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

namespace TEV::OpcUa {

namespace {

using VariantValue = Variant::VariantValue;

using namespace BinaryCodecPrimitives;

// Marked as not returning, so the default branches of the switches below can end with this call
// and need no break.
[[noreturn]] void throwUnknownVariantType()
{
    throw OperationResult(StatusCode::BadEncodingError, "Unknown Variant value type");
}

// The fewest bytes one element of a Variant array of each built-in type takes.
constexpr std::array<uint8_t, 26> variantElementMinimumSize = {
    1,                                // Empty (refused)
    1,  1, 1, 2, 2, 4, 4, 8, 8, 4, 8, // Boolean .. Double
    4,                                // String
    8,                                // DateTime
    16,                               // Guid
    4,  4,                            // ByteString, XmlElement
    2,  2,                            // NodeId, ExpandedNodeId
    4,                                // StatusCode
    6,                                // QualifiedName
    1,                                // LocalizedText
    3,                                // ExtensionObject
    1,                                // DataValue (read past)
    1,                                // Variant
    1,                                // DiagnosticInfo
};

// Serves the types whose memory layout equals their encoding, which lets a whole array go out in
// one copy. Three Int16 values become the count 3 in four bytes and then six bytes of data.
template <typename T>
void writeNumericArray(FieldWriter& out, const std::vector<T>& values)
{
    // An empty vector is written with length -1, the form of a null array, so the receiver cannot
    // tell empty from null.
    out.put<int32_t>(values.empty() ? -1 : static_cast<int32_t>(values.size()));
    if (!values.empty()) {
        // Little-endian host: the element storage already is the wire form.
        out.putBytes(values.data(), static_cast<uint32_t>(values.size() * sizeof(T)));
    }
}

// For element types that need their own encoding. The callback decides how one element is written;
// the length rule is the same as for numeric arrays, with -1 for an empty list.
template <typename T, typename WriteElement>
void writeElements(FieldWriter& out, const std::vector<T>& values, WriteElement&& writeElement)
{
    out.put<int32_t>(values.empty() ? -1 : static_cast<int32_t>(values.size()));
    for (const T& element : values) {
        writeElement(element);
    }
}

// Shortcut for types that have a matching write function. Types that must be cast or written
// straight to the buffer use the form with a callback.
template <typename T>
void writeElements(FieldWriter& out, const std::vector<T>& values)
{
    writeElements(out, values, [&](const T& element) { write(out, element); });
}

void writeDiagnosticInfo(FieldWriter& out, const DiagnosticInfo& value)
{
    // The chain is walked, not recursed, so a long one cannot exhaust the stack.
    for (const DiagnosticInfo* level = &value; level != nullptr; level = level->innerDiagnosticInfo.get()) {
        // The mask announces which fields follow, and absent ones take no space. For the four
        // index fields absent means -1, because 0 is a valid index; for the text it means empty
        // and for the status Good. A level with symbolicId 5 and nothing else is the byte 0x01 and
        // then the 5.
        uint8_t mask = 0;
        if (level->symbolicId != -1)
            mask |= 0x01;
        if (level->namespaceUri != -1)
            mask |= 0x02;
        if (level->localizedText != -1)
            mask |= 0x04;
        if (level->locale != -1)
            mask |= 0x08;
        if (!level->additionalInfo.empty())
            mask |= 0x10;
        if (level->innerStatusCode != StatusCode::Good)
            mask |= 0x20;
        // This bit has no data of its own in this pass. It promises that another level follows,
        // which the next turn of the loop writes; bit and loop condition test the same pointer and
        // so agree.
        if (level->innerDiagnosticInfo)
            mask |= 0x40;
        out.put(mask);
        if (mask & 0x01)
            out.put(level->symbolicId);
        if (mask & 0x02)
            out.put(level->namespaceUri);
        // The locale is written before the localized text although its bit is the higher one. The
        // wire order is not the order of the bits, and the decoder reads in the same sequence.
        if (mask & 0x08)
            out.put(level->locale);
        if (mask & 0x04)
            out.put(level->localizedText);
        if (mask & 0x10)
            write(out, level->additionalInfo);
        if (mask & 0x20)
            out.put(static_cast<uint32_t>(level->innerStatusCode));
    }
}

// Constructs the live array member of a cleared Variant in place from decoded elements.
template <typename T>
void placeArray(Variant& variant, Variant::dataType type, std::vector<T> VariantValue::*member,
                std::vector<T>&& elements)
{
    // The count is taken before the move, since the moved-from vector no longer tells it.
    const uint32_t count = static_cast<uint32_t>(elements.size());
    // A cleared Variant has no live object in its union, so assigning to the member would work on
    // a vector that does not exist. Placement new starts its lifetime. The Variant must have been
    // cleared before, otherwise the old member would be overwritten without being destroyed.
    new (&(variant.value.*member)) std::vector<T>(std::move(elements));
    // The type is set after the member exists, because it tells later code which member of the
    // union is alive.
    variant.type = type;
    variant.isArray = true;
    variant.arrayLength = count;
}

// Constructs the live scalar member of a cleared Variant in place. The member alone names the
// type, so the value is always one to move from.
template <typename T>
void placeScalar(Variant& variant, Variant::dataType type, T VariantValue::*member, std::type_identity_t<T>&& scalar)
{
    // As for arrays, the member is constructed and not assigned, and the type follows once it
    // stands.
    new (&(variant.value.*member)) T(std::move(scalar));
    variant.type = type;
    variant.isArray = false;
    variant.arrayLength = 0;
}

template <typename T>
void decodeNumericArray(DataBufferPtr& buffer, Variant& variant, Variant::dataType type,
                        std::vector<T> VariantValue::*member, uint32_t count)
{
    // The elements are read into a local vector first, so a short read throws while the Variant is
    // still without a value. The count was checked against the element size beforehand, which
    // keeps count times size within the bytes left: three doubles need 24.
    std::vector<T> elements(count);
    if (count > 0) {
        buffer->sgetn(elements.data(), static_cast<uint32_t>(count * sizeof(T)));
    }
    placeArray(variant, type, member, std::move(elements));
}

template <typename T>
void decodeElements(BinaryCodec& codec, DataBufferPtr& buffer, Variant& variant, Variant::dataType type,
                    std::vector<T> VariantValue::*member, uint32_t count)
{
    // For types of varying length the count check was made with the smallest possible element. A
    // list that passes it can still run out of data in this loop; the exception then leaves the
    // Variant without an array.
    std::vector<T> elements(count);
    for (T& element : elements) {
        codec.decode(buffer, element);
    }
    placeArray(variant, type, member, std::move(elements));
}

// A structure is read by the id of its encoding. One that has a body but names no encoding holds
// nothing anybody can read: node-opcua sends a copy of a structure it could not decode itself in
// this form, its id and its body lost in the copy.
bool isStructureWithoutEncoding(const ExtensionObject::Ptr& object)
{
    // A null pointer is an object without a body and is fine. The namespace URI is tested too,
    // because an expanded id may name its namespace by text instead of by index.
    return object && object->typeId.nodeId.isNull() && object->typeId.namespaceURI.empty();
}

bool holdsStructureWithoutEncoding(const Variant& value)
{
    // Nested Variants need no look here: each was checked by its own decode call, and an affected
    // one already made the array around it count as not held.
    if (value.type != Variant::T_ExtensionObject) {
        return false;
    }
    if (!value.isArray) {
        return isStructureWithoutEncoding(value.value.extensionObject);
    }
    const auto& elements = value.value.extensionObjectArray;
    return std::any_of(elements.begin(), elements.end(), isStructureWithoutEncoding);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Variant

void BinaryCodec::encode(DataBufferPtr& buffer, const Variant& value)
{
    // The writer gathers small fields before they reach the buffer. Code that writes to the buffer
    // directly has to flush the writer first, as the extension object branches do.
    FieldWriter out(buffer);
    writeVariant(out, buffer, value);
}

void BinaryCodec::writeVariant(FieldWriter& out, DataBufferPtr& buffer, const Variant& value)
{
    const uint8_t typeId = value.type;
    // The low six bits hold the type, 0x80 marks an array and 0x40 says that dimensions follow. An
    // Int32 array, type 6, with dimensions has the mask 0xC6. Dimensions on a scalar are not
    // written, since the bit is set for arrays alone.
    uint8_t mask = typeId;
    if (value.isArray) {
        mask |= 0x80;
        if (!value.arrayDimensions.empty()) {
            mask |= 0x40;
        }
    }
    out.put(mask);
    if (typeId > Variant::T_DiagnosticInfo) {
        throwUnknownVariantType();
    }

    const VariantValue& v = value.value;
    if (value.isArray) {
        writeVariantArray(out, buffer, value);
    } else {
        switch (value.type) {
        case Variant::T_Empty:
            break;
        case Variant::T_Boolean:
            // Written as one explicit byte, 1 or 0, so the wire form does not depend on how the
            // host stores a bool.
            out.put<uint8_t>(v.Boolean ? 1 : 0);
            break;
        case Variant::T_SByte:
            out.put(v.SByte);
            break;
        case Variant::T_Byte:
            out.put(v.Byte);
            break;
        case Variant::T_Int16:
            out.put(v.Int16);
            break;
        case Variant::T_UInt16:
            out.put(v.UInt16);
            break;
        case Variant::T_Int32:
            out.put(v.Int32);
            break;
        case Variant::T_UInt32:
            out.put(v.UInt32);
            break;
        case Variant::T_Int64:
            out.put(v.Int64);
            break;
        case Variant::T_UInt64:
            out.put(v.UInt64);
            break;
        case Variant::T_Float:
            out.put(v.Float);
            break;
        case Variant::T_Double:
            out.put(v.Double);
            break;
        case Variant::T_String:
            write(out, v.String);
            break;
        case Variant::T_DateTime:
            out.put<int64_t>(v.dateTime.value);
            break;
        case Variant::T_Guid:
            write(out, v.guid);
            break;
        case Variant::T_ByteString:
            write(out, v.byteString);
            break;
        case Variant::T_XmlElement:
            write(out, static_cast<const std::string&>(v.xml));
            // The cast picks the string overload of write: an XML element has the same
            // length-prefixed form as a string.
            break;
        case Variant::T_NodeId:
            write(out, v.nodeId);
            break;
        case Variant::T_ExpandedNodeId:
            write(out, v.expandenNodeId);
            break;
        case Variant::T_StatusCode:
            out.put(static_cast<uint32_t>(v.statusCode));
            break;
        case Variant::T_QualifiedName:
            write(out, v.qualifiedName);
            break;
        case Variant::T_LocalizedText:
            write(out, v.localizedText);
            break;
        case Variant::T_ExtensionObject:
            // The extension object is encoded straight into the buffer. Without the flush the mask
            // byte, still waiting in the writer, would land behind the body it announces.
            out.flush();
            encode(buffer, v.extensionObject);
            break;
        case Variant::T_DiagnosticInfo:
            writeDiagnosticInfo(out, v.diagnosticInfo);
            break;
        case Variant::T_Variant:
            // The encoding permits Variants inside a Variant as an array and not as a single
            // value, so this is refused here while writeVariantArray accepts the same type.
            throw OperationResult(StatusCode::BadEncodingError, "Variant value cannot have nested Variant type value");
        default:
            throwUnknownVariantType();
        }
    }

    // Dimensions come after the elements. A 2 by 3 matrix is written as the count 6 and its
    // elements, then the number of dimensions 2, then 2 and 3.
    if (mask & 0x40) {
        out.put<int32_t>(static_cast<int32_t>(value.arrayDimensions.size()));
        for (const uint32_t dimension : value.arrayDimensions) {
            out.put(dimension);
        }
    }
}

void BinaryCodec::writeVariantArray(FieldWriter& out, DataBufferPtr& buffer, const Variant& value)
{
    const VariantValue& v = value.value;
    switch (value.type) {
    case Variant::T_Empty:
        // Without an element type there is nothing to write but the length of a null array.
        out.put<int32_t>(-1);
        break;
    case Variant::T_Boolean: {
        const std::vector<bool>& bits = v.BooleanArray;
        out.put<int32_t>(bits.empty() ? -1 : static_cast<int32_t>(bits.size()));
        // A vector of bool packs its values into bits and has no byte storage to copy from. It is
        // spread out first: true, false, true becomes 01 00 01.
        std::vector<uint8_t> bytes(bits.begin(), bits.end());
        if (!bytes.empty()) {
            out.putBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
        break;
    }
    case Variant::T_SByte:
        writeNumericArray(out, v.SByteArray);
        break;
    case Variant::T_Byte:
        writeNumericArray(out, v.ByteArray);
        break;
    case Variant::T_Int16:
        writeNumericArray(out, v.Int16Array);
        break;
    case Variant::T_UInt16:
        writeNumericArray(out, v.UInt16Array);
        break;
    case Variant::T_Int32:
        writeNumericArray(out, v.Int32Array);
        break;
    case Variant::T_UInt32:
        writeNumericArray(out, v.UInt32Array);
        break;
    case Variant::T_Int64:
        writeNumericArray(out, v.Int64Array);
        break;
    case Variant::T_UInt64:
        writeNumericArray(out, v.UInt64Array);
        break;
    case Variant::T_Float:
        writeNumericArray(out, v.FloatArray);
        break;
    case Variant::T_Double:
        writeNumericArray(out, v.DoubleArray);
        break;
    case Variant::T_String:
        writeElements(out, v.StringArray);
        break;
    case Variant::T_DateTime:
        writeElements(out, v.dateTimeArray, [&](const DateTime& element) { out.put<int64_t>(element.value); });
        break;
    case Variant::T_Guid:
        writeElements(out, v.guidArray);
        break;
    case Variant::T_ByteString:
        writeElements(out, v.byteStringArray);
        break;
    case Variant::T_XmlElement:
        writeElements(out, v.xmlArray,
                      [&](const XmlElement& element) { write(out, static_cast<const std::string&>(element)); });
        break;
    case Variant::T_NodeId:
        writeElements(out, v.nodeIdArray, [&](const NodeId& element) { write(out, element); });
        break;
    case Variant::T_ExpandedNodeId:
        writeElements(out, v.expandenNodeIdArray);
        break;
    case Variant::T_StatusCode:
        writeElements(out, v.statusCodeArray, [&](StatusCode element) { out.put(static_cast<uint32_t>(element)); });
        break;
    case Variant::T_QualifiedName:
        writeElements(out, v.qualifiedNameArray);
        break;
    case Variant::T_LocalizedText:
        writeElements(out, v.localizedTextArray);
        break;
    case Variant::T_ExtensionObject:
        writeElements(out, v.extensionObjectArray, [&](const ExtensionObject::Ptr& element) {
            // Needed before every element, not just once: encoding the previous one wrote to the
            // buffer, and the writer may hold the array length or other fields that belong in
            // front.
            out.flush();
            encode(buffer, element);
        });
        break;
    case Variant::T_Variant:
        // Each element writes its own mask and may itself be an array, so this call is recursive.
        // The writer is shared, which keeps the fields of all levels in order.
        writeElements(out, v.variantArray, [&](const Variant& element) { writeVariant(out, buffer, element); });
        break;
    case Variant::T_DiagnosticInfo:
        writeElements(out, v.diagnosticInfoArray,
                      [&](const DiagnosticInfo& element) { writeDiagnosticInfo(out, element); });
        break;
    default:
        throwUnknownVariantType();
    }
}

void BinaryCodec::decode(DataBufferPtr& buffer, Variant& value)
{
    // Variants can contain Variants and structures, and each level is a further call on the stack.
    // The guard limits this nesting and gives its level back when the function is left, by
    // exception too.
    DecodingDepthGuard depthGuard;
    // Structures within a value belong to the user and stay in encoded form, even if they carry a
    // standard id and the Variant is part of a notification. They can then be written back as they
    // came.
    ServiceStructureScope keepBodies(false);
    // Besides dropping the old value this prepares the union: placeArray and placeScalar construct
    // their member in place and rely on there being none alive.
    value.clear();
    const uint8_t mask = get<uint8_t>(buffer);
    // Removes the two flag bits. The mask 0xC6 gives type 6, and the flags 0x80 and 0x40 are
    // tested separately below.
    const uint8_t typeId = mask & 0x3F;
    const bool held =
        (mask & 0x80) ? decodeVariantArray(buffer, value, typeId) : decodeVariantScalar(buffer, value, typeId);
    // Dimensions are read even if the value was not held. They are part of the Variant, and
    // skipping them would leave the buffer short of its end, so the caller could not go on.
    if (mask & 0x40) {
        decode(buffer, value.arrayDimensions);
    }
    if (!held || holdsStructureWithoutEncoding(value)) {
        // Read to its end, so whoever catches this can go on with what follows the Variant.
        value.clear();
        // decodeVariantArray sets this flag before it knows whether the value can be held, and the
        // dimensions were filled above. Both are reset so that the caller finds an empty scalar.
        value.isArray = false;
        value.arrayDimensions.clear();
        // Two cases meet here. If held is false, the type itself does not fit into a Variant and
        // the exception keeps the code it was built with; if held is true, the type fits but a
        // structure in it has no usable id.
        UnsupportedVariantValue readPast(typeId);
        if (held) {
            // Read past like a value a Variant cannot hold, but lost for its content.
            readPast.code = StatusCode::BadDecodingError;
            readPast.text = LocalizedText("en", "Variant of type " + std::to_string(typeId) +
                                                    " holds a structure with a body but no encoding id; "
                                                    "it was read past.");
        }
        // This exception type is a promise that the buffer stands right behind the Variant.
        // Failures that leave the position unknown must use another type, since the callers catch
        // this one and read on.
        throw readPast;
    }
}

bool BinaryCodec::decodeVariantArray(DataBufferPtr& buffer, Variant& value, uint8_t typeId)
{
    value.isArray = true;
    if (typeId == Variant::T_Empty || typeId > Variant::T_DiagnosticInfo) {
        // Nothing tells how long these elements are: the rest of the message cannot be found.
        throw OperationResult(StatusCode::BadDecodingError,
                              "Decoding of Variant array of type " + std::to_string(typeId) + "is not supported yet");
    }
    // The range check above makes the table lookup valid. The minimum size ties the count to the
    // data: 100 doubles need 800 bytes, so with 300 bytes left the array is refused before its
    // vector is created.
    const uint32_t count = decodeArrayLength(buffer, variantElementMinimumSize[typeId]);
    switch (typeId) {
    case Variant::T_DataValue: {
        // Well-formed, but no Variant holds a DataValue: each element is read and dropped.
        DataValue skipped;
        // One object is reused for the whole list, as its content is not needed. A DataValue whose
        // own value cannot be held does not throw here; its decoder turns that into a status.
        for (uint32_t i = 0; i < count; ++i) {
            decode(buffer, skipped);
        }
        return false;
    }
    case Variant::T_Variant: {
        // An element that cannot be held is read past; the array as a whole is then not held
        // either, so no value passes with one of its elements quietly missing.
        bool held = true;
        std::vector<Variant> elements(count);
        for (Variant& element : elements) {
            try {
                decode(buffer, element);
            } catch (const UnsupportedVariantValue&) {
                // The loop goes on after this, so that the remaining elements are consumed too.
                // Stopping here would leave the buffer in the middle of the array.
                held = false;
            }
        }
        if (held) {
            placeArray(value, Variant::T_Variant, &VariantValue::variantArray, std::move(elements));
        }
        return held;
    }
    case Variant::T_Boolean: {
        // Read as bytes first, since a vector of bool offers no storage to read into. Any byte
        // other than 0 counts as true.
        std::vector<uint8_t> bytes(count);
        if (count > 0) {
            buffer->sgetn(bytes.data(), count);
        }
        std::vector<bool> bits(count);
        for (uint32_t i = 0; i < count; ++i) {
            bits[i] = bytes[i] != 0;
        }
        placeArray(value, Variant::T_Boolean, &VariantValue::BooleanArray, std::move(bits));
        break;
    }
// The two macros pair a type tag with its union member; one reads the elements in a single copy,
// the other one at a time. Tag and member must belong together, because the tag later decides
// which member is used.
#define QUARVO_NUMERIC_ARRAY(Tag, Member)                                                                              \
    case Variant::Tag:                                                                                                 \
        decodeNumericArray(buffer, value, Variant::Tag, &VariantValue::Member, count);                                 \
        break;
#define QUARVO_ELEMENT_ARRAY(Tag, Member)                                                                              \
    case Variant::Tag:                                                                                                 \
        decodeElements(*this, buffer, value, Variant::Tag, &VariantValue::Member, count);                              \
        break;
        QUARVO_NUMERIC_ARRAY(T_SByte, SByteArray)
        QUARVO_NUMERIC_ARRAY(T_Byte, ByteArray)
        QUARVO_NUMERIC_ARRAY(T_Int16, Int16Array)
        QUARVO_NUMERIC_ARRAY(T_UInt16, UInt16Array)
        QUARVO_NUMERIC_ARRAY(T_Int32, Int32Array)
        QUARVO_NUMERIC_ARRAY(T_UInt32, UInt32Array)
        QUARVO_NUMERIC_ARRAY(T_Int64, Int64Array)
        QUARVO_NUMERIC_ARRAY(T_UInt64, UInt64Array)
        QUARVO_NUMERIC_ARRAY(T_Float, FloatArray)
        QUARVO_NUMERIC_ARRAY(T_Double, DoubleArray)
        QUARVO_ELEMENT_ARRAY(T_String, StringArray)
        QUARVO_ELEMENT_ARRAY(T_DateTime, dateTimeArray)
        QUARVO_ELEMENT_ARRAY(T_Guid, guidArray)
        QUARVO_ELEMENT_ARRAY(T_ByteString, byteStringArray)
        QUARVO_ELEMENT_ARRAY(T_XmlElement, xmlArray)
        QUARVO_ELEMENT_ARRAY(T_NodeId, nodeIdArray)
        QUARVO_ELEMENT_ARRAY(T_ExpandedNodeId, expandenNodeIdArray)
        QUARVO_ELEMENT_ARRAY(T_StatusCode, statusCodeArray)
        QUARVO_ELEMENT_ARRAY(T_QualifiedName, qualifiedNameArray)
        QUARVO_ELEMENT_ARRAY(T_LocalizedText, localizedTextArray)
        QUARVO_ELEMENT_ARRAY(T_ExtensionObject, extensionObjectArray)
        QUARVO_ELEMENT_ARRAY(T_DiagnosticInfo, diagnosticInfoArray)
#undef QUARVO_NUMERIC_ARRAY
#undef QUARVO_ELEMENT_ARRAY
    default:
        // Types without an element layout were refused at the top and the others have a case, so
        // this branch is not reached by a type number from the wire.
        break;
    }
    return true;
}

bool BinaryCodec::decodeVariantScalar(DataBufferPtr& buffer, Variant& value, uint8_t typeId)
{
    switch (typeId) {
    case Variant::T_Empty:
        break;
    case Variant::T_Boolean: {
        bool v;
        decode(buffer, v);
        value = v;
        break;
    }
    case Variant::T_SByte:
        // The template argument matters twice in these cases: it sets how many bytes are read and,
        // through the assignment, which type the Variant takes. int8_t and uint8_t read the same
        // byte but give SByte and Byte.
        value = get<int8_t>(buffer);
        break;
    case Variant::T_Byte:
        value = get<uint8_t>(buffer);
        break;
    case Variant::T_Int16:
        value = get<int16_t>(buffer);
        break;
    case Variant::T_UInt16:
        value = get<uint16_t>(buffer);
        break;
    case Variant::T_Int32:
        value = get<int32_t>(buffer);
        break;
    case Variant::T_UInt32:
        value = get<uint32_t>(buffer);
        break;
    case Variant::T_Int64:
        value = get<int64_t>(buffer);
        break;
    case Variant::T_UInt64:
        value = get<uint64_t>(buffer);
        break;
    case Variant::T_Float:
        value = get<float>(buffer);
        break;
    case Variant::T_Double:
        value = get<double>(buffer);
        break;
// The value is decoded into a local before the member is constructed. If decoding throws, the
// Variant has no half-built member that its destructor would have to deal with.
#define QUARVO_SCALAR(Tag, Type, Member)                                                                               \
    case Variant::Tag: {                                                                                               \
        Type decodedValue;                                                                                             \
        decode(buffer, decodedValue);                                                                                  \
        placeScalar(value, Variant::Tag, &VariantValue::Member, std::move(decodedValue));                              \
        break;                                                                                                         \
    }
        QUARVO_SCALAR(T_String, std::string, String)
        QUARVO_SCALAR(T_DateTime, DateTime, dateTime)
        QUARVO_SCALAR(T_Guid, Guid, guid)
        QUARVO_SCALAR(T_ByteString, ByteString, byteString)
        QUARVO_SCALAR(T_XmlElement, XmlElement, xml)
        QUARVO_SCALAR(T_NodeId, NodeId, nodeId)
        QUARVO_SCALAR(T_ExpandedNodeId, ExpandedNodeId, expandenNodeId)
        QUARVO_SCALAR(T_StatusCode, StatusCode, statusCode)
        QUARVO_SCALAR(T_QualifiedName, QualifiedName, qualifiedName)
        QUARVO_SCALAR(T_LocalizedText, LocalizedText, localizedText)
        QUARVO_SCALAR(T_ExtensionObject, ExtensionObject::Ptr, extensionObject)
        QUARVO_SCALAR(T_DiagnosticInfo, DiagnosticInfo, diagnosticInfo)
#undef QUARVO_SCALAR
    case Variant::T_DataValue: {
        // Well-formed, but no Variant holds a DataValue: it is read and dropped.
        DataValue skipped;
        // The value has to be decoded to find its end, as its mask decides how long it is.
        // Returning false then makes the caller report the type as read past.
        decode(buffer, skipped);
        return false;
    }
    case Variant::T_Variant: {
        // A scalar Variant holds no Variant either; the inner one is read and dropped.
        Variant skipped;
        // The inner value not being held makes no difference, since it is dropped anyway and was
        // read to its end. Other failures pass through, because after them the position is
        // unknown.
        try {
            decode(buffer, skipped);
        } catch (const UnsupportedVariantValue&) {
        }
        return false;
    }
    default:
        // Reached for type numbers above 25, which six bits can express. Their length is unknown,
        // so this is a decoding failure and not a value that was read past.
        throw OperationResult(StatusCode::BadDecodingError,
                              "Decoding of Variant of type " + std::to_string(typeId) + "is not supported yet");
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// DataValue

void BinaryCodec::encode(DataBufferPtr& buffer, const DataValue& value)
{
    FieldWriter out(buffer);
    writeDataValue(out, buffer, value);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const std::vector<DataValue>& values, bool emptyAsZero)
{
    // Room for a few dozen values at a time.
    FieldWriter out(buffer, 2048);
    // Some receivers need to see an empty list as such and others accept a null one, so the caller
    // chooses: an empty vector gives 0 with emptyAsZero and -1 without it.
    out.put<int32_t>(values.empty() ? (emptyAsZero ? 0 : -1) : static_cast<int32_t>(values.size()));
    for (const DataValue& value : values) {
        writeDataValue(out, buffer, value);
    }
}

void BinaryCodec::writeDataValue(FieldWriter& out, DataBufferPtr& buffer, const DataValue& value)
{
    // Fields with their default value are left out and take no space. A value with status Good and
    // just a source time stamp has the mask 0x05: the value bit 0x01 and the time stamp bit 0x04.
    uint8_t mask = 0;
    if (value.value.type != Variant::T_Empty)
        mask |= 0x01;
    if (value.statusCode != StatusCode::Good)
        mask |= 0x02;
    if (value.sourceTimestamp.value != 0)
        mask |= 0x04;
    if (value.serverTimestamp.value != 0)
        mask |= 0x08;
    if (value.sourcePicoSeconds != 0)
        mask |= 0x10;
    if (value.serverPicoSeconds != 0)
        mask |= 0x20;
    if (value.clientTimestamp.value != 0)
        mask |= 0x40;
    out.put(mask);
    if (mask & 0x01)
        writeVariant(out, buffer, value.value);
    if (mask & 0x02)
        out.put(static_cast<uint32_t>(value.statusCode));
    if (mask & 0x04)
        out.put<int64_t>(value.sourceTimestamp.value);
    // Each picosecond field directly follows its time stamp, so 0x10 comes before 0x08 here.
    // Writing in the order of the bits would make the receiver take one field for another.
    if (mask & 0x10)
        out.put(value.sourcePicoSeconds);
    if (mask & 0x08)
        out.put<int64_t>(value.serverTimestamp.value);
    if (mask & 0x20)
        out.put(value.serverPicoSeconds);
    // The client time stamp comes last, and the decoder below reads it back under the same bit.
    if (mask & 0x40)
        out.put<int64_t>(value.clientTimestamp.value);
}

void BinaryCodec::decode(DataBufferPtr& buffer, DataValue& value)
{
    const uint8_t mask = get<uint8_t>(buffer);
    // Remembers why the value was lost until the status has been read. Setting the status at once
    // would not last, because the next step overwrites it.
    std::optional<StatusCode> lostBecause;
    if (mask & 0x01) {
        try {
            decode(buffer, value.value);
        } catch (const UnsupportedVariantValue& readPast) {
            // Only this value is lost: its status says so, and its time stamps and everything
            // after it are read as usual.
            lostBecause = readPast.code;
        }
    }
    // The status of the server is read even if the value was lost, since its four bytes stand
    // before the time stamps. Without the bit the status is Good.
    value.statusCode = (mask & 0x02) ? static_cast<StatusCode>(get<uint32_t>(buffer)) : StatusCode::Good;
    if (lostBecause) {
        // The reason for the loss wins over the received status. A Good status next to a missing
        // value would look like a valid reading of nothing.
        value.statusCode = *lostBecause;
    }
    if (mask & 0x04)
        decode(buffer, value.sourceTimestamp);
    value.sourcePicoSeconds = (mask & 0x10) ? get<uint16_t>(buffer) : 0;
    if (mask & 0x08)
        decode(buffer, value.serverTimestamp);
    value.serverPicoSeconds = (mask & 0x20) ? get<uint16_t>(buffer) : 0;
    value.clientTimestamp = DateTime((mask & 0x40) ? get<int64_t>(buffer) : 0);
}

// ---------------------------------------------------------------------------------------------
// DiagnosticInfo

void BinaryCodec::encode(DataBufferPtr& buffer, const DiagnosticInfo& value)
{
    FieldWriter out(buffer);
    writeDiagnosticInfo(out, value);
}

void BinaryCodec::decode(DataBufferPtr& buffer, DiagnosticInfo& value)
{
    // Fields whose bit is missing are not touched below, so they keep the state that clear gives
    // them. It also drops an inner chain left from an earlier decode.
    value.clear();
    DiagnosticInfo* level = &value;
    // A loop takes the place of recursion, as in the encoder, and one turn reads one level. The
    // depth starts at 1 for the outermost, so maxDecodingDepth counts that level as well.
    for (int depth = 1;; ++depth) {
        const uint8_t mask = get<uint8_t>(buffer);
        if (mask & 0x01)
            level->symbolicId = get<int32_t>(buffer);
        if (mask & 0x02)
            level->namespaceUri = get<int32_t>(buffer);
        // Read before the localized text, in the order of the wire and not of the bits.
        if (mask & 0x08)
            level->locale = get<int32_t>(buffer);
        if (mask & 0x04)
            level->localizedText = get<int32_t>(buffer);
        if (mask & 0x10)
            decode(buffer, level->additionalInfo);
        if (mask & 0x20)
            decode(buffer, level->innerStatusCode);
        if (!(mask & 0x40)) {
            return;
        }
        // Tested before the next level is created: a chain of exactly maxDecodingDepth levels is
        // accepted, one more is refused.
        if (depth >= maxDecodingDepth) {
            throwDecodingError("Maximum nesting depth of encoded value exceeded.");
        }
        // Every level owns the next one, so destroying or clearing the outermost frees the chain.
        // The plain pointer is just the position of the loop in it.
        level->innerDiagnosticInfo = std::make_unique<DiagnosticInfo>();
        level = level->innerDiagnosticInfo.get();
    }
}

// ---------------------------------------------------------------------------------------------
// ExtensionObject

void BinaryCodec::encode(DataBufferPtr& buffer, const ExtensionObject::Ptr& value)
{
    if (!value) {
        // The shortest form of an object that is not there: the first two bytes are the null node
        // id in its two-byte encoding, the third says that no body follows.
        const uint8_t nullObject[3] = {0x00, 0x00, 0x00};
        buffer->sputn(nullObject, 3);
        return;
    }
    const ExpandedNodeId typeId = extensionObjectEncodingId(*value);
    encode(buffer, typeId);

    // An object kept in encoded form goes back with the bytes it came with and does not pass
    // through encodeExtensionObjectBody, which serves the decoded structures.
    if (const auto* encoded = dynamic_cast<const EncodedExtensionObject*>(value.get())) {
        // An XML or JSON body keeps its encoding byte, so it is not passed off as a binary body.
        const auto bodyType = encoded->bodyType;
        const bool textBody =
            bodyType == ExtensibleParameterBodyType::Xml || bodyType == ExtensibleParameterBodyType::Json;
        put<uint8_t>(buffer, textBody ? static_cast<uint8_t>(bodyType) : 0x01);
        // The length field is a signed 32-bit number, so 0x7FFFFFFF bytes is the largest body it
        // can state. A larger size would turn negative in the cast and be read as an invalid
        // length.
        if (encoded->body.size() > 0x7FFFFFFFu) {
            throw OperationResult(StatusCode::BadEncodingError, "ExtensionObject body is too long to be encoded.");
        }
        put<int32_t>(buffer, static_cast<int32_t>(encoded->body.size()));
        if (!encoded->body.empty()) {
            buffer->sputn(encoded->body.data(), static_cast<uint32_t>(encoded->body.size()));
        }
        return;
    }

    // The body goes into a buffer of its own first: with a transport attached, the message may
    // be cut into chunks while the body is written, and a length patched in afterwards would
    // land in the wrong chunk.
    auto body = std::make_shared<DataBuffer>();
    encodeExtensionObjectBody(body, *value);
    // 0x01 announces a binary body. Its size is final at this point, so length and content can be
    // written in order.
    put<uint8_t>(buffer, 0x01);
    put<int32_t>(buffer, static_cast<int32_t>(body->size()));
    if (body->size() > 0) {
        buffer->sputn(body->data(), body->size());
    }
}

void BinaryCodec::decode(DataBufferPtr& buffer, ExtensionObject::Ptr& value)
{
    // Structures can hold Variants and Variants can hold structures. Both decoders take a guard,
    // so a chain that alternates between them is limited too.
    DecodingDepthGuard depthGuard;
    value.reset();
    ExpandedNodeId typeId;
    decode(buffer, typeId);
    const uint8_t encoding = get<uint8_t>(buffer);
    switch (encoding) {
    case 0x00:
        // No body follows, and the result is a null pointer. A type id that came with it is not
        // kept.
        return;
    case 0x01: {
        // The body is read as a ByteString: a null one (length -1) is a body of no bytes.
        const int32_t length = get<int32_t>(buffer);
        // Lengths below -1 are invalid, and a positive one must fit into what is left: with 4
        // bytes remaining, a length of 5 is refused. The sign is tested before the conversion to
        // unsigned, which would turn a negative length into a huge one.
        if (length < -1 || (length > 0 && static_cast<uint32_t>(length) > bytesLeft(buffer))) {
            throwDecodingError("Invalid ByteString body length.");
        }
        const uint32_t size = length > 0 ? static_cast<uint32_t>(length) : 0;
        // The body gets a buffer of its own. Its decoder cannot run on into the rest of the
        // message, and the message moves on by exactly the stated length, even if the decoder
        // leaves bytes unread.
        auto body = std::make_shared<DataBuffer>(size, uint8_t{0});
        if (size > 0) {
            buffer->sgetn(body->data(), size);
        }
        // Yields a service structure, an object in encoded form or null, depending on the type id
        // and on the scope that is active at this moment.
        value = decodeExtensionObjectBody(typeId, body);
        return;
    }
    case 0x02:
    case 0x03: {
        // XML and JSON bodies are kept as bytes and not parsed. The encoding byte is stored as the
        // body type, from which the encoder writes the same byte back.
        ByteString bytes;
        decode(buffer, bytes);
        value =
            std::make_shared<EncodedExtensionObject>(typeId, static_cast<ExtensibleParameterBodyType>(encoding), bytes);
        return;
    }
    default:
        // The standard defines no other body encoding: its length and bytes cannot be skipped.
        throwDecodingError("Invalid ExtensionObject encoding byte.");
    }
}

} // namespace TEV::OpcUa
