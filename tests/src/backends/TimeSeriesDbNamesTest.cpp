/*
 * Tests how topic names and message keys are made from a server, a group and a variable.
 * Browse-path placeholders come first: a path is split at slashes into elements, a range picks
 * elements, and a separator joins them. The mode tables then run nameOf on a back end with given
 * options and Records, which brings together the variable's own texts, the generation mode and the
 * placeholder passes. No configuration database is involved; the records go straight into the
 * calls. Browse-path failures are found by reading the captured log.
 */
#include "support/TestBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>

using quarvo::test::backendSettings;
using quarvo::test::LogCapture;
using quarvo::test::TestBackend;
using Mode = DbSettings::NameGenerationMode;

namespace {

// The leading slash gives an empty first element, so the path has the four elements "", Objects,
// Demo and Pump1, numbered 0 to 3, and N stands for 3. The id 42 in the message below is the one
// Records gives its variable.
const std::string pumpPath = "/Objects/Demo/Pump1";
const std::string browsePathFailure = "Failed to process BrowsePath placeholders for variable with id 42";

// Counts error lines that begin with the failure text; rfind with position 0 matches at the start
// alone, so whatever follows in the line does not matter.
size_t failuresLogged(const LogCapture& log)
{
    size_t count = 0;
    for (const auto& line : log.lines()) {
        count += line.level == spdlog::level::err && line.text.rfind(browsePathFailure, 0) == 0 ? 1 : 0;
    }
    return count;
}

struct BrowsePathCase {
    std::string templateText;
    bool succeeds;
    std::string result; // the template itself when the operation fails
};

// A range runs both ways: N:1 takes elements 3, 2, 1 and with separator - gives
// Pump1-Demo-Objects. A left-out start means 0, so :2 joins "", Objects and Demo to /Objects/Demo.
// A left-out end means the last element, and so does a bare N-.
TEST(BrowsePathPlaceholderTest, PumpPathTable)
{
    // The separator is / by default; a given one runs from | to the closing bracket, or to the end
    // of the text if there is none, and may be empty. An index outside 0 to 3, such as N-5 or 9,
    // fails the whole text.
    const std::vector<BrowsePathCase> cases = {
        {"[BrowsePath]", true, "/Objects/Demo/Pump1"},
        {"[BrowsePath|.]", true, ".Objects.Demo.Pump1"},
        {"[BrowsePath|]", true, "ObjectsDemoPump1"},
        {"[BrowsePath|::", true, "::Objects::Demo::Pump1"},
        {"[BrowsePath[1:N]]", true, "Objects/Demo/Pump1"},
        {"[BrowsePath[N]]", true, "Pump1"},
        {"[BrowsePath[N-1]]", true, "Demo"},
        {"[BrowsePath[N-]]", true, "Pump1"},
        {"[BrowsePath[1:]]", true, "Objects/Demo/Pump1"},
        {"[BrowsePath[:2]]", true, "/Objects/Demo"},
        {"[BrowsePath[ 1 :  N - 1 ]]", true, "Objects/Demo"},
        {"[BrowsePath[ N : 1 ]|-]", true, "Pump1-Demo-Objects"},
        {"[BrowsePath[N:1]|-]", true, "Pump1-Demo-Objects"},
        {"[BrowsePath[1:N]|.]", true, "Objects.Demo.Pump1"},
        // The empty first element alone is an empty result.
        {"[BrowsePath[0]]", false, "[BrowsePath[0]]"},
        {"x[BrowsePath[2]]y[BrowsePath[N]]z", true, "xDemoyPump1z"},
        // After the range a character other than '|' or ']' is ordinary text again.
        {"[BrowsePath[1]x", true, "Objectsx"},
        {"[BrowsePath[2]", true, "Demo"},
        {"plant/[VariableId]", true, "plant/[VariableId]"},
        {"", true, ""},
        {"A/[BrowsePath[4]]/B", false, "A/[BrowsePath[4]]/B"},
        {"[BrowsePath[N-5]]", false, "[BrowsePath[N-5]]"},
        {"[BrowsePath[-1]]", false, "[BrowsePath[-1]]"},
        {"[BrowsePath[1:9]]", false, "[BrowsePath[1:9]]"},
        {"[BrowsePathX]", false, "[BrowsePathX]"},
        {"tail[BrowsePath", false, "tail[BrowsePath"},
        {"[BrowsePath[NN]]", false, "[BrowsePath[NN]]"},
        {"[BrowsePath[N1]]", false, "[BrowsePath[N1]]"},
        // Characters that belong in no range fail the placeholder; the scan does not stop there.
        {"[BrowsePath[1x]]", false, "[BrowsePath[1x]]"},
        {"[BrowsePath[1:2:3]]", false, "[BrowsePath[1:2:3]]"},
        {"[BrowsePath[\t1]]", false, "[BrowsePath[\t1]]"},
        // A valid placeholder before an invalid one is not kept either.
        {"[BrowsePath[N]]-[BrowsePath[9]]", false, "[BrowsePath[N]]-[BrowsePath[9]]"},
    };
    for (const auto& c : cases) {
        // The function edits its argument, so each case works on a copy; after a failure the copy
        // must equal the template, with no placeholder half replaced.
        std::string text = c.templateText;
        const bool succeeded = TimeSeriesDb::ReplaceBrowsePathPlaceholder(pumpPath, text);
        EXPECT_EQ(succeeded, c.succeeds) << c.templateText;
        EXPECT_EQ(text, c.result) << c.templateText;
    }
}

TEST(BrowsePathPlaceholderTest, PathsOtherThanThePump)
{
    struct Case {
        std::string path;
        std::string templateText;
        bool succeeds;
        std::string result;
    };
    // An element may be empty, but the complete result of a replacement may not. For the path
    // Objects/ the last element is empty, so [BrowsePath[N]] alone fails, while a trailing | in
    // the template leaves | and succeeds.
    const std::vector<Case> cases = {
        {"", "[BrowsePath]", false, "[BrowsePath]"},
        {"", "a[BrowsePath]", true, "a"},
        {"Objects", "[BrowsePath[N]]", true, "Objects"},
        {"Objects/", "[BrowsePath[N]]", false, "[BrowsePath[N]]"},
        {"Objects/", "[BrowsePath[N]]|", true, "|"},
        // A '/' inside single quotes does not split; as an escape it goes when written.
        {"/Objects/'a/b'/c", "[BrowsePath[2]]", true, "'ab'"},
        {"/Objects/'a/b'/c", "[BrowsePath[N]]", true, "c"},
    };
    for (const auto& c : cases) {
        std::string text = c.templateText;
        EXPECT_EQ(TimeSeriesDb::ReplaceBrowsePathPlaceholder(c.path, text), c.succeeds)
            << c.path << " " << c.templateText;
        EXPECT_EQ(text, c.result) << c.path << " " << c.templateText;
    }
}

TEST(BrowsePathPlaceholderTest, ParseRangeTable)
{
    // Four elements, so N is index 3: N-1 gives 2, and N-4 gives -1.
    const std::vector<std::string> elements = {"", "Objects", "Demo", "Pump1"};
    // A negative result marks an index that cannot be used. Without an N in front, digits are read
    // up to the first other character, so 2N gives 2 and x gives 0, although a placeholder with
    // the range 1x fails. A number too large for an int is held at INT_MAX.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", -1},   {"0", 0},    {"2", 2},    {"17", 17},
        {"-1", -1}, {"N", 3},    {"N-", 3},   {"N-1", 2},
        {"N-3", 0}, {"N-5", -2}, {"NN", -1},  {"N1", -1},
        {"2N", 2},  {"x", 0},    {"N-4", -1}, {"99999999999999999999", INT_MAX},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseRange(text, elements), expected) << text;
    }
    // The huge number must not wrap round to a valid index.
    EXPECT_LT(parseRange("N-99999999999999999999", elements), 0);
}

