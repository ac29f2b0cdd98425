// GET and POST "scripts" over HTTP: the default scripts seeded into an empty table, the file that
// replaces a record's code when it is newer, and script names that must stay file names inside the
// instance's script folder.

#include "EntitySetFixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace quarvo::test;

namespace {

// Names the folder that holds the script files and is the value expected in a saved record's
// modifiedBy, so SetUp has to put it into the settings before a request is made.
const std::string instanceId = "A000000000000001";
// Entry n is the file behind the nth record that DefaultsFillOnlyAnEmptyTable expects, so the
// order here and the order there have to change together.
const char* const defaultFiles[] = {"DefaultBrowseFilterScript.py", "DefaultVariableFilterScript.py",
                                    "DefaultUnselectScript.py"};

// Each test works on its own folder and script table. Requests go through list() and post(), while
// stored() and scriptFile() look at the two places a script ends up, its record and its file,
// without HTTP. The first list() on an empty table inserts the defaults, so the point at which a
// test first calls it matters.
class ScriptsEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its outcome is
        // asked for here before sessions and files are built on it.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        administrator = session("boss", "admin");
        writer = session("writer", "readWrite");
        // The defaults are copied into the test's folder so that a test can delete one without
        // touching the source tree.
        for (const char* name : defaultFiles) {
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        // The lock guards the shared configuration while the id is set and is released when SetUp
        // returns.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.id = instanceId;
    }

    // Reads as the writer, which is enough for a GET. The call is not neutral: on an empty table
    // it inserts the default scripts. Unparsable JSON gives a discarded value instead of a parse
    // exception.
    nlohmann::json list(const std::string& target = "/odata/scripts")
    {
        const auto reply = get(target, writer);
        EXPECT_EQ(reply.result_int(), 200u) << target;
        return nlohmann::json::parse(reply.body(), nullptr, false)["d"];
    }

    // Asks the configuration database directly, so that counting the records does not seed them as
    // list() would.
    std::vector<Script> stored()
    {
        std::vector<Script> scripts;
        EXPECT_TRUE(manager->GetScripts(scripts, 0));
        return scripts;
    }

    // Walks a copy of the records, so deleting does not disturb the loop. Afterwards the next
    // list() finds an empty table and seeds again.
    void clear()
    {
        for (const auto& script : stored()) {
            ASSERT_TRUE(manager->DeleteScript(script.id));
        }
    }

    std::string scriptFile(const std::string& name) const
    {
        return folder.file("data/" + instanceId + "/python-scripts/" + name + ".py");
    }

    static std::string lineRead(const std::string& file)
    {
        std::string code;
        TEV::OpcUa::Utils::readFileToString(file, code, true);
        return code;
    }

    // A negative offset puts the file into the past. Moving the time stamp lets a test make a file
    // older or newer than a save without waiting.
    static void setWriteTime(const std::string& file, std::chrono::seconds fromNow)
    {
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + fromNow);
    }

    // Saves scripts; the writer below may list them but gets 403 for a POST.
    Fields administrator;
    Fields writer;
};

TEST_P(ScriptsEntitySetTest, DefaultsFillOnlyAnEmptyTable)
{
    auto scripts = list();
    ASSERT_EQ(scripts["__count"], 3);
    // Type and name in the order of defaultFiles: index 1 is type 2, read from
    // DefaultVariableFilterScript.py.
    const std::vector<std::pair<int, std::string>> expected = {{1, "Default browse filter script"},
                                                               {2, "Default variable filter script"},
                                                               {2, "Default variable un-select script"}};
    for (size_t index = 0; index < expected.size(); ++index) {
        const auto& script = scripts["results"][index];
        EXPECT_EQ(script["type"], expected[index].first);
        EXPECT_EQ(script["name"], expected[index].second);
        EXPECT_EQ(script["code"], lineRead(folder.file(defaultFiles[index])));
        EXPECT_GT(script["id"], 0);
    }
    EXPECT_EQ(scripts["results"][2]["description"], "This script can be used to un-select variables to delete them.");
    // A second GET finds three records and must add none; the stored count would show duplicates
    // that the reply left out.
    EXPECT_EQ(list()["__count"], 3);
    EXPECT_EQ(stored().size(), 3u);

    struct Case {
        std::string filter;
        std::vector<int> types;
    };
    // The filters are percent-encoded, so the first reads "type eq 1". Types 1 and 2 select one
    // and two scripts; 3 and the non-number x do not narrow the list and give all three.
    for (const auto& testCase : std::vector<Case>{{"type%20eq%201", {1}},
                                                  {"type%20eq%202", {2, 2}},
                                                  {"type%20eq%203", {1, 2, 2}},
                                                  {"type%20eq%20x", {1, 2, 2}}}) {
        SCOPED_TRACE(testCase.filter);
        std::vector<int> types;
        const auto found = list("/odata/scripts?$filter=" + testCase.filter);
        for (const auto& script : found["results"]) {
            types.push_back(script["type"]);
        }
        EXPECT_EQ(types, testCase.types);
    }

    // A kind without scripts on a table that holds others seeds nothing.
    for (const auto& script : stored()) {
        if (script.type == 2) {
            ASSERT_TRUE(manager->DeleteScript(script.id));
        }
    }
    // One record of type 1 is left. If seeding were decided by the filtered result instead of the
    // whole table, this request would insert defaults again and the stored count would exceed 1.
    EXPECT_EQ(list("/odata/scripts?$filter=type%20eq%202")["__count"], 0);
    EXPECT_EQ(stored().size(), 1u);

    // A default whose file is missing is left out; the others are inserted.
    clear();
    std::filesystem::remove(folder.file("DefaultUnselectScript.py"));
    EXPECT_EQ(list()["__count"], 2);
    EXPECT_EQ(stored().size(), 2u);
}

