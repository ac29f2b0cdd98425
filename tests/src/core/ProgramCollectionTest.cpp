// The collecting program as an operator meets it: configured over HTTP while it runs, and frozen by
// a signal for longer than its subscriptions live on the server.

#include "ProgramRun.h"

#include "peers/NodeOpcUaServer.h"
#include "support/CommandOutput.h"
#include "support/FilesBelow.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::test::program_collection {
namespace {

using namespace std::chrono_literals;

constexpr const char* firstPassword = "Start-Pw-4711";
constexpr const char* newPassword = "Changed-Pw-0815";
// Printed once for every stop of collection: here, for every restart a configuration change starts.
constexpr const char* restartLine = "OpcUaManager stopped.";

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The program with a SQLite back end, a node-opcua server of counters and the built-in
// administrator signed in over HTTP.
// Its members are public for the cases' functions.
class ProgramCollectionTest : public ProgramTest {
public:
    // `members` are added to the configuration file.
    void start(const std::map<std::string, std::string>& environment = {}, const std::string& members = "")
    {
        writeConfiguration("collect.json",
                           R"({"configDb": {"type": "SQLite", "path": "./data/collect.db"},)" + members + R"(
            "timeSeriesDataBases": [{"type": "SQLite", "displayName": "Values", "path": "./data/values.db",
            "maxWriteInterval": 100}]})");
        const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
        std::map<std::string, std::string> variables = environment;
        variables["KZL_PORT"] = port;
        variables["KZL_USER_PASSWORD"] = firstPassword;
        run.emplace(folder, std::vector<std::string>{"collect.json"}, variables);
        ASSERT_TRUE(run->waitForOutput("OpcUaManager started.")) << run->output();
        base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
        const auto reply = nlohmann::json::parse(
            commandOutput(base + "login -u admin:" + firstPassword + R"( -d '{"action": "login"}')"), nullptr, false);
        ASSERT_TRUE(reply.is_object() && reply.contains("value")) << reply.dump() << run->output();
        bearer = " -H 'Authorization: Bearer " + reply["value"]["token"].get<std::string>() + "'";
        // An account that must change its password may do nothing else.
        ASSERT_EQ(post("login", nlohmann::json{{"action", "change"},
                                               {"oldPassword", firstPassword},
                                               {"newPassword", newPassword},
                                               {"newPassword2", newPassword}}),
                  "201");
    }

    // The status code of a POST of the body.
    std::string post(const std::string& path, const nlohmann::json& body) const
    {
        std::ofstream(folder.file("body.json")) << body.dump();
        return commandOutput(base + "\"" + path + "\"" + bearer + " -o /dev/null -w '%{http_code}' -d @'" +
                             folder.file("body.json") + "'");
    }

    // The id of the server it adds.
    int64_t addServer(const nlohmann::json& options)
    {
        std::ofstream(folder.file("body.json")) << nlohmann::json{
            {"name", "Counters"},
            {"endpoint_url", opcServer.endpointUrl()},
            {"json", options}}.dump();
        const auto reply = nlohmann::json::parse(
            commandOutput(base + "servers" + bearer + " -d @'" + folder.file("body.json") + "'"), nullptr, false);
        EXPECT_TRUE(reply.is_object() && reply.contains("value")) << reply.dump();
        return reply.is_object() && reply.contains("value") ? reply["value"]["id"].get<int64_t>() : 0;
    }

    std::string addCounter(int64_t server, int index, double publishingInterval) const
    {
        const std::string name = "Counter." + std::to_string(index);
        return post("loggingNodes", {{"server_id", server},
                                     {"opc_node_id", "ns=1;s=" + name},
                                     {"display_name", name},
                                     {"publishing_interval", publishingInterval},
                                     {"sampling_interval", publishingInterval},
                                     {"queue_size", 1}});
    }

    int64_t collected() const
    {
        const auto reply = nlohmann::json::parse(commandOutput(base + "statusData" + bearer), nullptr, false);
        if (!reply.is_object() || !reply.contains("value") || reply["value"].size() != 1) {
            return -1;
        }
        return reply["value"][0].value("totalCollectedValues", int64_t(-1));
    }