class NamesBackend : public TestBackend {
public:
    using TestBackend::TestBackend;
};

// Starting records for the naming tests. Server, group and display names contain a blank to show
// when blanks are dropped. The server has no tag, so its name stands in for it; the variable has
// no tag, topic or json of its own, which lets the generation mode decide.
struct Records {
    Server server;
    VariableGroup group;
    LoggingVariable variable;

    Records()
    {
        server.id = 7;
        server.name = "Plant A";
        group.id = 3;
        group.name = "Line 1";
        group.tag = "L1";
        variable.id = 42;
        variable.displayName = "Pump Speed";
        variable.opcNodeId = "ns=2;s=Speed";
        variable.browseName = "Speed";
        variable.browsePath = pumpPath;
    }
};

// change adjusts the Records before the name is made and may be null; name is the label printed
// when the row fails.
struct NameCase {
    const char* name;
    std::string type;
    Mode mode;
    std::string options;
    std::function<void(Records&)> change;
    std::string expected;
};

// The topic, or the key, that a back end with the case's type, mode and options gives.
std::string nameOf(const NameCase& c, bool key)
{
    DbSettings settings = backendSettings(c.type, c.options);
    (key ? settings.keyNameGenerationMode : settings.topicNameGenerationMode) = c.mode;
    NamesBackend backend(settings);
    backend.Init(false, false);
    // New records for each case, so a change made by one row cannot reach the next.
    Records records;
    // Calling an empty std::function would throw, and rows without a change pass nullptr.
    if (c.change) {
        c.change(records);
    }
    return key ? backend.getKey(records.server, records.group, records.variable, true)
               : backend.getTopicName(records.server, records.group, records.variable, true);
}

