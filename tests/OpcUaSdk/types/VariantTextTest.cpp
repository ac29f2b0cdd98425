/*
 * Pins down how Variant turns into text and back. The first tests fix the exact output of toString
 * for scalars and arrays and of elementToString for single elements, including independence from
 * the global locale. The others cover the type names and parse, which reads text into the type
 * that the Variant already holds and reports failure by its return value. Since the expected texts
 * are literal, a change of number format or separator shows up here.
 */
#include <opcua/types/Variant.h>

#include <gtest/gtest.h>

#include <locale>
#include <cmath>
#include <limits>

using namespace TEV::OpcUa;

TEST(VariantText, ScalarTexts)
{
    struct Case {
        Variant value;
        std::string text;
    };
    // Floating-point values carry up to 20 significant digits without trailing zeros, so 0.1f
    // shows its stored value 0.10000000149011611938 while 1.0 is just 1. The 8-bit integers must
    // print as numbers and not as characters. The DateTime counts steps of 100 nanoseconds since
    // 1601; its text continues after the milliseconds with microseconds and one last digit for the
    // 100 nanosecond steps.
    const std::vector<Case> cases = {
        {Variant(), ""},
        {Variant(true), "true"},
        {Variant(int8_t{-1}), "-1"},
        {Variant(uint8_t{200}), "200"},
        {Variant(int64_t{-5}), "-5"},
        {Variant(~uint64_t{0}), "18446744073709551615"},
        {Variant(0.1f), "0.10000000149011611938"},
        {Variant(0.1), "0.10000000000000000555"},
        {Variant(1.0), "1"},
        {Variant(1e21), "1e+21"},
        {Variant(std::string("plain \"text\"")), "plain \"text\""},
        {Variant(DateTime(int64_t{133486382456780000})), "2024-01-02 03:04:05.678.000.0"},
        {Variant(NodeId(std::string("Pump.Speed"), 3)), "ns=3;s=Pump.Speed"},
        {Variant(ByteString{1, 2, 3}), "[01 02 03]"},
        {Variant(XmlElement("<a/>")), "<a/>"},
        {Variant(QualifiedName("Temp", 2)), QualifiedName("Temp", 2).toString()},
        {Variant(ExtensionObject::Ptr()), ""},
        {Variant(DiagnosticInfo()), "not implemented"},
        {Variant(std::vector<std::pair<std::string, Variant>>{}), "not implemented"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.value.toString(256), testCase.text);
    }
    // The expected text comes from ByteString itself, which shows that the limit of 2 is passed on
    // to it.
    EXPECT_EQ(Variant(ByteString{1, 2, 3}).toString(2), ByteString({1, 2, 3}).toString(2));
    // An object that is present prints its type id, here i=811, whereas the null pointer in the
    // table above prints nothing.
    const auto object = std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(811u, 0)),
                                                                 ExtensibleParameterBodyType::ByteString, ByteString{});
    EXPECT_EQ(Variant(ExtensionObject::Ptr(object)).toString(256), "i=811 type ExtensionObject");
}

namespace {

// A process locale with a decimal comma and thousands grouping, as a German one has.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds one character with the value 3, which means groups of three digits: a
    // stream using this locale would write 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

} // namespace

// Streams take over the global locale when they are created, so number formatting has to choose
// the classic locale itself. Otherwise 1234.5 would come out as 1.234,5.
TEST(VariantText, NumbersIgnoreTheProcessLocale)
{
    // The locale object takes ownership of the new facet and deletes it with the last reference,
    // so no delete is needed here.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    const std::string scalar = Variant(1234.5).toString(256);
    const std::string array = Variant(std::vector<int32_t>{1234567}).toString(256);
    // Restored before the checks, so that a failing expectation neither prints with the changed
    // locale nor leaves it in place for later tests.
    std::locale::global(previous);
    EXPECT_EQ(scalar, "1234.5");
    EXPECT_EQ(array, "[1234567]");
}

