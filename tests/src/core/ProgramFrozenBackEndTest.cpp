// The program while its back end stops answering: a database server held by SIGSTOP (hung, swapped
// out) and a path that goes silent (a proxy that forwards nothing, as a firewall that drops packets
// does). Every call to the back end ends by the back end's timeout, the status says so, the values
// wait in the buffer and reach the database once it answers again, and a stop never waits for it.

#include "ProgramBackEnds.h"

#include "peers/FastUaPeer.h"
#include "peers/FrozenProcess.h"
#include "peers/InfluxDbServer.h"
#include "peers/MariaDbServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/SilentProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using quarvo::test::FastUaPeer;
using quarvo::test::FrozenProcess;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::PostgreSqlServer;
using quarvo::test::ProgramRun;
using quarvo::test::SilentProxy;
using quarvo::test::waitUntil;

constexpr const char* firstPassword = "Start-Pw-4711";
constexpr const char* newPassword = "Changed-Pw-0815";

class ProgramFrozenBackEnd : public quarvo::test::ProgramBackEnds {
protected:
    // A run of the prepared program with the administrator logged in.
    struct LoggedInRun {
        std::string base;
        std::string bearer;
        std::optional<ProgramRun> run;
    };

    void start(LoggedInRun& started, bool firstRun)
    {
        const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
        started.base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
        started.run.emplace(
            folder, std::vector<std::string>{"e2e.json"},
            std::map<std::string, std::string>{{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
        ASSERT_TRUE(started.run->waitForOutput("OpcUaManager started.")) << started.run->output();
        started.bearer = firstRun ? administratorBearer(started.base, firstPassword, newPassword)
                                  : " -H 'Authorization: Bearer " + login(started.base, newPassword) + "'";
        ASSERT_EQ(started.bearer.find("Bearer '"), std::string::npos) << started.run->output();
    }

    static int64_t count(const nlohmann::ordered_json& status, const char* name)
    {
        return status.is_object() ? status.value(name, int64_t(0)) : 0;
    }

    // Waits until the stored values stop growing for two seconds: the back end's writes hang.
    static bool writesHang(const std::function<int64_t()>& stored)
    {
        int64_t last = stored();
        auto unchangedSince = std::chrono::steady_clock::now();
        return waitUntil(
            [&] {
                const int64_t now = stored();
                if (now != last) {
                    last = now;
                    unchangedSince = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - unchangedSince >= 2s;
            },
            60s);
    }

    // SIGTERM: the program ends with status 0 within 10 s and says it stopped. The stop's duration
    // goes to the test's report (--gtest_output) under `name`.
    static void stopsSoon(ProgramRun& run, const char* name)
    {
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(run.pid, SIGTERM);
        ASSERT_EQ(run.waitForExit(60s), 0) << run.output();
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_LT(took, 10s) << run.output();
        RecordProperty(name, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_NE(run.output().find("] stopped at "), std::string::npos) << run.output();
    }
};

// PostgreSQL, with the back end's default settings, collecting 5,000 values a second: once the
// server stops answering (param "frozen") or the path goes silent ("silent"), the status shows the
// failure within the timeout (10 s) and the failed writes count up; once it answers again the
// values collected meanwhile reach the table, each once; a stop while it does not answer ends
// soon, and the values still waiting are written by the next run.
class ProgramFrozenPostgreSql : public ProgramFrozenBackEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramFrozenPostgreSql, WritesEndByTheTimeoutAndNothingIsLost)
{
    if (PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    const bool silentPath = GetParam() == "silent";
    PostgreSqlServer server;
    std::optional<SilentProxy> proxy;
    if (silentPath) {
        proxy.emplace(server.port());
    }
    const std::string database = server.createDatabase();
    FastUaPeer::Options options;
    options.variables = 500;
    options.period = 100ms;
    FastUaPeer peer(options);
    const std::string backEnd = R"({"type": "PostgreSQL", "displayName": "Values", "host": ")" + server.host() +
                                R"(", "port": )" + std::to_string(silentPath ? proxy->port() : server.port()) +
                                R"(, "path": ")" + database + R"(", "userName": ")" + server.user() +
                                R"(", "password": ")" + server.password() + R"("})";
    ASSERT_NO_FATAL_FAILURE(prepareServer(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}, "Fast", peer.endpointUrl(),
                                          0, "Load", options.variables, [](LoggingVariable& variable, uint32_t index) {
                                              variable.opcNodeId = FastUaPeer::nodeId(index);
                                              variable.displayName = "v" + std::to_string(index);
                                              variable.publishingInterval = 100.0;
                                              variable.samplingInterval = 100.0;
                                          }));
    const auto rows = [&] {
        return static_cast<int64_t>(
            std::strtoll(server.psql("SELECT count(*) FROM \"values\"", database).c_str(), nullptr, 10));
    };
    std::optional<FrozenProcess> frozen;
    const auto stopAnswering = [&] {
        if (proxy) {
            proxy->silence();
        } else {
            frozen.emplace(server.processId());
        }
    };
    const auto answerAgain = [&] {
        if (proxy) {
            proxy->speak();
        } else {
            frozen.reset();
        }
    };

    LoggedInRun first;
    ASSERT_NO_FATAL_FAILURE(start(first, true));
    ProgramRun& run = *first.run;
    const auto status = [&] { return statusData(first.base, first.bearer); };
    ASSERT_TRUE(waitUntil([&] { return count(status(), "totalStoredValues") >= 10000; }, 120s)) << run.output();

    const int64_t failedBefore = count(status(), "numberOfFailedWrites");
    const auto silentFrom = std::chrono::steady_clock::now();
    stopAnswering();
    nlohmann::ordered_json seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            seen = status();
            return seen.is_object() && seen.value("status", std::string("connected")) != "connected" &&
                   count(seen, "numberOfFailedWrites") > failedBefore;
        },
        40s))
        << seen.dump() << "\n"
        << run.output();
    // The timeout, the pause of a worker between two batches and a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - silentFrom, 10s + 6s) << seen.dump();
    EXPECT_NE(seen.value("status", std::string()).find("no answer from the database within"), std::string::npos)
        << seen.dump();

    answerAgain();
    ASSERT_TRUE(waitUntil([&] { return status().value("status", std::string()) == "connected"; }, 60s))
        << status().dump() << "\n"
        << run.output();
    const int64_t collected = count(status(), "totalCollectedValues");
    ASSERT_TRUE(waitUntil([&] { return rows() >= collected; }, 120s))
        << "rows " << rows() << " of " << collected << "\n"
        << status().dump();
    EXPECT_EQ(server.psql("SELECT count(*) - count(DISTINCT (sourceid, time)) FROM \"values\"", database), "0\n");
    EXPECT_EQ(count(status(), "lostValues"), 0);

    // Stopped while the database does not answer: the values not yet written stay in the buffer.
    stopAnswering();
    ASSERT_TRUE(writesHang([&] { return count(status(), "totalStoredValues"); })) << run.output();
    const int64_t collectedByFirstRun = count(status(), "totalCollectedValues");
    ASSERT_NO_FATAL_FAILURE(stopsSoon(run, "stopWhileFrozenMilliseconds"));
    answerAgain();

    LoggedInRun second;
    ASSERT_NO_FATAL_FAILURE(start(second, false));
    const int64_t collectedBySecondRun = count(statusData(second.base, second.bearer), "totalCollectedValues");
    EXPECT_TRUE(waitUntil([&] { return rows() >= collectedByFirstRun + collectedBySecondRun; }, 120s))
        << "rows " << rows() << " of " << collectedByFirstRun << " + " << collectedBySecondRun;
    EXPECT_EQ(server.psql("SELECT count(*) - count(DISTINCT (sourceid, time)) FROM \"values\"", database), "0\n");
    ASSERT_NO_FATAL_FAILURE(stopsSoon(*second.run, "stopMilliseconds"));
}

