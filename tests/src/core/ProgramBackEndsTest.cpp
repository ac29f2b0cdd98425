// The program collecting from the node-opcua test server into the message and InfluxDB back ends,
// started as the README does with the back end in its configuration file.

#include "ProgramBackEnds.h"

#include "configuration/ConfigDbManager.h"
#include "peers/FastUaPeer.h"
#include "peers/InfluxDbServer.h"
#include "peers/KafkaMockCluster.h"
#include "peers/MosquittoBroker.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/KafkaTopicReader.h"
#include "support/CommandOutput.h"
#include "support/SlowTestDuration.h"

#include <botan/x509cert.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using quarvo::test::NodeOpcUaServer;
using quarvo::test::ProgramRun;
namespace fs = boost::filesystem;

using quarvo::test::ProgramBackEnds;

// How many threads of the process carry each name.
std::map<std::string, int> programThreadNames(pid_t pid)
{
    std::map<std::string, int> names;
    boost::system::error_code ignored;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", ignored), end; entry != end;
         entry.increment(ignored)) {
        std::string name;
        TEV::kzl::Helper::readFileToString((entry->path() / "comm").string(), name);
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        ++names[name];
    }
    return names;
}

TEST_F(ProgramBackEnds, InfluxDbStoresTheServersValues)
{
    if (quarvo::test::InfluxDbServer::skipHere()) {
        GTEST_SKIP() << "influxd is not installed";
    }
    auto& influx = quarvo::test::InfluxDbServer::shared();
    influx.query("CREATE DATABASE quarvo_program");
    ASSERT_NO_FATAL_FAILURE(prepare(R"({"type": "InfluxDb", "displayName": "Influx", "host": "127.0.0.1", "port": )" +
                                    std::to_string(influx.port()) + R"(, "dbName": "quarvo_program", "userName": ")" +
                                    influx.user() + R"(", "password": ")" + influx.password() +
                                    R"(", "version": "1.6", "maxWriteInterval": 100})"));
    ProgramRun run(folder, {"e2e.json"});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const auto stored = [&] {
        const std::string count = influx.scalar("SELECT count(*) FROM /.*/", "quarvo_program");
        return count.empty() ? 0L : std::stol(count);
    };
    EXPECT_TRUE(quarvo::test::waitUntil([&] { return stored() >= 20; }, std::chrono::seconds(60)))
        << run.output() << "\nstored: " << stored();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

TEST_F(ProgramBackEnds, MqttPublishesTheServersValues)
{
    quarvo::test::MosquittoBroker& broker = quarvo::test::MosquittoBroker::shared();
    quarvo::test::MosquittoSubscriber subscriber(broker.plainPort(), {"-t", "#", "-q", "1"});
    ASSERT_TRUE(subscriber.waitSubscribed());
    ASSERT_NO_FATAL_FAILURE(prepare(R"({"type": "MQTT", "displayName": "Broker", "host": "127.0.0.1", "port": )" +
                                    std::to_string(broker.plainPort()) + R"(, "maxWriteInterval": 100})"));
    ProgramRun run(folder, {"e2e.json"});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    // One message per value: the default topic is the server's name, the payload the value.
    const auto values = [&] {
        const auto lines = subscriber.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("Plant ", 0) == 0; });
    };
    EXPECT_TRUE(quarvo::test::waitUntil([&] { return values() >= 20; }, std::chrono::seconds(60)))
        << run.output() << "\nvalues: " << values();
    // Besides the values only the client's will, which the broker sends for a connection that ended
    // without a goodbye: on a loaded machine a first connect may time out at the client after the
    // broker took it, and the client connects again.
    for (const std::string& line : subscriber.lines()) {
        EXPECT_TRUE(line.rfind("Plant ", 0) == 0 || line.rfind("KZL/events ", 0) == 0) << line;
    }
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