// The variable's own topicName option or topic field wins over the mode. An undefined or unknown
// mode falls back to the display name. [VariableTag] without a tag gives the variable id, or the
// text of defaultVariableTag when that option is set.
TEST(TimeSeriesDbNamesTest, TopicModeTable)
{
    // Blanks in inserted names are dropped unless this option keeps them: Plant A becomes PlantA.
    const std::string spaces = R"({"allowSpaceInMeasurementAndTags": true})";
    auto topicOption = [](const std::string& value) {
        // Captures by value because the parameter is gone by the time the case calls the function.
        return [value](Records& r) { r.variable.json = R"({"topicName": ")" + value + R"("})"; };
    };
    // Replacing runs up to three passes while a bracket remains. With the display name
    // a[VariableDisplayName] the start text has one a and each pass adds another, which gives
    // aaaa[VariableDisplayName]. For InfluxDb the measurement option is used unless it is left out
    // or is [TN]; then topicTemplate applies.
    const std::vector<NameCase> cases = {
        {"undefined", "Kafka", Mode::Undefined, "{}", nullptr, "PumpSpeed"},
        {"display name", "Kafka", Mode::UseVariableDisplayName, "{}", nullptr, "PumpSpeed"},
        {"display name with blank", "Kafka", Mode::UseVariableDisplayName, spaces, nullptr, "Pump Speed"},
        {"variable id", "Kafka", Mode::UseVariableId, "{}", nullptr, "42"},
        {"group name", "Kafka", Mode::UseGroupName, "{}", nullptr, "Line1"},
        {"group id", "Kafka", Mode::UseGroupId, "{}", nullptr, "3"},
        {"group tag", "Kafka", Mode::UseGroupTag, "{}", nullptr, "L1"},
        {"server name", "MQTT", Mode::UseServerName, "{}", nullptr, "PlantA"},
        {"server name with blank", "MQTT", Mode::UseServerName, spaces, nullptr, "Plant A"},
        {"server id", "Kafka", Mode::UseServerId, "{}", nullptr, "7"},
        {"server tag from name", "Kafka", Mode::UseServerTag, "{}", nullptr, "PlantA"},
        {"server tag from name with blank", "Kafka", Mode::UseServerTag, spaces, nullptr, "Plant A"},
        {"server tag", "Kafka", Mode::UseServerTag, "{}", [](Records& r) { r.server.tag = "PA"; }, "PA"},
        {"node id", "Kafka", Mode::UseOpcNodeId, "{}", nullptr, "ns=2;s=Speed"},
        {"browse path", "Kafka", Mode::UseBrowsePath, "{}", nullptr, "/Objects/Demo/Pump1"},
        {"unknown mode", "Kafka", static_cast<Mode>(99), "{}", nullptr, "PumpSpeed"},
        {"kafka template", "Kafka", Mode::UseTemplateOption,
         R"({"topicTemplate": "[ServerName]/[GroupTag]/[GroupName]/[VariableId]"})", nullptr, "PlantA/L1/Line1/42"},
        {"mqtt template keeps prefix", "MQTT", Mode::UseTemplateOption,
         R"({"topicTemplate": "[TopicPrefix]/[ServerId]/[OpcNodeId]"})", nullptr, "[TopicPrefix]/7/ns=2;s=Speed"},
        {"confluent template", "Confluent", Mode::UseTemplateOption, R"({"topicTemplate": "[GroupId].[VariableId]"})",
         nullptr, "3.42"},
        {"influx measurement d", "InfluxDb", Mode::UseTemplateOption,
         R"({"measurement": "d", "topicTemplate": "[VariableId] [ServerName]"})", nullptr, "d"},
        {"influx measurement text", "InfluxDb", Mode::UseTemplateOption,
         R"({"measurement": "m_[VariableId]", "topicTemplate": "t"})", nullptr, "m_42"},
        {"influx measurement default takes template", "InfluxDb", Mode::UseTemplateOption,
         R"({"topicTemplate": "t[VariableId]"})", nullptr, "t42"},
        {"influx measurement TN takes template", "InfluxDb", Mode::UseTemplateOption,
         R"({"measurement": "[TN]", "topicTemplate": "t[GroupTag]"})", nullptr, "tL1"},
        {"sql type takes template from the table", "PostgreSQL", Mode::UseTemplateOption,
         R"({"topicTemplate": "x[VariableId]"})", nullptr, "x42"},
        {"variable topic option first", "Kafka", Mode::UseServerId, "{}", topicOption("own/[VariableId]"), "own/42"},
        {"topic option is one word", "Kafka", Mode::UseServerId, "{}", topicOption("own [VariableId]"), "own"},
        {"variable topic field", "Kafka", Mode::UseServerId, "{}",
         [](Records& r) { r.variable.topic = "field/[GroupTag]"; }, "field/L1"},
        {"variable tag falls back to the default", "Kafka", Mode::UseTemplateOption,
         R"({"topicTemplate": "[VariableTag]"})", nullptr, "42"},
        {"variable tag", "Kafka", Mode::UseTemplateOption, R"({"topicTemplate": "v/[VariableTag]"})",
         [](Records& r) { r.variable.tag = "[GroupName]-[BrowseName]"; }, "v/Line1-Speed"},
        {"default variable tag option", "Kafka", Mode::UseTemplateOption,
         R"({"topicTemplate": "[VariableTag]", "defaultVariableTag": "[BrowsePath[N]]"})", nullptr, "Pump1"},
        {"browse path range", "Kafka", Mode::UseTemplateOption, R"({"topicTemplate": "[BrowsePath[N:1]|-]"})", nullptr,
         "Pump1-Demo-Objects"},
        {"browse name only inside the tag", "Kafka", Mode::UseTemplateOption,
         R"({"topicTemplate": "[BrowseName]/[VariableId]"})", nullptr, "[BrowseName]/42"},
        // Placeholders brought by a replaced value are replaced in the next pass, three at most.
        {"second pass", "Kafka", Mode::UseTemplateOption, R"({"topicTemplate": "[VariableDisplayName]"})",
         [](Records& r) { r.variable.displayName = "[ServerId]"; }, "7"},
        {"still a bracket after three passes", "Kafka", Mode::UseVariableDisplayName, "{}",
         [](Records& r) { r.variable.displayName = "a[VariableDisplayName]"; }, "aaaa[VariableDisplayName]"},
        {"unknown placeholder", "Kafka", Mode::UseTemplateOption, R"({"topicTemplate": "[Unknown]/[VariableId]"})",
         nullptr, "[Unknown]/42"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(c, false), c.expected) << c.name;
    }
}

