// Entity sets of the running program over HTTP: what the login page learns without a token, the
// program's own instance row, and new configuration-database settings that the program takes up
// in its periodic reload of the configuration file; only an administrator may save them, and the
// database switched to never gets an administrator with the public default password.

#include "ProgramRun.h"

#include "support/CommandOutput.h"

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;
using TEV::kzl::Helper;
namespace fs = boost::filesystem;

// Adds nothing to ProgramTest. The tests below start one program each in the inherited folder and
// find its files under data/ there.
class ProgramEntitySetsTest : public ProgramTest {};

// Parsing runs with exceptions off, so text that is no JSON, such as the empty output of a request
// that timed out, becomes a discarded value. For it is_object() and is_array() are both false,
// which is why callers test the type before they index.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// The token of a login to the program's API at `base`, empty when refused.
std::string loginToken(const std::string& base, const std::string& id, const std::string& password)
{
    // `base` is the start of a shell command and ends in "odata/", so the set's name completes the
    // URL and curl options follow it. The -d makes the request a POST. The id and the password go
    // unquoted through the shell, so they may hold no characters that are special to it.
    const auto reply =
        parsed(quarvo::test::commandOutput(base + "login -u " + id + ":" + password + R"( -d '{"action": "login"}')"));
    // The order of the conditions matters: the reply is const, and indexing a const object by a
    // member it lacks is undefined. An unparsable reply or one without "value" therefore ends as
    // an empty token before anything is indexed.
    return reply.is_object() && reply.contains("value") ? reply["value"]["token"].get<std::string>() : "";
}

// The status and the body of a POST with the token.
std::pair<std::string, nlohmann::json> postWith(const std::string& base, const std::string& token,
                                                const std::string& set, const nlohmann::json& body)
{
    // The -w option prints a space and the status code after the body, so one request yields both.
    // The body stands between single quotes for the shell, so no value in it may contain an
    // apostrophe.
    const std::string reply = quarvo::test::commandOutput(base + set + " -H 'Authorization: Bearer " + token +
                                                          "' -w ' %{http_code}' -d '" + body.dump() + "'");
    // The search starts at the end because the body can contain spaces too. For the output {"a":
    // 1} 201 the last space is at index 8: the first eight characters are the body and "201" is
    // the status, kept as text. Without an answer curl prints 000 after an empty body, which
    // parses to a discarded value.
    const auto space = reply.rfind(' ');
    return {reply.substr(space + 1), parsed(reply.substr(0, space))};
}

