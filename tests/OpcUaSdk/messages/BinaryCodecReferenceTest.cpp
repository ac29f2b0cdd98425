// Our codec against the encodings that node-opcua's own encoders produce (the fixture file and
// the script that made it are in tests/fixtures/codec): every fixture decodes to the value the
// script encoded, and encoding that value reproduces the fixture's bytes.
#include <opcua/messages/BinaryCodec.h>

#include "support/EncodedHex.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

using namespace TEV::OpcUa;
using quarvo::test::bufferFromHex;
using quarvo::test::encoded;
using quarvo::test::hex;
using quarvo::test::toHex;

namespace {

// One line of the fixture file. The kind picks the test that uses it and the name is the key into
// that kind's map of expected values, so both must match the code exactly.
struct Fixture {
    std::string kind;
    std::string name;
    std::string bytes; // normalised hex
};

// Parses the file afresh on every call. Blank lines and lines starting with '#' are skipped; the
// others hold three fields separated by white space, and anything after the third is ignored. A
// file that cannot be opened gives an empty vector, not an error: the loops of the per-kind tests
// would then run zero times and pass, so the first test asserts that the list is not empty.
std::vector<Fixture> readFixtures()
{
    std::ifstream file(std::string(QUARVO_TESTS_DIR) + "/fixtures/codec/reference-encodings.txt");
    std::vector<Fixture> fixtures;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        Fixture fixture;
        std::string bytes;
        // Extraction stops at white space, so the hex of one fixture must be written without gaps.
        fields >> fixture.kind >> fixture.name >> bytes;
        // The tests compare this text directly with the result of encoded(), so both must be in
        // the same notation.
        fixture.bytes = hex(bytes);
        fixtures.push_back(fixture);
    }
    return fixtures;
}

const int64_t referenceTime = 133486382456780000;      // 2024-01-02 03:04:05.678 UTC
const int64_t laterReferenceTime = 133486382460000000; // 2024-01-02 03:04:06 UTC

// Shared by the Guid, Guid array and Guid NodeId cases. The bytes within each field differ from
// one another, so a wrong byte order shows up: the first three fields travel little-endian (Data1
// as 91 2B 96 72), while Data4 keeps its order.
Guid referenceGuid()
{
    Guid guid;
    guid.Data1 = 0x72962B91;
    guid.Data2 = 0xFA75;
    guid.Data3 = 0x4AE6;
    guid.Data4 = {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63};
    return guid;
}

// Sets both optional parts, the namespace URI and the server index. Those are what make our
// encoding differ from the fixture's, so each case that uses this value is listed in decodeOnly.
ExpandedNodeId referenceExpandedNodeId()
{
    ExpandedNodeId id;
    id.serverIndex = 2;
    id.namespaceURI = "urn:demo:ns";
    id.nodeId = NodeId(5u, 2);
    return id;
}

// Makes a new object on each call. Two results have the same content but are different pointers,
// which is why the Variants test does not compare extension objects with ==.
ExtensionObject::Ptr referenceExtensionObject()
{
    return std::make_shared<EncodedExtensionObject>(
        ExpandedNodeId(NodeId(5001u, 2)), ExtensibleParameterBodyType::ByteString, ByteString{0x01, 0x02, 0x03});
}

// A chain of two levels. The levels carry different ids and texts, so a decoder that mixed up
// outer and inner fields would fail the comparison.
DiagnosticInfo referenceDiagnostics()
{
    DiagnosticInfo info;
    info.symbolicId = 1;
    info.namespaceUri = 2;
    info.locale = 3;
    info.localizedText = 4;
    info.additionalInfo = "outer";
    info.innerStatusCode = StatusCode::BadTimeout;
    // The inner object has to exist before its fields are set. Fields not assigned here keep their
    // defaults, so the two levels have different sets of fields present.
    info.innerDiagnosticInfo = std::make_unique<DiagnosticInfo>();
    info.innerDiagnosticInfo->symbolicId = 7;
    info.innerDiagnosticInfo->additionalInfo = "inner";
    return info;
}

// A symbolicId of -1 means that there is none, as in the case "additional_info_only". The
// remaining fields keep their defaults.
DiagnosticInfo diagnostics(int32_t symbolicId, const std::string& additionalInfo)
{
    DiagnosticInfo info;
    info.symbolicId = symbolicId;
    info.additionalInfo = additionalInfo;
    return info;
}

