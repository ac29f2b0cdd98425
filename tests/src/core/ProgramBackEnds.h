#pragma once

// The program started as the README does with a back end in its configuration file, and the
// configuration database that the first run made completed with a server and its variables.

#include "ProgramRun.h"

#include "configuration/ConfigDbManager.h"
#include "peers/NodeOpcUaServer.h"
#include "support/CommandOutput.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

class ProgramBackEnds : public ProgramTest {
protected:
    // Runs the program once so that it makes its configuration database from the file (back end
    // included), then adds the test server with five changing variables to that database.
    void prepare(const std::string& backEnd, const std::map<std::string, std::string>& environment = {},
                 uint32_t securityMode = 0)
    {
        prepareServer(backEnd, environment, "Plant", opcServer.endpointUrl(), securityMode, "Line", 5,
                      [](LoggingVariable& variable, uint32_t index) {
                          variable.opcNodeId = "ns=1;s=Value" + std::to_string(index + 1);
                          variable.displayName = "Value" + std::to_string(index + 1);
                          variable.publishingInterval = 200.0;
                          variable.samplingInterval = 50.0;
                      });
    }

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

    // The token of a login of the built-in administrator, empty when refused.
    static std::string login(const std::string& base, const std::string& password)
    {
        const auto reply = nlohmann::json::parse(
            quarvo::test::commandOutput(base + "login -u admin:" + password + R"( -d '{"action": "login"}')"), nullptr,
            false);
        return reply.is_object() && reply.contains("value") ? reply["value"]["token"].get<std::string>() : "";
    }

    // Logs the built-in administrator in with its first password and changes it, as an account that
    // must change its password may do nothing else; the curl options that send the token.
    static std::string administratorBearer(const std::string& base, const std::string& firstPassword,
                                           const std::string& newPassword)
    {
        const std::string token = login(base, firstPassword);
        EXPECT_FALSE(token.empty());
        const std::string changed = quarvo::test::commandOutput(
            base + "login -H 'Authorization: Bearer " + token +
            R"(' -o /dev/null -w '%{http_code}' -d '{"action": "change", "oldPassword": ")" + firstPassword +
            R"(", "newPassword": ")" + newPassword + R"(", "newPassword2": ")" + newPassword + R"("}')");
        EXPECT_EQ(changed, "201");
        return " -H 'Authorization: Bearer " + token + "'";
    }

    // The one row of "statusData", null when there is none.
    static nlohmann::ordered_json statusData(const std::string& base, const std::string& bearer)
    {
        const auto reply =
            nlohmann::ordered_json::parse(quarvo::test::commandOutput(base + "statusData" + bearer), nullptr, false);
        return reply.is_object() && reply.contains("value") && reply["value"].size() == 1 ? reply["value"][0]
                                                                                          : nlohmann::ordered_json();
    }

    static NodeOpcUaServer::Options plant()
    {
        NodeOpcUaServer::Options options;
        options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "plant-variables.js"};
        return options;
    }

    NodeOpcUaServer opcServer{plant()};
};

} // namespace quarvo::test
