/*
 * Checks that the browse masks start with all their bits set, that named bits and the numeric
 * value share storage, and that XmlElement stores text without checking that it is well formed.
 */
#include <opcua/types/BrowseMasks.h>
#include <opcua/types/XmlElement.h>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;

TEST(BrowseMasksTest, DefaultsSelectEverythingAndBitsMapToTheStandardValues)
{
    NodeClassMask classes;
    EXPECT_EQ(classes.value, 255u);
    // Zero first, or the defaults would hide which bit was set.
    classes.value = 0;
    classes.bits.Variable = 1;
    classes.bits.View = 1;
    EXPECT_EQ(classes.value, 2u | 128u);

    BrowseResultMask results;
    EXPECT_EQ(results.value, 63u);
    results.value = 0;
    results.bits.BrowseName = 1;
    EXPECT_EQ(results.value, 8u);
}

TEST(BrowseMasksTest, XmlElementHoldsTheTextUnchanged)
{
    const XmlElement xml(std::string("<a>not checked"));
    EXPECT_EQ(xml, "<a>not checked");
    XmlElement copy(xml);
    EXPECT_EQ(copy, xml);
}
