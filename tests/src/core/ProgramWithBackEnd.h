#pragma once

// The built program with a back end in its configuration file and an OPC UA server with variables
// in its configuration database, and its status over the REST API.

#include "ProgramRun.h"
#include "peers/PostgreSqlServer.h"

#include "configuration/ConfigDbManager.h"
#include "support/CommandOutput.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// The record of a PostgreSQL back end "Values" on `database` of `server`, reached on `port` (0:
// the server's own), with `moreMembers` (", \"timeout\": 500", ...) after the login.
inline std::string postgreSqlBackEnd(const PostgreSqlServer& server, const std::string& database, uint16_t port = 0,
                                     const std::string& moreMembers = "")
{
    return R"({"type": "PostgreSQL", "displayName": "Values", "host": ")" + server.host() + R"(", "port": )" +
           std::to_string(port != 0 ? port : server.port()) + R"(, "path": ")" + database + R"(", "userName": ")" +
           server.user() + R"(", "password": ")" + server.password() + "\"" + moreMembers + "}";
}

class ProgramWithBackEnd : public ProgramTest {
protected:
    // Runs the program once so that it makes its configuration database from the file, then adds a
    // server, a group and `count` variables, each completed by `describe`, to that database.
    void prepareServer(const std::string& backEnd, const std::map<std::string, std::string>& environment,
                       const std::string& serverName, const std::string& endpointUrl, uint32_t securityMode,
                       const std::string& groupName, uint32_t count,
                       const std::function<void(LoggingVariable&, uint32_t)>& describe)
    {
        writeConfiguration("e2e.json", R"({"configDb": {"type": "SQLite", "path": "./data/e2e.db"},
            "timeSeriesDataBases": [)" + backEnd +
                                           "]}");
        {
            ProgramRun first(folder, {"e2e.json"}, environment);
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
            settings.path = folder.file("data/e2e.db");
            ASSERT_TRUE(manager->Init(settings));
            std::vector<Config> configs;
            ASSERT_TRUE(manager->GetConfigs(configs));
            ASSERT_FALSE(configs.empty());
            Server server;
            server.name = serverName;
            server.endpointUrl = endpointUrl;
            server.security_mode = securityMode;
            ASSERT_TRUE(manager->AddServer(server, configs.front().id));
            VariableGroup group;
            group.name = groupName;
            ASSERT_TRUE(manager->AddVariableGroup(group));
            std::vector<LoggingVariable> variables;
            for (uint32_t i = 0; i < count; ++i) {
                LoggingVariable variable;
                variable.serverId = server.id;
                variable.groupId = group.id;
                describe(variable, i);
                variables.push_back(variable);
            }
            ASSERT_TRUE(manager->AddLoggingVariables(variables));
        }
        fs::current_path(previous);
    }

    // Replaces the options of the program's instance (the local buffer's among them) in the
    // configuration database that prepareServer made.
    void setInstanceOptions(const std::string& json)
    {
        const fs::path previous = fs::current_path();
        fs::current_path(folder.path());
        {
            auto manager = std::make_shared<ConfigDbManager>();
            DbSettings settings;
            settings.type = "SQLite";
            settings.path = folder.file("data/e2e.db");
            ASSERT_TRUE(manager->Init(settings));
            std::vector<Instance> instances;
            ASSERT_TRUE(manager->GetInstances(instances, ""));
            ASSERT_EQ(instances.size(), 1u);
            ASSERT_TRUE(manager->ModifyInstance(instances.front().id, [&json](Instance& instance) {
                instance.json = json;
                instance.BeforeUpdate();
                return true;
            }));
        }
        // The instance file says the same, so that neither copy wins over the other.
        Instance file;
        ASSERT_TRUE(file.LoadFromFile(folder.file("e2e.json.instance.json")));
        file.json = json;
        ASSERT_TRUE(file.SaveToFile(""));
        fs::current_path(previous);
    }

    // The token of a login of the built-in administrator, empty when refused.
    static std::string login(const std::string& base, const std::string& password)
    {
        const auto reply = nlohmann::json::parse(
            commandOutput(base + "login -u admin:" + password + R"( -d '{"action": "login"}')"), nullptr, false);
        return reply.is_object() && reply.contains("value") ? reply["value"]["token"].get<std::string>() : "";
    }

    // Logs the built-in administrator in with its first password and changes it, as an account that
    // must change its password may do nothing else; the curl options that send the token.
    static std::string administratorBearer(const std::string& base, const std::string& firstPassword,
                                           const std::string& newPassword)
    {
        const std::string token = login(base, firstPassword);
        EXPECT_FALSE(token.empty());
        const std::string changed = commandOutput(
            base + "login -H 'Authorization: Bearer " + token +
            R"(' -o /dev/null -w '%{http_code}' -d '{"action": "change", "oldPassword": ")" + firstPassword +
            R"(", "newPassword": ")" + newPassword + R"(", "newPassword2": ")" + newPassword + R"("}')");
        EXPECT_EQ(changed, "201");
        return " -H 'Authorization: Bearer " + token + "'";
    }

    // The one row of "statusData", null when there is none.
    static nlohmann::ordered_json statusData(const std::string& base, const std::string& bearer)
    {
        const auto reply = nlohmann::ordered_json::parse(commandOutput(base + "statusData" + bearer), nullptr, false);
        return reply.is_object() && reply.contains("value") && reply["value"].size() == 1 ? reply["value"][0]
                                                                                          : nlohmann::ordered_json();
    }
};

} // namespace quarvo::test
