/*
 * Checks how OpcUaManager::parseFilters turns JSON text into a tree of filters. A member with
 * settings of its own becomes a DataChangeFilter leaf, a member with nested members becomes a
 * ComplexTypeFilter, and leaf fetches the former by name for the checks. The log flag travels in
 * the leaf's reserved field and the display name in reservedStr.
 */
#include "collection/OpcUaManager.h"

#include <gtest/gtest.h>

using TEV::OpcUa::ComplexTypeFilter;
using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::Variant;

namespace {

std::shared_ptr<DataChangeFilter> leaf(const std::shared_ptr<ComplexTypeFilter>& filters, const std::string& name)
{
    // at throws if the parser dropped the entry, so a missing member cannot pass unnoticed.
    const Variant& entry = filters->fieldFilters.at(name);
    EXPECT_EQ(entry.type, Variant::T_DataChanfeFilter);
    return entry.value.dataChangeFilter;
}

struct LeafCase {
    const char* json;
    uint16_t log;
    uint8_t deadbandType;
    double deadbandValue;
    double euRange;
};

TEST(OpcUaManagerFiltersTest, LeafFilters)
{
    // The type is accepted as an exact name, a number or a number in quotes; "percent", 5 and "7"
    // fall back to 0. The key deadbane_value is read too, but deadband_value wins when both are
    // present (4, not 3). A negative value becomes 0, and a log entry that is not a boolean counts
    // as false.
    const std::vector<LeafCase> cases = {
        {R"({"log": true})", 1, 0, 0, 0},
        {R"({"log": false, "deadband_type": "Absolute", "deadband_value": 0.5})", 0, 1, 0.5, 0},
        {R"({"log": "yes", "deadband_type": "percent"})", 0, 0, 0, 0},
        {R"({"log": true, "deadband_type": "2", "deadband_value": 10, "eu_range": 200})", 1, 2, 10, 200},
        {R"({"log": true, "deadband_type": "Percent"})", 1, 2, 0, 0},
        {R"({"log": true, "deadband_type": 5})", 1, 0, 0, 0},
        {R"({"log": true, "deadband_type": "7"})", 1, 0, 0, 0},
        {R"({"log": true, "deadband_type": 1, "deadbane_value": 3})", 1, 1, 3, 0},
        {R"({"log": true, "deadband_value": 4, "deadbane_value": 3})", 1, 0, 4, 0},
        {R"({"log": true, "deadband_value": -1, "eu_range": 1e3})", 1, 0, 0, 1000},
    };
    OpcUaManager manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto filters = manager.parseFilters(std::string(R"({"M": )") + c.json + "}");
        ASSERT_TRUE(filters);
        auto filter = leaf(filters, "M");
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->reserved, c.log);
        EXPECT_EQ(filter->deadbandType, c.deadbandType);
        EXPECT_DOUBLE_EQ(filter->deadbandValue, c.deadbandValue);
        EXPECT_DOUBLE_EQ(filter->euRange, c.euRange);
    }
}

// Entries that are not objects, such as the number 3, are left out without rejecting the rest.
// displayName sets the name of its level and does not become a member filter.
TEST(OpcUaManagerFiltersTest, NestedFiltersDisplayNamesAndIgnoredEntries)
{
    OpcUaManager manager;
    auto filters = manager.parseFilters(
        R"({"Status": {"displayName": "State", "Code": {"log": false}}, "Temperature": {"log": true, "displayName": "T"}, "Other": 3})");
    ASSERT_TRUE(filters);
    EXPECT_EQ(filters->fieldFilters.count("Other"), 0u);
    EXPECT_EQ(leaf(filters, "Temperature")->reservedStr, "T");
    const Variant& status = filters->fieldFilters.at("Status");
    ASSERT_EQ(status.type, Variant::T_ComplexTypeFilter);
    EXPECT_EQ(status.value.complexTypeFilter->displayName, "State");
    EXPECT_EQ(leaf(status.value.complexTypeFilter, "Code")->reserved, 0);
}

TEST(OpcUaManagerFiltersTest, TextThatIsNoJsonObjectMeansNoFilters)
{
    OpcUaManager manager;
    for (const char* text : {"{not json", "[1, 2]", "42", "\"text\"", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(manager.parseFilters(text));
    }
    // An empty object is valid: it gives a filter tree without entries, not the null pointer
    // returned for the texts above.
    auto empty = manager.parseFilters("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->fieldFilters.empty());
}

} // namespace
