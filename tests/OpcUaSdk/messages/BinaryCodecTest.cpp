/*
 * Checks the binary encoder and decoder against byte strings written out in hex, against their own
 * round trips, and against input they must refuse. Hex text becomes a buffer, the codec reads a
 * typed value from it, and the value is compared or encoded again and compared as hex. Later tests
 * pin down what a target object and the read position look like after a failure, because the next
 * value is read from that position. The last ones cover the nesting bound, one codec shared by
 * several threads, and the flag bits of node ids.
 */
#include <opcua/messages/BinaryCodec.h>

#include "support/EncodedHex.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::bufferFromHex;
using quarvo::test::encoded;
using quarvo::test::hex;
using quarvo::test::toHex;

namespace {

// Turns hex text into a value of type T and returns it, with a check that the decoder used up the
// whole buffer. Because of that check, a type that reads too few bytes fails here even when its
// value happens to compare equal.
template <typename T>
T decodedFrom(const std::string& bytes, uint32_t* unread = nullptr)
{
    BinaryCodec codec;
    auto buffer = bufferFromHex(bytes);
    T value{};
    codec.decode(buffer, value);
    if (unread) {
        *unread = buffer->size() - buffer->getPosition();
    } else {
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns T. The value is therefore still returned and compared by the
        // caller after a mismatch.
        EXPECT_EQ(buffer->getPosition(), buffer->size()) << "bytes left unread";
    }
    return value;
}

// Decoding must fail with exactly this status and text.
template <typename T>
void expectDecodingFails(const std::string& bytes, StatusCode code, const std::string& text)
{
    BinaryCodec codec;
    auto buffer = bufferFromHex(bytes);
    T value{};
    // Only OperationResult is caught, so an exception of another type leaves the helper and fails
    // the whole test. A decode that returns normally reaches ADD_FAILURE, which records the
    // failure without throwing.
    try {
        codec.decode(buffer, value);
        ADD_FAILURE() << "decoding " << bytes << " succeeded";
    } catch (const OperationResult& result) {
        EXPECT_EQ(result.code, code) << bytes;
        // An empty text means that the caller fixes the status alone, so the wording of that error
        // may change freely. A text that is given must match in full, not as a fragment.
        if (!text.empty()) {
            EXPECT_EQ(result.text.text, text) << bytes;
        }
    }
}

// The named parameter type turns a braced list of Variants into a vector first, so that the
// Variant constructor for vectors is the one that gets called.
Variant variantArrayOf(std::vector<Variant> elements) { return Variant(elements); }

// The two callables hide the type of the value, which lets one vector hold cases for strings, node
// ids, data values and sets together.
struct GoldenCase {
    std::string name;
    std::function<std::string()> encode;       // our encoding of the value, as hex
    std::function<std::string()> decodeEncode; // the golden bytes decoded and encoded again
    std::string bytes;
};

// Builds a case for both directions: one callable encodes the given value, the other decodes the
// reference bytes as T and encodes the result. Use it when a value and its bytes map onto each
// other; a case that breaks this symmetry is written out as a GoldenCase by hand.
template <typename T>
GoldenCase golden(std::string name, T value, std::string bytes)
{
    // The lambdas capture by value because they run long after this function has returned. hex()
    // brings the hand-written bytes into the same text form that encoded() gives, so the two can
    // be compared as strings.
    return {name, [value] { return encoded(value); }, [bytes] { return encoded(decodedFrom<T>(bytes)); }, hex(bytes)};
}

} // namespace

