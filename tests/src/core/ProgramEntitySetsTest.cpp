// Entity sets of the running program over HTTP: what the login page learns without a token, the
// program's own instance row, and new configuration-database settings that the program takes up
// in its periodic reload of the configuration file.

#include "ProgramRun.h"

#include "support/CommandOutput.h"

#include <nlohmann/json.hpp>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;
namespace fs = boost::filesystem;

class ProgramEntitySetsTest : public ProgramTest {};

TEST_F(ProgramEntitySetsTest, InstancesAndConfigurationDatabaseOfTheRunningProgram)
{
    const std::string firstPassword = "Start-Pw-4711";
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {},
                   {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}, {"KZL_CONFIG_SYNC_RATE", "1000"}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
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
    ASSERT_EQ(quarvo::test::commandOutput(
                  base + "login -H 'Authorization: Bearer " + token +
                  R"(' -o /dev/null -w '%{http_code}' -d '{"action": "change", "oldPassword": ")" + firstPassword +
                  R"(", "newPassword": ")" + newPassword + R"(", "newPassword2": ")" + newPassword + R"("}')"),
              "201");
    const std::string bearer = " -H 'Authorization: Bearer " + token + "'";

    // The program's own row, fresh and at home.
    nlohmann::json home;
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
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return std::time(nullptr) > loaded; }, std::chrono::seconds(5)));
    const auto saved = json(quarvo::test::commandOutput(
        base + "configDb" + bearer + R"( -d '{"action": "save", "type": "SQLite", "path": "./data/second.db"}')"));
    ASSERT_TRUE(saved.is_array()) << saved.dump();
    EXPECT_EQ(saved[0]["result"], "success") << saved.dump();
    EXPECT_TRUE(run.waitForOutput(
        "New settings for configuration database [type [SQLite], path/dbName [./data/second.db]] applied successfully",
        std::chrono::seconds(60)))
        << run.output();
    EXPECT_TRUE(fs::exists(folder.path() / "data" / "second.db"));

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