    // Waits until the collected count has grown by the given number of values.
    bool collectsMore(int64_t values, std::chrono::seconds timeout) const
    {
        const int64_t from = collected();
        return waitUntil([&] { return collected() >= from + values; }, timeout);
    }

    static NodeOpcUaServer::Options counters()
    {
        NodeOpcUaServer::Options options;
        options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "counters.js"};
        options.settings = {"counters.count=4", "counters.period=20"};
        return options;
    }

    // The lines of the instance's application log that hold `part`.
    std::vector<std::string> appLogLines(const std::string& part) const
    {
        std::vector<std::string> found;
        boost::system::error_code error;
        for (const auto& instance : fs::directory_iterator(folder.file("data"), error)) {
            std::ifstream log((instance.path() / "logs" / "app-log.txt").string());
            for (std::string line; std::getline(log, line);) {
                if (line.find(part) != std::string::npos) {
                    found.push_back(line);
                }
            }
        }
        return found;
    }

    NodeOpcUaServer opcServer{counters()};
    std::optional<ProgramRun> run;
    std::string base;
    std::string bearer;
};

// Each change over HTTP restarts collection once: the sync of the instance with the configuration
// database, which runs every second, must not take the same change for another one.
TEST_F(ProgramCollectionTest, OneChangeOverHttpRestartsCollectionOnce)
{
    struct Case {
        const char* name;
        // Makes the change; returns the HTTP status of the request.
        std::function<std::string(ProgramCollectionTest&, int64_t server)> change;
    };
    const std::vector<Case> cases = {
        {"a variable added",
         [](ProgramCollectionTest& test, int64_t server) { return test.addCounter(server, 2, 100); }},
        {"the server's name",
         [](ProgramCollectionTest& test, int64_t server) {
             return test.post("servers(" + std::to_string(server) + ")", {{"name", "Renamed counters"}});
         }},
        {"the server's client settings",
         [](ProgramCollectionTest& test, int64_t server) {
             return test.post("servers(" + std::to_string(server) + ")",
                              {{"json", {{"reconnectInterval", 2000}, {"sessionTimeout", 600000}}}});
         }},
        {"the server's endpoint",
         [](ProgramCollectionTest& test, int64_t server) {
             return test.post("servers(" + std::to_string(server) + ")",
                              {{"endpoint_url", "opc.tcp://localhost:" + std::to_string(test.opcServer.port())}});
         }},
    };
    ASSERT_NO_FATAL_FAILURE(start({{"KZL_CONFIG_SYNC_RATE", "1000"}}));
    const int64_t server = addServer({{"reconnectInterval", 1000}});
    ASSERT_GT(server, 0);
    ASSERT_EQ(addCounter(server, 0, 100), "201");
    ASSERT_EQ(addCounter(server, 1, 100), "201");
    ASSERT_TRUE(collectsMore(20, 60s)) << run->output();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The restarts of the changes before have ended: longer than the restart's settling time
        // of 2 to 4 s and a few syncs.
        std::this_thread::sleep_for(8s);
        const size_t before = occurrences(run->output(), restartLine);
        ASSERT_EQ(test.change(*this, server), "201");
        ASSERT_TRUE(waitUntil([&] { return occurrences(run->output(), restartLine) > before; }, 30s)) << run->output();
        ASSERT_TRUE(collectsMore(20, 60s)) << run->output();
        // Several syncs and restart checks later there was no second restart.
        std::this_thread::sleep_for(8s);
        EXPECT_EQ(occurrences(run->output(), restartLine), before + 1) << run->output();
    }
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
}