// Takes the Variant by value, so a temporary can be passed in, changed and returned. Nothing here
// checks the dimensions against the number of elements; the caller must pass a matching product,
// such as {2, 3} for 6 elements.
Variant withDimensions(Variant variant, std::vector<uint32_t> dimensions)
{
    variant.arrayDimensions = std::move(dimensions);
    return variant;
}

// Maps a fixture name to a function that builds the expected value, so each use gets a fresh one.
// Names must be unique: a std::map keeps just one entry per key, and a lost entry makes the count
// in the first test too small. A new case needs a fixture line of kind "Variant" with the same
// name.
const std::map<std::string, std::function<Variant()>>& expectedVariants()
{
    // The numeric NodeId cases sit on the borders between the wire forms. Id 255 in namespace 0 is
    // the last that fits the two-byte form and 256 needs the four-byte form, which also holds
    // namespace 1 with id 5. Namespace 300 exceeds one byte and id 70000 exceeds 16 bits, so these
    // two need the full numeric form.
    static const std::map<std::string, std::function<Variant()>> cases = {
        {"empty", [] { return Variant(); }},
        {"boolean_true", [] { return Variant(true); }},
        {"sbyte_minus_1", [] { return Variant(int8_t{-1}); }},
        {"byte_255", [] { return Variant(uint8_t{255}); }},
        {"int16_minus_2", [] { return Variant(int16_t{-2}); }},
        {"uint16_max", [] { return Variant(uint16_t{65535}); }},
        {"int32_5", [] { return Variant(int32_t{5}); }},
        {"int32_min", [] { return Variant(std::numeric_limits<int32_t>::min()); }},
        {"uint32_max", [] { return Variant(std::numeric_limits<uint32_t>::max()); }},
        {"int64_minus_2", [] { return Variant(int64_t{-2}); }},
        {"int64_large", [] { return Variant(int64_t{0x123456789abcdef0}); }},
        {"uint64_max", [] { return Variant(std::numeric_limits<uint64_t>::max()); }},
        {"float_1_5", [] { return Variant(1.5f); }},
        {"double_0_1", [] { return Variant(0.1); }},
        {"double_minus_inf", [] { return Variant(-std::numeric_limits<double>::infinity()); }},
        {"string_abc", [] { return Variant(std::string("abc")); }},
        {"string_utf8",
         [] {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // "\x9fe" would be read as one escape that is too large for a char. The string has 5
             // characters but 7 bytes, and the length on the wire counts bytes.
             return Variant(std::string("Gr\xc3\xbc\xc3\x9f"
                                        "e"));
         }},
        {"datetime", [] { return Variant(DateTime(referenceTime)); }},
        {"guid", [] { return Variant(referenceGuid()); }},
        {"bytestring",
         [] {
             return Variant(ByteString{0x01, 0xab, 0xff});
         }},
        {"xmlelement", [] { return Variant(XmlElement("<a/>")); }},
        {"nodeid_i255", [] { return Variant(NodeId(255u, 0)); }},
        {"nodeid_i256", [] { return Variant(NodeId(256u, 0)); }},
        {"nodeid_ns1_i5", [] { return Variant(NodeId(5u, 1)); }},
        {"nodeid_i70000", [] { return Variant(NodeId(70000u, 0)); }},
        {"nodeid_ns300_i5", [] { return Variant(NodeId(5u, 300)); }},
        {"nodeid_string", [] { return Variant(NodeId(std::string("Pump.Speed"), 3)); }},
        {"nodeid_guid", [] { return Variant(NodeId(referenceGuid(), 1)); }},
        {"nodeid_opaque",
         [] {
             return Variant(NodeId(ByteString{0x01, 0xab, 0xff}, 2));
         }},
        {"expandednodeid", [] { return Variant(referenceExpandedNodeId()); }},
        {"statuscode", [] { return Variant(StatusCode::BadDecodingError); }},
        {"qualifiedname", [] { return Variant(QualifiedName("Temp", 2)); }},
        {"localizedtext", [] { return Variant(LocalizedText("en", "Hello")); }},
        {"localizedtext_text_only", [] { return Variant(LocalizedText("", "Hello")); }},
        {"extensionobject", [] { return Variant(referenceExtensionObject()); }},
        {"diagnosticinfo", [] { return Variant(referenceDiagnostics()); }},
        {"boolean_array",
         [] {
             // std::vector<bool> packs its elements and has no plain array of bool to copy from,
             // while on the wire each Boolean takes a whole byte.
             return Variant(std::vector<bool>{true, false, true});
         }},
        {"sbyte_array",
         [] {
             // Both ends of the range and zero: -128 is the byte 80 and 127 is 7F, so a lost sign
             // is noticed.
             return Variant(std::vector<int8_t>{-128, 0, 127});
         }},
        {"byte_array",
         [] {
             // The vector type matters: this is an array of Byte, a different Variant type from
             // the single ByteString in the case "bytestring".
             return Variant(std::vector<uint8_t>{1, 2});
         }},
        {"int16_array",
         [] {
             return Variant(std::vector<int16_t>{-32768, 1});
         }},
        {"uint16_array",
         [] {
             return Variant(std::vector<uint16_t>{65535, 2});
         }},
        {"int32_array",
         [] {
             return Variant(std::vector<int32_t>{1, -1, 7});
         }},
        {"uint32_array",
         [] {
             // The largest UInt32 has the same bits as -1, so it only compares equal if the
             // elements stay unsigned.
             return Variant(std::vector<uint32_t>{4294967295u, 3});
         }},
        {"int64_array",
         [] {
             return Variant(std::vector<int64_t>{-1, 42});
         }},
        {"uint64_array",
         [] {
             // This is 2^63, one more than the largest Int64, so a detour through a signed type
             // would change its sign.
             return Variant(std::vector<uint64_t>{0x8000000000000000u, 1});
         }},
        {"float_array",
         [] {
             return Variant(std::vector<float>{0.5f, -2.0f});
         }},
        {"double_array",
         [] {
             // 1e300 lies far outside the range of a float, so it exposes any narrowing on the
             // way.
             return Variant(std::vector<double>{1.5, -2.25, 1e300});
         }},
        {"string_array",
         [] {
             return Variant(std::vector<std::string>{"a", "bc"});
         }},
        {"datetime_array",
         [] {
             return Variant(std::vector<DateTime>{DateTime(referenceTime), DateTime(laterReferenceTime)});
         }},
        {"guid_array",
         [] {
             Guid one;
             one.Data4[7] = 1;
             return Variant(std::vector<Guid>{referenceGuid(), one});
         }},
        {"bytestring_array",
         [] {
             return Variant(std::vector<ByteString>{ByteString{0x01}, ByteString{0x02, 0x03}});
         }},
        {"xmlelement_array",
         [] {
             return Variant(std::vector<XmlElement>{XmlElement("<a/>"), XmlElement("<b/>")});
         }},
        {"nodeid_array",
         [] {
             // The elements use different NodeId forms and so differ in length. The decoder can
             // find the second one only by reading the first correctly.
             return Variant(std::vector<NodeId>{NodeId(85u, 0), NodeId(std::string("Pump.Speed"), 3)});
         }},
        {"expandednodeid_array",
         [] {
             return Variant(std::vector<ExpandedNodeId>{referenceExpandedNodeId(), ExpandedNodeId(NodeId(7u, 0))});
         }},
        {"statuscode_array",
         [] {
             return Variant(std::vector<StatusCode>{StatusCode::Good, StatusCode::BadTimeout});
         }},
        {"qualifiedname_array",
         [] {
             return Variant(std::vector<QualifiedName>{QualifiedName("A", 0), QualifiedName("B", 4)});
         }},
        {"localizedtext_array",
         [] {
             // One text with a locale and one without, so the fields present must be worked out
             // for each element.
             return Variant(std::vector<LocalizedText>{LocalizedText("de", "Hallo"), LocalizedText("", "x")});
         }},
        {"extensionobject_array",
         [] {
             // A null pointer is a legal element. It must keep its place in the array, as the test
             // checks the length, and must encode to the same bytes as the fixture's null object.
             return Variant(std::vector<ExtensionObject::Ptr>{referenceExtensionObject(), nullptr});
         }},
        {"variant_array",
         [] {
             // The elements of a Variant array carry their own types, here an Int32 and a String.
             return Variant(std::vector<Variant>{Variant(int32_t{5}), Variant(std::string("x"))});
         }},
        {"diagnosticinfo_array",
         [] {
             return Variant(std::vector<DiagnosticInfo>{diagnostics(-1, "abc"), diagnostics(9, "")});
         }},
        {"int32_matrix",
         [] {
             // The six elements are stored flat and the dimensions beside them: 2 * 3 = 6.
             return withDimensions(Variant(std::vector<int32_t>{1, 2, 3, 4, 5, 6}), {2, 3});
         }},
        // Read past: the decoder leaves these Empty.
        {"datavalue", [] { return Variant(); }},
        {"datavalue_array", [] { return Variant(); }},
        {"variant_array_with_datavalue", [] { return Variant(); }},
    };
    return cases;
}