// Reference bytes of the published encoding, written out by hand.
TEST(BinaryCodec, GoldenBytes)
{
    // In the expected bytes, C0 is the flag 80 (a URI follows) plus the flag 40 (a server index
    // follows) on top of the compact form 00. Then come the id 05, the URI with its length 1, and
    // the server index 2.
    ExpandedNodeId expanded;
    expanded.namespaceURI = "u";
    expanded.serverIndex = 2;
    expanded.nodeId = NodeId(5u, 0);

    // The timestamp has eight different bytes, so its reversed order in the expected bytes proves
    // little-endian writing. The mask 40 alone shows that the empty value and the default status
    // take no space.
    DataValue clientTimeOnly;
    clientTimeOnly.clientTimestamp = DateTime(int64_t{0x0102030405060708});

    DiagnosticInfo additionalInfo;
    additionalInfo.additionalInfo = "abc";

    // The mask C6 is 80 for an array, 40 for dimensions and 06 for Int32. The six elements come
    // first, then the dimension count 2, then 2 and 3, whose product matches the element count.
    Variant matrix(std::vector<int32_t>{1, 2, 3, 4, 5, 6});
    matrix.arrayDimensions = {2, 3};
    // Dimensions on a value that is not an array are dropped when encoding: the mask is 06 and not
    // 46, and no dimension count follows. Its case is spelled out below because the encoded
    // Variant holds more than the bytes do.
    Variant scalarWithDimensions(int32_t{5});
    scalarWithDimensions.arrayDimensions = {1};

    // The node ids show that the smallest form that fits is chosen. Id 255 in namespace 0 takes
    // the two-byte form 00, while 256 needs form 01 with a 16-bit id. Namespace 300 no longer fits
    // into the single namespace byte of form 01, so even id 5 moves to form 02, where 300 is
    // written as 2C 01. Empty strings and empty arrays get the length -1 (FF FF FF FF), not 0.
    const std::vector<GoldenCase> cases = {
        golden("string abc", std::string("abc"), "03 00 00 00 61 62 63"),
        golden("empty string", std::string(), "FF FF FF FF"),
        golden("empty byte string", ByteString(), "FF FF FF FF"),
        golden("NodeId i=255", NodeId(255u, 0), "00 FF"),
        golden("NodeId i=256", NodeId(256u, 0), "01 00 00 01"),
        golden("NodeId ns=1;i=5", NodeId(5u, 1), "01 01 05 00"),
        golden("NodeId i=70000", NodeId(70000u, 0), "02 00 00 70 11 01 00"),
        golden("NodeId ns=300;i=5", NodeId(5u, 300), "02 2C 01 05 00 00 00"),
        golden("short string NodeId", NodeId(std::string("a"), 0), "03 00 00 01 00 00 00 61"),
        golden("ExpandedNodeId with URI and server", expanded, "C0 05 01 00 00 00 75 02 00 00 00"),
        golden("Variant Int32 5", Variant(int32_t{5}), "06 05 00 00 00"),
        golden("empty Variant", Variant(), "00"),
        golden("Byte array", Variant(std::vector<uint8_t>{1, 2}), "83 02 00 00 00 01 02"),
        golden("empty Boolean array", Variant(std::vector<bool>{}), "81 FF FF FF FF"),
        golden("Variant array", variantArrayOf({Variant(true), Variant()}), "98 02 00 00 00 01 01 00"),
        golden("Int32 matrix", matrix,
               "C6 06 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00"
               " 02 00 00 00 02 00 00 00 03 00 00 00"),
        {"scalar never carries dimensions", [&] { return encoded(scalarWithDimensions); },
         [] { return hex("06 05 00 00 00"); }, hex("06 05 00 00 00")},
        golden("DiagnosticInfo in Variant", Variant(additionalInfo), "19 10 03 00 00 00 61 62 63"),
        golden("DataValue Double 1.0", DataValue(Variant(1.0)), "01 0B 00 00 00 00 00 00 F0 3F"),
        golden("DataValue client timestamp", clientTimeOnly, "40 08 07 06 05 04 03 02 01"),
        golden("empty ExtensionObject", ExtensionObject::Ptr(), "00 00 00"),
        // A type the library keeps undecoded (a status-change notification); the data-change
        // notification body is decoded into its own class.
        golden("ExtensionObject with empty body",
               ExtensionObject::Ptr(std::make_shared<EncodedExtensionObject>(
                   ExpandedNodeId(NodeId(820u, 0)), ExtensibleParameterBodyType::ByteString, ByteString{})),
               "01 00 34 03 01 00 00 00 00"),
        golden("set of namespace indices", std::set<uint16_t>{3, 1}, "02 00 01 00 03 00"),
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // This check covers the encoder by itself. The next one adds the decoder, so if only the
        // second fails, the fault lies in reading the bytes and not in writing them.
        EXPECT_EQ(testCase.encode(), testCase.bytes);
        EXPECT_EQ(testCase.decodeEncode(), testCase.bytes);
    }
}

TEST(BinaryCodec, StringDecodingStopsAtZeroByteButConsumesAll)
{
    // The zero byte and the letter after it are both expected in the result. The explicit length 3
    // is needed because a std::string made from the plain literal would end at the zero byte.
    EXPECT_EQ(decodedFrom<std::string>("03 00 00 00 61 00 62"), std::string("a\0b", 3));
    // Length 0 and length -1 both decode to an empty string, although the encoder writes only -1
    // for it. Bytes with length 0 therefore do not come back unchanged when encoded again.
    EXPECT_EQ(decodedFrom<std::string>("00 00 00 00"), "");
    EXPECT_EQ(decodedFrom<std::string>("FF FF FF FF"), "");
    EXPECT_TRUE(decodedFrom<ByteString>("00 00 00 00").empty());
}

TEST(BinaryCodec, VariantDimensionsAreReadEvenForScalar)
{
    // The mask 46 has the dimension bit 40 but not the array bit 80. After the value 7 the decoder
    // must still read the count 2 and the dimensions 4 and 5; otherwise those twelve bytes would
    // be taken for the next value.
    const Variant value = decodedFrom<Variant>("46 07 00 00 00 02 00 00 00 04 00 00 00 05 00 00 00");
    EXPECT_EQ(value.type, Variant::T_Int32);
    EXPECT_FALSE(value.isArray);
    EXPECT_EQ(static_cast<int32_t>(value), 7);
    EXPECT_EQ(value.arrayDimensions, (std::vector<uint32_t>{4, 5}));
}

TEST(BinaryCodec, DiagnosticInfoFieldOrder)
{
    // The mask 0C is 04 for the localized text plus 08 for the locale. The fields do not follow
    // the order of the bits: the first number, 3, is the locale and the second, 4, is the text.
    const DiagnosticInfo localeFirst = decodedFrom<DiagnosticInfo>("0C 03 00 00 00 04 00 00 00");
    EXPECT_EQ(localeFirst.locale, 3);
    EXPECT_EQ(localeFirst.localizedText, 4);

    // The mask 41 is 01 for the symbolic id plus 40 for an inner record. The inner record comes
    // last and starts with a mask of its own, here 00, so it equals a default one.
    const DiagnosticInfo chained = decodedFrom<DiagnosticInfo>("41 09 00 00 00 00");
    EXPECT_EQ(chained.symbolicId, 9);
    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_TRUE(chained.innerDiagnosticInfo);
    EXPECT_TRUE(*chained.innerDiagnosticInfo == DiagnosticInfo());
}

