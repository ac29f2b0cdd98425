// The program that loses its configuration database while values wait in its local buffer for a
// PostgreSQL back end that is down: the database made anew gives a new variable an id that none of
// the waiting values has, so no variable id holds the values of two variables.

#include "ProgramRestClient.h"
#include "ProgramRun.h"

#include "configuration/ConfigDbManager.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quarvo::test::NodeOpcUaServer;
using quarvo::test::ProgramRestClient;
using quarvo::test::ProgramRun;
namespace fs = boost::filesystem;

constexpr const char* startPassword = "Start-Pw-4711";
constexpr const char* changedPassword = "Changed-Pw-0815";

class ProgramConfigDbLoss : public quarvo::test::ProgramTest {
protected:
    void SetUp() override
    {
        if (quarvo::test::PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        postgres = std::make_unique<quarvo::test::PostgreSqlServer>();
        database = postgres->createDatabase();
        writeConfiguration("lost.json", nlohmann::json{{"configDb", {{"type", "SQLite"}, {"path", "./data/lost.db"}}},
                                                       {"timeSeriesDataBases",
                                                        {{{"type", "PostgreSQL"},
                                                          {"displayName", "Values"},
                                                          {"host", postgres->host()},
                                                          {"port", postgres->port()},
                                                          {"path", database},
                                                          {"userName", postgres->user()},
                                                          {"password", postgres->password()},
                                                          {"maxWriteInterval", 100}}}}}
                                            .dump());
    }

    std::map<std::string, std::string> environment() const
    {
        return {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", startPassword}};
    }

    // Lets the program make its configuration database, then adds the test server with ten
    // changing Double variables to it: each of the five values of the server twice.
    void prepareTenVariables()
    {
        {
            ProgramRun first(folder, {"lost.json"}, environment());
            ASSERT_TRUE(first.waitForOutput("OpcUaManager started.")) << first.output();
            ::kill(first.pid, SIGTERM);
            ASSERT_EQ(first.waitForExit(), 0) << first.output();
        }
        const fs::path previous = fs::current_path();
        fs::current_path(folder.path());
        {
            auto manager = std::make_shared<ConfigDbManager>();
            DbSettings settings;
            settings.type = "SQLite";
            settings.path = folder.file("data/lost.db");
            ASSERT_TRUE(manager->Init(settings));
            std::vector<Config> configs;
            ASSERT_TRUE(manager->GetConfigs(configs));
            ASSERT_FALSE(configs.empty());
            Server server;
            server.name = "Plant";
            server.endpointUrl = opcServer.endpointUrl();
            ASSERT_TRUE(manager->AddServer(server, configs.front().id));
            std::vector<VariableGroup> groups;
            ASSERT_TRUE(manager->GetVariableGroups(groups));
            ASSERT_FALSE(groups.empty());
            std::vector<LoggingVariable> variables(10);
            for (uint32_t index = 0; index < variables.size(); ++index) {
                auto& variable = variables[index];
                variable.serverId = server.id;
                variable.groupId = groups.front().id;
                variable.opcNodeId = "ns=1;s=Value" + std::to_string(index % 5 + 1);
                variable.displayName = "Value" + std::to_string(index + 1);
                variable.samplingInterval = 50.0;
                variable.publishingInterval = index < 5 ? 200.0 : 300.0;
            }
            ASSERT_TRUE(manager->AddLoggingVariables(variables));
            for (const auto& variable : variables) {
                oldIds.insert(variable.id);
            }
        }
        fs::current_path(previous);
    }

    // Rows of the values table, one "a|b|..." line each.
    std::vector<std::string> rows(const std::string& sql) const
    {
        std::vector<std::string> lines;
        std::istringstream text(postgres->psql(sql, database));
        for (std::string line; std::getline(text, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    int64_t count(const std::string& sql) const
    {
        const auto lines = rows(sql);
        return lines.size() == 1 ? std::stoll(lines.front()) : -1;
    }

    static NodeOpcUaServer::Options plant()
    {
        NodeOpcUaServer::Options options;
        options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "plant-variables.js"};
        return options;
    }

    NodeOpcUaServer opcServer{plant()};
    std::unique_ptr<quarvo::test::PostgreSqlServer> postgres;
    std::string database;
    const uint16_t portNumber = NodeOpcUaServer::freeLoopbackPort();
    const std::string port = std::to_string(portNumber);
    std::set<uint32_t> oldIds;
};

TEST_F(ProgramConfigDbLoss, BufferedValuesKeepTheirVariableAfterTheDatabaseIsMadeAnew)
{
    ASSERT_NO_FATAL_FAILURE(prepareTenVariables());
    ASSERT_EQ(oldIds.size(), 10u);

    // Ten variables collected while the back end is down: every value waits in the buffer.
    postgres->stopServer();
    int64_t waiting = 0;
    {
        ProgramRun run(folder, {"lost.json"}, environment());
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        ProgramRestClient rest(portNumber);
        ASSERT_TRUE(rest.logIn(startPassword, changedPassword)) << run.output();
        ASSERT_TRUE(quarvo::test::waitUntil(
            [&] {
                waiting = rest.status().value("totalCollectedValues", int64_t(0));
                return waiting >= 500;
            },
            std::chrono::seconds(120)))
            << run.output();
        ::kill(run.pid, SIGTERM);
        ASSERT_EQ(run.waitForExit(), 0) << run.output();
    }

    // The configuration database is lost; the program makes a new one, to which an operator adds
    // the server and one variable again, a String this time.
    fs::remove(folder.file("data/lost.db"));
    ProgramRun run(folder, {"lost.json"}, environment());
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    ProgramRestClient rest(portNumber);
    ASSERT_TRUE(rest.logIn(startPassword, changedPassword)) << run.output();
    const auto server = rest.post("servers", {{"name", "Plant"}, {"endpoint_url", opcServer.endpointUrl()}});
    ASSERT_TRUE(server.is_object() && server.contains("id")) << server.dump() << run.output();
    const auto added = rest.post("loggingNodes", {{"server_id", server["id"]},
                                                  {"opc_node_id", "ns=1;s=Text1"},
                                                  {"display_name", "Text1"},
                                                  {"sampling_interval", 50},
                                                  {"publishing_interval", 200}});
    ASSERT_TRUE(added.is_object() && added.contains("id")) << added.dump() << run.output();
    const int64_t newId = added["id"].get<int64_t>();
    EXPECT_EQ(oldIds.count(static_cast<uint32_t>(newId)), 0u) << "the new variable took the id " << newId;

    // Said once, with the count of the waiting values and where they go.
    const std::regex said("Local Storage holds ([0-9]+) values of 10 variables that the configuration database does "
                          "not have \\(ids " +
                          std::to_string(*oldIds.begin()) + " to " + std::to_string(*oldIds.rbegin()) +
                          "\\): the back end stores them under these ids\\.");
    std::smatch found;
    const std::string output = run.output();
    const bool lineFound = std::regex_search(output, found, said);
    EXPECT_TRUE(lineFound) << output;
    const int64_t buffered = lineFound ? std::stoll(found[1].str()) : waiting;
    EXPECT_GE(buffered, waiting);
    if (lineFound) {
        const std::string afterLine = found.suffix().str();
        EXPECT_FALSE(std::regex_search(afterLine, said)) << output;
    }

    // The back end comes back and takes the backlog and the new variable's values.
    postgres->startServer();
    const std::string table = "\"values\"";
    const auto ids = [&](const std::string& condition) {
        std::set<uint32_t> present;
        std::string query = "SELECT DISTINCT sourceid FROM " + table;
        query.append(" WHERE ").append(condition);
        for (const auto& line : rows(query)) {
            present.insert(static_cast<uint32_t>(std::stoul(line)));
        }
        return present;
    };
    const std::string doubles = "status = 0 AND string_value IS NULL";
    const std::string texts = "string_value IS NOT NULL";
    const std::string newVariable = "sourceid = " + std::to_string(newId);
    EXPECT_TRUE(quarvo::test::waitUntil(
        [&] {
            return count("SELECT count(*) FROM " + table + " WHERE sourceid <> " + std::to_string(newId)) >= buffered &&
                   count("SELECT count(*) FROM " + table + " WHERE " + newVariable) >= 3;
        },
        std::chrono::seconds(120)))
        << run.output();

    // No variable id holds values of two variables: the buffered Doubles stay under the ids of the
    // lost database, the new variable's Strings under an id of its own.
    EXPECT_EQ(ids(doubles), oldIds);
    EXPECT_EQ(ids(texts), std::set<uint32_t>{static_cast<uint32_t>(newId)});
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE " + newVariable + " AND " + doubles), 0);
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE sourceid <> " + std::to_string(newId)), buffered);

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