// The defaults describe a DataValue with nothing but a value: status Good, times and picoseconds
// zero. The decoder must leave the same defaults for fields that a fixture lacks. clientTimestamp
// is not set here, and expectSameDataValue expects it to be 0.
DataValue dataValue(Variant value, StatusCode status = StatusCode::Good, int64_t source = 0, uint16_t sourcePico = 0,
                    int64_t server = 0, uint16_t serverPico = 0)
{
    DataValue result(value);
    result.statusCode = status;
    result.sourceTimestamp = DateTime(source);
    result.sourcePicoSeconds = sourcePico;
    result.serverTimestamp = DateTime(server);
    result.serverPicoSeconds = serverPico;
    return result;
}

// node-opcua counts picoseconds in units of 10 on the wire; these are the wire counts.
const std::map<std::string, std::function<DataValue()>>& expectedDataValues()
{
    static const std::map<std::string, std::function<DataValue()>> cases = {
        {"empty", [] { return DataValue(); }},
        {"double_1", [] { return dataValue(Variant(1.0)); }},
        {"status_only", [] { return dataValue(Variant(), StatusCode::BadNodeIdUnknown); }},
        {"all_fields",
         [] {
             // Every field gets a value of its own, so an exchange of source and server parts
             // cannot go unnoticed. The counts 1 and 2 stand for 10 and 20 picoseconds.
             return dataValue(Variant(int32_t{7}), StatusCode::UncertainLastUsableValue, referenceTime, 1,
                              laterReferenceTime, 2);
         }},
        {"timestamps_no_picoseconds",
         [] {
             return dataValue(Variant(std::string("on")), StatusCode::Good, referenceTime, 0, laterReferenceTime, 0);
         }},
        {"double_array_value",
         [] {
             return dataValue(Variant(std::vector<double>{1, 2}));
         }},
        {"datavalue_in_variant",
         [] {
             // Unlike a Variant decoded by itself, a DataValue with such a content is expected to
             // decode without an exception: the value is Empty, the status is
             // BadDataTypeIdUnknown, and both time stamps are still there.
             return dataValue(Variant(), StatusCode::BadDataTypeIdUnknown, referenceTime, 0, laterReferenceTime, 0);
         }},
    };
    return cases;
}

