/*
 * Feeds path elements and page option texts straight to the key readers, without a server. The GET
 * reader yields a set name, the key text and an unsigned number; the POST reader yields the key
 * text and a signed number; readPageCount yields a 64-bit count or nothing. GET and POST read the
 * same key differently: 'svr=5' has the number 0 for GET and 5 for POST.
 */
#include "api/EntityKeys.h"

#include <gtest/gtest.h>

namespace {

// A key that is no number leaves 0, so only keyText tells 'abc' from a real 0. A number too large
// for 32 bits is held at the maximum: 99999999999 becomes 4294967295.
TEST(EntityKeysTest, GetElements)
{
    struct Case {
        std::string element;
        std::string entitySet;
        std::string keyText;
        uint32_t key;
    };
    const std::vector<Case> cases = {
        {"servers", "servers", "", 0},
        {"servers(12)", "servers", "12", 12},
        {"servers(12)x", "servers(12)x", "12", 12},
        {"scripts('abc')", "scripts", "abc", 0},
        {"scripts('12')", "scripts", "12", 12},
        {"crl(1)", "crl", "1", 1},
        {"treeNodes('svr=5')", "treeNodes", "svr=5", 0},
        // The first "(" directly followed by digits and ")".
        {"a(x)(7)", "a(x)", "7", 7},
        // The name loses the key text and its parentheses from its end, whatever stands there.
        {"a(1)(2)", "a(1)", "1", 1},
        {"servers()", "servers()", "", 0},
        {"servers(12", "servers(12", "", 0},
        // A line break keeps the pattern from matching; the quoted form still applies.
        {"servers(12)\n", "servers(12)\n", "", 0},
        {"x\n('ab')", "x\n", "ab", 0},
        // Quoted keys shorter than their quotes.
        {"x('", "x", "", 0},
        {"x(''", "x", "", 0},
        {"x('')", "x", "", 0},
        {"servers(99999999999)", "servers", "99999999999", 4294967295u},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.element);
        const auto key = readGetEntityKey(testCase.element);
        EXPECT_EQ(key.entitySet, testCase.entitySet);
        EXPECT_EQ(key.keyText, testCase.keyText);
        EXPECT_EQ(key.key, testCase.key);
    }
}

// Unlike the GET reader, a number that does not fit becomes 0 and not the maximum: 2147483648
// gives 0, while keyText keeps the digits.
TEST(EntityKeysTest, PostElements)
{
    struct Case {
        std::string element;
        std::string keyText;
        int32_t key;
    };
    const std::vector<Case> cases = {
        {"tsdbs", "", 0},
        {"servers(12)", "12", 12},
        {"treeNodes('svr=5')", "svr=5", 5},
        // The digits inside a quoted text are the key, when they fit 32 signed bits.
        {"instances('abcdef0123456789')", "abcdef0123456789", 123456789},
        {"instances('abcdef9876543210')", "abcdef9876543210", 0},
        {"users('admin2')", "admin2", 2},
        {"users('user1')", "user1", 1},
        {"servers(2147483647)", "2147483647", 2147483647},
        {"servers(2147483648)", "2147483648", 0},
        {"servers(1a2)", "", 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.element);
        const auto key = readPostEntityKey(testCase.element);
        EXPECT_EQ(key.keyText, testCase.keyText);
        EXPECT_EQ(key.key, testCase.key);
    }
}

TEST(EntityKeysTest, PageCounts)
{
    // A negative count wraps to unsigned: -1 becomes the largest 64-bit value, and -2147483648
    // equals the complement of 2147483647.
    constexpr uint64_t minusOne = ~uint64_t{0};
    struct Case {
        std::string text;
        // Empty when the text has no digits after blanks and sign, or its value leaves the signed
        // 32-bit range. Leading zeros do not count towards that: 29 digits ending in 42 are read
        // as 42.
        std::optional<uint64_t> count;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"5", 5},
        {"  +7", 7},
        {"12abc", 12},
        {"-1", minusOne},
        {"2147483647", 2147483647u},
        {"-2147483648", ~uint64_t{2147483647}},
        {"00000000000000000000000000042", 42},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
        {" ", std::nullopt},
        {"- 1", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE("[" + testCase.text + "]");
        EXPECT_EQ(readPageCount(testCase.text), testCase.count);
    }
}

} // namespace
