// One value of every kind a server can send: each built-in type as a scalar and as an array,
// a matrix, a structure the library does not model, null and a value with a Bad status.
#pragma once

#include <opcua/types/DataValue.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Guid.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>
#include <opcua/types/XmlElement.h>

#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// Pairs a value with a label, so that a failing check can tell which kind it was about.
struct NamedValue {
    std::string name;
    TEV::OpcUa::DataValue dataValue;
};

// Builds the list afresh on each call, so a caller may change its copy. The labels are all
// different and can serve as keys.
inline std::vector<NamedValue> everyKindOfValue()
{
    using namespace TEV::OpcUa;
    Guid guid;
    guid.parse("{72962b91-fa75-4ae6-8d28-b404dc7daf63}");
    DateTime time;
    // The fraction of 250 ms shows whether a consumer keeps more than whole seconds.
    time.parse("2024-05-01 10:00:00.250");
    DiagnosticInfo diagnostic;
    diagnostic.additionalInfo = "more";
    // Held by shared pointer: the scalar entry and both elements of the array entry below refer to
    // this one object.
    auto structure = std::make_shared<EncodedExtensionObject>(
        ExpandedNodeId(NodeId(916, 0)), ExtensibleParameterBodyType::ByteString,
        ByteString{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    Variant matrix(std::vector<int32_t>{1, 2, 3, 4, 5, 6});
    // The product of the dimensions must equal the number of elements in the flat vector: 2 times
    // 3 is 6.
    matrix.arrayDimensions = {2, 3};

    std::vector<NamedValue> values;
    // Status and value are set independently, which lets the last entries combine a Bad status
    // with or without a value.
    auto add = [&values](const std::string& name, const Variant& value, StatusCode status = StatusCode::Good) {
        NamedValue named{name, {}};
        named.dataValue.value = value;
        named.dataValue.statusCode = status;
        values.push_back(named);
    };
    add("Null", Variant());
    add("Boolean", Variant(true));
    // The casts choose the built-in type; a plain -8 would be an int.
    add("SByte", Variant(int8_t(-8)));
    add("Byte", Variant(uint8_t(200)));
    add("Int16", Variant(int16_t(-1600)));
    add("UInt16", Variant(uint16_t(60000)));
    add("Int32", Variant(int32_t(-320000)));
    // Beyond the signed 32-bit maximum of 2147483647, so narrowing to a signed type would change
    // it. The UInt64 entry likewise exceeds the signed 64-bit maximum.
    add("UInt32", Variant(uint32_t(4000000000u)));
    add("Int64", Variant(int64_t(-6400000000LL)));
    add("UInt64", Variant(uint64_t(18000000000000000000ULL)));
    add("Float", Variant(1.5f));
    add("Double", Variant(2.25));
    // The apostrophe ends a single-quoted literal early unless the consumer escapes it; the string
    // array repeats this inside an element.
    add("String", Variant(std::string("it's text")));
    add("DateTime", Variant(time));
    add("Guid", Variant(guid));
    // The byte 0xff never occurs in valid UTF-8, so these bytes cannot pass as text.
    add("ByteString", Variant(ByteString{0x01, 0x02, 0xff}));
    add("XmlElement", Variant(XmlElement("<a>b</a>")));
    add("NodeId", Variant(NodeId(1001, 2)));
    add("ExpandedNodeId", Variant(ExpandedNodeId(NodeId(1002, 2))));
    // Here the status code is the value itself, while the status of the data value stays Good.
    add("StatusCode", Variant(StatusCode::BadTimeout));
    add("StatusCodeGood", Variant(StatusCode::Good));
    add("QualifiedName", Variant(QualifiedName("name", 2)));
    add("LocalizedText", Variant(LocalizedText("en", "text")));
    add("ExtensionObject", Variant(ExtensionObject::Ptr(structure)));
    add("DiagnosticInfo", Variant(diagnostic));
    add("BooleanArray", Variant(std::vector<bool>{true, false}));
    add("DoubleArray", Variant(std::vector<double>{1.5, -2.5}));
    add("StringArray", Variant(std::vector<std::string>{"a", "b'c"}));
    add("StatusCodeArray", Variant(std::vector<StatusCode>{StatusCode::Good, StatusCode::BadTimeout}));
    add("GuidArray", Variant(std::vector<Guid>{guid}));
    add("ExtensionObjectArray", Variant(std::vector<ExtensionObject::Ptr>{structure, structure}));
    // Elements of different types in one array, so each element's type has to be looked at
    // separately.
    add("VariantArray", Variant(std::vector<Variant>{Variant(int32_t(1)), Variant(std::string("two"))}));
    add("Matrix", matrix);
    add("BadStatusNoValue", Variant(), StatusCode::BadTimeout);
    add("BadStatusWithValue", Variant(3.5), StatusCode::BadInternalError);
    // No elements, but still typed as an array of doubles, unlike the null entry.
    add("EmptyArray", Variant(std::vector<double>{}));
    return values;
}

} // namespace quarvo::test