// The namespace is fixed at 2, so the type id never lies in the standard's namespace 0, whatever
// its number.
ExtensionObject::Ptr encodedObject(uint32_t serverTypeId, const ByteString& body)
{
    return std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(serverTypeId, 2)),
                                                    ExtensibleParameterBodyType::ByteString, body);
}

// Every non-null entry must be an EncodedExtensionObject, because expectSameExtensionObject uses
// the result of its cast without a check.
const std::map<std::string, std::function<ExtensionObject::Ptr()>>& expectedExtensionObjects()
{
    static const std::map<std::string, std::function<ExtensionObject::Ptr()>> cases = {
        {"null", [] { return ExtensionObject::Ptr(); }},
        {"binary_body", [] { return referenceExtensionObject(); }},
        {"string_type_id",
         [] {
             return std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(std::string("MyType"), 2)),
                                                             ExtensibleParameterBodyType::ByteString,
                                                             ByteString{0xde, 0xad});
         }},
        {"expanded_type_id",
         [] {
             // An empty body still has the body type ByteString. The id 70000 does not fit into 16
             // bits, so the type id needs the full numeric NodeId form.
             return std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(70000u, 1)),
                                                             ExtensibleParameterBodyType::ByteString, ByteString{});
         }},
        // A server's own types whose numbers the standard also uses: kept as they came.
        {"ns2_i916",
         [] {
             // The decoder must look at the namespace as well as the number. If it turned this
             // into a standard type that is not an EncodedExtensionObject, the cast in
             // expectSameExtensionObject would give null and the test would fail.
             return encodedObject(916, ByteString{0x00, 0x00, 0x00, 0x00});
         }},
        {"ns2_i811",
         [] {
             return encodedObject(811, ByteString{0x01, 0x02, 0x03});
         }},
        {"ns2_i319",
         [] {
             return encodedObject(319, ByteString{0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63});
         }},
    };
    return cases;
}

