/*
 * Pins down how the JSON functions of Helper treat RapidJSON documents. Texts are parsed into a
 * document, members are read or changed by name, and the outcome is compared as formatted text,
 * which also fixes member order and indentation. The getters never fail but fall back to an empty
 * text, 0 or false, whereas setters on a node of the wrong kind and direct misuse of RapidJSON
 * values throw.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

// Uses EXPECT because the ASSERT macros need a function that returns void. After a parse error the
// test therefore goes on with the document as it is.
rapidjson::Document parse(const std::string& text)
{
    rapidjson::Document document;
    EXPECT_TRUE(Helper::jsonFromString(text, document)) << text;
    return document;
}

// One member value and what the three getters make of it.
struct GetterCase {
    const char* member; // JSON text of the member's value; nullptr: member missing
    const char* asString;
    int32_t asInt;
    bool asBool;
};

TEST(HelperJson, LenientGettersReadEveryMemberType)
{
    // Texts are read as numbers from their leading part: " 7x" gives 7, "3.7" gives 3, and values
    // too large for 32 bits stop at the limit, so "99999999999" gives 2147483647. Real JSON
    // numbers are stricter: 3000000000 and even 5.0 give 0 as int and false as bool, although
    // their text form is kept. Apart from the words true and false, the bool is true exactly where
    // the int is not 0.
    const GetterCase cases[] = {
        {nullptr, "", 0, false},
        {"\"5\"", "5", 5, true},
        {"\" 7x\"", " 7x", 7, true},
        {"\"12abc\"", "12abc", 12, true},
        {"\"3.7\"", "3.7", 3, true},
        {"\"abc\"", "abc", 0, false},
        {"\"99999999999\"", "99999999999", 2147483647, true},
        {"\"-99999999999\"", "-99999999999", -2147483648, true},
        {"\"0\"", "0", 0, false},
        {"\"1\"", "1", 1, true},
        {"\"2\"", "2", 2, true},
        // The words read as the booleans they name.
        {"\"true\"", "true", 0, true},
        {"\"false\"", "false", 0, false},
        {"true", "true", 1, true},
        {"false", "false", 0, false},
        {"1", "1", 1, true},
        {"0", "0", 0, false},
        {"-12", "-12", -12, true},
        {"3000000000", "3000000000", 0, false},
        {"-3000000000", "-3000000000", 0, false},
        {"18446744073709551615", "18446744073709551615", 0, false},
        {"5.0", "5", 0, false},
        {"1.0", "1", 0, false},
        {"0.5", "0.5", 0, false},
        {"1e300", "1e+300", 0, false},
        {"null", "", 0, false},
        {"{\"x\": 1}", "", 0, false},
        {"[1, 2]", "", 0, false},
    };
    for (const auto& c : cases) {
        // A null pointer stands for a missing member, which is not the same as the JSON value
        // null, although both give the defaults.
        const std::string text = c.member == nullptr ? "{}" : std::string("{\"m\": ") + c.member + "}";
        const rapidjson::Document document = parse(text);
        EXPECT_EQ(Helper::jsonGetString(document, "m"), c.asString) << text;
        EXPECT_EQ(Helper::jsonGetInt(document, "m"), c.asInt) << text;
        EXPECT_EQ(Helper::jsonGetBool(document, "m"), c.asBool) << text;
    }
}

TEST(HelperJson, GettersOnANodeThatIsNoObjectGiveDefaults)
{
    // The root is a list, on which a member lookup by name is not allowed in RapidJSON, so the
    // getters have to test the node's kind first.
    const rapidjson::Document document = parse("[1]");
    EXPECT_EQ(Helper::jsonGetString(document, "m"), "");
    EXPECT_EQ(Helper::jsonGetInt(document, "m"), 0);
    EXPECT_FALSE(Helper::jsonGetBool(document, "m"));
}

TEST(HelperJson, SettersReplaceTheTypeOfAnExistingMemberAndAppendMissingOnes)
{
    rapidjson::Document document = parse(R"({"a": "text", "b": 1})");
    // Overwriting keeps the member's place, so "a" and "b" stay in front and the new members
    // follow in the order of the calls.
    Helper::jsonSetInt(document, "a", 42);
    Helper::jsonSetString(document, "b", "now text");
    Helper::jsonSetBool(document, "c", true);
    // Too large for 32 bits, so a detour through int would show.
    Helper::jsonSetInt64(document, "d", 5000000000LL);
    Helper::jsonSetDouble(document, "e", 0.25);
    // 1.5 and 0.25 have exact binary forms, so the output holds no rounding digits, even for the
    // float.
    Helper::jsonSetFloat(document, "f", 1.5F);
    EXPECT_EQ(Helper::jsonToString(document), "{\n"
                                              "    \"a\": 42,\n"
                                              "    \"b\": \"now text\",\n"
                                              "    \"c\": true,\n"
                                              "    \"d\": 5000000000,\n"
                                              "    \"e\": 0.25,\n"
                                              "    \"f\": 1.5\n"
                                              "}");
}

TEST(HelperJson, SettersOnANestedNodeAllocateFromTheRootDocument)
{
    // A nested value has no allocator of its own, so the root document is passed along to supply
    // the memory.
    rapidjson::Document document = parse(R"({"inner": {}})");
    {
        // The source string is destroyed at the end of this block. The later read works only if
        // the setter copied the characters instead of pointing to them.
        const std::string temporary = "value that outlives its source";
        Helper::jsonSetString(document["inner"], "s", temporary, document);
    }
    EXPECT_EQ(Helper::jsonGetString(document["inner"], "s"), "value that outlives its source");
    // The node "s" is a text and cannot take members, which the setter reports by an exception.
    EXPECT_THROW(Helper::jsonSetInt(document["inner"]["s"], "x", 1, document), std::invalid_argument);
}

TEST(HelperJson, FromStringAcceptsCommentsAndTrailingCommasButNothingBehindTheValue)
{
    struct Case {
        const char* text;
        bool parses;
    };
    // Comments and blanks may follow the value, but a further token or a second object makes the
    // text invalid, as does an empty text.
    const Case cases[] = {
        {"{\n  // line comment\n  \"a\": 1, /* block */\n  \"b\": [1, 2,],\n}", true},
        {"{\"a\": 1} /* only a comment behind */  \n", true},
        {"{\"a\": 1} x", false},
        {"{\"a\": 1} {}", false},
        {"", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        EXPECT_EQ(Helper::jsonFromString(c.text, document), c.parses) << c.text;
    }
}

