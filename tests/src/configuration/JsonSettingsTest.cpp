/*
 * Pins down how JsonSettings reads typed options out of a JSON text and how it rewrites that text.
 * Getters interpret the text in the json member and leave it alone, while setters and a successful
 * removal replace it with indented JSON. The fixture collects standard output, and a takeStdout
 * call returns what was printed since the one before, so the order of those calls matters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/SecretFreeOutput.h"
#include "configuration/JsonSettings.h"

namespace {

using JsonSettingsTest = quarvo::test::SecretFreeOutput;

// One text with the result each reader must give for option "o". asString belongs to
// getOptionString and asWord to getOption<std::string>, which differ once blanks appear.
struct ReaderCase {
    const char* text;
    bool has;
    bool asBool;
    int asInt;
    unsigned int asUInt;
    const char* asString;
    const char* asWord;
    double asDouble;
};

TEST_F(JsonSettingsTest, ReadersConvertEveryMemberType)
{
    // Strings convert by their leading number, so " 42abc" gives 42, and too large ones stop at
    // the limit: "99999999999" gives 2147483647 as int. JSON numbers are not clamped: 3000000000
    // as int and -1 as unsigned give 0, though the string "-1" wraps to 4294967295. A real such as
    // 4.0 gives false and 0 to the bool and integer readers, and its text keeps six significant
    // digits. Of two members with the same name the first is read.
    const ReaderCase cases[] = {
        // text                                 has    bool   int          uint         string        word   double
        {"", false, false, 0, 0, "", "", 0.0},
        {"not json", false, false, 0, 0, "", "", 0.0},
        {"[1]", false, false, 0, 0, "", "", 0.0},
        {R"({"other": 1})", false, false, 0, 0, "", "", 0.0},
        {R"({"o": "true"})", true, true, 0, 0, "true", "true", 0.0},
        {R"({"o": "TRUE"})", true, false, 0, 0, "TRUE", "TRUE", 0.0},
        {R"({"o": "1"})", true, false, 1, 1, "1", "1", 1.0},
        {R"({"o": " 42abc"})", true, false, 42, 42, " 42abc", "42abc", 42.0},
        {R"({"o": "12abc"})", true, false, 12, 12, "12abc", "12abc", 12.0},
        {R"({"o": "3.9"})", true, false, 3, 3, "3.9", "3.9", 3.9},
        {R"({"o": "abc"})", true, false, 0, 0, "abc", "abc", 0.0},
        {R"({"o": "-1"})", true, false, -1, 4294967295U, "-1", "-1", -1.0},
        {R"({"o": "99999999999"})", true, false, 2147483647, 4294967295U, "99999999999", "99999999999", 99999999999.0},
        {R"({"o": " two words"})", true, false, 0, 0, " two words", "two", 0.0},
        {R"({"o": true})", true, true, 1, 1, "true", "true", 0.0},
        {R"({"o": false})", true, false, 0, 0, "false", "false", 0.0},
        {R"({"o": 2})", true, true, 2, 2, "2", "2", 2.0},
        {R"({"o": 0})", true, false, 0, 0, "0", "0", 0.0},
        {R"({"o": -1})", true, true, -1, 0, "-1", "-1", -1.0},
        {R"({"o": 3000000000})", true, true, 0, 3000000000U, "3000000000", "3000000000", 3000000000.0},
        {R"({"o": 4.0})", true, false, 0, 0, "4", "4", 4.0},
        {R"({"o": 1234567.0})", true, false, 0, 0, "1.23457e+06", "1.23457e+06", 1234567.0},
        {R"({"o": 1234567.5})", true, false, 0, 0, "1.23457e+06", "1.23457e+06", 1234567.5},
        {R"({"o": 0.123456789})", true, false, 0, 0, "0.123457", "0.123457", 0.123456789},
        {R"({"o": null})", true, false, 0, 0, "", "", 0.0},
        {R"({"o": {"x": 1}})", true, false, 0, 0, "", "", 0.0},
        {R"({"o": 1, "o": 2})", true, true, 1, 1, "1", "1", 1.0},
        {"{\"o\": 7, // comment\n}", true, true, 7, 7, "7", "7", 7.0},
    };
    for (const auto& c : cases) {
        const JsonSettings settings(c.text);
        // Presence does not depend on a usable value: null counts as present, while a top-level
        // array or an unreadable text has no options.
        EXPECT_EQ(settings.hasOption("o"), c.has) << c.text;
        EXPECT_EQ(settings.getOptionBool("o"), c.asBool) << c.text;
        EXPECT_EQ(settings.getOptionInt("o"), c.asInt) << c.text;
        EXPECT_EQ(settings.getOptionUInt("o"), c.asUInt) << c.text;
        EXPECT_EQ(settings.getOptionString("o"), c.asString) << c.text;
        EXPECT_EQ(settings.getOption<std::string>("o"), c.asWord) << c.text;
        EXPECT_DOUBLE_EQ(settings.getOption<double>("o"), c.asDouble) << c.text;
        EXPECT_EQ(settings.json, c.text); // readers never change the text
    }
}

TEST_F(JsonSettingsTest, WritersRewriteThePrettyFormAndMoveTheOptionToTheEnd)
{
    struct Case {
        const char* before;
        void (*write)(JsonSettings&);
        const char* after;
    };
    // A setter drops the first member of that name and appends the new one, so setting "a" in a,
    // b, c yields b, c, a, and a second "a" survives. Text that cannot be parsed gives way to an
    // object holding just the new option.
    const Case cases[] = {
        {"", [](JsonSettings& s) { s.setOptionUInt("a", 5); }, "{\n    \"a\": 5\n}"},
        {"{\"a\": 1, // note\n}", [](JsonSettings& s) { s.setOptionBool("b", true); },
         "{\n    \"a\": 1,\n    \"b\": true\n}"},
        {R"({"a": 1, "b": 2, "c": 3})", [](JsonSettings& s) { s.setOptionInt("a", -4); },
         "{\n    \"b\": 2,\n    \"c\": 3,\n    \"a\": -4\n}"},
        {R"({"a": 1, "a": 2})", [](JsonSettings& s) { s.setOptionString("a", "x"); },
         "{\n    \"a\": 2,\n    \"a\": \"x\"\n}"},
        {"not json", [](JsonSettings& s) { s.setOptionInt("n", 1); }, "{\n    \"n\": 1\n}"},
        {R"({"u": 1})", [](JsonSettings& s) { s.setOptionUInt("u", 4294967295U); }, "{\n    \"u\": 4294967295\n}"},
    };
    for (const auto& c : cases) {
        JsonSettings settings(c.before);
        c.write(settings);
        EXPECT_EQ(settings.json, c.after) << c.before;
    }
    EXPECT_EQ(takeStdout(), ""); // only setOptionString reports an unreadable text
}

TEST_F(JsonSettingsTest, SetOptionStringReportsAnUnreadableTextByItsLengthOnly)
{
    // The text is 38 bytes long, but its last character takes two bytes in UTF-8, so the message
    // counts 37 characters.
    JsonSettings settings("{\"token\": \"token-0815-plain\" broken \xc3\xa4");
    settings.setOptionString("x", "y");
    EXPECT_EQ(settings.json, "{\n    \"x\": \"y\"\n}");
    const std::string line = takeStdout();
    EXPECT_EQ(line.rfind("Failed to parse TSDB settings (string value [37 characters]) at JsonSettings.cpp/", 0), 0U)
        << line;
    EXPECT_EQ(line.back(), '\n');

    // Empty text is a normal start for a setter and prints nothing.
    JsonSettings empty;
    empty.setOptionString("x", "y");
    EXPECT_EQ(takeStdout(), "");
}

TEST_F(JsonSettingsTest, RemoveOption)
{
    // The parser accepts the comment and the trailing comma. Both stay in the text until something
    // is really removed and the rest is reformatted.
    const std::string text = "{\"a\": 1, /* c */ \"b\": 2, \"c\": 3,}";
    JsonSettings settings(text);
    EXPECT_FALSE(settings.removeOption("absent"));
    EXPECT_EQ(settings.json, text);
    EXPECT_TRUE(settings.removeOption("b"));
    EXPECT_FALSE(settings.hasOption("b"));
    EXPECT_EQ(settings.json, "{\n    \"a\": 1,\n    \"c\": 3\n}");

    // With nothing to remove, an empty or unreadable text stays as it is, where a setter would
    // replace it.
    JsonSettings empty;
    EXPECT_FALSE(empty.removeOption("a"));
    EXPECT_EQ(empty.json, "");
    JsonSettings broken("{broken");
    EXPECT_FALSE(broken.removeOption("a"));
    EXPECT_EQ(broken.json, "{broken");
}

} // namespace