const std::map<std::string, std::function<DiagnosticInfo()>>& expectedDiagnosticInfos()
{
    static const std::map<std::string, std::function<DiagnosticInfo()>> cases = {
        {"empty", [] { return DiagnosticInfo(); }},
        {"additional_info_only", [] { return diagnostics(-1, "abc"); }},
        {"locale_and_text",
         [] {
             // Only these two are set; the other fields stay absent and must not appear in the
             // encoding.
             DiagnosticInfo info;
             info.locale = 3;
             info.localizedText = 4;
             return info;
         }},
        {"chain", [] { return referenceDiagnostics(); }},
    };
    return cases;
}

// node-opcua writes the NodeId of an ExpandedNodeId that carries a URI or server index in the
// full four-byte-namespace form; we choose the smallest form, as for every NodeId. Both are
// valid encodings: these fixtures are checked by decoding only.
const std::set<std::string> decodeOnly = {"expandednodeid", "expandednodeid_array"};

// Well-formed values that our Variant cannot hold: read to their end, not kept, so they have no
// encoding of ours to compare.
const std::set<std::string> readPast = {"datavalue", "datavalue_array", "variant_array_with_datavalue",
                                        "datavalue_in_variant"};

// Decodes a whole fixture and checks that nothing is left over, since a decoder that stops early
// could still return the right value. The check is an EXPECT because gtest's ASSERT macros need a
// function that returns void. An exception from decode is not caught here and fails the calling
// test.
template <typename T>
T decoded(const Fixture& fixture)
{
    BinaryCodec codec;
    auto buffer = bufferFromHex(fixture.bytes);
    T value;
    codec.decode(buffer, value);
    EXPECT_EQ(buffer->getPosition(), buffer->size()) << "bytes left unread";
    return value;
}

void expectSameDataValue(const DataValue& actual, const DataValue& expected)
{
    EXPECT_TRUE(actual.value == expected.value);
    EXPECT_EQ(actual.statusCode, expected.statusCode);
    EXPECT_EQ(actual.sourceTimestamp.value, expected.sourceTimestamp.value);
    EXPECT_EQ(actual.sourcePicoSeconds, expected.sourcePicoSeconds);
    EXPECT_EQ(actual.serverTimestamp.value, expected.serverTimestamp.value);
    EXPECT_EQ(actual.serverPicoSeconds, expected.serverPicoSeconds);
    EXPECT_EQ(actual.clientTimestamp.value, 0);
}

// A failed ASSERT leaves only this function; the calling test goes on with its byte comparisons.
void expectSameExtensionObject(const ExtensionObject::Ptr& actual, const ExtensionObject::Ptr& expected)
{
    // Either both are null or neither is. After this line a null expected value means that the
    // actual one is null too, so returning early is enough, and otherwise both may be
    // dereferenced.
    ASSERT_EQ(actual == nullptr, expected == nullptr);
    if (!expected) {
        return;
    }
    const auto* actualBody = dynamic_cast<const EncodedExtensionObject*>(actual.get());
    const auto* expectedBody = dynamic_cast<const EncodedExtensionObject*>(expected.get());
    ASSERT_NE(actualBody, nullptr);
    EXPECT_TRUE(actualBody->typeId == expectedBody->typeId);
    EXPECT_EQ(actualBody->bodyType, expectedBody->bodyType);
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(toHex(actualBody->body), toHex(expectedBody->body));
}

} // namespace

// Compares the number of fixtures per kind with the size of each map; for example, the seven
// DataValue entries need seven lines of that kind. A misspelt or unknown kind becomes an extra key
// in `found` and fails as well, although the other tests would silently skip such a line. Names
// are not compared here: the per-kind tests look them up.
TEST(BinaryCodecReference, EveryFixtureHasAnExpectedValueAndEveryValueAFixture)
{
    const auto fixtures = readFixtures();
    ASSERT_FALSE(fixtures.empty()) << "fixture file missing";
    std::map<std::string, size_t> expected = {{"Variant", expectedVariants().size()},
                                              {"DataValue", expectedDataValues().size()},
                                              {"ExtensionObject", expectedExtensionObjects().size()},
                                              {"DiagnosticInfo", expectedDiagnosticInfos().size()}};
    std::map<std::string, size_t> found;
    for (const auto& fixture : fixtures) {
        ++found[fixture.kind];
    }
    EXPECT_EQ(found, expected);
}

