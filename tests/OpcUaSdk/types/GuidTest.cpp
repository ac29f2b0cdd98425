/*
 * Checks the text form, parsing, ordering and random generation of Guid, mostly around one example
 * value. The digits of the example rise within its fields, so a reversed byte order would show in
 * the text.
 */
#include <opcua/types/Guid.h>

#include <set>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

namespace {

Guid exampleGuid()
{
    Guid guid;
    guid.Data1 = 0x01234567;
    guid.Data2 = 0x89ab;
    guid.Data3 = 0xcdef;
    guid.Data4 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    return guid;
}

} // namespace

TEST(GuidTest, TextFormIsBracedLowerCaseHex)
{
    EXPECT_EQ(exampleGuid().toString(), "{01234567-89ab-cdef-0123-456789abcdef}");
    EXPECT_EQ(Guid().toString(), "{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidTest, ParseAcceptsTheTextFormInItsVariants)
{
    // Each brace is optional by itself, letter case does not matter and a space between digits is
    // skipped.
    for (const std::string text : {
             "{01234567-89ab-cdef-0123-456789abcdef}",
             "01234567-89ab-cdef-0123-456789abcdef",
             "{01234567-89ab-cdef-0123-456789abcdef",
             "01234567-89ab-cdef-0123-456789abcdef}",
             "{01234567-89AB-CDEF-0123-456789ABCDEF}",
             "{0123 4567-89ab-cdef-0123-456789abcdef}",
         }) {
        Guid guid;
        EXPECT_TRUE(guid.parse(text)) << text;
        EXPECT_EQ(guid, exampleGuid()) << text;
    }
}

TEST(GuidTest, ParseRejectsMalformedTextWithoutThrowing)
{
    struct Case {
        std::string text;
        // True for the rows that hold nothing but braces: such a parse fails yet leaves a zero
        // Guid, while the other failures keep the previous value.
        bool resetsToZero;
    };
    const std::vector<Case> cases = {
        {"{}", true},
        {"{", true},
        {"}", true},
        {"{01234567-89ab-cdef-0123}", false},
        {"{012345-89ab-cdef-0123-456789abcdef}", false},
        {"{0123456789-89ab-cdef-0123-456789abcdef}", false},
        {"{01234567-89ab-cdef-0123-456789abcdef-00}", false},
        // An odd number of digits or a non-hex character would make the hex decoder throw.
        {"{0123456-89ab-cdef-0123-456789abcdef}", false},
        {"{0123456g-89ab-cdef-0123-456789abcdef}", false},
        {"{01234567-89ab-cdef-0123-456789abcdeg}", false},
    };
    for (const auto& c : cases) {
        Guid guid = exampleGuid();
        // Starting from true, a throw also fails the next check, because the assignment never
        // happens.
        bool parsed = true;
        EXPECT_NO_THROW(parsed = guid.parse(c.text)) << c.text;
        EXPECT_FALSE(parsed) << c.text;
        EXPECT_EQ(guid, c.resetsToZero ? Guid() : exampleGuid()) << c.text;
    }
    Guid guid = exampleGuid();
    EXPECT_TRUE(guid.parse(""));
    EXPECT_EQ(guid, Guid());
}

TEST(GuidTest, OrderingIsLexicographicOverTheFields)
{
    Guid a = exampleGuid();
    Guid b = a;
    // Each later value changes an earlier field: Data3 of c outranks the larger Data4 of b, and
    // Data1 of d outranks both. 0xf0000000 sorts high only if Data1 is compared as unsigned.
    b.Data4[7] = 0xf0;
    Guid c = a;
    c.Data3 = 0xce00;
    Guid d = a;
    d.Data1 = 0xf0000000;
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(c < d);
    EXPECT_FALSE(a < a);
    EXPECT_FALSE(d < a);
    EXPECT_NE(a, b);
}

TEST(GuidTest, GeneratedGuidsAreDistinctVersion4WithRfc4122Variant)
{
    std::set<Guid> seen;
    for (int i = 0; i < 10000; ++i) {
        Guid guid;
        const Guid& returned = guid.Generate();
        EXPECT_EQ(&returned, &guid);
        // The random bytes are read little-endian into Data1 to Data3, so the version byte (byte 6)
        // is the low byte of Data3 and shows as the third digit of the third group.
        ASSERT_EQ(guid.Data3 & 0x00F0, 0x0040) << guid.toString();
        // The top two bits must be 10, so the first byte of Data4 lies between 0x80 and 0xBF.
        ASSERT_EQ(guid.Data4[0] & 0xC0, 0x80) << guid.toString();
        // Index 17 comes after the opening brace, eight digits, a dash, four digits, a dash and
        // two more digits.
        ASSERT_EQ(guid.toString()[17], '4');
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 10000u);
}