// Follows one administrator session: the view without a token, the login, the change of password,
// the program's own row, and last the switch to a second database. The token from before the
// change of password is used to the end, so the session has to outlive that change.
TEST_F(ProgramEntitySetsTest, InstancesAndConfigurationDatabaseOfTheRunningProgram)
{
    const std::string firstPassword = "Start-Pw-4711";
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    // KZL_CONFIG_SYNC_RATE is set in the two tests that wait for the program to reload its
    // configuration file; the last test waits for no reload and leaves it out.
    ProgramRun run(folder, {},
                   {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}, {"KZL_CONFIG_SYNC_RATE", "1000"}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    // A command prefix rather than an address: the set's name and further curl options are
    // appended to it. The time limit turns a server that does not answer into a failed expectation
    // instead of a test that hangs.
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    // The expectation below compares two parsed values, so spaces and the order of members do not
    // count, but an additional member does. That is how it shows that a caller without a token
    // gets these three members and nothing more.
    const auto json = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, false); };

    // Without a token: how the caller is signed in, nothing about the instances.
    EXPECT_EQ(
        json(quarvo::test::commandOutput(base + "instances")),
        json(
            R"({"d": {"__count": 1, "results": [{"auth_ok": false, "auth_mode": "builtin", "auth_user_name": ""}]}})"));

    const auto login = [&](const std::string& password) {
        const auto reply =
            json(quarvo::test::commandOutput(base + "login -u admin:" + password + R"( -d '{"action": "login"}')"));
        return reply.is_object() && reply.contains("value") ? reply["value"]["token"].get<std::string>() : "";
    };
    const std::string token = login(firstPassword);
    ASSERT_FALSE(token.empty());
    const std::string newPassword = "Changed-Pw-0815";
    // The body of the reply goes to /dev/null, so the output is the bare status code and can be
    // compared as a whole. The JSON is pieced together from raw strings around the two passwords.
    ASSERT_EQ(quarvo::test::commandOutput(
                  base + "login -H 'Authorization: Bearer " + token +
                  R"(' -o /dev/null -w '%{http_code}' -d '{"action": "change", "oldPassword": ")" + firstPassword +
                  R"(", "newPassword": ")" + newPassword + R"(", "newPassword2": ")" + newPassword + R"("}')"),
              "201");
    // Begins with a space because it is appended directly to a set's name. Used alone it makes a
    // GET, as for "instances"; followed by -d it makes a POST, as for "configDb".
    const std::string bearer = " -H 'Authorization: Bearer " + token + "'";

    // The program's own row, fresh and at home.
    nlohmann::json home;
    // The row need not be there, or in state 1, at the first request, so an unparsable reply or an
    // empty list counts as "not yet". `home` lives outside the lambda so that a failure prints the
    // last row seen.
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            const auto rows = json(quarvo::test::commandOutput(base + "instances" + bearer));
            if (!rows.is_object() || rows["d"]["results"].empty()) {
                return false;
            }
            home = rows["d"]["results"][0];
            return home["state"] == 1;
        },
        std::chrono::seconds(60)))
        << home.dump();
    EXPECT_EQ(home["is_home"], true);
    EXPECT_EQ(home["tsdb_type"], "SQLite");

    // Settings saved through the API are taken up by the reload of the configuration file, which
    // notices a change by the file's time in whole seconds: save in a later second than its last write.
    const std::time_t loaded = fs::last_write_time(folder.path() / "data" / "config.json");
    // For example, a file written at 100.9 s has the time 100. A save at 100.95 s would give it
    // 100 again and the reload would see no change, so the wait lasts until the clock shows 101.
    // It takes about a second at most.
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return std::time(nullptr) > loaded; }, std::chrono::seconds(5)));
    const auto saved = json(quarvo::test::commandOutput(
        base + "configDb" + bearer + R"( -d '{"action": "save", "type": "SQLite", "path": "./data/second.db"}')"));
    // An error reply or unparsable text is no array, so the test has to stop here before the first
    // element is read.
    ASSERT_TRUE(saved.is_array()) << saved.dump();
    EXPECT_EQ(saved[0]["result"], "success") << saved.dump();
    EXPECT_TRUE(run.waitForOutput(
        "New settings for configuration database [type [SQLite], path/dbName [./data/second.db]] applied successfully",
        std::chrono::seconds(60)))
        << run.output();
    // The saved path is relative. Finding the file here shows that the program resolved it against
    // the test's folder.
    EXPECT_TRUE(fs::exists(folder.path() / "data" / "second.db"));

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// The users are kept in the configuration database, so a switch replaces the logins as well. The
// test first has a readWrite user fail to switch, then lets the administrator do it, and at the
// end checks which passwords still open the program.
TEST_F(ProgramEntitySetsTest, OnlyAnAdministratorSwitchesTheConfigurationDatabase)
{
    // No KZL_USER_PASSWORD: the first start gives the public default password, to be changed.
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", ""}, {"KZL_CONFIG_SYNC_RATE", "1000"}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    const auto login = [&](const std::string& id, const std::string& password) {
        return loginToken(base, id, password);
    };
    const auto post = [&](const std::string& token, const std::string& set, const nlohmann::json& body) {
        return postWith(base, token, set, body);
    };
    const std::string adminToken = login("admin", "tulipmoc");
    ASSERT_FALSE(adminToken.empty());
    ASSERT_EQ(post(adminToken, "login",
                   {{"action", "change"},
                    {"oldPassword", "tulipmoc"},
                    {"newPassword", "Admin-Pw-0815"},
                    {"newPassword2", "Admin-Pw-0815"}})
                  .first,
              "201");
    // Only the administrator's session exists so far, so it has to create the user of lesser
    // rights whose own token is used for the attempts below.
    ASSERT_EQ(post(adminToken, "users",
                   {{"inserting", true},
                    {"id", "worker"},
                    {"name", "Worker"},
                    {"password", "Worker-Pw-4711"},
                    {"active", true},
                    {"role", "readWrite"}})
                  .first,
              "201");
    const std::string workerToken = login("worker", "Worker-Pw-4711");
    ASSERT_FALSE(workerToken.empty());

    // The configuration file is reloaded when its time in whole seconds changes.
    const std::time_t loaded = fs::last_write_time(folder.path() / "data" / "config.json");
    // Waiting here serves the administrator's save further down as well: the refused saves in
    // between must not write the file, so `loaded` is still its last write by then.
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return std::time(nullptr) > loaded; }, std::chrono::seconds(5)));

    // A readWrite user tries settings but saves none, neither a new file nor a database of his own.
    const fs::path takeover = folder.path() / "data" / "takeover.db";
    // Trying a connection is open to this role and must succeed, yet the file it names must not
    // remain. This separates the right to test from the right to save.
    const auto tried = post(workerToken, "configDb",
                            {{"action", "testConnection"}, {"type", "SQLite"}, {"path", "./data/takeover.db"}});
    EXPECT_EQ(tried.first, "201");
    EXPECT_EQ(tried.second[0]["result"], "success") << tried.second.dump();
    EXPECT_FALSE(fs::exists(takeover));
    // One body names a file, the other a server. The 403 together with the message shows that the
    // role was the reason, not something wrong with the settings themselves.
    for (const auto& body : {nlohmann::json{{"action", "save"}, {"type", "SQLite"}, {"path", "./data/takeover.db"}},
                             nlohmann::json{{"action", "save"},
                                            {"type", "PostgreSQL"},
                                            {"host", "127.0.0.1"},
                                            {"port", 1},
                                            {"path", "takeover"},
                                            {"doNotSaveIfInvalid", false}}}) {
        const auto refused = post(workerToken, "configDb", body);
        EXPECT_EQ(refused.first, "403") << body.dump();
        EXPECT_NE(refused.second.dump().find("Only administrators can change the configuration database."),
                  std::string::npos)
            << refused.second.dump();
    }
    EXPECT_FALSE(fs::exists(takeover));
    std::string configuration;
    // Read from disk rather than asked from the program. Both refused bodies carry the word
    // "takeover", one in a file path and one as a database name, so a single search covers them.
    Helper::readFileToString((folder.path() / "data" / "config.json").string(), configuration);
    // The program switches only to what the configuration file names.
    EXPECT_EQ(configuration.find("takeover"), std::string::npos) << configuration;

    // The administrator's switch is logged with his name, and the new database's administrator has
    // a random password, shown once and kept in an owner-only file, never the public default.
    const auto saved =
        post(adminToken, "configDb", {{"action", "save"}, {"type", "SQLite"}, {"path", "./data/second.db"}});
    ASSERT_EQ(saved.first, "201");
    EXPECT_EQ(saved.second[0]["result"], "success") << saved.second.dump();
    ASSERT_TRUE(run.waitForOutput("The administrator password of the new configuration database is kept in "
                                  "[./data/administrator-password.txt], readable by its owner only.",
                                  std::chrono::seconds(60)))
        << run.output();
    // One snapshot, taken after the wait. The two texts searched for below must therefore have
    // been printed no later than the line waited for.
    const std::string output = run.output();
    EXPECT_NE(output.find("The program switched to configuration database file [./data/second.db], which was new"),
              std::string::npos)
        << output;
    // The match holds iterators into `output`, so that string has to stay unchanged until found[1]
    // is used for the last login. The pattern admits only letters and digits, which also lets the
    // password pass unquoted through the shell.
    std::smatch found;
    ASSERT_TRUE(std::regex_search(output, found,
                                  std::regex(R"(new configuration database has the password \[([A-Za-z0-9]{20})\])")))
        << output;
    EXPECT_TRUE(login("admin", "tulipmoc").empty());
    EXPECT_TRUE(login("admin", "Admin-Pw-0815").empty());
    EXPECT_TRUE(login("worker", "Worker-Pw-4711").empty());
    // This success gives the three refusals above their meaning: loginToken returns an empty text
    // for a server that does not answer, too, so without it they could not be told from a dead
    // program.
    EXPECT_FALSE(login("admin", found[1]).empty());

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
    // The program's log names who saved the settings.
    std::string instanceText;
    // The program keeps its log in a folder named by its instance id, and this file tells the id.
    // Both are read after the exit, when the program can write nothing more to them.
    Helper::readFileToString((folder.path() / "data" / "config.json.instance.json").string(), instanceText);
    const auto instance = parsed(instanceText);
    ASSERT_TRUE(instance.is_object()) << instanceText;
    std::string log;
    Helper::readFileToString(
        (folder.path() / "data" / instance["id"].get<std::string>() / "logs" / "app-log.txt").string(), log);
    EXPECT_NE(log.find("User [admin] saved the settings of configuration database [type [SQLite], path/dbName "
                       "[./data/second.db]]"),
              std::string::npos)
        << log;
}