TEST(BinaryCodec, DataValueLeavesAbsentValueAndTimestampsButResetsTheRest)
{
    // The codec is called directly because the target must already hold data before decoding;
    // decodedFrom would start from a fresh value.
    BinaryCodec codec;
    DataValue value(Variant(int32_t{1}));
    value.statusCode = StatusCode::BadTimeout;
    value.sourceTimestamp = DateTime(int64_t{11});
    value.serverTimestamp = DateTime(int64_t{12});
    value.sourcePicoSeconds = 3;
    value.serverPicoSeconds = 4;
    value.clientTimestamp = DateTime(int64_t{13});
    // A mask of 00 says that no field follows, so whatever the target holds afterwards was either
    // left alone or reset by the decoder.
    auto buffer = bufferFromHex("00");
    codec.decode(buffer, value);
    // The value and the source and server timestamps keep what was there before. Code that decodes
    // into a used DataValue can thus see those three from an earlier message, and needs a fresh
    // object if it must tell them apart.
    EXPECT_EQ(static_cast<int32_t>(value.value), 1);
    EXPECT_EQ(value.sourceTimestamp.value, 11);
    EXPECT_EQ(value.serverTimestamp.value, 12);
    // Status, picoseconds and client timestamp go back to their defaults when their bits are
    // missing, so an absent status reads as Good.
    EXPECT_EQ(value.statusCode, StatusCode::Good);
    EXPECT_EQ(value.sourcePicoSeconds, 0);
    EXPECT_EQ(value.serverPicoSeconds, 0);
    EXPECT_EQ(value.clientTimestamp.value, 0);
}

// A list of data values is written in large blocks; the bytes must be those of its elements
// written one by one, also where a value outgrows a block, where an extension object is written
// through the buffer itself, and where a value fails half way.
TEST(BinaryCodec, DataValueListWritesWhatItsElementsWriteOneByOne)
{
    // The type id and the raw body are given ready-made, so this object is written without any
    // knowledge of the structure inside it.
    const ExtensionObject::Ptr object = std::make_shared<EncodedExtensionObject>(
        ExpandedNodeId(NodeId(5001u, 2)), ExtensibleParameterBodyType::ByteString, ByteString{1, 2, 3});
    // A list of named Variants has no binary form here, and encoding it throws. It is put into the
    // list later to make one element fail in the middle.
    Variant unknownKind(std::vector<std::pair<std::string, Variant>>{{"a", Variant(1.0)}});
    std::vector<DataValue> values;
    // Each seventh element, starting with 0, carries a status that is not Good. Its mask gains the
    // bit 02 and four more bytes, so the elements differ in length and do not sit at regular
    // offsets.
    for (int i = 0; i < 200; ++i) {
        DataValue value(Variant(i * 0.5));
        value.sourceTimestamp = DateTime(int64_t{133486382456780000} + i);
        value.statusCode = (i % 7 == 0) ? StatusCode::UncertainLastUsableValue : StatusCode::Good;
        values.push_back(value);
    }
    // The 5000 characters make this element far longer than its neighbours. The next two reach an
    // extension object once directly and once inside an array of Variants.
    values[10] = DataValue(Variant(std::string(5000, 'x')));
    values[11] = DataValue(Variant(object));
    values[12] = DataValue(Variant(std::vector<Variant>{Variant(object), Variant(std::string("y"))}));

    // Builds the reference bytes: the count as an Int32, then every element through the encoder
    // for single values. A failure is swallowed, because the bytes written up to that point are
    // what the test compares.
    auto oneByOne = [](const std::vector<DataValue>& list) {
        BinaryCodec codec;
        auto buffer = std::make_shared<DataBuffer>();
        try {
            codec.encode(buffer, static_cast<int32_t>(list.size()));
            for (const DataValue& value : list) {
                codec.encode(buffer, value);
            }
        } catch (const OperationResult&) {
        }
        return toHex(*buffer);
    };
    // Encodes the same list in one call and returns the buffer even after a failure. The status of
    // the error is checked here, as the comparison of bytes alone would not show it.
    auto asList = [](const std::vector<DataValue>& list) {
        BinaryCodec codec;
        auto buffer = std::make_shared<DataBuffer>();
        try {
            codec.encode(buffer, list, false);
        } catch (const OperationResult& failure) {
            EXPECT_EQ(failure.code, StatusCode::BadEncodingError);
        }
        return toHex(*buffer);
    };
    EXPECT_EQ(asList(values), oneByOne(values));
    // Decoding also runs through the leftover check in decodedFrom, so the count at the front must
    // fit the elements that were really written.
    EXPECT_EQ(decodedFrom<std::vector<DataValue>>(asList(values)).size(), values.size());

    // With element 150 failing, both ways must stop at the same byte: the count, elements 0 to 149
    // and the start of element 150. Bytes still held back in a block when the exception is thrown
    // would make the list version shorter.
    values[150] = DataValue(unknownKind);
    EXPECT_EQ(asList(values), oneByOne(values));
    // An empty list is compared with a literal because the two ways differ here: the list encoder
    // writes -1, while oneByOne would write the count 0.
    EXPECT_EQ(asList({}), "ff ff ff ff");
}

TEST(BinaryCodec, DataValueRoundTripKeepsEveryField)
{
    // Each field gets a value other than its default, since a field left at its default may be
    // missing from the encoding and would then prove nothing.
    DataValue value(Variant(std::string("x")));
    value.statusCode = StatusCode::UncertainLastUsableValue;
    value.sourceTimestamp = DateTime(int64_t{133486382456780000});
    value.sourcePicoSeconds = 7;
    value.serverTimestamp = DateTime(int64_t{133486382460000000});
    value.serverPicoSeconds = 9;
    value.clientTimestamp = DateTime(int64_t{133486382470000000});
    const std::string bytes = encoded(value);
    // The first byte is the mask. With all seven fields present it is 01+02+04+08+10+20+40 = 7F in
    // hex.
    EXPECT_EQ(bytes.substr(0, 2), "7f");
    const DataValue back = decodedFrom<DataValue>(bytes);
    EXPECT_TRUE(back.value == value.value);
    EXPECT_EQ(back.statusCode, value.statusCode);
    EXPECT_EQ(back.sourceTimestamp.value, value.sourceTimestamp.value);
    EXPECT_EQ(back.sourcePicoSeconds, 7);
    EXPECT_EQ(back.serverTimestamp.value, value.serverTimestamp.value);
    EXPECT_EQ(back.serverPicoSeconds, 9);
    EXPECT_EQ(back.clientTimestamp.value, value.clientTimestamp.value);
}

