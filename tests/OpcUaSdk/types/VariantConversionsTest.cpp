#include <opcua/types/Variant.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace TEV::OpcUa;

namespace {

// Runs the conversion and demands a ConversionException with exactly this message. Any other
// exception type is not caught here and fails the calling test.
void expectConversionFailure(const std::function<void()>& convert, const std::string& message)
{
    try {
        convert();
        // Reached only when convert returned normally. It records a failure without ending the
        // test, so the checks after it still run.
        ADD_FAILURE() << "conversion succeeded, expected: " << message;
    } catch (const Variant::ConversionException& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// Makes an object whose body has the given length. The tests use only that length or the pointer
// itself, so the fill byte and the node id have no effect on the results.
ExtensionObject::Ptr bodyOf(size_t size)
{
    ByteString body;
    body = std::vector<uint8_t>(size, 0xAA);
    return std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(1u, 1)),
                                                    ExtensibleParameterBodyType::ByteString, body);
}

} // namespace

TEST(VariantConversions, StrictConversionsAcceptOnlyTheirOwnScalarType)
{
    EXPECT_EQ(static_cast<int32_t>(Variant(int32_t{-7})), -7);
    EXPECT_EQ(static_cast<uint64_t>(Variant(~uint64_t{0})), ~uint64_t{0});
    EXPECT_EQ(static_cast<bool>(Variant(true)), true);
    EXPECT_EQ(static_cast<std::string>(Variant(std::string("12"))), "12");
    EXPECT_EQ(static_cast<XmlElement>(Variant(XmlElement("<a/>"))), "<a/>");
    EXPECT_TRUE(static_cast<NodeId>(Variant(NodeId(5u, 2))) == NodeId(5u, 2));
    EXPECT_EQ(static_cast<StatusCode>(Variant(StatusCode::BadTimeout)), StatusCode::BadTimeout);

    // The casts do not convert between types, even where nothing would be lost: int16 to int32 and
    // float to double are refused, an array of one is not a scalar, and an empty Variant is not
    // false.
    const std::string refused = "Cannot be converted to this type";
    expectConversionFailure([] { (void)static_cast<int32_t>(Variant(int16_t{1})); }, refused);
    expectConversionFailure([] { (void)static_cast<int32_t>(Variant(std::vector<int32_t>{1})); }, refused);
    expectConversionFailure([] { (void)static_cast<int64_t>(Variant(true)); }, refused);
    expectConversionFailure([] { (void)static_cast<double>(Variant(std::string("1.5"))); }, refused);
    expectConversionFailure([] { (void)static_cast<double>(Variant(1.5f)); }, refused);
    expectConversionFailure([] { (void)static_cast<std::string>(Variant(XmlElement("<a/>"))); }, refused);
    expectConversionFailure([] { (void)static_cast<bool>(Variant()); }, refused);
    // The complex value cast has a message of its own.
    expectConversionFailure([] { (void)static_cast<std::vector<std::pair<std::string, Variant>>>(Variant(1.0)); },
                            "Cannot be converted to expanded complex value.");
}

TEST(VariantConversions, ExtensionObjectAndComplexValueConversions)
{
    const ExtensionObject::Ptr object = bodyOf(2);
    // The same pointer comes back, so the Variant shares the object and does not clone it.
    EXPECT_EQ(static_cast<ExtensionObject::Ptr>(Variant(object)).get(), object.get());

    const std::vector<std::pair<std::string, Variant>> fields = {{"a", Variant(int32_t{1})},
                                                                 {"b", Variant(std::string("x"))}};
    // Fields come back in the order they were given, which the check by index depends on.
    const auto back = static_cast<std::vector<std::pair<std::string, Variant>>>(Variant(fields));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].first, "b");
    EXPECT_TRUE(back[1].second == fields[1].second);
}

TEST(VariantConversions, ToDoubleAndToFloatOfScalars)
{
    const DateTime time(int64_t{133486382456780000});
    struct Case {
        std::string name;
        Variant value;
        double expected;
    };
    // Types without a natural number fall back to a size or a raw count: "12.5" gives 4 because
    // its length is taken and the text is not parsed. The uint64 case would turn negative if it
    // passed through a signed type. The tick count is a multiple of 16, the spacing of doubles at
    // that size, so it compares exactly.
    const std::vector<Case> cases = {
        {"empty", Variant(), 0},
        {"true", Variant(true), 1},
        {"sbyte", Variant(int8_t{-5}), -5},
        {"uint32", Variant(uint32_t{4000000000u}), 4e9},
        {"int64", Variant(int64_t{-1} << 40), -1099511627776.0},
        {"uint64 above the signed range", Variant(uint64_t{1} << 63), 9223372036854775808.0},
        {"float", Variant(0.5f), 0.5},
        {"string is its length", Variant(std::string("12.5")), 4},
        {"empty string", Variant(std::string()), 0},
        {"date time is its ticks", Variant(time), 133486382456780000.0},
        {"extension object is its body length", Variant(bodyOf(5)), 5},
        {"null extension object", Variant(ExtensionObject::Ptr()), 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.value.toDouble(), testCase.expected);
        EXPECT_EQ(testCase.value.toFloat(), static_cast<float>(testCase.expected));
    }
    // 0.1 is not exact in binary, so this checks that the double is rounded to the nearest float.
    EXPECT_EQ(Variant(0.1).toFloat(), 0.1f);
}

