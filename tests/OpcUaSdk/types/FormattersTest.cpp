#include <opcua/types/Formatters.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

TEST(FormattersTest, LogPlaceholdersPrintTheTextForms) {
    EXPECT_EQ(fmt::format("{}", StatusCode::BadTimeout), "0x800a0000 The operation timed out.");
    EXPECT_EQ(fmt::format("{}", OperationResult(StatusCode::BadTimeout, "x")), "The operation timed out. (\"en\":\"x\")");
    EXPECT_EQ(fmt::format("{}", LocalizedText("en", "a")), "\"en\":\"a\"");
    EXPECT_EQ(fmt::format("{}", Guid()), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(fmt::format("[{:>6}]", ByteString{0x01}), "[  [01]]");
}