// Elements are joined by commas without spaces. Booleans appear as 1 and 0 here, although a scalar
// prints true or false.
TEST(VariantText, ArrayTexts)
{
    EXPECT_EQ(Variant(std::vector<int32_t>{1, 2, 3}).toString(256), "[1,2,3]");
    EXPECT_EQ(Variant(std::vector<bool>{true, false}).toString(256), "[1,0]");
    EXPECT_EQ(Variant(std::vector<double>{}).toString(256), "[]");
    EXPECT_EQ(Variant(std::vector<int8_t>{-3}).toString(256), "[-3]");
    EXPECT_EQ(Variant(std::vector<std::string>{"a", "b"}).toString(256), "[a,b]");
    // Extension objects are summed up by their count alone, so three null pointers cause no
    // trouble.
    EXPECT_EQ(Variant(std::vector<ExtensionObject::Ptr>(3)).toString(256), "[ExtensionObject array of 3 elements]");
    EXPECT_EQ(Variant(std::vector<Variant>{Variant(int32_t{1}), Variant(std::string("x"))}).toString(256), "[1,x]");
    // Twelve bytes are more than the 10 that an array element may show, so the limit for elements
    // applies even though the call allows 65535.
    const ByteString twelve{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(Variant(std::vector<ByteString>{twelve}).toString(65535), "[" + twelve.toString(10) + "]");
    EXPECT_EQ(Variant(std::vector<DiagnosticInfo>{DiagnosticInfo()}).toString(256), "[not implemented]");
    EXPECT_EQ(Variant(std::vector<ExpandedComplexValue>{ExpandedComplexValue()}).toString(256), "[not implemented]");
}

// elementToString returns a message for a wrong index or a scalar and does not throw, so callers
// cannot tell such a message from an element's text by type.
TEST(VariantText, ElementTexts)
{
    const Variant booleans(std::vector<bool>{true, false});
    EXPECT_EQ(booleans.elementToString(0), "true");
    EXPECT_EQ(booleans.elementToString(1), "false");
    // With two elements, 2 is the first index past the end. The index is signed, so -1 needs a
    // check of its own.
    EXPECT_EQ(booleans.elementToString(2), "index 2 is out of bound");
    EXPECT_EQ(booleans.elementToString(-1), "index -1 is out of bound");
    EXPECT_EQ(Variant(true).elementToString(0), "not array");
    // Elements use a shorter number format than toString: 0.1 stays 0.1 and does not show 20
    // digits.
    EXPECT_EQ(Variant(std::vector<double>{0.1, 100}).elementToString(0), "0.1");
    EXPECT_EQ(Variant(std::vector<double>{0.1, 100}).elementToString(1), "100");
    EXPECT_EQ(Variant(std::vector<float>{0.1f}).elementToString(0), "0.1");
    EXPECT_EQ(Variant(std::vector<int64_t>{-5}).elementToString(0), "-5");
    EXPECT_EQ(Variant(std::vector<int8_t>{-5}).elementToString(0), "-5");
    EXPECT_EQ(Variant(std::vector<uint64_t>{~uint64_t{0}}).elementToString(0), "18446744073709551615");
    EXPECT_EQ(Variant(std::vector<ExtensionObject::Ptr>{nullptr}).elementToString(0), "null");
    EXPECT_EQ(Variant(std::vector<NodeId>{NodeId(85u, 0)}).elementToString(0), "i=85");
    EXPECT_EQ(Variant(std::vector<ExpandedComplexValue>{ExpandedComplexValue()}).elementToString(0),
              "Converting variant of type 30 to string is not supported");
}

// Names are matched with their case, and an unknown or empty name gives T_Empty. The two
// directions are not inverse: T_Boolean prints as Bool, and T_Double, though found by name, prints
// as unknown.
TEST(VariantText, TypeNames)
{
    EXPECT_EQ(Variant::typeFromString("DiagnosticInfo"), Variant::T_DiagnosticInfo);
    EXPECT_EQ(Variant::typeFromString("ComplexTypeFilter"), Variant::T_ComplexTypeFilter);
    EXPECT_EQ(Variant::typeFromString("Double"), Variant::T_Double);
    EXPECT_EQ(Variant::typeFromString("boolean"), Variant::T_Empty);
    EXPECT_EQ(Variant::typeFromString(""), Variant::T_Empty);
    EXPECT_EQ(Variant::toString(Variant::T_Empty), "empty");
    EXPECT_EQ(Variant::toString(Variant::T_Boolean), "Bool");
    EXPECT_EQ(Variant::toString(Variant::T_UInt32), "UInt32");
    EXPECT_EQ(Variant::toString(Variant::T_Double), "unknown");
}

// parse reports false for text that is not a number of the target type or does not fit it,
// and leaves the value as it was; it never stores a wrapped, clamped or zero value as success.
TEST(VariantText, ParseIntegers)
{
    // The start value sets the target type as well as the old content, so a rejected row repeats
    // it as the result.
    struct Case {
        Variant start;
        std::string text;
        bool accepted;
        Variant result;
    };
    // Decimal text must lie in the range of the type, but hexadecimal text only has to fit its
    // width. For Int32, 2147483648 is one above the maximum and fails, while 0xFFFFFFFF fills
    // exactly 32 bits and gives -1; 0x100000000 needs a 33rd bit and fails. Blanks around the
    // number are accepted, other trailing characters are not.
    const std::vector<Case> cases = {
        {Variant(int32_t{9}), "0x1F", true, Variant(int32_t{31})},
        {Variant(int32_t{9}), "-12", true, Variant(int32_t{-12})},
        {Variant(int32_t{9}), "+12", true, Variant(int32_t{12})},
        {Variant(int32_t{9}), " 12 ", true, Variant(int32_t{12})},
        {Variant(int32_t{9}), "max", true, Variant(int32_t{2147483647})},
        {Variant(int32_t{9}), "min", true, Variant(std::numeric_limits<int32_t>::min())},
        {Variant(int32_t{9}), "abc", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "12abc", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "1.5", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "0xZZ", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "0x", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "2147483648", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "0x100000000", false, Variant(int32_t{9})},
        {Variant(int32_t{9}), "0xFFFFFFFF", true, Variant(int32_t{-1})},
        {Variant(uint8_t{1}), "300", false, Variant(uint8_t{1})},
        {Variant(uint8_t{1}), "255", true, Variant(uint8_t{255})},
        {Variant(uint8_t{1}), "max", true, Variant(uint8_t{255})},
        {Variant(uint8_t{1}), "0xff", true, Variant(uint8_t{255})},
        {Variant(uint8_t{1}), "-1", false, Variant(uint8_t{1})},
        {Variant(int8_t{1}), "-128", true, Variant(int8_t{-128})},
        {Variant(int8_t{1}), "128", false, Variant(int8_t{1})},
        {Variant(int16_t{1}), "-32769", false, Variant(int16_t{1})},
        {Variant(uint16_t{1}), "65535", true, Variant(uint16_t{65535})},
        {Variant(uint32_t{1}), "-1", false, Variant(uint32_t{1})},
        {Variant(uint32_t{1}), "4294967295", true, Variant(uint32_t{4294967295u})},
        {Variant(int64_t{1}), "-9223372036854775808", true, Variant(std::numeric_limits<int64_t>::min())},
        {Variant(uint64_t{1}), "18446744073709551616", false, Variant(uint64_t{1})},
        {Variant(uint64_t{1}), "0xffffffffffffffff", true, Variant(~uint64_t{0})},
    };
    // Iterates by value because parse changes the Variant and the table is const.
    for (auto testCase : cases) {
        SCOPED_TRACE(testCase.start.toString(256) + " <- \"" + testCase.text + "\"");
        EXPECT_EQ(testCase.start.parse(testCase.text), testCase.accepted);
        // Equality includes the type, so this also shows that parse did not switch to another
        // integer type.
        EXPECT_TRUE(testCase.start == testCase.result) << testCase.start.toString(256);
    }
}

TEST(VariantText, ParseOtherTypes)
{
    // Boolean text must match exactly: neither a capital letter nor a leading blank is accepted,
    // although integers allow blanks.
    Variant flag(false);
    EXPECT_TRUE(flag.parse("1"));
    EXPECT_TRUE(static_cast<bool>(flag));
    EXPECT_TRUE(flag.parse("false"));
    EXPECT_FALSE(static_cast<bool>(flag));
    EXPECT_FALSE(flag.parse("True"));
    EXPECT_FALSE(flag.parse(" true"));

    Variant single(1.0f);
    // For floating-point types min is the smallest positive normal number, not the most negative
    // one; that is written -max.
    EXPECT_TRUE(single.parse("min"));
    EXPECT_EQ(static_cast<float>(single), std::numeric_limits<float>::min());
    EXPECT_TRUE(single.parse("-max"));
    EXPECT_EQ(static_cast<float>(single), std::numeric_limits<float>::lowest());
    EXPECT_TRUE(single.parse("2.5"));
    EXPECT_EQ(static_cast<float>(single), 2.5f);
    // 1e39 exceeds the largest float, about 3.4e38, so it is refused and not stored as infinity.
    // The 2.5 parsed before remains.
    EXPECT_FALSE(single.parse("1e39"));
    EXPECT_FALSE(single.parse("abc"));
    EXPECT_EQ(static_cast<float>(single), 2.5f);

    Variant number(1.0);
    EXPECT_TRUE(number.parse("-inf"));
    EXPECT_TRUE(std::isinf(static_cast<double>(number)));
    EXPECT_TRUE(number.parse("nan"));
    EXPECT_TRUE(std::isnan(static_cast<double>(number)));
    EXPECT_TRUE(number.parse("1e-3"));
    EXPECT_EQ(static_cast<double>(number), 1e-3);
    // The decimal separator is a point. 1e400 is beyond the range of double, although infinity is
    // accepted when it is spelled out as above.
    EXPECT_FALSE(number.parse("1,5"));
    EXPECT_FALSE(number.parse("1e400"));
    EXPECT_EQ(static_cast<double>(number), 1e-3);

    // An empty Variant has no type to parse into, so it takes the text as it is and becomes a
    // String.
    Variant empty;
    EXPECT_TRUE(empty.parse("x"));
    EXPECT_EQ(empty.type, Variant::T_String);
    EXPECT_EQ(static_cast<std::string>(empty), "x");

    Variant guid(Guid{});
    EXPECT_TRUE(guid.parse("72962b91-fa75-4ae6-8d28-b404dc7daf63"));
    // Data1 holds the first eight hexadecimal digits. The same check after the failed parse shows
    // that the old Guid was kept.
    EXPECT_EQ(static_cast<Guid>(guid).Data1, 0x72962b91u);
    EXPECT_FALSE(guid.parse("not a guid"));
    EXPECT_EQ(static_cast<Guid>(guid).Data1, 0x72962b91u);

    // DateTime and array Variants refuse text that looks valid, because parse does not support
    // them; the array keeps its single element.
    Variant time{DateTime(int64_t{5})};
    EXPECT_FALSE(time.parse("2024-01-01 00:00:00"));
    Variant array(std::vector<int32_t>{1});
    EXPECT_FALSE(array.parse("2"));
    EXPECT_TRUE(array == Variant(std::vector<int32_t>{1}));
}