TEST_F(ProgramBackEnds, KafkaProducesTheServersValues)
{
    quarvo::test::KafkaMockCluster cluster;
    cluster.createTopic("Plant", 1);
    ASSERT_NO_FATAL_FAILURE(prepare(R"({"type": "Kafka", "displayName": "Kafka", "host": ")" + cluster.host() +
                                    R"(", "port": )" + std::to_string(cluster.port()) +
                                    R"(, "maxWriteInterval": 100})"));
    ProgramRun run(folder, {"e2e.json"});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    std::vector<quarvo::test::ReadMessage> messages;
    EXPECT_TRUE(quarvo::test::waitUntil(
        [&] {
            messages = quarvo::test::readTopic(cluster.bootstrapServers(), "Plant", 1, std::chrono::seconds(2));
            return messages.size() >= 20;
        },
        std::chrono::seconds(60)))
        << run.output() << "\nproduced: " << messages.size();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// Started and stopped again and again while it collects into each kind of back end, with a change
// of a logged variable over the REST API in some of the runs: every stop ends soon with status 0
// and logs the stop time, and each new start collects and stores again (the short run makes a few
// cycles per back end, QUARVO_LONG_TESTS=1 fifty).
class ProgramStartsAndStops : public ProgramBackEnds, public ::testing::WithParamInterface<std::string> {
protected:
    // The back end's entry of the configuration file; empty (with a reason) when its server is
    // not installed here.
    static std::string backEnd(const std::string& kind, std::string& skipped)
    {
        if (kind == "SQLite") {
            return R"({"type": "SQLite", "displayName": "Values", "path": "./data/values.db", "maxWriteInterval": 100})";
        }
        if (kind == "PostgreSQL") {
            if (quarvo::test::PostgreSqlServer::skipHere()) {
                skipped = "PostgreSQL is not installed";
                return "";
            }
            auto& server = quarvo::test::PostgreSqlServer::shared();
            return quarvo::test::postgreSqlBackEnd(server, server.createDatabase(), 0, R"(, "maxWriteInterval": 100)");
        }
        if (kind == "InfluxDb") {
            if (quarvo::test::InfluxDbServer::skipHere()) {
                skipped = "influxd is not installed";
                return "";
            }
            auto& influx = quarvo::test::InfluxDbServer::shared();
            influx.query("CREATE DATABASE quarvo_cycles");
            return R"({"type": "InfluxDb", "displayName": "Influx", "host": "127.0.0.1", "port": )" +
                   std::to_string(influx.port()) + R"(, "dbName": "quarvo_cycles", "userName": ")" + influx.user() +
                   R"(", "password": ")" + influx.password() + R"(", "version": "1.6", "maxWriteInterval": 100})";
        }
        quarvo::test::MosquittoBroker& broker = quarvo::test::MosquittoBroker::shared();
        return R"({"type": "MQTT", "displayName": "Broker", "host": "127.0.0.1", "port": )" +
               std::to_string(broker.plainPort()) + R"(, "maxWriteInterval": 100})";
    }

    // Sets a logged variable's publishing interval through the REST API; the HTTP status.
    static std::string changeInterval(const std::string& base, const std::string& bearer, int64_t variable,
                                      int interval)
    {
        return quarvo::test::commandOutput(
            fmt::format("{}'loggingNodes({})'{} -o /dev/null -w '%{{http_code}}' -d '{{\"publishing_interval\": {}}}'",
                        base, variable, bearer, interval));
    }

    // The id of the first logged variable, 0 when the listing holds none.
    static int64_t firstVariable(const std::string& base, const std::string& bearer)
    {
        const auto reply =
            nlohmann::json::parse(quarvo::test::commandOutput(base + "loggingNodes" + bearer), nullptr, false);
        const nlohmann::json* list = nullptr;
        if (reply.is_object() && reply.contains("value") && reply["value"].is_array()) {
            list = &reply["value"];
        } else if (reply.is_object() && reply.contains("d") && reply["d"].contains("results")) {
            list = &reply["d"]["results"];
        }
        if (list == nullptr || list->empty() || !(*list)[0].contains("id")) {
            return 0;
        }
        const nlohmann::json& id = (*list)[0]["id"];
        return id.is_number() ? id.get<int64_t>() : std::stoll(id.get<std::string>());
    }
};