TEST(TimeSeriesDbNamesTest, NoDefaultWhenNotAsked)
{
    NamesBackend backend(backendSettings("Kafka"));
    backend.Init(false, false);
    Records records;
    // With false as last argument no name is made up: a variable without its own text gives empty
    // strings, while its own tag still serves as the key.
    EXPECT_EQ(backend.getTopicName(records.server, records.group, records.variable, false), "");
    EXPECT_EQ(backend.getKey(records.server, records.group, records.variable, false), "");
    records.variable.tag = "own";
    EXPECT_EQ(backend.getKey(records.server, records.group, records.variable, false), "own");
}

// The variable's keyName option or tag wins over the mode. Unlike a topic, a key for an undefined
// or unknown mode is empty.
TEST(TimeSeriesDbNamesTest, KeyModeTable)
{
    const std::string spaces = R"({"allowSpaceInMeasurementAndTags": true})";
    auto keyOption = [](const std::string& value) {
        return [value](Records& r) { r.variable.json = R"({"keyName": ")" + value + R"("})"; };
    };
    // InfluxDb puts a tag name before a value made by mode, n= by default, so the variable id
    // gives n=42; an empty defaultTagName leaves the bare 42. Text from a template is taken
    // without that prefix, and keyNameTemplate is used when tagsTemplate is empty. For Kafka a
    // variable's tag replaces the template unless the template contains [VariableTag], where the
    // tag is inserted: [GroupTag]/[VariableTag] with [BrowseName] gives L1/Speed.
    const std::vector<NameCase> cases = {
        {"undefined", "Kafka", Mode::Undefined, "{}", nullptr, ""},
        {"display name", "Kafka", Mode::UseVariableDisplayName, "{}", nullptr, "PumpSpeed"},
        {"display name with blank", "Kafka", Mode::UseVariableDisplayName, spaces, nullptr, "Pump Speed"},
        {"variable id", "Kafka", Mode::UseVariableId, "{}", nullptr, "42"},
        {"group name", "Kafka", Mode::UseGroupName, "{}", nullptr, "Line1"},
        {"group id", "Kafka", Mode::UseGroupId, "{}", nullptr, "3"},
        {"group tag", "Kafka", Mode::UseGroupTag, "{}", nullptr, "L1"},
        {"server name", "Kafka", Mode::UseServerName, "{}", nullptr, "PlantA"},
        {"server id", "Kafka", Mode::UseServerId, "{}", nullptr, "7"},
        {"server tag", "Kafka", Mode::UseServerTag, "{}", nullptr, "PlantA"},
        {"node id", "Kafka", Mode::UseOpcNodeId, "{}", nullptr, "ns=2;s=Speed"},
        {"browse path", "Kafka", Mode::UseBrowsePath, "{}", nullptr, "/Objects/Demo/Pump1"},
        {"unknown mode", "Kafka", static_cast<Mode>(99), "{}", nullptr, ""},
        {"influx tag name", "InfluxDb", Mode::UseVariableId, "{}", nullptr, "n=42"},
        {"influx own tag name", "InfluxDb", Mode::UseServerId, R"({"defaultTagName": "server"})", nullptr, "server=7"},
        {"influx without tag name", "InfluxDb", Mode::UseVariableId, R"({"defaultTagName": ""})", nullptr, "42"},
        {"influx undefined gives no bare tag name", "InfluxDb", Mode::Undefined, "{}", nullptr, ""},
        {"influx template never gets n=", "InfluxDb", Mode::UseTemplateOption,
         R"({"tagsTemplate": "var=[VariableTag],srv=[ServerId]"})", nullptr, "var=42,srv=7"},
        {"influx template without variable tag", "InfluxDb", Mode::UseTemplateOption,
         R"({"tagsTemplate": "id=[VariableId]"})", nullptr, "id=42"},
        {"influx key template when tags template empty", "InfluxDb", Mode::UseTemplateOption,
         R"({"tagsTemplate": "", "keyNameTemplate": "k=[GroupId]"})", nullptr, "k=3"},
        {"kafka template", "Kafka", Mode::UseTemplateOption, R"({"keyNameTemplate": "k-[VariableId]"})", nullptr,
         "k-42"},
        {"kafka template loses to the variable tag", "Kafka", Mode::UseTemplateOption,
         R"({"keyNameTemplate": "k-[VariableId]"})", [](Records& r) { r.variable.tag = "mine"; }, "mine"},
        {"kafka template with the key option as tag", "Kafka", Mode::UseTemplateOption,
         R"({"keyNameTemplate": "[GroupTag]/[VariableTag]"})", keyOption("[BrowseName]"), "L1/Speed"},
        {"key option first", "Kafka", Mode::UseVariableId, "{}", keyOption("kn"), "kn"},
        {"variable tag as key", "Kafka", Mode::UseVariableId, "{}", [](Records& r) { r.variable.tag = "t [ServerId]"; },
         "t7"},
        {"variable tag placeholder", "Kafka", Mode::UseVariableId, "{}", keyOption("x[VariableTag]"), "x"},
        {"placeholders", "Kafka", Mode::UseVariableId, "{}",
         keyOption("[OpcNodeId]|[VariableDisplayName]|[ServerName]|[ServerTag]|[GroupName]|[GroupTag]|[BrowsePath[N]]"),
         "ns=2;s=Speed|PumpSpeed|PlantA|PlantA|Line1|L1|Pump1"},
        {"placeholders with blanks", "Kafka", Mode::UseVariableId, spaces,
         keyOption("[VariableDisplayName]|[ServerName]|[GroupName]"), "Pump Speed|Plant A|Line 1"},
        {"group name bringing a variable placeholder", "Kafka", Mode::UseVariableId, "{}",
         [](Records& r) {
             // The group name brings in a variable placeholder, which is still resolved:
             // [GroupName] becomes g[VariableId] and then g42.
             r.group.name = "g[VariableId]";
             r.variable.json = R"({"keyName": "[GroupName]"})";
         },
         "g42"},
        {"failed browse path keeps its text", "Kafka", Mode::UseVariableId, "{}", keyOption("[BrowsePath[9]]"),
         "[BrowsePath[9]]"},
    };
    // Opened before the loop so that it covers all rows, among them the failing [BrowsePath[9]],
    // which keeps its text.
    LogCapture log;
    for (const auto& c : cases) {
        EXPECT_EQ(nameOf(c, true), c.expected) << c.name;
    }
    EXPECT_EQ(failuresLogged(log), 0u) << "keys log no browse-path failure";
}