// A fixture takes one of three ways: values in readPast must throw, those in decodeOnly are
// compared through our own encoding, and the rest must match the fixture byte for byte.
TEST(BinaryCodecReference, Variants)
{
    for (const auto& fixture : readFixtures()) {
        if (fixture.kind != "Variant") {
            continue;
        }
        SCOPED_TRACE(fixture.name);
        const auto factory = expectedVariants().find(fixture.name);
        // Must come before the iterator is used. A name without an expected value ends the whole
        // test, so later fixtures are not checked in that run.
        ASSERT_NE(factory, expectedVariants().end());
        const Variant expected = factory->second();
        if (readPast.count(fixture.name)) {
            BinaryCodec codec;
            auto buffer = bufferFromHex(fixture.bytes);
            Variant actual;
            // The exception must come only after the complete value has been read, and the Variant
            // must stay Empty. That lets a caller carry on with the fields behind it, as the case
            // "datavalue_in_variant" needs for its time stamps.
            EXPECT_THROW(codec.decode(buffer, actual), UnsupportedVariantValue);
            EXPECT_EQ(buffer->getPosition(), buffer->size()) << "not read to its end";
            EXPECT_TRUE(actual == expected);
            continue;
        }
        const Variant actual = decoded<Variant>(fixture);
        if (expected.type == Variant::T_ExtensionObject) {
            // Extension-object arrays compare by object identity; their content is compared
            // through the bytes below.
            EXPECT_EQ(actual.type, expected.type);
            EXPECT_EQ(actual.arrayLength, expected.arrayLength);
        } else {
            EXPECT_TRUE(actual == expected) << actual.toString(256) << " vs " << expected.toString(256);
        }
        // Checked separately because the extension object branch above looks only at type and
        // length.
        EXPECT_EQ(actual.arrayDimensions, expected.arrayDimensions);
        if (decodeOnly.count(fixture.name)) {
            // The fixture's bytes are no measure here, so both sides go through our encoder, which
            // must give the same result for the decoded and the expected value.
            EXPECT_EQ(encoded(actual), encoded(expected));
        } else {
            // The first line tests the encoder alone, the second that decoding lost nothing. For
            // extension objects the second is also the comparison of content.
            EXPECT_EQ(encoded(expected), fixture.bytes);
            EXPECT_EQ(encoded(actual), fixture.bytes);
        }
    }
}

TEST(BinaryCodecReference, DataValues)
{
    for (const auto& fixture : readFixtures()) {
        if (fixture.kind != "DataValue") {
            continue;
        }
        SCOPED_TRACE(fixture.name);
        const auto factory = expectedDataValues().find(fixture.name);
        ASSERT_NE(factory, expectedDataValues().end());
        const DataValue expected = factory->second();
        // Uses decoded() even for the readPast fixture, so an exception that escaped from the
        // nested value would fail the test.
        const DataValue actual = decoded<DataValue>(fixture);
        expectSameDataValue(actual, expected);
        // The decoded form of a readPast fixture has lost its value, so it cannot reproduce the
        // original bytes.
        if (!readPast.count(fixture.name)) {
            EXPECT_EQ(encoded(expected), fixture.bytes);
        }
    }
}

TEST(BinaryCodecReference, ExtensionObjects)
{
    for (const auto& fixture : readFixtures()) {
        if (fixture.kind != "ExtensionObject") {
            continue;
        }
        SCOPED_TRACE(fixture.name);
        const auto factory = expectedExtensionObjects().find(fixture.name);
        ASSERT_NE(factory, expectedExtensionObjects().end());
        const ExtensionObject::Ptr expected = factory->second();
        const ExtensionObject::Ptr actual = decoded<ExtensionObject::Ptr>(fixture);
        expectSameExtensionObject(actual, expected);
        // This includes the null case: a null pointer must encode to the fixture's bytes as well.
        EXPECT_EQ(encoded(expected), fixture.bytes);
        // What a server sent goes back byte for byte (the local buffer stores it so).
        EXPECT_EQ(encoded(actual), fixture.bytes);
    }
}

TEST(BinaryCodecReference, DiagnosticInfos)
{
    for (const auto& fixture : readFixtures()) {
        if (fixture.kind != "DiagnosticInfo") {
            continue;
        }
        SCOPED_TRACE(fixture.name);
        const auto factory = expectedDiagnosticInfos().find(fixture.name);
        ASSERT_NE(factory, expectedDiagnosticInfos().end());
        const DiagnosticInfo expected = factory->second();
        // The comparison has to reach the inner object for the case "chain"; encoding the expected
        // value then checks the opposite direction.
        EXPECT_TRUE(decoded<DiagnosticInfo>(fixture) == expected);
        EXPECT_EQ(encoded(expected), fixture.bytes);
    }
}
