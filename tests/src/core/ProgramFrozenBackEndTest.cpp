// The program while its back end stops answering: a database server held by SIGSTOP (hung, swapped
// out) and a path that goes silent (a proxy that forwards nothing, as a firewall that drops packets
// does). Every call to the back end ends by the back end's timeout, the status says so, the values
// wait in the buffer and reach the database once it answers again, and a stop never waits for it.

#include "ProgramBackEnds.h"

#include "peers/FastUaPeer.h"
#include "peers/FrozenProcess.h"
#include "peers/InfluxDbServer.h"
#include "peers/MariaDbServer.h"
#include "peers/MosquittoBroker.h"
#include "peers/PostgreSqlServer.h"
#include "support/SilentProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quarvo::test::FastUaPeer;
using quarvo::test::FrozenProcess;
using quarvo::test::MosquittoBroker;
using quarvo::test::MosquittoSubscriber;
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

    void start(LoggedInRun& started, bool firstRun, std::map<std::string, std::string> environment = {})
    {
        const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
        started.base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
        environment["KZL_PORT"] = port;
        environment["KZL_USER_PASSWORD"] = firstPassword;
        started.run.emplace(folder, std::vector<std::string>{"e2e.json"}, environment);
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

    // SIGTERM: the program ends with status 0 within `limit` and says it stopped. The stop's duration
    // goes to the test's report (--gtest_output) under `name`.
    static void stopsSoon(ProgramRun& run, const char* name, std::chrono::seconds limit = 10s)
    {
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(run.pid, SIGTERM);
        ASSERT_EQ(run.waitForExit(60s), 0) << run.output();
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_LT(took, limit) << run.output();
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
    const std::string backEnd =
        quarvo::test::postgreSqlBackEnd(server, database, silentPath ? proxy->port() : server.port());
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

// PostgreSQL with a short timeout ("timeout" 500, raised to the least a call waits, 1,000 ms) and
// two values a second, published as they come (param "steady") or ten seconds' worth at a time
// ("bursts", a publishing interval of 10 s): once the server is held by SIGSTOP just after a write,
// the status says so, naming that timeout, within twice the timeout and the worker's wait for
// values (maxWriteInterval, 1,000 ms), whether or not a write comes meanwhile.
class ProgramFrozenPostgreSqlStatus : public ProgramFrozenBackEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramFrozenPostgreSqlStatus, ChangesWithinTheShortTimeout)
{
    if (PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    const double publishingInterval = GetParam() == "bursts" ? 10000.0 : 500.0;
    PostgreSqlServer server;
    const std::string database = server.createDatabase();
    FastUaPeer::Options options;
    options.variables = 1;
    options.period = 500ms;
    FastUaPeer peer(options);
    const std::string backEnd = quarvo::test::postgreSqlBackEnd(server, database, 0, R"(, "timeout": 500)");
    ASSERT_NO_FATAL_FAILURE(prepareServer(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}, "Fast", peer.endpointUrl(),
                                          0, "Slow", options.variables,
                                          [publishingInterval](LoggingVariable& variable, uint32_t index) {
                                              variable.opcNodeId = FastUaPeer::nodeId(index);
                                              variable.displayName = "v" + std::to_string(index);
                                              variable.publishingInterval = publishingInterval;
                                              variable.samplingInterval = 500.0;
                                              variable.queueSize = 40;
                                          }));
    LoggedInRun started;
    ASSERT_NO_FATAL_FAILURE(start(started, true));
    ProgramRun& run = *started.run;
    const auto status = [&] { return statusData(started.base, started.bearer); };
    int64_t stored = 0;
    ASSERT_TRUE(waitUntil([&] { return (stored = count(status(), "totalStoredValues")) > 0; }, 60s)) << run.output();
    // Frozen just after a write: the next one is a publishing interval away.
    ASSERT_TRUE(waitUntil([&] { return count(status(), "totalStoredValues") > stored; }, 60s)) << run.output();

    nlohmann::ordered_json seen;
    std::chrono::steady_clock::duration took{};
    {
        const FrozenProcess frozen(server.processId());
        const auto frozenFrom = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil(
            [&] {
                seen = status();
                took = std::chrono::steady_clock::now() - frozenFrom;
                return seen.is_object() && seen.value("status", std::string("connected")) != "connected";
            },
            40s))
            << seen.dump() << "\n"
            << run.output();
    }
    RecordProperty("statusChangedMilliseconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Twice the timeout and the wait for values, 3 s, and a margin for a loaded machine (the
    // status is asked for through curl, a process of its own each time).
    EXPECT_LT(took, 3s + 3s) << seen.dump() << "\n" << run.output();
    EXPECT_NE(seen.value("status", std::string()).find("no answer from the database within 1000 ms"), std::string::npos)
        << seen.dump();
    ASSERT_NO_FATAL_FAILURE(stopsSoon(run, "stopMilliseconds"));
}

INSTANTIATE_TEST_SUITE_P(Values, ProgramFrozenPostgreSqlStatus, ::testing::Values("steady", "bursts"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// MQTT, with the back end's default settings, collecting 2,000 values a second while the broker
// is held by SIGSTOP: it takes the messages (the kernel does) but acknowledges none. Within the
// timeout (10 s) the status says so and the failed writes count up; a stop while it does not
// answer ends soon ("stop"); once it answers again ("thaw") every value collected reaches the
// subscriber, each variable's values without a gap.
class ProgramFrozenMqtt : public ProgramFrozenBackEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramFrozenMqtt, PublishesEndByTheTimeoutAndNothingIsLost)
{
    MosquittoBroker broker;
    MosquittoSubscriber subscriber(broker.plainPort(), {"-t", "#", "-q", "1"});
    ASSERT_TRUE(subscriber.waitSubscribed());
    FastUaPeer::Options options;
    options.variables = 200;
    options.period = 100ms;
    FastUaPeer peer(options);
    const std::string backEnd = R"({"type": "MQTT", "displayName": "Broker", "host": "127.0.0.1", "port": )" +
                                std::to_string(broker.plainPort()) + "}";
    ASSERT_NO_FATAL_FAILURE(prepareServer(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}, "Fast", peer.endpointUrl(),
                                          0, "Load", options.variables, [](LoggingVariable& variable, uint32_t index) {
                                              variable.opcNodeId = FastUaPeer::nodeId(index);
                                              variable.displayName = "x" + std::to_string(index);
                                              variable.publishingInterval = 100.0;
                                              variable.samplingInterval = 100.0;
                                          }));
    LoggedInRun first;
    ASSERT_NO_FATAL_FAILURE(start(first, true));
    ProgramRun& run = *first.run;
    const auto status = [&] { return statusData(first.base, first.bearer); };
    ASSERT_TRUE(waitUntil([&] { return count(status(), "totalStoredValues") >= 10000; }, 120s)) << run.output();

    std::optional<FrozenProcess> frozen;
    const int64_t failedBefore = count(status(), "numberOfFailedWrites");
    const auto frozenFrom = std::chrono::steady_clock::now();
    frozen.emplace(broker.pid());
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
    EXPECT_LT(std::chrono::steady_clock::now() - frozenFrom, 10s + 6s) << seen.dump();
    EXPECT_NE(seen.value("status", std::string()).find("no acknowledgement from the broker within 10000 ms"),
              std::string::npos)
        << seen.dump();

    if (GetParam() == "stop") {
        ASSERT_NO_FATAL_FAILURE(stopsSoon(run, "stopWhileFrozenMilliseconds"));
        return;
    }
    frozen.reset();
    ASSERT_TRUE(waitUntil([&] { return status().value("status", std::string()) == "connected"; }, 60s))
        << status().dump() << "\n"
        << run.output();
    const int64_t collected = count(status(), "totalCollectedValues");
    // "<topic> <tick>.<variable in millionths>" (the value, or a JSON object that holds it), each
    // value once or more (at least once).
    std::map<uint32_t, std::set<int64_t>> ticks;
    size_t distinct = 0;
    const auto readLines = [&] {
        ticks.clear();
        distinct = 0;
        for (const auto& line : subscriber.lines()) {
            const auto space = line.find(' ');
            if (space == std::string::npos) {
                continue;
            }
            // The payload is the value, or a JSON object with it under "Value".
            const auto key = line.find("\"Value\":", space);
            const double value = std::strtod(line.c_str() + (key == std::string::npos ? space + 1 : key + 8), nullptr);
            const double tick = std::floor(value);
            const auto variable = static_cast<uint32_t>(std::llround((value - tick) * 1e6));
            distinct += ticks[variable].insert(static_cast<int64_t>(tick)).second ? 1 : 0;
        }
        return static_cast<int64_t>(distinct);
    };
    ASSERT_TRUE(waitUntil([&] { return readLines() >= collected; }, 120s))
        << "delivered " << distinct << " of " << collected << "\n"
        << status().dump();
    EXPECT_EQ(ticks.size(), options.variables);
    for (const auto& [variable, seenTicks] : ticks) {
        // Each variable's values were collected tick by tick: a gap is a value lost on the way.
        EXPECT_EQ(static_cast<int64_t>(seenTicks.size()), *seenTicks.rbegin() - *seenTicks.begin() + 1)
            << "x" << variable << " from " << *seenTicks.begin() << " to " << *seenTicks.rbegin();
    }
    EXPECT_EQ(count(status(), "lostValues"), 0);
    ASSERT_NO_FATAL_FAILURE(stopsSoon(run, "stopMilliseconds"));
}

INSTANTIATE_TEST_SUITE_P(Peer, ProgramFrozenMqtt, ::testing::Values("stop", "thaw"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// MariaDB, with the back end's default settings, collecting 2,000 values a second, held by SIGSTOP
// (param "frozen") or behind a path that goes silent ("silent") in each of five runs of the program
// and the stop sent at another moment of the back end's wait: in a write (0.3 s, 2 s, 5 s after the
// freeze), and after the write's time-out, while the back end connects again (13 s). Every stop
// ends within 3 s; within the timeout (10 s) the status says that the write failed; a last run
// writes what the others left in the buffer, each value once, whatever the server did with the
// statements that waited on the way when the runs before stopped.
class ProgramFrozenMariaDb : public ProgramFrozenBackEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ProgramFrozenMariaDb, StopsSoonWhateverTheBackEndWaitsFor)
{
    if (quarvo::test::MariaDbServer::skipHere()) {
        GTEST_SKIP() << "MariaDB is not installed";
    }
    auto& server = quarvo::test::MariaDbServer::shared();
    const bool silentPath = GetParam() == "silent";
    std::optional<SilentProxy> proxy;
    if (silentPath) {
        proxy.emplace(server.port());
    }
    const std::string database = "quarvo_frozen_stops_" + GetParam() + "_" + std::to_string(::getpid());
    FastUaPeer::Options options;
    options.variables = 200;
    options.period = 100ms;
    FastUaPeer peer(options);
    const auto backEndAt = [&](uint16_t port) {
        return R"({"type": "MySQL", "displayName": "Values", "host": ")" + server.host() + R"(", "port": )" +
               std::to_string(port) + R"(, "path": ")" + database + R"(", "userName": ")" + server.user() +
               R"(", "password": ")" + server.password() + R"("})";
    };
    const std::string backEnd = backEndAt(silentPath ? proxy->port() : server.port());
    ASSERT_NO_FATAL_FAILURE(prepareServer(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}, "Fast", peer.endpointUrl(),
                                          0, "Load", options.variables, [](LoggingVariable& variable, uint32_t index) {
                                              variable.opcNodeId = FastUaPeer::nodeId(index);
                                              variable.displayName = "v" + std::to_string(index);
                                              variable.publishingInterval = 100.0;
                                              variable.samplingInterval = 100.0;
                                          }));
    const auto rows = [&](const std::string& what) {
        return static_cast<int64_t>(
            std::strtoll(server.query("SELECT " + what + " FROM `values`", database).c_str(), nullptr, 10));
    };
    // 0: the status is looked at first, for as long as the timeout and a little more.
    const std::vector<std::chrono::milliseconds> stopAfter = {0ms, 300ms, 2s, 5s, 13s};
    int64_t collectedByFrozenRuns = 0;
    for (size_t index = 0; index < stopAfter.size(); ++index) {
        SCOPED_TRACE("run " + std::to_string(index + 1));
        LoggedInRun started;
        // These stops are timed: a sanitizer build's leak check at the program's exit, which scans
        // its whole heap and which a release build does not have, is left out of them (the last
        // run below keeps it).
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        std::map<std::string, std::string> environment;
        if (sanitizer != nullptr) {
            environment["ASAN_OPTIONS"] = std::string(sanitizer) + ":detect_leaks=0";
        }
        ASSERT_NO_FATAL_FAILURE(start(started, index == 0, environment));
        const auto status = [&] { return statusData(started.base, started.bearer); };
        ASSERT_TRUE(waitUntil([&] { return count(status(), "totalStoredValues") >= 4000; }, 120s))
            << started.run->output();
        std::optional<FrozenProcess> frozen;
        if (proxy) {
            proxy->silence();
        } else {
            frozen.emplace(server.processId());
        }
        const auto frozenFrom = std::chrono::steady_clock::now();
        if (stopAfter[index] == 0ms) {
            nlohmann::ordered_json seen;
            ASSERT_TRUE(waitUntil(
                [&] {
                    seen = status();
                    return seen.is_object() && seen.value("status", std::string("connected")) != "connected" &&
                           count(seen, "numberOfFailedWrites") > 0;
                },
                40s))
                << seen.dump() << "\n"
                << started.run->output();
            EXPECT_LT(std::chrono::steady_clock::now() - frozenFrom, 10s + 4s) << seen.dump();
        } else {
            std::this_thread::sleep_for(stopAfter[index]);
        }
        collectedByFrozenRuns += count(status(), "totalCollectedValues");
        // A stop that waited for the frozen server (a connect of 5 s, a read of 10 s) would take
        // 5 s and more.
        ASSERT_NO_FATAL_FAILURE(stopsSoon(*started.run, "stopWhileFrozenMilliseconds", 3s));
        if (proxy) {
            // What waited on the way reaches the server now, after the program stopped.
            proxy->speak();
        }
    }

    if (proxy) {
        // The last run reaches the server directly, the proxy taken away.
        writeConfiguration("e2e.json", R"({"configDb": {"type": "SQLite", "path": "./data/e2e.db"},
            "timeSeriesDataBases": [)" + backEndAt(server.port()) +
                                           "]}");
    }
    LoggedInRun last;
    ASSERT_NO_FATAL_FAILURE(start(last, false));
    const int64_t collectedByLastRun = count(statusData(last.base, last.bearer), "totalCollectedValues");
    EXPECT_TRUE(waitUntil([&] { return rows("COUNT(*)") >= collectedByFrozenRuns + collectedByLastRun; }, 120s))
        << "rows " << rows("COUNT(*)") << " of " << collectedByFrozenRuns << " + " << collectedByLastRun;
    ASSERT_NO_FATAL_FAILURE(stopsSoon(*last.run, "stopMilliseconds"));
    EXPECT_EQ(rows("COUNT(*) - COUNT(DISTINCT sourceid, time)"), 0);
}