TEST_P(ProgramStartsAndStops, RepeatedStartsAndStopsWhileCollecting)
{
    // The duration helper picks the count of cycles here.
    const auto cycles =
        quarvo::test::slowTestDuration(std::chrono::milliseconds(3), std::chrono::milliseconds(50)).count();
    std::string skipped;
    const std::string settings = backEnd(GetParam(), skipped);
    if (settings.empty()) {
        GTEST_SKIP() << skipped;
    }
    const std::string firstPassword = "Start-Pw-4711";
    const std::string newPassword = "Changed-Pw-0815";
    ASSERT_NO_FATAL_FAILURE(prepare(settings, {{"KZL_USER_PASSWORD", firstPassword}}));
    const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    for (long long cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        const std::string bearer = cycle == 0 ? administratorBearer(base, firstPassword, newPassword)
                                              : " -H 'Authorization: Bearer " + login(base, newPassword) + "'";
        ASSERT_EQ(bearer.find("Bearer '"), std::string::npos) << run.output();
        // The counts of the status start again with each run.
        const auto stored = [&] { return statusData(base, bearer).value("totalStoredValues", int64_t(0)); };
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return stored() >= 5; }, std::chrono::seconds(60))) << run.output();
        if (cycle % 3 == 1) {
            // A changed variable restarts collection; the stop follows while it starts again.
            const int64_t variable = firstVariable(base, bearer);
            ASSERT_NE(variable, 0) << run.output();
            EXPECT_EQ(changeInterval(base, bearer, variable, cycle % 2 == 0 ? 200 : 300), "201") << run.output();
        }
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(run.pid, SIGTERM);
        ASSERT_EQ(run.waitForExit(std::chrono::seconds(40)), 0) << run.output();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << run.output();
        EXPECT_NE(run.output().find("] stopped at "), std::string::npos) << run.output();
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ProgramStartsAndStops, ::testing::Values("SQLite", "PostgreSQL", "InfluxDb", "MQTT"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The program collecting 2,000 variables every 10 ms from the fast test peer takes three changes of
// its variables over the REST API in a row and then SIGTERM: the collection restarts let go of
// every connection (no "takes too long to delete") and the stop ends soon with status 0.
class ProgramUnderLoad : public ProgramStartsAndStops {
protected:
    void prepareVariables(const std::string& backEnd, const std::string& endpointUrl, uint32_t count,
                          const std::map<std::string, std::string>& environment)
    {
        prepareServer(backEnd, environment, "Fast", endpointUrl, 0, "Load", count,
                      [](LoggingVariable& variable, uint32_t index) {
                          variable.opcNodeId = quarvo::test::FastUaPeer::nodeId(index);
                          variable.displayName = "v" + std::to_string(index);
                          variable.publishingInterval = 10.0;
                          variable.samplingInterval = 10.0;
                      });
    }
};

TEST_F(ProgramUnderLoad, ConfigurationChangesInARowThenStop)
{
    quarvo::test::FastUaPeer::Options options;
    options.variables = 2000;
    options.period = std::chrono::milliseconds(10);
    quarvo::test::FastUaPeer peer(options);
    const std::string firstPassword = "Start-Pw-4711";
    const std::string newPassword = "Changed-Pw-0815";
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(prepareVariables(backEnd("MQTT", skipped), peer.endpointUrl(), options.variables,
                                             {{"KZL_USER_PASSWORD", firstPassword}}));
    const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const std::string bearer = administratorBearer(base, firstPassword, newPassword);
    ASSERT_EQ(bearer.find("Bearer '"), std::string::npos) << run.output();
    const auto collected = [&] { return statusData(base, bearer).value("totalCollectedValues", int64_t(0)); };
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return collected() >= 20000; }, std::chrono::seconds(60)))
        << run.output();

    const int64_t variable = firstVariable(base, bearer);
    ASSERT_NE(variable, 0) << run.output();
    // Each restart of collection lets go of the connection it had; the library says so on standard
    // output when the connection is gone.
    const auto released = [&] {
        const std::string output = run.output();
        size_t found = 0;
        for (auto at = output.find("Deleting Connection object Fast"); at != std::string::npos;
             at = output.find("Deleting Connection object Fast", at + 1)) {
            ++found;
        }
        return found;
    };
    int changes = 0;
    for (const int interval : {20, 10, 20}) {
        SCOPED_TRACE(interval);
        ++changes;
        EXPECT_EQ(changeInterval(base, bearer, variable, interval), "201") << run.output();
        // The change restarts collection, which then delivers again before the next change.
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return released() >= static_cast<size_t>(changes); },
                                            std::chrono::seconds(60)))
            << run.output();
        const int64_t before = collected();
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return collected() >= before + 20000; }, std::chrono::seconds(60)))
            << run.output();
    }

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(run.pid, SIGTERM);
    ASSERT_EQ(run.waitForExit(std::chrono::seconds(40)), 0) << run.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << run.output();
    EXPECT_EQ(run.output().find("takes too long to delete"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("] stopped at "), std::string::npos);
}