TEST(HelperJson, SetObjectNodeAddsADeepCopyOrNothing)
{
    rapidjson::Document document = parse(R"({"a": 1})");
    // The text is parsed before the document is touched, so a broken one adds no member at all.
    EXPECT_FALSE(Helper::jsonSetObjectNode(document, "o", "{broken"));
    EXPECT_EQ(Helper::jsonToString(document), "{\n    \"a\": 1\n}");

    ASSERT_TRUE(Helper::jsonSetObjectNode(document, "o", R"({"x": [1, "two"], // comment
    })"));
    // Despite the function's name a plain number is accepted as well. Lookup by name returns the
    // first match, so document["o"] is still the object added before.
    ASSERT_TRUE(Helper::jsonSetObjectNode(document, "o", "3"));
    ASSERT_TRUE(document["o"].IsObject());
    EXPECT_EQ(document.MemberCount(), 3U); // a second "o" is added, not replaced
    EXPECT_EQ(Helper::jsonToString(document["o"]), "{\n    \"x\": [\n        1,\n        \"two\"\n    ]\n}");
}

TEST(HelperJson, RemoveNodeMovesTheLastMemberIntoTheFreedPlace)
{
    rapidjson::Document document = parse(R"({"a": 1, "b": 2, "c": 3})");
    // The order of the remaining members is not kept: from a, b, c the removal of "a" leaves c, b.
    // Code that relies on member order must not count on it afterwards.
    Helper::jsonRemoveNode(document, "a");
    // Removing a name that is not there has no effect and does not throw.
    Helper::jsonRemoveNode(document, "absent");
    EXPECT_EQ(Helper::jsonToString(document), "{\n    \"c\": 3,\n    \"b\": 2\n}");
}

TEST(HelperJson, ErrorBodyHoldsCodeAsTextThenMessage)
{
    std::string body;
    // The status code is handed back as the return value while the body goes to the output
    // parameter. In the body the code is a text, "404", and quotes in the message are escaped.
    EXPECT_EQ(Helper::odataErrorMessage("Bad \"thing\"", 404, body), 404U);
    EXPECT_EQ(body, "{\n"
                    "    \"error\": {\n"
                    "        \"code\": \"404\",\n"
                    "        \"message\": \"Bad \\\"thing\\\"\"\n"
                    "    }\n"
                    "}");
    EXPECT_EQ(Helper::toOdataErrorMessage("Bad \"thing\"", 404), body);
}

} // namespace

namespace {

// RapidJSON's own checks throw in every build, with or without NDEBUG, so that a request body of
// an unexpected shape ends in the caller's error handling, not in an abort or a read of garbage.
TEST(HelperJson, MisusedValuesThrowInsteadOfAborting)
{
    rapidjson::Document document = parse(R"({"text": "t", "list": [1]})");
    // Selects the const form of operator[], so the lookup of a missing member is tested on a
    // document that cannot be changed.
    const rapidjson::Document& constDocument = document;
    // The misuses are wrapped in functions so that each one runs inside EXPECT_THROW and not while
    // the list is built.
    const std::vector<std::pair<const char*, std::function<void()>>> misuses{
        {"a missing member through operator[]", [&] { (void)constDocument["absent"]; }},
        {"a text read as a number", [&] { (void)document["text"].GetInt(); }},
        {"a list read as text", [&] { (void)document["list"].GetString(); }},
        {"an index past the end", [&] { (void)document["list"][3]; }},
        {"a member added to a list", [&] { document["list"].AddMember("x", 1, document.GetAllocator()); }},
    };
    for (const auto& [name, misuse] : misuses) {
        SCOPED_TRACE(name);
        // std::logic_error is also the base of std::invalid_argument, so either type passes here.
        EXPECT_THROW(misuse(), std::logic_error);
    }
    // The document is still whole.
    EXPECT_EQ(Helper::jsonToString(document).find("\"text\": \"t\"") != std::string::npos, true)
        << Helper::jsonToString(document);
}

} // namespace