TEST(TimeSeriesDbNamesTest, FailedBrowsePathInTopicIsLoggedOncePerPass)
{
    struct Case {
        std::string templateText;
        std::string path;
        size_t lines;
    };
    // The text of a failed placeholder still holds a bracket, so all three passes run and each
    // logs one line. A placeholder that succeeds logs none.
    const std::vector<Case> cases = {
        {"A/[BrowsePath[4]]/B", pumpPath, 3},
        {"[BrowsePathX]", pumpPath, 3},
        {"[BrowsePath]", "", 3},
        {"[BrowsePath[N]]", pumpPath, 0},
    };
    for (const auto& c : cases) {
        // The template is placed in the JSON unescaped, so it may not contain quotes or
        // backslashes.
        DbSettings settings = backendSettings("Kafka", R"({"topicTemplate": ")" + c.templateText + R"("})");
        settings.topicNameGenerationMode = Mode::UseTemplateOption;
        NamesBackend backend(settings);
        backend.Init(false, false);
        Records records;
        // An empty path makes [BrowsePath] yield nothing, which counts as a failure.
        records.variable.browsePath = c.path;
        LogCapture log;
        const std::string topic = backend.getTopicName(records.server, records.group, records.variable, true);
        EXPECT_EQ(failuresLogged(log), c.lines) << c.templateText;
        if (c.lines > 0) {
            EXPECT_EQ(topic, c.templateText);
        }
    }
}