// A start with a server configured restarts nothing: neither the first connect, which writes the
// server's operation limits into its record and makes the instance certificate, nor the copies of
// the certificates in PEM format that the sync writes after it are a change.
TEST_F(ProgramCollectionTest, StartWithAConfiguredServerRestartsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int64_t server = addServer({{"reconnectInterval", 1000}});
    ASSERT_GT(server, 0);
    ASSERT_EQ(addCounter(server, 0, 100), "201");
    ASSERT_TRUE(collectsMore(10, 60s)) << run->output();
    ::kill(run->pid, SIGTERM);
    ASSERT_EQ(run->waitForExit(), 0) << run->output();
    // The next start makes the certificates and their copies again.
    std::vector<fs::path> certificateFolders;
    for (const auto& entry : fs::recursive_directory_iterator(folder.file("data"))) {
        if (entry.path().filename() == "PKI") {
            certificateFolders.push_back(entry.path());
        }
    }
    ASSERT_FALSE(certificateFolders.empty());
    for (const fs::path& path : certificateFolders) {
        fs::remove_all(path);
    }
    // Counted while the program writes below the folder.
    const auto pemCopies = [&] {
        size_t count = 0;
        for (const auto& path : quarvo::test::filesBelow(folder.file("data"))) {
            count += path.extension() == ".pem" ? 1 : 0;
        }
        return count;
    };
    ASSERT_EQ(pemCopies(), 0u);

    run.emplace(folder, std::vector<std::string>{"collect.json"});
    ASSERT_TRUE(run->waitForOutput("OpcUaManager started.")) << run->output();
    ASSERT_TRUE(waitUntil([&] { return pemCopies() >= 2; }, 60s)) << run->output();
    // Several syncs and restart checks later.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(occurrences(run->output(), restartLine), 0u) << run->output();
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
}

// Frozen for longer than its subscription's lifetime, the program finds on waking that the server
// has ended the subscription while the session lives on: it creates the subscription again, and
// values arrive within the reconnect interval and a few seconds.
TEST_F(ProgramCollectionTest, ValuesResumeAfterAPauseLongerThanTheSubscriptionsLifetime)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The program asks for a lifetime of 180 publishing intervals; at node-opcua's shortest
    // publishing interval of 50 ms that is 9 s. The session lives for twenty minutes, and the
    // connection takes the server for lost only after 30 s of silence (twice the interval and
    // time-out of its status reads): after the pause, the session is still there, the
    // subscription is not.
    const int64_t server =
        addServer({{"reconnectInterval", 1000}, {"readServerStateInterval", 10000}, {"timeoutReadServerState", 5000}});
    ASSERT_GT(server, 0);
    ASSERT_EQ(addCounter(server, 0, 50), "201");
    ASSERT_EQ(addCounter(server, 1, 50), "201");
    ASSERT_TRUE(collectsMore(50, 60s)) << run->output();

    ASSERT_EQ(::kill(run->pid, SIGSTOP), 0);
    std::this_thread::sleep_for(14s);
    ASSERT_EQ(::kill(run->pid, SIGCONT), 0);
    const auto continued = std::chrono::steady_clock::now();
    // Ten times the values of the answers that were on their way when the program stopped (two
    // Publish answers of one value per counter): a second of both counters.
    EXPECT_TRUE(collectsMore(40, 30s)) << run->output();
    EXPECT_LT(std::chrono::steady_clock::now() - continued, 1000ms + 8s) << run->output();
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
}

