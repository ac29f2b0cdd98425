/*
 * Times the bulk insert of logging variables and the read of a configuration through
 * ConfigDbManager, with argument 0 for SQLite and 1 for PostgreSQL. ManagerEnvironment::get opens
 * one database per dialect at first use and keeps it for the process, so both benchmarks share it.
 * They stay apart by configuration id: inserts use 100, reads 200 or 201. Servers and variables
 * are made outside the timed part, and a variable needs the id of a server that was added before
 * it.
 */
#include <benchmark/benchmark.h>

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "peers/PostgreSqlServer.h"
#include "support/TempFolder.h"

#include <boost/filesystem.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int variableCount = 10000;

// A configuration database of each dialect, opened by the manager in a folder holding the
// schema scripts: a SQLite file, or a database on a PostgreSQL server of its own.
class ManagerEnvironment {
public:
    explicit ManagerEnvironment(bool postgres)
    {
        for (const char* name :
             {"init-config-db-sqlite.sql", "init-config-db-postgre.sql", "upgrade-config-db-sqlite.sql"}) {
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        const auto previous = boost::filesystem::current_path();
        // The settings name no place for the schema scripts, so the working directory has to be
        // the folder that holds them while Init runs.
        boost::filesystem::current_path(folder.path());
        DbSettings settings;
        if (postgres) {
            auto& server = quarvo::test::PostgreSqlServer::shared();
            settings.type = "PostgreSQL";
            settings.host = server.host();
            settings.port = server.port();
            settings.userName = server.user();
            // The settings carry the password in encrypted form, while the test server hands it
            // out as plain text.
            settings.password = TEV::kzl::Helper::encrypt(server.password());
            settings.path = "bench_configuration";
            settings.json = R"({"sslmode": "disable"})";
        } else {
            settings.type = "SQLite";
            settings.path = folder.file("config.db");
        }
        // The result is kept until the working directory is restored. Throwing first would leave
        // the whole process in the folder of a failed environment.
        const bool initialised = manager.Init(settings);
        boost::filesystem::current_path(previous);
        if (!initialised) {
            throw std::runtime_error("configuration database: " + manager.getInitErrorMessage());
        }
    }

    static ManagerEnvironment& get(bool postgres)
    {
        static std::map<bool, std::unique_ptr<ManagerEnvironment>> environments;
        // The lookup adds a null pointer for a new dialect. If the constructor throws, the entry
        // stays null and the next call tries again.
        auto& environment = environments[postgres];
        if (!environment) {
            environment = std::make_unique<ManagerEnvironment>(postgres);
        }
        return *environment;
    }

    std::vector<LoggingVariable> variables(uint32_t serverId) const
    {
        std::vector<LoggingVariable> result(variableCount);
        for (int i = 0; i < variableCount; ++i) {
            result[i].serverId = serverId;
            result[i].displayName = "Variable " + std::to_string(i);
            // Spreads the variables over ten lines: number 123 becomes
            // "ns=2;s=Plant.Line3.Variable123". The running number keeps the node ids of one
            // server distinct.
            result[i].opcNodeId = "ns=2;s=Plant.Line" + std::to_string(i % 10) + ".Variable" + std::to_string(i);
            result[i].browseName = "2:Variable" + std::to_string(i);
            result[i].browsePath = "/Objects/Plant/Line" + std::to_string(i % 10) + "/Variable" + std::to_string(i);
            result[i].samplingInterval = 250;
        }
        return result;
    }

    uint32_t addServer(uint32_t configId)
    {
        Server server;
        server.name = "bench";
        server.endpointUrl = "opc.tcp://localhost:4840";
        if (!manager.AddServer(server, configId)) {
            throw std::runtime_error("AddServer failed");
        }
        // AddServer fills in the id, which callers need for the variables and for deleting the
        // server.
        return server.id;
    }

    // Declared before the manager, so it is created first and destroyed last: the database files
    // are there for as long as the manager lives.
    quarvo::test::TempFolder folder{"configdb-bench"};
    ConfigDbManager manager;
};

// Adds 10,000 variables of one server in one transaction, as browsing does.
void BM_AddLoggingVariables(benchmark::State& state)
{
    auto& environment = ManagerEnvironment::get(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t serverId = environment.addServer(100);
        auto variables = environment.variables(serverId);
        state.ResumeTiming();
        if (!environment.manager.AddLoggingVariables(variables)) {
            state.SkipWithError("AddLoggingVariables failed");
            break;
        }
        // The server is deleted outside the timing, so that servers of earlier iterations do not
        // pile up in configuration 100.
        state.PauseTiming();
        environment.manager.DeleteServer(serverId);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
}
BENCHMARK(BM_AddLoggingVariables)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reads a configuration of two servers with 10,000 variables in all, as the collection
// manager does at every start.
void BM_GetConfiguration(benchmark::State& state)
{
    auto& environment = ManagerEnvironment::get(state.range(0) != 0);
    const uint32_t configId = state.range(0) != 0 ? 201 : 200;
    // Both servers are added before the loop body first runs, because the braced list is evaluated
    // as a whole.
    for (const uint32_t serverId : {environment.addServer(configId), environment.addServer(configId)}) {
        auto variables = environment.variables(serverId);
        // Cuts the list to its first 10,000 / 2 = 5,000 entries, so the two servers added here
        // hold 10,000 together.
        variables.resize(variableCount / 2);
        environment.manager.AddLoggingVariables(variables);
    }
    std::map<uint32_t, Server> servers;
    std::map<uint32_t, std::vector<LoggingVariable>> variables;
    for (auto _ : state) {
        if (!environment.manager.GetConfiguration(servers, variables, configId)) {
            state.SkipWithError("GetConfiguration failed");
            break;
        }
        benchmark::DoNotOptimize(variables);
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
}
BENCHMARK(BM_GetConfiguration)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
