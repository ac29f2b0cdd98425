// The counters of the running program add up: every value counted as collected is stored, lost, or
// counted as skipped by design (a Bad status repeated without a value), and the stored rows are the
// ones the server's changes call for.

#include "ProgramRestClient.h"
#include "ProgramWithBackEnd.h"

#include "peers/FastUaPeer.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/WaitUntil.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::test::program_counters {
namespace {

using quarvo::test::NodeOpcUaServer;
using quarvo::test::ProgramRestClient;
using quarvo::test::ProgramRun;
using namespace std::chrono_literals;

constexpr const char* firstPassword = "Start-Pw-4711";

class ProgramCounters : public quarvo::test::ProgramWithBackEnd {
protected:
    struct Counts {
        int64_t collected = -1;
        int64_t stored = -1;
        int64_t lost = -1;
        int64_t skipped = -1;
        int64_t balance = -1;
        int64_t waitingInMemory = -1;
        bool operator==(const Counts&) const = default;
    };

    static Counts counts(const ProgramRestClient& rest)
    {
        const auto status = rest.status();
        if (!status.is_object()) {
            return {};
        }
        return {status.value("totalCollectedValues", int64_t(-1)),
                status.value("totalStoredValues", int64_t(-1)),
                status.value("lostValues", int64_t(-1)) + status.value("totalLost", int64_t(-1)),
                status.value("skippedValues", int64_t(-1)),
                status.value("balance", int64_t(-1)),
                status.value("waitingInMemory", int64_t(-1))};
    }

    // Waits until nothing is waiting in the buffer and the counts stay the same for a second.
    static bool settle(const ProgramRestClient& rest, Counts& settled)
    {
        Counts last;
        return quarvo::test::waitUntil(
            [&] {
                const Counts now = counts(rest);
                if (now.balance == 0 && now.waitingInMemory == 0 && now == last) {
                    settled = now;
                    return true;
                }
                last = now;
                std::this_thread::sleep_for(1s);
                return false;
            },
            60s);
    }

    // Rows of the variable as "status|value", oldest first.
    std::vector<std::string> rowsOf(uint32_t variable) const
    {
        std::istringstream lines(quarvo::test::sqliteShell(
            folder.file("data/values.db"),
            "SELECT status, value FROM \"values\" WHERE sourceid = " + std::to_string(variable) + " ORDER BY time"));
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                rows.push_back(line);
            }
        }
        return rows;
    }
};