// Every built-in type, scalar and array, with empty arrays and a matrix, survives a round trip.
TEST(BinaryCodec, VariantRoundTrips)
{
    Guid guid;
    guid.Data1 = 0xDEADBEEF;
    guid.Data4[0] = 0x42;
    // The record sets an inner status and an inner record with another field set, so a decoder
    // that mixes up the two levels gives a different value.
    DiagnosticInfo chain;
    chain.innerStatusCode = StatusCode::BadTimeout;
    chain.innerDiagnosticInfo = std::make_unique<DiagnosticInfo>();
    chain.innerDiagnosticInfo->namespaceUri = 4;
    Variant matrix(std::vector<double>{1, 2, 3, 4});
    matrix.arrayDimensions = {2, 2};

    // Many scalars sit at the edge of their range, such as -128, the largest Int32, the smallest
    // Int64 and the smallest positive float, where a wrong width or sign would show. The empty
    // arrays must keep their element type although no element is there to tell it.
    const std::vector<Variant> values = {
        Variant(false),
        Variant(int8_t{-128}),
        Variant(uint8_t{7}),
        Variant(int16_t{-300}),
        Variant(uint16_t{300}),
        Variant(std::numeric_limits<int32_t>::max()),
        Variant(uint32_t{1}),
        Variant(std::numeric_limits<int64_t>::min()),
        Variant(uint64_t{1} << 63),
        Variant(std::numeric_limits<float>::denorm_min()),
        Variant(-0.0),
        Variant(std::string(300, 'z')),
        Variant(DateTime(int64_t{1})),
        Variant(guid),
        Variant(ByteString{0, 0, 0}),
        Variant(XmlElement("<x/>")),
        Variant(NodeId(guid, 65535)),
        Variant(NodeId(ByteString{}, 1)),
        Variant(ExpandedNodeId(NodeId(std::string("s"), 9))),
        Variant(StatusCode::BadTimeout),
        Variant(QualifiedName("", 0)),
        Variant(LocalizedText("en", "")),
        Variant(ExtensionObject::Ptr()),
        Variant(chain),
        Variant(std::vector<bool>(17, true)),
        Variant(std::vector<int8_t>{}),
        Variant(std::vector<uint64_t>{0, ~uint64_t{0}}),
        Variant(std::vector<float>{1.25f}),
        Variant(std::vector<std::string>{"one", "two"}),
        Variant(std::vector<std::string>{}),
        Variant(std::vector<DateTime>{DateTime(int64_t{5})}),
        Variant(std::vector<Guid>{guid}),
        Variant(std::vector<ByteString>{ByteString{9}}),
        Variant(std::vector<XmlElement>{XmlElement("<y/>")}),
        Variant(std::vector<NodeId>{NodeId(1u, 2), NodeId(std::string("t"), 0)}),
        Variant(std::vector<ExpandedNodeId>{ExpandedNodeId(NodeId(3u, 0))}),
        Variant(std::vector<StatusCode>{StatusCode::BadDecodingError}),
        Variant(std::vector<QualifiedName>{QualifiedName("q", 1)}),
        Variant(std::vector<LocalizedText>{LocalizedText("", "t")}),
        Variant(std::vector<DiagnosticInfo>{chain, DiagnosticInfo()}),
        Variant(std::vector<Variant>{Variant(std::vector<int16_t>{1, 2}), Variant(std::vector<Variant>{Variant(1.5)})}),
        matrix,
    };
    for (const Variant& value : values) {
        SCOPED_TRACE(value.toString(256));
        const Variant back = decodedFrom<Variant>(encoded(value));
        EXPECT_TRUE(back == value);
        // The dimensions are compared separately, so the check holds whether or not the comparison
        // of Variants looks at them.
        EXPECT_EQ(back.arrayDimensions, value.arrayDimensions);
    }
}

TEST(BinaryCodec, ExtensionObjectBodiesKeepTheirEncoding)
{
    for (const auto bodyType : {ExtensibleParameterBodyType::ByteString, ExtensibleParameterBodyType::Xml,
                                ExtensibleParameterBodyType::Json}) {
        const ExtensionObject::Ptr object = std::make_shared<EncodedExtensionObject>(
            ExpandedNodeId(NodeId(77u, 3)), bodyType, ByteString{'<', '/', '>'});
        const auto back = decodedFrom<ExtensionObject::Ptr>(encoded(object));
        // The decoder returns a pointer to the base type; body and body type are reached only
        // through the derived class. The cast gives null for any other class, hence the ASSERT
        // before the pointer is used.
        const auto* body = dynamic_cast<const EncodedExtensionObject*>(back.get());
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->bodyType, bodyType);
        EXPECT_EQ(toHex(body->body), "3c 2f 3e");
        EXPECT_TRUE(body->typeId == object->typeId);
    }
}