TEST(VariantConversions, ToDoubleRefusals)
{
    expectConversionFailure([] { (void)Variant(std::vector<double>{1}).toDouble(); },
                            "Attempt to convert array to double.");
    expectConversionFailure([] { (void)Variant(std::vector<double>{1}).toFloat(); },
                            "Attempt to convert array to float.");
    // These scalars have no numeric reading. StatusCode is refused here although elementToDouble
    // accepts it as an array element.
    for (const Variant& value :
         {Variant(Guid()), Variant(NodeId(1u, 0)), Variant(StatusCode::Good), Variant(LocalizedText())}) {
        expectConversionFailure([&] { (void)value.toDouble(); },
                                "Attempt to convert value of non-numeric type to double.");
        expectConversionFailure([&] { (void)value.toFloat(); },
                                "Attempt to convert value of non-numeric type to float.");
    }
}

TEST(VariantConversions, ExtensionObjectArraysSumTheirBodies)
{
    const Variant objects(std::vector<ExtensionObject::Ptr>{nullptr, bodyOf(5)});
    EXPECT_EQ(objects.toDouble(), 5);
    EXPECT_EQ(objects.toFloat(), 5);
    EXPECT_EQ(objects.toDoubleArray(), (std::vector<double>{0, 5}));
}

TEST(VariantConversions, ElementToDouble)
{
    const Variant numbers(std::vector<int32_t>{-1, 7});
    EXPECT_EQ(numbers.elementToDouble(0), -1);
    EXPECT_EQ(numbers.elementToDouble(1), 7);
    expectConversionFailure([&] { (void)numbers.elementToDouble(2); }, "Index 2 is out of array size 2");
    // The index is signed, so a negative one must be caught by its own test and is reported as -1.
    expectConversionFailure([&] { (void)numbers.elementToDouble(-1); }, "Index -1 is out of array size 2");
    expectConversionFailure([] { (void)Variant(1.0).elementToDouble(0); },
                            "Variant::elementToDouble is called for scalar type value.");

    const DateTime time(int64_t{133486382456780000});
    EXPECT_EQ(Variant(std::vector<DateTime>{time}).elementToDouble(0), 1704164645678.0);
    EXPECT_EQ(Variant(std::vector<bool>{false, true}).elementToDouble(1), 1);
    EXPECT_EQ(Variant(std::vector<StatusCode>{StatusCode::BadTimeout}).elementToDouble(0), 2148139008.0);
    // An element that is itself a Variant follows the scalar rules, so the string counts by its
    // length. The same string in a string array is refused below.
    EXPECT_EQ(Variant(std::vector<Variant>{Variant(std::string("abc"))}).elementToDouble(0), 3);
    expectConversionFailure([] { (void)Variant(std::vector<std::string>{"a"}).elementToDouble(0); },
                            "Variant array: cannot convert element[0] of type 12 to double type.");
}

TEST(VariantConversions, ToDoubleArray)
{
    EXPECT_TRUE(Variant(std::vector<double>{}).toDoubleArray().empty());
    EXPECT_EQ(Variant(std::vector<uint64_t>{1, 2}).toDoubleArray(), (std::vector<double>{1, 2}));
    EXPECT_EQ(Variant(std::vector<bool>{true, false}).toDoubleArray(), (std::vector<double>{1, 0}));
    // Strings give their lengths here, although elementToDouble refuses them.
    EXPECT_EQ(Variant(std::vector<std::string>{"ab", ""}).toDoubleArray(), (std::vector<double>{2, 0}));
    const DateTime time(int64_t{133486382456780000});
    EXPECT_EQ(Variant(std::vector<DateTime>{time}).toDoubleArray(), (std::vector<double>{1704164645678.0}));
    expectConversionFailure([] { (void)Variant(1.0).toDoubleArray(); },
                            "Attempt to convert scalar value to double array.");
    // Status codes and nested Variants are refused as whole arrays, although elementToDouble reads
    // them one at a time.
    const std::string nonNumeric = "Attempt to convert value of non-numeric type to double array.";
    expectConversionFailure([] { (void)Variant(std::vector<StatusCode>{StatusCode::Good}).toDoubleArray(); },
                            nonNumeric);
    expectConversionFailure([] { (void)Variant(std::vector<Variant>{Variant(1.0)}).toDoubleArray(); }, nonNumeric);
}

TEST(VariantConversions, TypeTests)
{
    EXPECT_TRUE(Variant().isNumeric());
    EXPECT_TRUE(Variant(true).isNumeric());
    EXPECT_TRUE(Variant(std::vector<double>{1}).isNumeric());
    EXPECT_FALSE(Variant(std::string("1")).isNumeric());
    EXPECT_FALSE(Variant(DateTime()).isNumeric());
    // The stored type decides and not the content, so an empty array still counts.
    EXPECT_TRUE(Variant(std::vector<ExtensionObject::Ptr>{}).isExtensionObject());
    EXPECT_FALSE(Variant(1.0).isExtensionObject());
    EXPECT_TRUE(Variant(std::vector<std::pair<std::string, Variant>>{}).isComplexValue());
}
