/*
 * Tests the text forms of ByteString and the ways to fill it. toString writes bracketed hex and
 * parse reads it back, but only the full form makes the round trip: a shortened text ends in a
 * count such as (10/12), which parse refuses. Parsing reports bad input by its return value and
 * leaves the old content alone, whereas the assignments replace it.
 */
#include <opcua/types/ByteString.h>

#include <gtest/gtest.h>

#include <support/ByteSequences.h>

using namespace TEV::OpcUa;
using quarvo::test::sequence;

TEST(ByteStringTest, TextFormShowsAtMostMaxLengthBytes)
{
    struct Case {
        ByteString bytes;
        size_t maxLength;
        std::string text;
    };
    // The count appears only when bytes were left out, so 10 bytes with a limit of 10 have none. A
    // limit of 0 acts as 1: two bytes give "[01 (1/2)]".
    const std::vector<Case> cases = {
        {ByteString{}, 10, "[]"},
        {ByteString{0x01, 0xab, 0xff}, 10, "[01 ab ff]"},
        {sequence(12), 10, "[00 01 02 03 04 05 06 07 08 09 (10/12)]"},
        {sequence(10), 10, "[00 01 02 03 04 05 06 07 08 09]"},
        {sequence(11), 10, "[00 01 02 03 04 05 06 07 08 09 (10/11)]"},
        {ByteString{0x01, 0x02}, 0, "[01 (1/2)]"},
        {ByteString{0x01}, 0, "[01]"},
        {ByteString{}, 0, "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bytes.toString(c.maxLength), c.text);
    }
}

TEST(ByteStringTest, ParseReadsTheBracketedHexForm)
{
    struct Case {
        std::string text;
        bool accepted;
        ByteString bytes;
    };
    const ByteString previous{0x42};
    // Spaces are skipped and digits are then paired, so "[0 1]" is the single byte 0x01, while
    // "[012]" has an odd digit and is refused.
    const std::vector<Case> cases = {
        {"[]", true, {}},
        {"[01 ab FF]", true, {0x01, 0xab, 0xff}},
        {"[01AB ff]", true, {0x01, 0xab, 0xff}},
        {"[0 1]", true, {0x01}},
        {"[", false, previous},
        {"]", false, previous},
        {"", false, previous},
        {"01 02]", false, previous},
        {"[01 02", false, previous},
        {"0102", false, previous},
        // Bad hex is refused instead of throwing, and the content stays.
        {"[0g]", false, previous},
        {"[012]", false, previous},
        {"[00 01 (2/3)]", false, previous},
    };
    for (const auto& c : cases) {
        // Starting from known content shows both that success replaces it, even with nothing for
        // "[]", and that refusal keeps it.
        ByteString bytes = previous;
        bool parsed = false;
        EXPECT_NO_THROW(parsed = bytes.parse(c.text)) << c.text;
        EXPECT_EQ(parsed, c.accepted) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(ByteStringTest, FullTextFormParsesBack)
{
    const ByteString bytes = sequence(300);
    ByteString parsed;
    // Passing the full size as the limit avoids the count that would make the text unparsable.
    ASSERT_TRUE(parsed.parse(bytes.toString(bytes.size())));
    EXPECT_EQ(parsed, bytes);
}

TEST(ByteStringTest, AssignmentsReplaceTheContent)
{
    ByteString bytes{0x01, 0x02, 0x03};
    bytes = "AB";
    EXPECT_EQ(bytes, (ByteString{'A', 'B'}));
    bytes = static_cast<const char*>(nullptr);
    EXPECT_TRUE(bytes.empty());
    // The explicit length is needed because the text starts with a zero byte, where a C string
    // would end.
    bytes = std::string("\x00\x01", 2);
    EXPECT_EQ(bytes, (ByteString{0x00, 0x01}));
    bytes = std::vector<uint8_t>{0x07};
    EXPECT_EQ(bytes, (ByteString{0x07}));
    const uint8_t raw[] = {0x10, 0x20, 0x30};
    bytes.assign(raw, 2).append(raw + 2, 1);
    EXPECT_EQ(bytes, (ByteString{0x10, 0x20, 0x30}));
}

TEST(ByteStringTest, FingerprintTextGivesTheBytes)
{
    struct Case {
        std::string text;
        ByteString bytes;
    };
    // Colons and spaces both separate the bytes, and an empty text clears the earlier 0x99.
    const std::vector<Case> cases = {
        {"01:ab:FF", {0x01, 0xab, 0xff}},
        {"", {}},
        {"0A 0B 0C", {0x0a, 0x0b, 0x0c}},
    };
    for (const auto& c : cases) {
        ByteString bytes{0x99};
        bytes.assignCertificateFingerPrint(c.text);
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}