// Values whose extension objects carry the encodings of structures the library decodes only
// inside responses (or not at all) come back byte for byte, as a Variant, a DataValue and alone.
TEST(BinaryCodec, StandardStructuresInValuesRoundTripByteForByte)
{
    // Each text is a whole extension object. In the first one, 0100 9403 is a type id in form 01
    // with namespace 0 and id 0x0394 = 916, 01 announces a byte string, 04000000 is its length,
    // and the four zero bytes are the body. When changing a body, change its length too: the body
    // with one event has 4+4+4+5 = 17 bytes, written as 11000000.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"EventNotificationList, no events", "0100 9403 01 04000000 00000000"},
        {"EventNotificationList, one event", "0100 9403 01 11000000 01000000 07000000 01000000 0605000000"},
        {"DataChangeNotification", "0100 2b03 01 08000000 00000000 ffffffff"},
        {"HistoryData", "0100 9202 01 04000000 00000000"},
        {"AnonymousIdentityToken", "0100 3f01 01 09000000 05000000 616e6f6e79"},
        {"UserNameIdentityToken", "0100 4401 01 04000000 ffffffff"},
        {"event notification data", "0100 2c03 01 02000000 abcd"},
        {"status change notification data", "0100 2d03 01 00000000"},
        {"server's own type", "0102 e803 01 03000000 010203"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        // 16 is the Variant tag for an extension object (22), so the same body can be tested bare
        // and inside a Variant. Below, the mask 01 in front turns that Variant into a DataValue.
        const std::string variant = "16 " + body;
        const auto value = decodedFrom<Variant>(variant);
        ASSERT_EQ(value.type, Variant::T_ExtensionObject);
        ASSERT_NE(static_cast<ExtensionObject::Ptr>(value), nullptr);
        // The expected text passes through bytes and back, which removes the irregular spacing of
        // the table and leaves the layout that encoded() uses.
        EXPECT_EQ(encoded(value), toHex(quarvo::test::fromHex(variant)));
        const std::string dataValue = "01 " + variant;
        EXPECT_EQ(encoded(decodedFrom<DataValue>(dataValue)), toHex(quarvo::test::fromHex(dataValue)));
        EXPECT_EQ(encoded(decodedFrom<ExtensionObject::Ptr>(body)), toHex(quarvo::test::fromHex(body)));
        // 96 is the tag 16 with the array bit 80, followed by the count 2. Repeating the body
        // shows that the second element starts exactly where the first one ends.
        std::string array = "96 02000000 ";
        array.append(body).append(body);
        EXPECT_EQ(encoded(decodedFrom<Variant>(array)), toHex(quarvo::test::fromHex(array)));
    }
    // This is the first body again, given without spaces and compared with a literal, so one case
    // does not depend on the conversion helpers for its expected text.
    EXPECT_EQ(encoded(decodedFrom<Variant>("1601009403010400000000000000")),
              "16 01 00 94 03 01 04 00 00 00 00 00 00 00");
}

