/*
 * Checks the functions that take apart query strings, filters, tree node keys and entity keys, and
 * those that build strings, without starting a server. Most tests run a table of inputs against
 * exact results, including malformed text and its partial results. The scan for numeric keys is
 * instead compared with a regular expression that defines the expected answer, and the entity key
 * tests then show when that number or the quoted text is used.
 */
#include "http/HttpServerQuery.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

using TEV::OpcUa::StatusCode;
using Fields = std::map<std::string, std::string>;

// Pairs read before the malformed piece stay in the map: "a=1&&b=2" stores a, fails at the empty
// piece and never reaches b. A repeated name keeps its last value.
TEST(HttpServerQueryTest, ParseArgumentsSplitsOutsideQuotesAndStopsAtTheFirstMalformedPiece)
{
    struct Case {
        std::string text;
        unsigned status;
        Fields fields;
    };
    const std::vector<Case> cases{
        {"$filter=name eq 'a=b'&$top=5", 200, {{"$filter", "name eq 'a=b'"}, {"$top", "5"}}},
        {"$filter=name eq 'x&y'", 200, {{"$filter", "name eq 'x&y'"}}},
        {"a=1&b", 400, {{"a", "1"}}},
        {"a=", 200, {{"a", ""}}},
        {"a=1&", 400, {{"a", "1"}}},
        {"a=1&&b=2", 400, {{"a", "1"}}},
        {"&a=1", 400, {}},
        {"a=b=c", 400, {}},
        {"a=1&a=2", 200, {{"a", "2"}}},
        {"", 200, {}},
    };
    for (const Case& c : cases) {
        Fields fields;
        EXPECT_EQ(parseArguments(c.text, fields), c.status) << c.text;
        EXPECT_EQ(fields, c.fields) << c.text;
    }
}

TEST(HttpServerQueryTest, ParseArgumentsOverwritesButKeepsOtherEntries)
{
    Fields fields{{"a", "0"}, {"z", "9"}};
    EXPECT_EQ(parseArguments("a=1", fields), 200u);
    // The entry z is not in the text and must survive, so callers can add arguments to a map that
    // already has some.
    EXPECT_EQ(fields, (Fields{{"a", "1"}, {"z", "9"}}));
}

TEST(HttpServerQueryTest, GetFiltersSplitsOneKindOfConnectiveAndProtectsTheNodeId)
{
    // Filters are split at one kind of connective. In "x eq 1 or y eq 2 and z eq 3" the split is
    // at "or", and the second part gives y with "2 and z", as the piece after the second "eq" is
    // dropped.
    struct Case {
        Fields query;
        Fields filters;
    };
    // This key contains " or " itself. Passed also as $node_id it stays whole, without that it is
    // cut into "'svr=1;s=a" and "b'".
    const std::string nodeKey = "'svr=1;s=a or b'";
    const std::vector<Case> cases{
        {{{"$filter", "(id eq 5) or (id eq 7)"}}, {{"id", "7"}}},
        {{{"$filter", "x eq 1 and y eq 'z'"}}, {{"x", "1"}, {"y", "'z'"}}},
        {{{"$filter", "x eq 1 or y eq 2 and z eq 3"}}, {{"x", "1"}, {"y", "2 and z"}}},
        {{{"$filter", "parent_id eq " + nodeKey}, {"$node_id", nodeKey}}, {{"parent_id", nodeKey}}},
        {{{"$filter", "parent_id eq " + nodeKey}}, {{"parent_id", "'svr=1;s=a"}, {"b'", ""}}},
        {{{"$filter", "parent_id eq 's=x eq y and z'"}, {"$node_id", "'s=x eq y and z'"}},
         {{"parent_id", "'s=x eq y and z'"}}},
        {{{"$filter", "a eq 1"}, {"$node_id", ""}}, {{"a", "1"}}},
        {{{"$filter", "name gt 5"}}, {{"name gt 5", ""}}},
        {{{"$filter", "a eq b eq c"}}, {{"a", "b"}}},
        {{{"$filter", "("}}, {{"", ""}}},
        {{{"$filter", ""}}, {}},
        {{{"$top", "5"}}, {}},
    };
    for (const Case& c : cases) {
        // The stale entry must disappear: unlike parseArguments, getFilters replaces the content
        // of the map.
        Fields filters{{"stale", "entry"}};
        EXPECT_EQ(getFilters(c.query, filters), 200u);
        EXPECT_EQ(filters, c.filters) << c.query.begin()->second;
    }
}

