/*
 * Checks the text functions of Helper, from splitting and escaping through URL and Base64 codecs
 * to number parsing, UTF-8 repair, environment lookups and durations. The tests compare exact
 * results, and those that loop over inputs print the failing one. They share no state; only the
 * environment test changes something process-wide, one setting per block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Helper.h"
#include "support/ScopedEnvironment.h"

using TEV::kzl::Helper;
using Pieces = std::vector<std::string>;

namespace {

TEST(HelperText, SplitStringWithQuotesEscapesAndLimit)
{
    struct Case {
        std::string text;
        char delimiter;
        // Counts splits, not pieces: 1 turns "a=b=c" into two pieces, and 0 sets no limit.
        uint16_t maxTimes;
        char escape;
        Pieces pieces;
    };
    // Quotes and escape characters protect a delimiter but stay in the piece, so the caller has to
    // remove them. Empty text gives one empty piece, not none. The case with trailing NULs passes
    // its length because a plain literal would end at the first one; the split drops them.
    const Case cases[] = {
        {"a,'b,c',d", ',', 0, '\0', {"a", "'b,c'", "d"}},
        {"a^,b,c", ',', 0, '^', {"a^,b", "c"}},
        {"", ',', 0, '\0', {""}},
        {"a,", ',', 0, '\0', {"a", ""}},
        {",a", ',', 0, '^', {"", "a"}},
        {"a=b=c", '=', 1, '\0', {"a", "b=c"}},
        {"a=b=c", '=', 2, '\0', {"a", "b", "c"}},
        {std::string("a,b\0\0", 5), ',', 0, '\0', {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Helper::splitString(c.text, c.delimiter, c.maxTimes, c.escape), c.pieces) << c.text;
    }
}

TEST(HelperText, SplitStringAtAText)
{
    EXPECT_EQ(Helper::splitString("a::b::", "::"), (Pieces{"a", "b", ""}));
    // Matching runs from the left, so the first two colons are the delimiter and the third belongs
    // to the next piece.
    EXPECT_EQ(Helper::splitString("a:::b", "::"), (Pieces{"a", ":b"}));
    EXPECT_EQ(Helper::splitString("abc", ""), (Pieces{"abc"}));
}

TEST(HelperText, EscapeAndUnescape)
{
    // A doubled escape character yields one, and a single one at the end is dropped.
    EXPECT_EQ(Helper::unEscapeEstring("a^^b^", '^'), "a^b");
    EXPECT_EQ(Helper::unEscapeEstring("^a^,b", '^'), "a,b");
    EXPECT_EQ(Helper::escapeString("a,b^c", {',', '^'}, '^'), "a^,b^^c");
    // The escape character is doubled only when it is in the list. Without it the text does not
    // survive a round trip: "a^,b^c" unescapes to "a,bc". Callers that unescape later must list
    // it.
    EXPECT_EQ(Helper::escapeString("a,b^c", {','}, '^'), "a^,b^c");
    EXPECT_EQ(Helper::escapeString("a,b", {}, '^'), "a,b");
}

TEST(HelperText, UrlCodecs)
{
    struct Case {
        const char* text;
        bool decodes;
        std::string decoded;
    };
    const Case cases[] = {
        {"%4", false, ""},       {"a+b%20c", true, "a b c"}, {"%zz", false, ""},
        {"x%4g", true, "x\x04"}, {"%41%42", true, "AB"},     {"ab%", false, "ab"},
    };
    for (const auto& c : cases) {
        // A value left over from before shows that the output is overwritten on failure too: "%4"
        // leaves it empty, and "ab%" leaves the part decoded so far.
        std::string decoded = "stale";
        EXPECT_EQ(Helper::urlDecode(c.text, decoded), c.decodes) << c.text;
        EXPECT_EQ(decoded, c.decoded) << c.text;
    }
    // A space becomes %20 although the decoder also reads a plus as a space, and a byte outside
    // ASCII is encoded as it is.
    EXPECT_EQ(Helper::urlEncode("aZ9-_.~ /%\xff"), "aZ9-_.~%20%2F%25%FF");
    std::string roundTrip;
    ASSERT_TRUE(Helper::urlDecode(Helper::urlEncode("ns=2;s=Tank 1/Level"), roundTrip));
    EXPECT_EQ(roundTrip, "ns=2;s=Tank 1/Level");
}

TEST(HelperText, Base64RoundTripAndStrictDecoding)
{
    EXPECT_EQ(Helper::base64encode(std::string("foobar")), "Zm9vYmFy");
    EXPECT_EQ(Helper::base64encode(std::vector<uint8_t>{0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(Helper::base64decode("Zm9vYg=="), "foob");
    EXPECT_EQ(Helper::base64decodeToBytes("+/8="), (std::vector<uint8_t>{0xFB, 0xFF}));
    EXPECT_EQ(Helper::base64decode(""), "");
    // Decoding tolerates no spaces or line breaks, so wrapped Base64 must be joined before it gets
    // here.
    for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9v\nYmFy", "Zm9v!mFy", "Zm=vYmFy", "===="}) {
        EXPECT_THROW(Helper::base64decode(bad), TEV::kzl::Base64DecodingError) << bad;
        EXPECT_THROW(Helper::base64decodeToBytes(bad), TEV::kzl::Base64DecodingError) << bad;
    }
}

TEST(HelperText, Numbers)
{
    EXPECT_EQ(Helper::toUInt32(" 42abc"), 42U);
    // Text without digits gives 0 and no error, so the result cannot be told from a real "0".
    EXPECT_EQ(Helper::toUInt32("abc"), 0U);
    EXPECT_EQ(Helper::fromString<unsigned short>("65535"), 65535);
    EXPECT_EQ(Helper::fromString<long>("-17 rest"), -17L);
    EXPECT_EQ(Helper::fromString<long>(""), 0L);
    EXPECT_EQ(Helper::toString<unsigned int>(4294967295U), "4294967295");
}

TEST(HelperText, Utf8)
{
    EXPECT_TRUE(Helper::isValidUtf8("Grad \xc2\xb0"));
    EXPECT_FALSE(Helper::isValidUtf8("bad \xc3"));
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(Helper::replaceInvalidSymbols("a\xff"
                                            "b"),
              "a\xef\xbf\xbd"
              "b");
    // One invalid byte grows into the three bytes of U+FFFD, so 5 bytes become 7, and the NUL
    // inside must not end the text.
    EXPECT_EQ(Helper::replaceInvalidSymbols(std::string("ab\0c\xff", 5)), std::string("ab\0c\xef\xbf\xbd", 7));
    std::string text = "MiXeD 1";
    EXPECT_EQ(&Helper::stringToLowerCase(text), &text);
    EXPECT_EQ(text, "mixed 1");
}

TEST(HelperText, EnvironmentVariables)
{
    const std::string name = "QUARVO_HELPER_TEST_VARIABLE";
    {
        quarvo::test::ScopedEnvironment unset(name, std::nullopt);
        EXPECT_EQ(Helper::getEnvironmentVariable(name), "");
        EXPECT_EQ(Helper::getEnvironmentVariable(name, "fallback"), "fallback");
    }
    {
        quarvo::test::ScopedEnvironment empty(name, "");
        // A variable set to empty counts as set and beats the fallback, unless the third argument
        // is true.
        EXPECT_EQ(Helper::getEnvironmentVariable(name, "fallback"), "");
        EXPECT_EQ(Helper::getEnvironmentVariable(name, "fallback", true), "fallback");
        EXPECT_EQ(Helper::getEnvironmentVariable(name, std::nullopt, true), "");
    }
    {
        quarvo::test::ScopedEnvironment set(name, "value");
        EXPECT_EQ(Helper::getEnvironmentVariable(name, "fallback", true), "value");
    }
}

TEST(HelperText, FormattedDuration)
{
    struct Case {
        uint32_t milliseconds;
        const char* text;
    };
    // Units that are zero are left out, and milliseconds appear only below one second. The largest
    // value is 49 days (4233600000) with 61367295 left, which is 17 hours, 2 minutes and 47
    // seconds.
    const Case cases[] = {
        {0, "0 milliseconds"},
        {999, "999 milliseconds"},
        {1000, "1 seconds"},
        {60000, "1 minutes"},
        {86400000 + 3600000 + 60000 + 1000 + 1, "1 days, 1 hours, 1 minutes, 1 seconds"},
        {86400000 + 5, "1 days"},
        {4294967295U, "49 days, 17 hours, 2 minutes, 47 seconds"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Helper::toFormattedDuration(c.milliseconds), c.text) << c.milliseconds;
    }
}

} // namespace