// The tables of a SQLite file, as the sqlite3 shell lists them.
std::string tablesOf(const fs::path& file)
{
    // One name per line in a fixed order, so two listings can be compared as plain text. Only
    // names are listed: rows that the running program writes between two calls do not disturb the
    // comparison.
    return quarvo::test::sqliteShell(file.string(),
                                     "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

std::string contentOf(const fs::path& file)
{
    std::string content;
    Helper::readFileToString(file.string(), content);
    return content;
}

// Records the state of the script and of three databases, sends connection tests that must be
// refused, and compares the state after each one. The administrator is needed only to create the
// readWrite user, who sends the tests.
TEST_F(ProgramEntitySetsTest, ConnectionTestsLeaveTheProgramsOwnFilesAndOtherDatabasesAlone)
{
    const std::string firstPassword = "Start-Pw-4711";
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    const std::string adminToken = loginToken(base, "admin", firstPassword);
    ASSERT_FALSE(adminToken.empty());
    ASSERT_EQ(postWith(base, adminToken, "login",
                       {{"action", "change"},
                        {"oldPassword", firstPassword},
                        {"newPassword", "Admin-Pw-0815"},
                        {"newPassword2", "Admin-Pw-0815"}})
                  .first,
              "201");
    ASSERT_EQ(postWith(base, adminToken, "users",
                       {{"inserting", true},
                        {"id", "worker"},
                        {"name", "Worker"},
                        {"password", "Worker-Pw-4711"},
                        {"active", true},
                        {"role", "readWrite"}})
                  .first,
              "201");
    const std::string token = loginToken(base, "worker", "Worker-Pw-4711");
    ASSERT_FALSE(token.empty());

    rapidjson::Document instance;
    ASSERT_TRUE(Helper::jsonFromString(contentOf(folder.path() / "data" / "config.json.instance.json"), instance));
    const std::string instanceId = instance["id"].GetString();
    const fs::path data = folder.path() / "data";
    const fs::path script = data / instanceId / "python-scripts" / "Default variable filter script.py";
    fs::create_directories(script.parent_path());
    if (!fs::exists(script)) {
        std::ofstream(script.string()) << "result = True\n";
    }
    const std::string scriptText = contentOf(script);
    // An empty text would make the later comparisons worthless, because a script that cannot be
    // read could then look unchanged.
    ASSERT_FALSE(scriptText.empty());
    // A database of another program beside the program's own.
    const fs::path foreign = data / "foreign.db";
    quarvo::test::sqliteShell(foreign.string(), "CREATE TABLE mine (x integer)");
    ASSERT_EQ(tablesOf(foreign), "mine\n");
    const std::string configTables = tablesOf(data / "config.db");
    const std::string backEndTables = tablesOf(data / "tsdb.db");
    // Known tables must be in both listings before they serve as reference; otherwise two empty
    // listings would later count as equal.
    ASSERT_NE(configTables.find("iam_users"), std::string::npos) << configTables;
    ASSERT_NE(backEndTables.find("values"), std::string::npos) << backEndTables;

    // The two sets mark a connection test differently: "tsdbs" by the member testingConnection,
    // "configDb" by the action. With another marking the request would not be the test meant here.
    const auto backEndTest = [](const std::string& path) {
        return nlohmann::json{{"testingConnection", true}, {"type", "SQLite"}, {"path", path}};
    };
    const auto configDbTest = [](const std::string& path) {
        return nlohmann::json{{"action", "testConnection"}, {"type", "SQLite"}, {"path", path}};
    };
    const std::string scripts = "./data/" + instanceId + "/python-scripts/";
    // `body` carries the path as the program gets it, `file` the same place as the test sees it;
    // the two must agree, or the existence check looks at the wrong file. One row reaches
    // config.db through "./data/../data/", so comparing the spelling of paths would not be enough
    // to refuse it.
    const struct {
        const char* name;
        const char* set;
        nlohmann::json body;
        fs::path file;
    } refused[] = {
        {"a filter script", "tsdbs", backEndTest(scripts + "Default variable filter script.py"), script},
        {"a new file among the scripts", "tsdbs", backEndTest(scripts + "probe.db"),
         data / instanceId / "python-scripts" / "probe.db"},
        {"the buffer's folder", "tsdbs", backEndTest("./data/" + instanceId + "/localStorage/probe.db"),
         data / instanceId / "localStorage" / "probe.db"},
        {"another instance's scripts", "tsdbs", backEndTest("./data/other/python-scripts/probe.db"),
         data / "other" / "python-scripts" / "probe.db"},
        {"the configuration database", "tsdbs", backEndTest("./data/config.db"), data / "config.db"},
        {"the configuration database by another name", "tsdbs", backEndTest("./data/../data/config.db"),
         data / "config.db"},
        {"the back end in force as a new one", "tsdbs", backEndTest("./data/tsdb.db"), data / "tsdb.db"},
        {"a database of another program", "tsdbs", backEndTest("./data/foreign.db"), foreign},
        {"the back end in force", "configDb", configDbTest("./data/tsdb.db"), data / "tsdb.db"},
        {"a database of another program", "configDb", configDbTest("./data/foreign.db"), foreign},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(std::string(test.set) + ": " + test.name);
        // Some rows name a file that exists and others one that does not, so the state before the
        // request is the measure: config.db was there and must stay, probe.db among the scripts
        // was not and must not appear.
        const bool existed = fs::exists(test.file);
        const auto reply = postWith(base, token, test.set, test.body);
        EXPECT_EQ(reply.first, "400") << reply.second.dump();
        EXPECT_EQ(fs::exists(test.file), existed);
        // Checked after each request, whichever file the row names, so that damage is reported
        // under the row that caused it.
        EXPECT_EQ(contentOf(script), scriptText);
        EXPECT_EQ(tablesOf(foreign), "mine\n");
        EXPECT_EQ(tablesOf(data / "config.db"), configTables);
        EXPECT_EQ(tablesOf(data / "tsdb.db"), backEndTables);
    }

    // A file a test creates is gone after it, whether the test succeeded or not.
    const auto created = postWith(base, token, "tsdbs", backEndTest("./data/probe.db"));
    EXPECT_EQ(created.first, "201");
    EXPECT_TRUE(created.second["value"].contains("success")) << created.second.dump();
    EXPECT_FALSE(fs::exists(data / "probe.db"));
    // The same path as in the request before. It counts as a new file only because the first test
    // removed its own. The name probe.db is also refused in three other folders above, so the
    // place decides, not the name.
    const auto tried = postWith(base, token, "configDb", configDbTest("./data/probe.db"));
    EXPECT_EQ(tried.first, "201");
    EXPECT_FALSE(fs::exists(data / "probe.db"));

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