INSTANTIATE_TEST_SUITE_P(Peer, ProgramFrozenPostgreSql, ::testing::Values("frozen", "silent"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// MariaDB and InfluxDB held by SIGSTOP while the program writes to them: SIGTERM ends the program
// soon. The back end's timeout is 30 s here, so that a stop that waited for a write's time-out
// would show.
class ProgramFrozenPeerStop : public ProgramFrozenBackEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramFrozenPeerStop, StopEndsSoon)
{
    std::string backEnd;
    pid_t peer = -1;
    if (GetParam() == "MySQL") {
        if (quarvo::test::MariaDbServer::skipHere()) {
            GTEST_SKIP() << "MariaDB is not installed";
        }
        auto& server = quarvo::test::MariaDbServer::shared();
        peer = server.processId();
        backEnd = R"({"type": "MySQL", "displayName": "Values", "host": ")" + server.host() + R"(", "port": )" +
                  std::to_string(server.port()) + R"(, "path": "quarvo_frozen", "userName": ")" + server.user() +
                  R"(", "password": ")" + server.password() + R"(", "timeout": 30000})";
    } else {
        if (quarvo::test::InfluxDbServer::skipHere()) {
            GTEST_SKIP() << "influxd is not installed";
        }
        auto& influx = quarvo::test::InfluxDbServer::shared();
        influx.query("CREATE DATABASE quarvo_frozen");
        peer = influx.processId();
        backEnd = R"({"type": "InfluxDb", "displayName": "Influx", "host": "127.0.0.1", "port": )" +
                  std::to_string(influx.port()) + R"(, "dbName": "quarvo_frozen", "userName": ")" + influx.user() +
                  R"(", "password": ")" + influx.password() + R"(", "version": "1.6", "timeout": 30000})";
    }
    ASSERT_NO_FATAL_FAILURE(prepare(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}));
    LoggedInRun started;
    ASSERT_NO_FATAL_FAILURE(start(started, true));
    const auto stored = [&] { return count(statusData(started.base, started.bearer), "totalStoredValues"); };
    ASSERT_TRUE(waitUntil([&] { return stored() >= 10; }, 60s)) << started.run->output();
    {
        const FrozenProcess frozen(peer);
        ASSERT_TRUE(writesHang(stored)) << started.run->output();
        ASSERT_NO_FATAL_FAILURE(stopsSoon(*started.run, "stopWhileFrozenMilliseconds"));
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ProgramFrozenPeerStop, ::testing::Values("MySQL", "InfluxDb"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