TEST_F(ProgramCounters, ABadStatusRepeatedWithoutAValueIsSkippedAndTheCountersAddUp)
{
    NodeOpcUaServer::Options options;
    options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "repeated-bad-status.js"};
    options.settings = {"repeatedBad.period=100"};
    NodeOpcUaServer server(options);
    ASSERT_NO_FATAL_FAILURE(prepareServer(
        R"({"type": "SQLite", "displayName": "Values", "path": "./data/values.db", "maxWriteInterval": 100})",
        {{"KZL_USER_PASSWORD", firstPassword}}, "Sensors", server.endpointUrl(), 0, "Line", 2,
        [](LoggingVariable& variable, uint32_t index) {
            variable.opcNodeId = index == 0 ? "ns=1;s=RepeatedBad" : "ns=1;s=RepeatedGood";
            variable.displayName = index == 0 ? "RepeatedBad" : "RepeatedGood";
            variable.publishingInterval = 200.0;
            // The counter is reported on each change rather than sampled: a sampling timer of the
            // server that runs late on a busy machine misses a count, which would look like a value
            // the program lost. The queue holds ten seconds of counts for a program that runs late.
            variable.samplingInterval = index == 0 ? 50.0 : 0.0;
            variable.queueSize = index == 0 ? 20 : 100;
        }));
    const uint16_t port = NodeOpcUaServer::freeLoopbackPort();
    ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", std::to_string(port)}, {"KZL_USER_PASSWORD", firstPassword}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    ProgramRestClient rest(port);
    ASSERT_TRUE(rest.logIn(firstPassword, "Changed-Pw-0815")) << run.output();

    // Three seconds of a repeated Bad status: about thirty repeats.
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return counts(rest).skipped >= 25; }, 60s))
        << rest.status().dump() << run.output();
    // The server goes: the status of both variables changes once more, then nothing comes.
    server.kill();
    Counts settled;
    ASSERT_TRUE(settle(rest, settled)) << rest.status().dump() << run.output();
    EXPECT_EQ(settled.collected, settled.stored + settled.lost + settled.skipped) << rest.status().dump();
    EXPECT_EQ(settled.lost, 0) << rest.status().dump();

    // The sensor: its first Bad status, the first repeat (the server adds the SemanticsChanged bit,
    // so it is another status) and the server's loss; the repeats in between are the skipped ones.
    // A program that subscribed after the server's first repeat (a busy machine) sees the status
    // first with the SemanticsChanged bit: either is the sensor's Bad status without a value.
    const auto bad = rowsOf(1);
    ASSERT_GE(bad.size(), 2u) << ::testing::PrintToString(bad);
    EXPECT_LE(bad.size(), 4u) << ::testing::PrintToString(bad);
    const std::string firstBad = std::to_string(static_cast<int32_t>(0x808C0000u)) + "|";
    const std::string repeatedBad = std::to_string(static_cast<int32_t>(0x808C4000u)) + "|";
    EXPECT_TRUE(bad[0] == firstBad || bad[0] == repeatedBad) << ::testing::PrintToString(bad);
    // The counter: every change stored, none skipped. Only a value whose status has the Overflow bit
    // may follow a gap: the server says by it that its queue dropped the values before it.
    const auto good = rowsOf(2);
    const std::string overflowed = std::to_string(0x0480) + "|";
    int64_t previous = -1;
    size_t goodValues = 0;
    for (const auto& row : good) {
        const bool afterOverflow = row.rfind(overflowed, 0) == 0;
        if (row.rfind("0|", 0) != 0 && !afterOverflow) {
            continue;
        }
        const auto value = static_cast<int64_t>(std::stod(row.substr(row.find('|') + 1)));
        if (previous >= 0 && !afterOverflow) {
            EXPECT_EQ(value, previous + 1) << ::testing::PrintToString(good);
        }
        previous = value;
        ++goodValues;
    }
    EXPECT_GE(goodValues, 25u);
    EXPECT_EQ(static_cast<int64_t>(bad.size() + good.size()), settled.stored);
    EXPECT_EQ(settled.collected - settled.skipped, settled.stored);

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// The instance is switched from its SQLite back end to a PostgreSQL one while it collects, as the
// README shows it (a back end posted, the instance's "tsdb_id" set): the new back end goes on with
// the counts of the one it replaced, so that every value collected is still counted as stored, lost
// or skipped once the buffer is empty.
TEST_F(ProgramCounters, AfterASwitchOfTheBackEndTheCountersAddUp)
{
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    auto& postgres = quarvo::test::PostgreSqlServer::shared();
    const std::string database = postgres.createDatabase();
    quarvo::test::FastUaPeer::Options options;
    options.variables = 20;
    options.period = 100ms;
    std::optional<quarvo::test::FastUaPeer> peer(std::in_place, options);
    ASSERT_NO_FATAL_FAILURE(prepareServer(
        R"({"type": "SQLite", "displayName": "Values", "path": "./data/values.db", "maxWriteInterval": 100})",
        {{"KZL_USER_PASSWORD", firstPassword}}, "Fast", peer->endpointUrl(), 0, "Line", options.variables,
        [](LoggingVariable& variable, uint32_t index) {
            variable.opcNodeId = quarvo::test::FastUaPeer::nodeId(index);
            variable.displayName = "v" + std::to_string(index);
            variable.publishingInterval = 100.0;
            variable.samplingInterval = 100.0;
        }));
    const uint16_t port = NodeOpcUaServer::freeLoopbackPort();
    ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", std::to_string(port)}, {"KZL_USER_PASSWORD", firstPassword}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    ProgramRestClient rest(port);
    ASSERT_TRUE(rest.logIn(firstPassword, "Changed-Pw-0815")) << run.output();
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return counts(rest).stored >= 500; }, 60s))
        << rest.status().dump() << run.output();

    const auto backEnd = rest.post("tsdbs", {{"type", "PostgreSQL"},
                                             {"name", "Switched"},
                                             {"host", postgres.host()},
                                             {"port", postgres.port()},
                                             {"dbName", database},
                                             {"userName", postgres.user()},
                                             {"password", postgres.password()},
                                             {"maxWriteInterval", 100}});
    ASSERT_TRUE(backEnd.is_object() && backEnd.contains("id")) << backEnd.dump();
    const std::string instance = rest.status().value("instanceId", std::string());
    ASSERT_FALSE(instance.empty()) << rest.status().dump();
    // Quoted for the shell that runs curl.
    rest.post("\"instances('" + instance + "')\"", {{"tsdb_id", backEnd["id"]}});
    const auto postgresRows = [&] {
        return std::strtoll(postgres.psql("SELECT count(*) FROM \"values\"", database).c_str(), nullptr, 10);
    };
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            return rest.status().value("tsdbInfo", std::string()).find("Switched") != std::string::npos &&
                   postgresRows() >= 500;
        },
        60s))
        << rest.status().dump() << run.output();

    // Collection ends with the server; what was collected leaves the buffer.
    peer.reset();
    Counts settled;
    ASSERT_TRUE(settle(rest, settled)) << rest.status().dump() << run.output();
    EXPECT_EQ(settled.collected, settled.stored + settled.lost + settled.skipped) << rest.status().dump();
    // Both back ends' rows: each value stored once, in one of them.
    const int64_t sqliteRows = std::strtoll(
        quarvo::test::sqliteShell(folder.file("data/values.db"), "SELECT count(*) FROM \"values\"").c_str(), nullptr,
        10);
    EXPECT_EQ(sqliteRows + postgresRows(), settled.stored) << rest.status().dump();

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
} // namespace quarvo::test::program_counters