TEST(TimeSeriesDbNamesTest, ReplaceVariablePlaceholders)
{
    NamesBackend backend(backendSettings("MQTT"));
    backend.Init(false, false);
    Records records;
    // Names lose their blanks and the missing server tag is replaced by the name, while
    // [VariableTag] and [Status] stay as they are.
    std::string tag = "[ServerId]|[ServerTag]|[ServerName]|[GroupId]|[GroupTag]|[GroupName]|[VariableId]|"
                      "[BrowseName]|[VariableDisplayName]|[OpcNodeId]|[BrowsePath[1:N]|.]|[VariableTag]|[Status]";
    backend.ReplaceVariablePlaceholders(records.server, records.group, records.variable, tag);
    EXPECT_EQ(tag,
              "7|PlantA|PlantA|3|L1|Line1|42|Speed|PumpSpeed|ns=2;s=Speed|Objects.Demo.Pump1|[VariableTag]|[Status]");

    // One call makes one attempt, so the failure is logged once and not three times as for a
    // topic.
    LogCapture log;
    std::string failing = "a [BrowsePath[7]] [VariableId]";
    backend.ReplaceVariablePlaceholders(records.server, records.group, records.variable, failing);
    EXPECT_EQ(failing, "a [BrowsePath[7]] 42") << "other placeholders are replaced, blanks of the text stay";
    EXPECT_EQ(failuresLogged(log), 1u);
}

} // namespace