TEST_P(ScriptsEntitySetTest, KeysAndPages)
{
    const auto all = list()["results"];
    ASSERT_EQ(all.size(), 3u);
    // The id is taken from the list, so the test does not depend on the numbers the database hands
    // out.
    const std::string second = std::to_string(all[1]["id"].get<int>());
    EXPECT_EQ(list("/odata/scripts(" + second + ")")["results"][0]["name"], "Default variable filter script");
    // An unknown key answers with one blank record of id 0, not with an empty list.
    EXPECT_EQ(list("/odata/scripts(99999)")["results"],
              nlohmann::json::parse(R"([{"id": 0, "type": 0, "name": "", "description": "", "code": ""}])"));
    // Skipping one and taking one gives the second script, while __count stays 3, the total before
    // paging.
    const auto page = list("/odata/scripts?$skip=1&$top=1");
    EXPECT_EQ(page["__count"], 3);
    ASSERT_EQ(page["results"].size(), 1u);
    EXPECT_EQ(page["results"][0]["id"], all[1]["id"]);
}

TEST_P(ScriptsEntitySetTest, SavedScriptsAndTheirFiles)
{
    // Seeds the defaults while the table is still empty. After the POST below it no longer is, and
    // the default looked up further down would be missing.
    ASSERT_EQ(list()["__count"], 3);
    // In the raw string \n is a JSON escape, so the code that is stored and written to the file
    // ends in a real line break.
    auto reply = post("/odata/scripts", administrator, R"({"type": 2, "name": "Pump", "code": "posted = 1\n"})");
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    const auto value = nlohmann::json::parse(reply.body())["value"];
    EXPECT_EQ(value["status"], 201);
    const std::string id = std::to_string(value["id"].get<int>());
    std::string content;
    ASSERT_EQ(TEV::kzl::Helper::readFileToString(scriptFile("Pump"), content), "");
    EXPECT_EQ(content, "posted = 1\n");
    Script record;
    ASSERT_TRUE(manager->GetScriptById(std::stoul(id), record));
    EXPECT_EQ(record.modifiedBy, instanceId);

    // Sends a new request on each call, so it shows how the file and the record compare at that
    // moment.
    const auto shown = [&] { return list("/odata/scripts(" + id + ")")["results"][0]["code"].get<std::string>(); };
    EXPECT_EQ(shown(), "posted = 1\n");
    // Edited on disk later than the save: the file's code is shown, the record stays.
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile("edited = 2\n", scriptFile("Pump")), "");
    // Five seconds ahead makes the file newer than the save even if both happened within the same
    // tick of the clock.
    setWriteTime(scriptFile("Pump"), std::chrono::seconds(5));
    EXPECT_EQ(shown(), "edited = 2\n");
    ASSERT_TRUE(manager->GetScriptById(std::stoul(id), record));
    EXPECT_EQ(record.code, "posted = 1\n");
    // The file still holds "edited = 2", but it is now older than the save, so the record's code
    // is shown again.
    setWriteTime(scriptFile("Pump"), std::chrono::seconds(-30));
    EXPECT_EQ(shown(), "posted = 1\n");
    // The next save writes the file again.
    reply = post("/odata/scripts(" + id + ")", administrator, R"({"code": "third = 3\n"})");
    // The body carries no name; the record keeps "Pump", and so the same file is written.
    ASSERT_EQ(reply.result_int(), 201u);
    ASSERT_EQ(TEV::kzl::Helper::readFileToString(scriptFile("Pump"), content), "");
    EXPECT_EQ(content, "third = 3\n");

    // A seeded default has no save time: its file is shown whenever it exists.
    const auto defaults = list("/odata/scripts?$filter=type%20eq%201")["results"];
    ASSERT_FALSE(defaults.empty());
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile("on disk\n", scriptFile("Default browse filter script")), "");
    EXPECT_EQ(list("/odata/scripts?$filter=type%20eq%201")["results"][0]["code"], "on disk\n");

    // A key that names no script inserts one under a new id.
    reply = post("/odata/scripts(99999)", administrator, R"({"type": 1, "name": "Fresh", "code": "x = 1\n"})");
    ASSERT_EQ(reply.result_int(), 201u);
    const int fresh = nlohmann::json::parse(reply.body())["value"]["id"];
    EXPECT_NE(fresh, 99999);
    ASSERT_TRUE(manager->GetScriptById(fresh, record));
    EXPECT_EQ(record.name, "Fresh");
}