TEST(BinaryCodec, EncodingRefusals)
{
    Variant complex(std::vector<std::pair<std::string, Variant>>{{"a", Variant(1.0)}});
    // Kinds that no assignment makes; they arise only when the tag is set directly.
    Variant dataValueScalar;
    // The tags are set without storing a value of that type, so the encoder has to refuse on the
    // tag alone, before it reads any value.
    dataValueScalar.type = Variant::T_DataValue;
    Variant dataValueArray;
    dataValueArray.type = Variant::T_DataValue;
    dataValueArray.isArray = true;
    Variant nestedScalar;
    nestedScalar.type = Variant::T_Variant;

    // The table holds pointers and not copies, so the Variants declared above must outlive the
    // loop.
    const std::vector<std::pair<const Variant*, std::string>> cases = {
        {&complex, "Unknown Variant value type"},
        {&dataValueScalar, "Unknown Variant value type"},
        {&dataValueArray, "Unknown Variant value type"},
        {&nestedScalar, "Variant value cannot have nested Variant type value"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(static_cast<int>(value->type));
        BinaryCodec codec;
        auto buffer = std::make_shared<DataBuffer>();
        try {
            codec.encode(buffer, *value);
            ADD_FAILURE() << "encoding succeeded";
        } catch (const OperationResult& result) {
            EXPECT_EQ(result.code, StatusCode::BadEncodingError);
            EXPECT_EQ(result.text.text, text);
        }
        // The mask byte goes out before the type is examined and is not taken back on failure.
        // After an exception the buffer thus holds a partial value, and a caller must not send it
        // as it is.
        EXPECT_EQ(buffer->size(), 1u) << "the mask byte stays written";
    }
    // The tags set by hand name values that were never assigned, so init() is called on these
    // three before their destructors run at the end of the scope. The Variant named complex was
    // filled by its constructor and does not need this.
    dataValueScalar.init();
    dataValueArray.init();
    nestedScalar.init();
}

TEST(BinaryCodec, DecodingRefusals)
{
    const auto bad = StatusCode::BadDecodingError;
    // The length says 4 but only three bytes follow, so the string is refused instead of being cut
    // to what is there.
    expectDecodingFails<std::string>("04 00 00 00 61 62 63", bad, "Invalid string length.");
    expectDecodingFails<ByteString>("02 00 00 00 61", bad, "Invalid ByteString length.");
    expectDecodingFails<ExtensionObject::Ptr>("00 00 01 05 00 00 00 01 02", bad, "Invalid ByteString body length.");
    // FE FF FF FF is -2. The length -1 stands for a null body, but other negative lengths have no
    // meaning and are refused.
    expectDecodingFails<ExtensionObject::Ptr>("00 00 01 FE FF FF FF", bad, "Invalid ByteString body length.");
    expectDecodingFails<Variant>("83 03 00 00 00 01 02", bad, "Invalid array length.");
    // The mask 3F has neither the array bit nor the dimension bit, which leaves type 63. With the
    // array bit it becomes BF, and the message speaks of an array instead.
    expectDecodingFails<Variant>("3F", bad, "Decoding of Variant of type 63is not supported yet");
    expectDecodingFails<Variant>("80 01 00 00 00", bad, "Decoding of Variant array of type 0is not supported yet");
    expectDecodingFails<Variant>("BF 01 00 00 00 00", bad, "Decoding of Variant array of type 63is not supported yet");
    // A value our Variant cannot hold is read past only when it is complete.
    expectDecodingFails<Variant>("17", bad, "");
    // The array claims two data values but holds one, the mask 00. Input that ends early gives
    // BadDecodingError even for a type that a complete value would have had reported differently.
    expectDecodingFails<Variant>("97 02 00 00 00 00", bad, "");
    expectDecodingFails<int32_t>("01 02 03", bad,
                                 "Decoding error. Buffer with length 3 is being accessed from position 0 to 4");
    // Two strings need at least 8 bytes for their length fields, and one byte is left, so the
    // count itself is refused before any string is read.
    expectDecodingFails<std::vector<std::string>>("02 00 00 00 01", bad, "Invalid array length.");
}

// Values that are well-formed but that a Variant cannot hold (node-opcua's encodings of them are
// among the reference fixtures): the decoder reads to the end of the whole Variant, leaves it
// Empty and throws BadDataTypeIdUnknown; a DataValue that holds one gets that status instead.
TEST(BinaryCodec, ValuesAVariantCannotHoldAreReadPast)
{
    struct Case {
        std::string name;
        std::string variant;
    };
    // In the case with every field, the mask 3F is followed by the value, the status, the source
    // time 1, its picoseconds 2, the server time 3 and its picoseconds 4. The picoseconds follow
    // their own timestamp although their mask bits come after both. In D7 the bits 80 and 40 are
    // set on tag 17, so the dimensions after the two elements must be skipped as well.
    const std::vector<Case> cases = {
        {"scalar DataValue holding Int32 5", "17 01 06 05 00 00 00"},
        {"scalar DataValue with every field",
         "17 3F 06 05 00 00 00 00 00 11 80 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 04 00"},
        {"DataValue array with dimensions", "D7 02 00 00 00 00 02 00 00 11 80 01 00 00 00 02 00 00 00"},
        {"empty DataValue array", "97 FF FF FF FF"},
        {"scalar Variant inside a Variant", "18 06 05 00 00 00"},
        {"scalar Variant holding a DataValue", "18 17 01 0B 00 00 00 00 00 00 F0 3F"},
        {"DataValue holding a DataValue", "17 01 17 01 0B 00 00 00 00 00 00 F0 3F"},
        {"Variant array with a DataValue element between others",
         "98 03 00 00 00 06 05 00 00 00 17 00 0C 01 00 00 00 78"},
    };
    // One byte that belongs to no value. Exactly this byte must be left over, which catches a
    // decoder that stops too early as well as one that reads too far.
    const std::string trailer = " A5";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BinaryCodec codec;
        auto buffer = bufferFromHex(testCase.variant + trailer);
        // Starting from Int32 3 shows that the decoder clears an old value; an empty Variant would
        // pass the checks below without being touched.
        Variant value(int32_t{3});
        try {
            codec.decode(buffer, value);
            ADD_FAILURE() << "decoding succeeded";
        } catch (const UnsupportedVariantValue& result) {
            EXPECT_EQ(result.code, StatusCode::BadDataTypeIdUnknown);
        }
        EXPECT_EQ(buffer->size() - buffer->getPosition(), 1u) << "the Variant was not read to its end";
        EXPECT_EQ(value.type, Variant::T_Empty);
        EXPECT_FALSE(value.isArray);
        EXPECT_TRUE(value.arrayDimensions.empty());

        // Inside a DataValue only that value is lost; its status says so and its time stamp stays.
        const DataValue holder = decodedFrom<DataValue>("05 " + testCase.variant + " 00 50 CD 0C AB 3D DA 01");
        EXPECT_EQ(holder.value.type, Variant::T_Empty);
        EXPECT_EQ(holder.statusCode, StatusCode::BadDataTypeIdUnknown);
        // The mask 05 announces a value and a source timestamp. The eight bytes after the value
        // give this number in little-endian order only if the value was skipped to its exact end.
        EXPECT_EQ(holder.sourceTimestamp.value, 0x01DA3DAB0CCD5000);
    }
}

