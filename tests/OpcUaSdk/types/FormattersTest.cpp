/*
 * Checks that fmt prints the SDK's value types through a {} placeholder in their readable text
 * forms.
 */
#include <opcua/types/Formatters.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

TEST(FormattersTest, LogPlaceholdersPrintTheTextForms)
{
    EXPECT_EQ(fmt::format("{}", StatusCode::BadTimeout), "0x800a0000 The operation timed out.");
    EXPECT_EQ(fmt::format("{}", OperationResult(StatusCode::BadTimeout, "x")),
              "The operation timed out. (\"en\":\"x\")");
    EXPECT_EQ(fmt::format("{}", LocalizedText("en", "a")), "\"en\":\"a\"");
    EXPECT_EQ(fmt::format("{}", Guid()), "{00000000-0000-0000-0000-000000000000}");
    // The width applies to the finished text: [01] has four characters, so two spaces fill it to
    // six.
    EXPECT_EQ(fmt::format("[{:>6}]", ByteString{0x01}), "[  [01]]");
    EXPECT_EQ(fmt::format("{}", NodeId("Pump.Speed", 3)), "ns=3;s=Pump.Speed");
    ExpandedNodeId expanded(NodeId(5u, 2));
    expanded.serverIndex = 1;
    EXPECT_EQ(fmt::format("{}", expanded), "svr=1;ns=2;i=5");
    EXPECT_EQ(fmt::format("{}", QualifiedName("T", 2)), "ns=2:T");
    EXPECT_EQ(fmt::format("{}", DiagnosticInfo()), "not implemented");
    // 1234567 ticks after 1970-01-01 print as .123.456.7, the grouped form that toString gives
    // without arguments.
    EXPECT_EQ(fmt::format("{}", DateTime(116444736001234567)), "1970-01-01 00:00:00.123.456.7");
}
