/*
 * Checks the JSON text that composeJsonConfigForMembers builds from a structure value: an object
 * keyed by member name, with display names and default logging settings. Each test lists fields as
 * name and value pairs and mostly compares the whole string, so the order of members and keys
 * counts too. The test with names that need escaping parses the text instead and looks the members
 * up.
 */
#include "core/Helper.h"

#include <gtest/gtest.h>

#include <memory>

#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/Variant.h>

using TEV::kzl::Helper;
using TEV::OpcUa::ExpandedComplexValue;
using TEV::OpcUa::Variant;

namespace {

using Fields = std::vector<ExpandedComplexValue::Field>;

// Reaches only the path with a value present; EmptyOrMissingValue passes the null pointer to
// Helper directly.
std::string compose(const Fields& fields)
{
    return Helper::composeJsonConfigForMembers(std::make_shared<ExpandedComplexValue>(fields));
}

Variant structure(const Fields& fields) { return Variant(ExpandedComplexValue(fields)); }

// Holds no braces and no displayName, so it can be spliced in after any display name. When the
// default settings change, this is the one place to adapt for members with a deadband.
const std::string numeric = R"("log":true,"deadband_type":"None","deadband_value":1.0,"eu_range":100)";

TEST(HelperMemberSettings, ExampleStructure)
{
    const Fields fields = {
        {"A", Variant(int32_t(1))},
        {"B", Variant(std::string("text"))},
        {"C", structure({{"D", Variant(2.5)}})},
    };
    // C is a structure and gets no log or deadband keys of its own, only its name and its members.
    // The last three braces close D, C and the whole object.
    EXPECT_EQ(compose(fields), R"({"A":{"displayName":"A",)" + numeric + R"(},"B":{"displayName":"B","log":true},)" +
                                   R"("C":{"displayName":"C","D":{"displayName":"D",)" + numeric + "}}}");
}

TEST(HelperMemberSettings, DeadbandsForNumbersAndTimesOnly)
{
    const Fields fields = {
        {"flag", Variant(true)},
        {"when", Variant(TEV::OpcUa::DateTime(true))},
        {"id", Variant(TEV::OpcUa::NodeId(85u, 0))},
    };
    // A Boolean is treated like a number here and gets the deadband keys, while the node id gets
    // only the log key.
    EXPECT_EQ(compose(fields), R"({"flag":{"displayName":"flag",)" + numeric + R"(},"when":{"displayName":"when",)" +
                                   numeric + R"(},"id":{"displayName":"id","log":true}})");
}

TEST(HelperMemberSettings, NamelessTopLevelArrayOfStructuresListsTheFirstElementsFields)
{
    const std::vector<ExpandedComplexValue> elements = {
        ExpandedComplexValue({{"x", Variant(int32_t(1))}, {"y", Variant(std::string("a"))}}),
        ExpandedComplexValue({{"x", Variant(int32_t(2))}, {"y", Variant(std::string("b"))}}),
    };
    // With an empty field name there is no enclosing object: x and y stand at the top. Two
    // elements still give each name once.
    EXPECT_EQ(compose({{"", Variant(elements)}}),
              R"({"x":{"displayName":"x",)" + numeric + R"(},"y":{"displayName":"y","log":true}})");
}

TEST(HelperMemberSettings, TopLevelArrays)
{
    const std::vector<ExpandedComplexValue> elements = {ExpandedComplexValue({{"x", Variant(int32_t(1))}})};
    const std::vector<Variant> variants = {Variant(int32_t(4)), Variant(std::string("s"))};
    const Fields fields = {
        {"rows", Variant(elements)},
        {"values", Variant(std::vector<int32_t>{1, 2})},
        {"mixed", Variant(variants)},
        {"none", Variant(std::vector<Variant>{})},
    };
    // The array of structures lists its element's members, the typed int32 array gets a name only,
    // and the mixed array gets the settings that fit its first entry, the number 4. An empty array
    // gives an empty object without even a displayName.
    EXPECT_EQ(compose(fields), R"({"rows":{"displayName":"rows","x":{"displayName":"x",)" + numeric + "}}," +
                                   R"("values":{"displayName":"values"},)" + R"("mixed":{"displayName":"mixed",)" +
                                   numeric + "}," + R"("none":{}})");
}

TEST(HelperMemberSettings, MembersBehindAnArrayFieldAreListedAtEveryLevel)
{
    const std::vector<ExpandedComplexValue> elements = {ExpandedComplexValue({{"x", Variant(int32_t(1))}})};
    const Fields inner = {{"list", Variant(elements)}, {"count", Variant(int32_t(3))}};
    // Inside a structure the array's own name disappears: x stands directly under s, beside count.
    // The same fields at top level, checked next, keep the "list" object around x.
    EXPECT_EQ(compose({{"s", structure(inner)}}), R"({"s":{"displayName":"s","x":{"displayName":"x",)" + numeric +
                                                      R"(},"count":{"displayName":"count",)" + numeric + "}}}");
    EXPECT_EQ(compose(inner), R"({"list":{"displayName":"list","x":{"displayName":"x",)" + numeric +
                                  R"(}},"count":{"displayName":"count",)" + numeric + "}}");
}

TEST(HelperMemberSettings, AnyMemberNameGivesValidJson)
{
    const std::string names[] = {"say \"hi\"", "C:\\path", std::string("bell\x07") + "\n", "Grüße"};
    Fields fields;
    for (const auto& name : names) {
        // Using each name for the outer and the nested member checks the escaping of keys at both
        // levels.
        fields.emplace_back(name, Variant(structure({{name, Variant(int32_t(1))}})));
    }
    const std::string text = compose(fields);
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(text.c_str()).HasParseError()) << text;
    ASSERT_EQ(document.MemberCount(), 4u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto member = document.FindMember(rapidjson::Value(name.c_str(), document.GetAllocator()));
        ASSERT_NE(member, document.MemberEnd());
        EXPECT_EQ(std::string(member->value["displayName"].GetString()), name);
        EXPECT_TRUE(member->value.HasMember(rapidjson::Value(name.c_str(), document.GetAllocator())));
    }
    EXPECT_NE(text.find(R"("say \"hi\"")"), std::string::npos);
}

TEST(HelperMemberSettings, EmptyOrMissingValue)
{
    EXPECT_EQ(compose({}), "{}");
    EXPECT_EQ(Helper::composeJsonConfigForMembers(nullptr), "{}");
}

} // namespace