TEST(HttpServerQueryTest, GetKeyValuePairPadsAndDropsExtraPieces)
{
    EXPECT_EQ(getKeyValuePair("a eq b eq c", " eq "), std::make_pair(std::string("a"), std::string("b")));
    EXPECT_EQ(getKeyValuePair("a", " eq "), std::make_pair(std::string("a"), std::string()));
    // An empty delimiter splits nothing, so the whole text becomes the key.
    EXPECT_EQ(getKeyValuePair("a eq b", ""), std::make_pair(std::string("a eq b"), std::string()));
}

TEST(HttpServerQueryTest, RemoveQuotesTreatsBothEndsIndependently)
{
    // A quote is removed at either end even if the other end has none, but a text that is just one
    // quote stays as it is. Double quotes are not touched.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"'", "'"},      {"'x'", "x"},       {"'abc and abc'", "abc and abc"},
        {"'abc", "abc"}, {"abc'", "abc"},    {"''", ""},
        {"", ""},        {"\"x\"", "\"x\""}, {"x", "x"},
    };
    for (const auto& [text, expected] : cases) {
        std::string value = text;
        remove_quotes(value);
        EXPECT_EQ(value, expected) << text;
    }
}

TEST(HttpServerQueryTest, CompileStringDropsOnlyAOneCharacterDelimiterAtTheEnd)
{
    // Without an end delimiter, "a;b;" loses its last character, while "a, b, " keeps its
    // two-character delimiter. An empty list with a start delimiter still gives ";".
    struct Case {
        std::vector<std::string> elements;
        std::string delimiter;
        bool start;
        bool end;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{"a", "b"}, ";", false, false, "a;b"},
        {{"a", "b"}, ";", true, true, ";a;b;"},
        {{"a", "b"}, ";", true, false, ";a;b"},
        {{"a", "b"}, ";", false, true, "a;b;"},
        {{"a", "b"}, ", ", false, false, "a, b, "},
        {{"a", "b"}, "", true, false, "ab"},
        {{}, ";", true, false, ";"},
        {{"a", ""}, ";", false, false, "a;"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compileString(c.elements, c.delimiter, c.start, c.end), c.expected) << c.delimiter;
    }
}

TEST(HttpServerQueryTest, ParseNodeIdReadsTreeNodeKeys)
{
    // A key is a server id, optionally followed by a node id after the first semicolon. The server
    // alone means the root folder i=84, and a suffix from "_#" on is cut off. Server ids stop at
    // the signed 32-bit limit, so 2147483648 is refused. If only the node id is bad, the server id
    // is still returned.
    struct Case {
        std::string key;
        uint32_t serverId;
        std::string nodeId; // empty: the null node id
        StatusCode status;
        std::string message;
    };
    const std::vector<Case> cases{
        {"svr=3;ns=2;s=Pump", 3, "ns=2;s=Pump", StatusCode::Good, ""},
        {"svr=3", 3, "i=84", StatusCode::Good, ""},
        {"svr=3;i=85_#7", 3, "i=85", StatusCode::Good, ""},
        {"svr=3;ns=2;s=a;b", 3, "ns=2;s=a;b", StatusCode::Good, ""},
        {"svr=12abc;i=85", 12, "i=85", StatusCode::Good, ""},
        {"svr=x;i=85", 0, "", StatusCode::BadInvalidArgument, "Invalid server id"},
        {"svr=;i=85", 0, "", StatusCode::BadInvalidArgument, "Invalid server id"},
        {"svr=-1;i=85", 0, "", StatusCode::BadInvalidArgument, "Invalid server id"},
        {"svr=2147483648;i=85", 0, "", StatusCode::BadInvalidArgument, "Invalid server id"},
        {"svr=3;x=1", 3, "", StatusCode::BadInvalidArgument, "Failed to parse node id"},
        {"svr=3;ns=;i=1", 3, "", StatusCode::BadInvalidArgument, "Failed to parse node id"},
        {"i=85", 0, "", StatusCode::Good, ""},
        {"", 0, "", StatusCode::Good, ""},
    };
    for (const Case& c : cases) {
        const ParseResult parsed = parseNodeId(c.key);
        EXPECT_EQ(parsed.serverId, c.serverId) << c.key;
        EXPECT_EQ(parsed.result.code, c.status) << c.key;
        EXPECT_EQ(parsed.result.text.text, c.message) << c.key;
        if (c.nodeId.empty()) {
            EXPECT_TRUE(parsed.nodeId.isNull()) << c.key;
        } else {
            EXPECT_EQ(parsed.nodeId.toString(), c.nodeId) << c.key;
        }
    }
}

