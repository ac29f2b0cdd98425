/*
 * Checks text splitting, hex output and the shared logger against fixed expected results. The
 * split cases sit in one table that a single loop runs through, each failure naming its input
 * text.
 */
#include <opcua/runtime/Log.h>
#include <opcua/types/Utils.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

using namespace TEV::OpcUa;

namespace {

struct SplitCase {
    std::string text;
    char separator;
    // Limits the cuts, not the parts: with 2, "a:b:c:d" gives three parts, the last being the
    // uncut rest "c:d". With 0, "a:b:c" is still cut at both separators.
    uint16_t maxCount;
    // A separator behind this character does not cut, and the character itself stays in the part.
    char escape;
    std::vector<std::string> parts;
};

} // namespace

TEST(UtilsTest, SplitStringCutsOutsideQuotesAndKeepsEmptyParts)
{
    // The text built with length 5 carries two trailing NULs that a plain literal would lose; its
    // last part is expected without them.
    const std::vector<SplitCase> cases = {
        {"", ':', 65535, '\0', {""}},
        {"abc", ':', 65535, '\0', {"abc"}},
        {"a:b", ':', 65535, '\0', {"a", "b"}},
        {":a", ':', 65535, '\0', {"", "a"}},
        {"a:", ':', 65535, '\0', {"a", ""}},
        {"a::b", ':', 65535, '\0', {"a", "", "b"}},
        {"ns=2:'a:b'", ':', 65535, '\0', {"ns=2", "'a:b'"}},
        {"'x:y':z", ':', 65535, '\0', {"'x:y'", "z"}},
        {"a\\:b:c", ':', 65535, '\\', {"a\\:b", "c"}},
        {":a", ':', 65535, ':', {"", "a"}},
        {"a:b:c:d", ':', 2, '\0', {"a", "b", "c:d"}},
        {"a:b", ':', 2, '\0', {"a", "b"}},
        {"a:b:c", ':', 0, '\0', {"a", "b", "c"}},
        {"a,'b,c',d", ',', 65535, '\\', {"a", "'b,c'", "d"}},
        {"a,b,c", ',', 1, '\\', {"a", "b,c"}},
        {",a,", ',', 65535, '\\', {"", "a", ""}},
        {std::string("a,b\0\0", 5), ',', 65535, '\0', {"a", "b"}},
        {"01234567-89ab-cdef-0123-456789abcdef",
         '-',
         65535,
         '\0',
         {"01234567", "89ab", "cdef", "0123", "456789abcdef"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::splitString(c.text, c.separator, c.maxCount, c.escape), c.parts) << c.text;
    }
}

TEST(UtilsTest, ToHexWritesTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(Utils::toHex(std::vector<uint8_t>{}), "");
    EXPECT_EQ(Utils::toHex(std::vector<uint8_t>{0x00, 0x0a, 0xab, 0xff, 0x10}), "000aabff10");
}

TEST(UtilsTest, LoggerIsTheDefaultUasdkLogger)
{
    auto logger = Utils::initLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), "uasdk");
    EXPECT_EQ(spdlog::default_logger(), logger);
    EXPECT_EQ(Utils::getLogger(), logger);
}