INSTANTIATE_TEST_SUITE_P(Peer, ProgramFrozenMariaDb, ::testing::Values("frozen", "silent"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// InfluxDB held by SIGSTOP for 25 s while the program writes to it: the line that tells of its
// return counts the outage from the start of the write that found it gone, not from the first
// failed connect after that write's timeout.
TEST_F(ProgramFrozenBackEnd, InfluxDbOutageIsCountedFromTheFirstFailedWrite)
{
    if (quarvo::test::InfluxDbServer::skipHere()) {
        GTEST_SKIP() << "influxd is not installed";
    }
    auto& influx = quarvo::test::InfluxDbServer::shared();
    influx.query("CREATE DATABASE quarvo_outage");
    const std::string backEnd = R"({"type": "InfluxDb", "displayName": "Influx", "host": "127.0.0.1", "port": )" +
                                std::to_string(influx.port()) + R"(, "dbName": "quarvo_outage", "userName": ")" +
                                influx.user() + R"(", "password": ")" + influx.password() +
                                R"(", "version": "1.6", "maxWriteInterval": 100})";
    ASSERT_NO_FATAL_FAILURE(prepare(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}));
    LoggedInRun started;
    ASSERT_NO_FATAL_FAILURE(start(started, true));
    ProgramRun& run = *started.run;
    const auto stored = [&] { return count(statusData(started.base, started.bearer), "totalStoredValues"); };
    ASSERT_TRUE(waitUntil([&] { return stored() >= 10; }, 60s)) << run.output();
    const auto frozenFrom = std::chrono::steady_clock::now();
    {
        const FrozenProcess frozen(influx.processId());
        std::this_thread::sleep_for(25s);
    }
    const auto outage = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - frozenFrom);
    const std::string line = "] connected again after ";
    ASSERT_TRUE(run.waitForOutput(line, 60s)) << run.output();
    const std::string output = run.output();
    const long seconds = std::strtol(output.c_str() + output.find(line) + line.size(), nullptr, 10);
    // The write under way when the server stopped, or the next one (a write every 100 ms).
    EXPECT_GE(seconds, outage.count() - 2) << output;
    EXPECT_LE(seconds, outage.count() + 5) << output;
    ASSERT_NO_FATAL_FAILURE(stopsSoon(run, "stopMilliseconds"));
}