// The status of the running program over HTTP while it collects into a SQLite back end: every key
// in order, counts that grow, and the reset of the second window by an administrator.
TEST_F(ProgramBackEnds, StatusDataOfTheCollectingProgram)
{
    // The built-in administrator gets its first password when the configuration database is made.
    const std::string firstPassword = "Start-Pw-4711";
    ASSERT_NO_FATAL_FAILURE(
        prepare(R"({"type": "SQLite", "displayName": "Values", "path": "./data/values.db", "maxWriteInterval": 100})",
                {{"KZL_USER_PASSWORD", firstPassword}}));
    const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();

    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    const std::string newPassword = "Changed-Pw-0815";
    const std::string bearer = administratorBearer(base, firstPassword, newPassword);
    ASSERT_FALSE(HasFailure());
    const auto status = [&] { return statusData(base, bearer); };

    ASSERT_TRUE(
        quarvo::test::waitUntil([&] { return status().value("totalStoredValues", 0) >= 20; }, std::chrono::seconds(60)))
        << run.output();
    const auto first = status();
    std::vector<std::string> names;
    for (const auto& [name, value] : first.items()) {
        names.push_back(name);
    }
    const std::vector<std::string> expected = {"instanceId",
                                               "totalCollectedValues",
                                               "collectedValuesPerSecond",
                                               "totalCollectedValues2",
                                               "collectedValuesPerSecond2",
                                               "skippedValues",
                                               "skippedValues2",
                                               "lostAtServer",
                                               "lostAtServer2",
                                               "endedSubscriptions",
                                               "endedSubscriptions2",
                                               "tsdbInfo",
                                               "status",
                                               "totalStoredValues",
                                               "storedValuesPerSecond",
                                               "numberOfSuccessfulWrites",
                                               "numberOfFailedWrites",
                                               "lostValues",
                                               "since",
                                               "totalStoredValues2",
                                               "storedValuesPerSecond2",
                                               "numberOfSuccessfulWrites2",
                                               "numberOfFailedWrites2",
                                               "lostValues2",
                                               "since2",
                                               "totalAtStart",
                                               "totalAdded",
                                               "totalDeleted",
                                               "totalLost",
                                               "balance",
                                               "waitingInMemory",
                                               "localStorageStatus",
                                               "valuesInPerSecond",
                                               "valuesOutPerSecond",
                                               "backlogGrowing"};
    EXPECT_EQ(names, expected) << first.dump();

    // Counts grow while the program collects.
    const int64_t collected = first["totalCollectedValues"];
    ASSERT_TRUE(
        quarvo::test::waitUntil([&] { return status().value("totalCollectedValues", int64_t(0)) >= collected + 10; },
                                std::chrono::seconds(30)));

    // An action other than "reset" resets nothing; "reset" restarts window 2 while window 1 counts on.
    const std::string post = " -o /dev/null -w '%{http_code}' -d ";
    EXPECT_EQ(quarvo::test::commandOutput(base + "statusData" + bearer + post + R"('{"action": "other"}')"), "201");
    EXPECT_EQ(status()["since2"], first["since2"]);
    EXPECT_EQ(quarvo::test::commandOutput(base + "statusData" + bearer + post + R"('{"action": "reset"}')"), "201");
    const auto afterReset = status();
    EXPECT_GT(afterReset["since2"].get<int64_t>(), first["since2"].get<int64_t>());
    EXPECT_LT(afterReset["totalStoredValues2"].get<int64_t>(), afterReset["totalStoredValues"].get<int64_t>());
    EXPECT_LT(afterReset["totalCollectedValues2"].get<int64_t>(), afterReset["totalCollectedValues"].get<int64_t>());
    EXPECT_GE(afterReset["totalCollectedValues"].get<int64_t>(), collected + 10);

    // No password used reached the output.
    EXPECT_EQ(run.output().find(firstPassword), std::string::npos);
    EXPECT_EQ(run.output().find(newPassword), std::string::npos);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// A server whose certificate the program does not know yet: the collection's connect over
// Basic256Sha256 SignAndEncrypt rejects it, an administrator trusts it over HTTP, and the next
// connect collects. Trusted either by moving the rejected certificate or by posting the
// certificate the server presented.
TEST_F(ProgramBackEnds, ServerCertificateTrustedOverHttpLetsTheCollectionConnect)
{
    const std::string der = [&] {
        const std::vector<uint8_t> bytes = opcServer.serverCertificate();
        return std::string(bytes.begin(), bytes.end());
    }();
    std::string serverId = Botan::X509_Certificate(opcServer.serverCertificate()).fingerprint("SHA-1");
    std::erase(serverId, ':');
    const std::string firstPassword = "Start-Pw-4711";
    ASSERT_NO_FATAL_FAILURE(
        prepare(R"({"type": "SQLite", "displayName": "Values", "path": "./data/values.db", "maxWriteInterval": 100})",
                {{"KZL_USER_PASSWORD", firstPassword}}, 2));
    const std::string newPassword = "Changed-Pw-0815";
    for (const std::string& action : {std::string("trustRejected"), std::string("addToTrustList")}) {
        SCOPED_TRACE(action);
        const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
        ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
        // The first run changes the first password, the second logs in with the changed one.
        const std::string bearer = action == "trustRejected"
                                       ? administratorBearer(base, firstPassword, newPassword)
                                       : " -H 'Authorization: Bearer " + login(base, newPassword) + "'";
        ASSERT_FALSE(HasFailure());
        const auto listed = [&](const std::string& kind) {
            std::vector<std::string> ids;
            const auto reply = nlohmann::json::parse(
                quarvo::test::commandOutput(fmt::format("{}'certificates?$kind={}'{}", base, kind, bearer)), nullptr,
                false);
            if (reply.is_object() && reply.contains("d")) {
                for (const auto& item : reply["d"]["results"]) {
                    ids.push_back(item["id"]);
                }
            }
            return ids;
        };
        const std::vector<std::string> server{serverId};
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return listed("rejected") == server; }, std::chrono::seconds(60)))
            << run.output();
        EXPECT_EQ(statusData(base, bearer).value("totalCollectedValues", int64_t(-1)), 0);

        const std::string post = " -o /dev/null -w '%{http_code}' -d ";
        if (action == "trustRejected") {
            EXPECT_EQ(quarvo::test::commandOutput(fmt::format(
                          R"({}certificates{}{}'{{"id": "1", "action": "trustRejected", "rejectedCertId": "{}"}}')",
                          base, bearer, post, serverId)),
                      "201");
            EXPECT_TRUE(listed("rejected").empty());
        } else {
            EXPECT_EQ(quarvo::test::commandOutput(
                          fmt::format(R"({}certificates{}{}'{{"id": "1", "action": "addToTrustList", "chainIndex": 0, )"
                                      R"("certificate": "{}"}}')",
                                      base, bearer, post, TEV::kzl::Helper::base64encode(der))),
                      "201");
        }
        EXPECT_EQ(listed("trusted"), server);
        EXPECT_TRUE(quarvo::test::waitUntil(
            [&] { return statusData(base, bearer).value("totalCollectedValues", int64_t(0)) >= 5; },
            std::chrono::seconds(60)))
            << run.output();
        // The secured connection has the crypto library's worker pool running: its threads carry
        // a name of their own, not the name of the thread that needed them first (the main
        // thread, a collection or callback thread), so every role's name is its own thread's.
        const auto names = programThreadNames(run.pid);
        for (const auto& [name, count] : names) {
            if (name == "collection") {
                // Detached threads of restarts and pauses, one at a time but for a moment.
                EXPECT_LE(count, 2) << fmt::format("{}", names);
            } else if (name != "crypto") {
                EXPECT_EQ(count, 1) << name << " in " << fmt::format("{}", names);
            }
        }
        ::kill(run.pid, SIGTERM);
        EXPECT_EQ(run.waitForExit(), 0) << run.output();
        // The next run starts from an unknown certificate again.
        const std::string trustedFile = [&] {
            for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
                if (entry.path().filename() == serverId + ".der" && entry.path().parent_path().filename() == "certs") {
                    return entry.path().string();
                }
            }
            return std::string();
        }();
        ASSERT_FALSE(trustedFile.empty());
        fs::remove(trustedFile);
    }
}

} // namespace