// Structures of a type the decoder does not know, as node-opcua writes them (the bytes are those
// its server sends): one that names its encoding is kept with its body, whatever its body holds; a
// null body (length -1) is a body of no bytes. A structure with a body that names no encoding, as
// node-opcua writes a copy of a structure it could not decode itself, is read past: the DataValue
// gets BadDecodingError and keeps its time stamp, and what follows is read in place.
TEST(BinaryCodec, StructuresOfUnknownTypesAreKeptOrLostAlone)
{
    struct Case {
        std::string name;
        std::string variant;
        // The bodies of the kept structures, all of encoding ns=1;i=5001; none when it is lost.
        std::optional<std::vector<ByteString>> bodies;
        bool isArray = false;
    };
    // Type id in form 01 with namespace 1 and id 0x1389 = 5001, then a byte string of three bytes.
    // The other text has the null id 00 00 and a body of length -1, so nothing tells what its body
    // would be.
    const std::string intact = "01 01 89 13 01 03 00 00 00 0A 0B FF";
    const std::string copied = "00 00 01 FF FF FF FF";
    // An empty optional and a list with one empty body mean different things: the first is a lost
    // value, the second a kept structure whose body has no bytes. One element without an encoding
    // loses the whole array, including its intact neighbour.
    const std::vector<Case> cases = {
        {"scalar", "16 " + intact, std::vector<ByteString>{{0x0a, 0x0b, 0xff}}},
        {"array", "96 02 00 00 00 " + intact + " " + intact,
         std::vector<ByteString>{{0x0a, 0x0b, 0xff}, {0x0a, 0x0b, 0xff}}, true},
        {"null body", "16 01 01 89 13 01 FF FF FF FF", std::vector<ByteString>{{}}},
        {"scalar without encoding", "16 " + copied, std::nullopt},
        {"array without encodings", "96 02 00 00 00 " + copied + " " + copied, std::nullopt},
        {"array with one element without encoding", "96 02 00 00 00 " + intact + " " + copied, std::nullopt},
        {"matrix without encodings", "D6 02 00 00 00 " + copied + " " + copied + " 02 00 00 00 01 00 00 00 02 00 00 00",
         std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        BinaryCodec codec;
        // The buffer holds two data values in a row. The first has the mask 05 for the tested
        // value and a timestamp; the second, 01 06 07 00 00 00, is an Int32 7 that can be read
        // only from the right position.
        auto buffer = bufferFromHex("05 " + testCase.variant + " 00 50 CD 0C AB 3D DA 01  01 06 07 00 00 00");
        DataValue value;
        // No exception is expected here even for the lost values: the failure ends up in the
        // status of the DataValue, and decoding goes on.
        codec.decode(buffer, value);
        DataValue next;
        codec.decode(buffer, next);
        EXPECT_EQ(next.value, Variant(int32_t{7}));
        EXPECT_EQ(value.sourceTimestamp.value, 0x01DA3DAB0CCD5000);
        if (!testCase.bodies) {
            EXPECT_EQ(value.statusCode, StatusCode::BadDecodingError);
            EXPECT_EQ(value.value.type, Variant::T_Empty);
            EXPECT_TRUE(value.value.arrayDimensions.empty());
            continue;
        }
        EXPECT_EQ(value.statusCode, StatusCode::Good);
        ASSERT_EQ(value.value.type, Variant::T_ExtensionObject);
        ASSERT_EQ(value.value.isArray, testCase.isArray);
        // A scalar is wrapped into a list of one, so the loop below can treat both kinds alike.
        // The type and the array flag are asserted first because they decide which member of the
        // Variant holds the data.
        const std::vector<ExtensionObject::Ptr> objects =
            testCase.isArray ? value.value.value.extensionObjectArray
                             : std::vector<ExtensionObject::Ptr>{value.value.value.extensionObject};
        ASSERT_EQ(objects.size(), testCase.bodies->size());
        for (size_t index = 0; index < objects.size(); ++index) {
            const auto* encoded = dynamic_cast<const EncodedExtensionObject*>(objects[index].get());
            ASSERT_NE(encoded, nullptr);
            EXPECT_EQ(encoded->typeId.toString(), "ns=1;i=5001");
            EXPECT_EQ(encoded->body, (*testCase.bodies)[index]);
        }
    }
}

// The value after a read-past one is read from the right place.
TEST(BinaryCodec, ValueAfterAReadPastOneIsReadInPlace)
{
    BinaryCodec codec;
    // The first seven bytes are a Variant holding a DataValue with Int32 5, which throws. The rest
    // is a Variant array with the single element Int32 7.
    auto buffer = bufferFromHex("17 01 06 05 00 00 00  98 01 00 00 00 06 07 00 00 00");
    Variant skipped;
    EXPECT_THROW(codec.decode(buffer, skipped), UnsupportedVariantValue);
    Variant next;
    codec.decode(buffer, next);
    EXPECT_TRUE(next == Variant(std::vector<Variant>{Variant(int32_t{7})}));
}

TEST(BinaryCodec, RefusedArrayTypeLeavesEmptyArrayVariant)
{
    BinaryCodec codec;
    auto buffer = bufferFromHex("80 01 00 00 00");
    Variant value(int32_t{3});
    EXPECT_THROW(codec.decode(buffer, value), OperationResult);
    // The type is Empty but the array flag stays set, unlike after a value that was read past,
    // where both are cleared. After a failure the flag alone does not mean that there are
    // elements.
    EXPECT_EQ(value.type, Variant::T_Empty);
    EXPECT_TRUE(value.isArray);
}

// Hostile input: lengths that promise more than the message holds are refused before anything
// is allocated, undefined encoding bytes are refused instead of skipped, and nesting is bounded.
TEST(BinaryCodec, HostileInputIsRefused)
{
    const auto bad = StatusCode::BadDecodingError;
    // Each check is a callable because the cases decode into different types, which one table of
    // plain data could not express.
    struct Case {
        std::string name;
        std::function<void()> check;
    };
    // The count is measured against the bytes that remain and the smallest size of an element. Two
    // Guids need 32 bytes and 16 are there; a count of 7FFFFFFF would need gigabytes. The bits 80
    // and 40 are legal on an ExpandedNodeId only, so 80 on a plain NodeId is refused, while 47
    // fails for its form 7.
    const std::vector<Case> cases = {
        {"huge Double array count",
         [&] { expectDecodingFails<Variant>("8B FF FF FF 7F 00 00 00 00", bad, "Invalid array length."); }},
        // Three elements of eight bytes cannot fit in 16 bytes, even though 3 <= 16.
        {"Double array longer than the message",
         [&] {
             expectDecodingFails<Variant>("8B 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", bad,
                                          "Invalid array length.");
         }},
        {"huge Variant array count",
         [&] { expectDecodingFails<Variant>("98 FF FF FF 7F 00 00", bad, "Invalid array length."); }},
        {"Guid array longer than the message",
         [&] {
             expectDecodingFails<std::vector<Guid>>("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", bad,
                                                    "Invalid array length.");
         }},
        {"huge dimension count",
         [&] { expectDecodingFails<Variant>("46 01 00 00 00 FF FF FF 7F 00", bad, "Invalid array length."); }},
        {"huge string", [&] { expectDecodingFails<std::string>("FF FF FF 7F 61", bad, "Invalid string length."); }},
        {"NodeId form 6", [&] { expectDecodingFails<NodeId>("06 00 00", bad, ""); }},
        {"NodeId form 63", [&] { expectDecodingFails<NodeId>("3F 00", bad, ""); }},
        {"NodeId with ExpandedNodeId flags", [&] { expectDecodingFails<NodeId>("80 05 01 00 00 00 75", bad, ""); }},
        {"ExpandedNodeId form 7", [&] { expectDecodingFails<ExpandedNodeId>("47 00 00 00 00 00", bad, ""); }},
        {"NodeId form 6 inside a Variant", [&] { expectDecodingFails<Variant>("11 06 01 02 03", bad, ""); }},
        {"ExtensionObject encoding byte 4",
         [&] { expectDecodingFails<ExtensionObject::Ptr>("00 00 04 01 00 00 00 AA", bad, ""); }},
        {"ExtensionObject encoding byte 0x81", [&] { expectDecodingFails<ExtensionObject::Ptr>("00 00 81", bad, ""); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.check();
    }
}

TEST(BinaryCodec, NestingDepthIsBounded)
{
    // Variant arrays of one Variant each: "98 01 00 00 00" per level, an empty Variant innermost.
    auto nestedVariants = [](int levels) {
        // With levels = 2 the text is two array headers and then 00, which makes three Variants
        // inside each other: the empty one at the centre counts as a level too.
        std::string bytes;
        for (int i = 0; i < levels; ++i) {
            bytes += "98 01 00 00 00 ";
        }
        return bytes + "00";
    };
    const int limit = BinaryCodec::maxDecodingDepth;
    // limit - 1 arrays plus the innermost Variant make exactly the permitted depth; one more array
    // goes beyond it. The 100000 levels must end in the same exception and not in an exhausted
    // stack.
    EXPECT_NO_THROW(decodedFrom<Variant>(nestedVariants(limit - 1)));
    expectDecodingFails<Variant>(nestedVariants(limit), StatusCode::BadDecodingError, "");
    expectDecodingFails<Variant>(nestedVariants(100000), StatusCode::BadDecodingError, "");

    auto chain = [](int levels) {
        std::string bytes;
        // The loop starts at 1 because the closing 00 is a record itself. Here levels counts all
        // records, so chain(limit) is still accepted, whereas nestedVariants needs limit - 1 for
        // the same depth.
        for (int i = 1; i < levels; ++i) {
            bytes += "40 ";
        }
        return bytes + "00";
    };
    EXPECT_NO_THROW(decodedFrom<DiagnosticInfo>(chain(limit)));
    expectDecodingFails<DiagnosticInfo>(chain(limit + 1), StatusCode::BadDecodingError, "");
    expectDecodingFails<DiagnosticInfo>(chain(100000), StatusCode::BadDecodingError, "");

    // A failed decode leaves the depth count balanced: decoding works again afterwards.
    EXPECT_NO_THROW(decodedFrom<Variant>(nestedVariants(limit - 1)));
}

// One codec serves several threads at once; the nesting bound counts per thread, so deep but
// legal values decoded side by side are not refused.
TEST(BinaryCodec, OneCodecDecodesOnSeveralThreads)
{
    std::string nested;
    // Builds one array fewer than the limit and puts an Int32 42 (2A) at the centre, so every
    // decode reaches the full permitted depth. If the threads shared one depth count, two of them
    // decoding at once could exceed it.
    for (int i = 1; i < BinaryCodec::maxDecodingDepth; ++i) {
        nested += "98 01 00 00 00 ";
    }
    nested += "06 2A 00 00 00";
    const std::vector<uint8_t> bytes = quarvo::test::fromHex(nested);
    BinaryCodec codec;
    std::atomic<int> failures{0};
    constexpr int threadCount = 4;
    std::vector<std::thread> threads;
    threads.reserve(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        // The threads use the codec, the bytes and the counter by reference, so they must be
        // joined before these go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                // Reading moves the position of a buffer, so each pass needs a buffer of its own;
                // the codec is the only decoding object that is shared.
                auto buffer = std::make_shared<DataBuffer>();
                *buffer = bytes;
                Variant value;
                try {
                    // Only OperationResult is counted. Another exception leaving the thread
                    // function would end the whole process.
                    codec.decode(buffer, value);
                } catch (const OperationResult&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(BinaryCodec, ExpandedNodeIdFlagsSelectTheExtraFields)
{
    // C1 is the form 01 with the flags 80 and 40. The namespace 2 and the id 5 come first, then
    // the URI "urn" with its length 3, and the server index 7 last.
    const ExpandedNodeId value = decodedFrom<ExpandedNodeId>("C1 02 05 00 03 00 00 00 75 72 6E 07 00 00 00");
    EXPECT_TRUE(value.nodeId == NodeId(5u, 2));
    EXPECT_EQ(value.namespaceURI, "urn");
    EXPECT_EQ(value.serverIndex, 7u);

    BinaryCodec codec;
    // The flag 80 promises a URI, for which a plain NodeId has no place. Ignoring the flag would
    // leave the URI bytes unread and shift whatever follows.
    auto buffer = bufferFromHex("81 02 05 00 00 00 00 00");
    NodeId ignored;
    EXPECT_THROW(codec.decode(buffer, ignored), OperationResult);
}