// Frozen past the connection's silence limit with the default status reads (every 3 s with a
// time-out of 3 s: 12 s of silence), the program takes the server for lost on waking and connects
// anew: every time, values come back within the reconnect interval and a few seconds, and no
// connect attempt is left hanging until the Status Monitor completes it as stale.
TEST_F(ProgramCollectionTest, ValuesResumeAfterEveryPausePastTheSilenceLimit)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int64_t server = addServer({{"reconnectInterval", 1000}});
    ASSERT_GT(server, 0);
    ASSERT_EQ(addCounter(server, 0, 50), "201");
    ASSERT_EQ(addCounter(server, 1, 50), "201");
    ASSERT_TRUE(collectsMore(50, 60s)) << run->output();

    // The library's log files in the instance's folder; the program makes and removes other files
    // beside them all the time, so only the logs folders are listed.
    const auto sdkLog = [&] {
        std::string text;
        boost::system::error_code error;
        for (const auto& instance : fs::directory_iterator(folder.file("data"), error)) {
            const fs::path logs = instance.path() / "logs";
            if (!fs::is_directory(logs, error)) {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(logs, error)) {
                if (entry.path().filename().string().rfind("sdk-log", 0) == 0) {
                    std::string part;
                    Helper::readFileToString(entry.path().string(), part);
                    text += part;
                }
            }
        }
        return text;
    };
    constexpr int pauses = 10;
    for (int pause = 1; pause <= pauses; ++pause) {
        SCOPED_TRACE("pause " + std::to_string(pause));
        ASSERT_EQ(::kill(run->pid, SIGSTOP), 0);
        std::this_thread::sleep_for(14s);
        ASSERT_EQ(::kill(run->pid, SIGCONT), 0);
        const auto continued = std::chrono::steady_clock::now();
        // A second of both counters, well beyond the answers that were on their way at the stop.
        ASSERT_TRUE(collectsMore(40, 30s)) << run->output();
        EXPECT_LT(std::chrono::steady_clock::now() - continued, 1000ms + 8s) << run->output();
    }
    EXPECT_EQ(occurrences(sdkLog(), "completing stale connect transaction"), 0u) << sdkLog();
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
}

// With the application log at warning level, a server that is away for over a minute leaves a
// warning with the reason, a summary instead of a line per attempt, and a line when it is back; a
// node id the server does not know is named with its variable.
TEST_F(ProgramCollectionTest, ALostServerIsLoggedOnceSummarisedAndItsReturnLogged)
{
    ASSERT_NO_FATAL_FAILURE(start({}, R"("appLog": {"level": 3},)"));
    const int64_t server = addServer({{"reconnectInterval", 1000}});
    ASSERT_GT(server, 0);
    ASSERT_EQ(addCounter(server, 0, 100), "201");
    ASSERT_EQ(post("loggingNodes",
                   {{"server_id", server}, {"opc_node_id", "ns=1;s=NoSuchCounter"}, {"display_name", "Missing"}}),
              "201");
    ASSERT_TRUE(collectsMore(10, 60s)) << run->output();
    ASSERT_TRUE(waitUntil([&] { return !appLogLines("[ns=1;s=NoSuchCounter]").empty(); }, 60s))
        << ::testing::PrintToString(appLogLines(""));
    const auto named = appLogLines("[ns=1;s=NoSuchCounter]");
    EXPECT_NE(named.front().find("[warning]"), std::string::npos) << named.front();
    EXPECT_NE(named.front().find("[Missing]"), std::string::npos) << named.front();

    const std::string serverName = "Server " + std::to_string(server) + "/Counters: ";
    const size_t linesBefore = appLogLines(serverName).size();
    opcServer.kill();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return !appLogLines(serverName + "not connected").empty(); }, 60s))
        << ::testing::PrintToString(appLogLines(""));
    const std::string lost = appLogLines(serverName + "not connected").front();
    EXPECT_NE(lost.find("[warning]"), std::string::npos) << lost;
    EXPECT_NE(lost.find("reason: A low level communication error occurred."), std::string::npos) << lost;
    // Attempts every second: counted, and their count logged once the minute is over.
    ASSERT_TRUE(waitUntil([&] { return !appLogLines(" times in the last ").empty(); }, 150s))
        << ::testing::PrintToString(appLogLines(""));
    const auto away = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - killed);
    EXPECT_LE(appLogLines(serverName).size() - linesBefore, 6u * (static_cast<size_t>(away.count()) + 1))
        << ::testing::PrintToString(appLogLines(serverName));

    opcServer.restart();
    ASSERT_TRUE(waitUntil([&] { return !appLogLines(serverName + "connected again after ").empty(); }, 90s))
        << ::testing::PrintToString(appLogLines(""));
    EXPECT_NE(appLogLines(serverName + "connected again after ").front().find("[warning]"), std::string::npos);
    ASSERT_TRUE(collectsMore(10, 60s)) << run->output();
    ::kill(run->pid, SIGTERM);
    EXPECT_EQ(run->waitForExit(), 0) << run->output();
}

} // namespace
} // namespace quarvo::test::program_collection
