#pragma once

// The running program's REST API as a user reaches it with curl: the built-in administrator logged
// in (its first password changed, as an account that must change it may do nothing else), entities
// posted, the status read.

#include "support/CommandOutput.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quarvo::test {

class ProgramRestClient {
public:
    explicit ProgramRestClient(uint16_t port)
        : base("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/odata/")
    {}

    // Logs the administrator in with its first password and changes it; false when refused.
    bool logIn(const std::string& firstPassword, const std::string& newPassword)
    {
        const auto reply = nlohmann::json::parse(
            commandOutput(base + "login -u admin:" + firstPassword + R"( -d '{"action": "login"}')"), nullptr, false);
        if (!reply.is_object() || !reply.contains("value")) {
            return false;
        }
        bearer = " -H 'Authorization: Bearer " + reply["value"]["token"].get<std::string>() + "'";
        const std::string changed = commandOutput(
            base + "login" + bearer + R"( -o /dev/null -w '%{http_code}' -d '{"action": "change", "oldPassword": ")" +
            firstPassword + R"(", "newPassword": ")" + newPassword + R"(", "newPassword2": ")" + newPassword +
            R"("}')");
        return changed == "201";
    }

    // POSTs the entity and returns the reply's "value" (null when there is none).
    nlohmann::json post(const std::string& entitySet, const nlohmann::json& entity) const
    {
        const auto reply = nlohmann::json::parse(
            commandOutput(base + entitySet + bearer + " -d " + shellQuoted(entity.dump())), nullptr, false);
        return reply.is_object() && reply.contains("value") ? reply["value"] : nlohmann::json();
    }

    // The one row of "statusData", null when there is none.
    nlohmann::json status() const
    {
        const auto reply = nlohmann::json::parse(commandOutput(base + "statusData" + bearer), nullptr, false);
        return reply.is_object() && reply.contains("value") && reply["value"].size() == 1 ? reply["value"][0]
                                                                                          : nlohmann::json();
    }

private:
    std::string base;
    std::string bearer;
};

} // namespace quarvo::test