// InfluxDB held by SIGSTOP when the program connects to it, with a timeout of 30 s: the main thread
// waits in the back end's ping, which the server's kernel takes and nobody answers (as in the
// reconnect after a write that failed). SIGTERM ends that wait, and the program, within the 3 s that
// a stop of the other back ends takes, and a margin for a loaded machine.
TEST_F(ProgramFrozenBackEnd, InfluxDbStopEndsTheConnectThatWaitsForTheServer)
{
    if (quarvo::test::InfluxDbServer::skipHere()) {
        GTEST_SKIP() << "influxd is not installed";
    }
    auto& influx = quarvo::test::InfluxDbServer::shared();
    influx.query("CREATE DATABASE quarvo_frozen_connect");
    const std::string backEnd = R"({"type": "InfluxDb", "displayName": "Influx", "host": "127.0.0.1", "port": )" +
                                std::to_string(influx.port()) +
                                R"(, "dbName": "quarvo_frozen_connect", "userName": ")" + influx.user() +
                                R"(", "password": ")" + influx.password() + R"(", "version": "1.6", "timeout": 30000})";
    ASSERT_NO_FATAL_FAILURE(prepare(backEnd, {{"KZL_USER_PASSWORD", firstPassword}}));
    const FrozenProcess frozen(influx.processId());
    // Timed: a sanitizer build's leak check at exit, which a release build does not have, is left
    // out.
    std::map<std::string, std::string> environment = {{"KZL_PORT", std::to_string(NodeOpcUaServer::freeLoopbackPort())},
                                                      {"KZL_USER_PASSWORD", firstPassword}};
    if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
        environment["ASAN_OPTIONS"] = std::string(sanitizer) + ":detect_leaks=0";
    }
    ProgramRun run(folder, {"e2e.json"}, environment);
    // The back end is made and connected next, or is connecting already.
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    ASSERT_NO_FATAL_FAILURE(stopsSoon(run, "stopWhileConnectingMilliseconds", 3s + 2s));
    // The stop came while the pass started: the collection, and the certificates it makes first,
    // were not started only to be stopped.
    EXPECT_EQ(run.output().find("OpcUaManager started."), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("certificate not found"), std::string::npos) << run.output();
}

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