TEST_P(ScriptsEntitySetTest, RefusedRequestsLeaveNoFileAndNoRow)
{
    TempFolder outside("quarvo-outside");
    // No script has been saved yet, so the folder has to be made before a link can be placed in
    // it.
    std::filesystem::create_directories(folder.file("data/" + instanceId + "/python-scripts"));
    // The link's target does not exist yet. A save that followed the link would create it outside
    // the folder, which is checked after the loop.
    std::filesystem::create_symlink(outside.file("evil.py"), scriptFile("evil"));
    const auto before = stored().size();
    // An empty message means that the text of the error is not compared.
    struct Case {
        std::string target;
        nlohmann::json body;
        std::string message;
        unsigned status = 400;
    };
    // The names would leave the folder, hold a separator or a line break, run to 201 characters or
    // meet the link. The others lack a name, give type 300 where 255 is the highest, contradict
    // key 1 with id 2, or send a number as code.
    const std::vector<Case> cases = {
        {"/odata/scripts", {{"name", "../../x"}}, "Script name [../../x] cannot be used as a file name."},
        {"/odata/scripts", {{"name", "a/b"}}, "Script name [a/b] cannot be used as a file name."},
        {"/odata/scripts", {{"name", ".."}}, "Script name [..] cannot be used as a file name."},
        {"/odata/scripts", {{"name", "a\\b"}}, "Script name [a\\b] cannot be used as a file name."},
        {"/odata/scripts", {{"name", "line\nbreak"}}, "Script name [line\nbreak] cannot be used as a file name."},
        {"/odata/scripts",
         {{"name", std::string(201, 'n')}},
         "Script name [" + std::string(201, 'n') + "] cannot be used as a file name."},
        {"/odata/scripts", {{"name", "evil"}, {"code", "import os\n"}}, ""},
        {"/odata/scripts", {{"code", "x = 1\n"}}, "Script name must be not empty"},
        {"/odata/scripts", {{"name", "big"}, {"type", 300}}, "Field \"type\" must be a number from 0 to 255."},
        {"/odata/scripts(1)", {{"id", 2}, {"name", "other"}}, "Field \"id\" does not match the key of the request."},
        {"/odata/scripts", {{"name", "x"}, {"code", 5}}, "Field \"code\" has an invalid type."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.dump());
        const auto reply = post(testCase.target, administrator, testCase.body.dump());
        EXPECT_EQ(reply.result_int(), testCase.status);
        if (!testCase.message.empty()) {
            EXPECT_EQ(errorMessage(reply), testCase.message);
        }
    }
    // The name is acceptable here, so the refusal comes from the role alone.
    EXPECT_EQ(post("/odata/scripts", writer, R"({"name": "mine"})").result_int(), 403u);
    EXPECT_EQ(stored().size(), before);
    EXPECT_FALSE(std::filesystem::exists(outside.file("evil.py")));
    // From data/<id>/python-scripts the name ../../x leads to data/x.py; the other two paths are
    // one level above and one below that.
    for (const char* escaped : {"x.py", "data/x.py", "data/A000000000000001/x.py"}) {
        EXPECT_FALSE(std::filesystem::exists(folder.file(escaped))) << escaped;
    }
    // Nor is a linked file read in place of a record's code.
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile("secret = 1\n", outside.file("evil.py")), "");
    // The API refuses this name, so the record is added directly. AddScript fills in the id that
    // the request below uses.
    Script evil;
    evil.type = 1;
    evil.name = "evil";
    evil.code = "kept = 1\n";
    ASSERT_TRUE(manager->AddScript(evil));
    EXPECT_EQ(list("/odata/scripts(" + std::to_string(evil.id) + ")")["results"][0]["code"], "kept = 1\n");
}

// Runs each test twice, with false and with true as the parameter; databaseName labels the two
// runs.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, ScriptsEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