TEST(HttpServerQueryTest, NewParseResultIsAnInternalErrorAndMovesWhole)
{
    ParseResult fresh;
    // A result that nobody filled in must not look like a success.
    EXPECT_EQ(fresh.result.code, StatusCode::BadInternalError);
    EXPECT_EQ(fresh.serverId, 0u);
    EXPECT_TRUE(fresh.nodeId.isNull());
    fresh = parseNodeId("svr=7;ns=1;i=9");
    EXPECT_EQ(fresh.serverId, 7u);
    EXPECT_EQ(fresh.nodeId.toString(), "ns=1;i=9");
    EXPECT_TRUE(fresh.result.isGood());
}

TEST(HttpServerQueryTest, AssignStringCopiesTheWholeText)
{
    rapidjson::Document document;
    rapidjson::Value value;
    {
        // The length is given because the text contains a zero byte, at which a plain C string
        // would end.
        std::string text("a\0b", 3);
        assignString(value, text, document.GetAllocator());
        // Overwriting the source, which then goes out of scope, would show up below if the value
        // only pointed to it.
        text.assign("zzz");
    }
    ASSERT_TRUE(value.IsString());
    EXPECT_EQ(std::string(value.GetString(), value.GetStringLength()), std::string("a\0b", 3));
}

TEST(HttpServerQueryTest, NumericKeyScanGivesWhatThePatternCaptures)
{
    // The digits must be the only ones between their parentheses, so "(1 2)" gives nothing and
    // "a(x)(5)" gives 5. The dot does not match line breaks, so a line break outside the matched
    // parentheses prevents a match, while one inside them does not.
    const std::regex pattern("^.*?\\([^\\d]*(\\d+)[^\\d]*\\).*$");
    const std::vector<std::string> elements{
        "servers(5)",
        "servers('svr=5')",
        "treeNodes('svr=5;ns=2;s=a')",
        "users('user1')",
        "users('1')",
        "a(x)(5)",
        "a(5",
        "a5)",
        "(12)(34)",
        "(1 2)",
        "(1)2",
        "((7))",
        "x(\n7)",
        "x\n(7)",
        "x(7)\n",
        "x(7)\ry",
        "x(7)\n)",
        "x(7\n)",
        "x(7)(8)\n",
        "a(1\n)(2)",
        "",
        "(",
        ")",
        "()",
        "(a)",
        "servers(007)",
        "x(3))y",
        "x(3)4)",
        "x(3)4",
        "x(1)\n(2)",
        "(\r1)",
    };
    for (const std::string& element : elements) {
        std::smatch match;
        // Without a match the expected key is empty, the same answer the scan gives.
        const std::string expected = std::regex_match(element, match, pattern) ? match[1].str() : std::string();
        EXPECT_EQ(std::string(findNumericKey(element)), expected) << element;
    }
}

TEST(HttpServerQueryTest, NumericKeyScanCopesWithLongElements)
{
    // Backtracking expressions can run out of stack on text this long, so the scan has to manage
    // without one.
    std::string element = "servers(" + std::string(1'000'000, 'x') + "42" + std::string(1'000'000, ' ') + ")";
    EXPECT_EQ(findNumericKey(element), "42");
    // Nothing closes these parentheses. Searching anew from each of them would take quadratic
    // time.
    element = std::string(1'000'000, '(') + "7";
    EXPECT_EQ(findNumericKey(element), "");
}

TEST(HttpServerQueryTest, EntityKeyPrefersTheQuotedTextForTextKeyedSets)
{
    // Sets with text keys take the quoted text, so users('user1') gives user1. The others prefer
    // the number and fall back to the quoted text: 'svr=5' gives 5, but 'svr=5;ns=2;s=a' has two
    // numbers and is returned whole. A missing closing quote gives an empty key.
    struct Case {
        std::string element;
        bool textKey;
        std::string key;
    };
    const std::vector<Case> cases{
        {"servers(5)", false, "5"},
        {"users('user1')", true, "user1"},
        {"users('user1')", false, "1"},
        {"treeNodes('svr=5')", false, "5"},
        {"treeNodes('svr=5;ns=2;s=a')", false, "svr=5;ns=2;s=a"},
        {"crl()", true, ""},
        {"crl('')", true, ""},
        {"users('", true, ""},
        {"users('x", true, ""},
        {"users", true, ""},
        {"servers", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getEntityKey(c.element, c.textKey), c.key) << c.element;
    }
}
