// Collection keeps its pace while a backlog drains: the program collects from the fast peer into
// PostgreSQL, the database is held by SIGSTOP for 20 s, and once it answers again the buffered
// values go out beside the new ones, without the publish loop waiting for the drain.

#include "ProgramWithBackEnd.h"

#include "peers/FastUaPeer.h"
#include "peers/FrozenProcess.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarvo::test::FastUaPeer;
using quarvo::test::FrozenProcess;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::PostgreSqlServer;
using quarvo::test::ProgramRun;
using quarvo::test::waitUntil;

constexpr const char* drainStartPassword = "Start-Pw-4711";
constexpr const char* drainChangedPassword = "Changed-Pw-0815";

struct DrainCase {
    const char* name;
    // Members added to the back end's entry of the configuration file.
    const char* backEndMembers;
};

class ProgramDrain : public quarvo::test::ProgramWithBackEnd, public ::testing::WithParamInterface<DrainCase> {
protected:
    static int64_t figure(const nlohmann::ordered_json& status, const char* name)
    {
        return status.is_object() ? status.value(name, int64_t(0)) : 0;
    }
};

struct Sample {
    std::chrono::steady_clock::time_point time;
    int64_t collected = 0;
};

// 2,000 variables every 100 ms: far below what the build (sanitizers included) collects on a
// loaded machine, so that the rate during the drain is bounded by how the program shares its time
// between collection and drain, not by the cores it has.
TEST_P(ProgramDrain, CollectionKeepsItsRateWhileTheBacklogDrains)
{
    if (PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    PostgreSqlServer server;
    const std::string database = server.createDatabase();
    FastUaPeer::Options options;
    options.variables = 2000;
    options.period = 100ms;
    FastUaPeer peer(options);
    const std::string backEnd = quarvo::test::postgreSqlBackEnd(server, database, 0, GetParam().backEndMembers);
    ASSERT_NO_FATAL_FAILURE(prepareServer(backEnd, {{"KZL_USER_PASSWORD", drainStartPassword}}, "Fast",
                                          peer.endpointUrl(), 0, "Load", options.variables,
                                          [](LoggingVariable& variable, uint32_t index) {
                                              variable.opcNodeId = FastUaPeer::nodeId(index);
                                              variable.displayName = "v" + std::to_string(index);
                                              variable.publishingInterval = 100.0;
                                              variable.samplingInterval = 100.0;
                                          }));

    const std::string port = std::to_string(NodeOpcUaServer::freeLoopbackPort());
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    ProgramRun run(folder, {"e2e.json"}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", drainStartPassword}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const std::string bearer = administratorBearer(base, drainStartPassword, drainChangedPassword);
    const auto status = [&] { return statusData(base, bearer); };
    ASSERT_TRUE(waitUntil([&] { return figure(status(), "totalStoredValues") >= 50000; }, 120s)) << run.output();

    // The steady rate, over 10 s of values flowing into the database.
    const auto sample = [&] {
        const auto seen = status();
        return Sample{std::chrono::steady_clock::now(), figure(seen, "totalCollectedValues")};
    };
    const Sample steadyFrom = sample();
    std::this_thread::sleep_for(10s);
    const Sample steadyTo = sample();
    const double steadyRate = static_cast<double>(steadyTo.collected - steadyFrom.collected) /
                              std::chrono::duration<double>(steadyTo.time - steadyFrom.time).count();
    ASSERT_GT(steadyRate, 1000.0) << run.output();

    {
        const FrozenProcess frozen(server.processId());
        std::this_thread::sleep_for(20s);
    }
    const int64_t backlogAtAnswer = figure(status(), "balance");

    // Over the 30 s after the database answers again, in windows of 2 s: a window in which the
    // publish loop waited for the drain shows as a fall of the rate.
    std::vector<Sample> samples{sample()};
    const auto answeredAt = samples.front().time;
    while (std::chrono::steady_clock::now() - answeredAt < 30s) {
        std::this_thread::sleep_for(2s);
        samples.push_back(sample());
    }
    double lowestRate = steadyRate;
    std::string rates;
    for (size_t i = 1; i < samples.size(); ++i) {
        const double rate = static_cast<double>(samples[i].collected - samples[i - 1].collected) /
                            std::chrono::duration<double>(samples[i].time - samples[i - 1].time).count();
        lowestRate = std::min(lowestRate, rate);
        rates += " " + std::to_string(static_cast<int64_t>(rate));
    }
    RecordProperty("steadyRate", static_cast<int>(steadyRate));
    RecordProperty("lowestRateDuringDrain", static_cast<int>(lowestRate));
    EXPECT_GE(lowestRate, 0.9 * steadyRate) << "steady " << static_cast<int64_t>(steadyRate)
                                            << "/s, after the freeze (backlog " << backlogAtAnswer << "):" << rates;

    // The backlog drains to nothing, every collected value reaches the table once, and none carries
    // the Overflow bit of a server that dropped values.
    nlohmann::ordered_json last;
    EXPECT_TRUE(waitUntil(
        [&] {
            last = status();
            return last.is_object() && last.contains("balance") && figure(last, "balance") == 0;
        },
        120s))
        << last.dump();
    EXPECT_GT(backlogAtAnswer, static_cast<int64_t>(10 * steadyRate)) << "the freeze made no backlog";
    EXPECT_EQ(server.psql("SELECT count(*) - count(DISTINCT (sourceid, time)) FROM \"values\"", database), "0\n");
    EXPECT_EQ(server.psql("SELECT count(*) FROM \"values\" WHERE status & 1152 = 1152", database), "0\n");
    EXPECT_EQ(figure(last, "lostValues"), 0);
    EXPECT_EQ(figure(last, "totalLost"), 0);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(60s), 0) << run.output();
}

// The back end's defaults (four workers, batches of 50,000 while a large backlog waits), eight
// workers, and batches of a million values.
INSTANTIATE_TEST_SUITE_P(Drains, ProgramDrain,
                         ::testing::Values(DrainCase{"Defaults", ""},
                                           DrainCase{"EightWorkers", R"(, "PostgreSQL": {"numberOfConnections": 8})"},
                                           DrainCase{"MillionValueBatches",
                                                     R"(, "numberOfValuesInWriteBatch": 1000000)"}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

} // namespace
