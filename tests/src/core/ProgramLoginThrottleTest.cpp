// Password guessing against the running program: the old password of a password change is a
// password check like a login's, and it is slowed down by the same counters.

#include "ProgramRun.h"

#include "support/CommandOutput.h"

#include <nlohmann/json.hpp>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;

class ProgramLoginThrottleTest : public ProgramTest {};

TEST_F(ProgramLoginThrottleTest, OldPasswordOfAChangeIsThrottledLikeALogin)
{
    const std::string firstPassword = "Start-Pw-4711";
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", firstPassword}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port + "/odata/";
    // The status of a POST "login" with the credentials or the token.
    const auto status = [&](const std::string& authentication, const nlohmann::json& body) {
        return quarvo::test::commandOutput(base + "login " + authentication + " -o /dev/null -w '%{http_code}' -d '" +
                                           body.dump() + "'");
    };
    const auto token = [&](const std::string& id, const std::string& password) {
        const auto reply = nlohmann::json::parse(
            quarvo::test::commandOutput(base + "login -u " + id + ":" + password + R"( -d '{"action": "login"}')"),
            nullptr, false);
        return reply.is_object() && reply.contains("value") ? reply["value"]["token"].get<std::string>() : "";
    };
    const auto bearer = [](const std::string& value) { return "-H 'Authorization: Bearer " + value + "'"; };
    const auto change = [](const std::string& oldPassword, const std::string& newPassword) {
        return nlohmann::json{{"action", "change"},
                              {"oldPassword", oldPassword},
                              {"newPassword", newPassword},
                              {"newPassword2", newPassword}};
    };

    const std::string adminToken = token("admin", firstPassword);
    ASSERT_FALSE(adminToken.empty());
    ASSERT_EQ(status(bearer(adminToken), change(firstPassword, "Admin-Pw-0815")), "201");
    for (const std::string id : {"guesser", "worker"}) {
        const std::string reply =
            quarvo::test::commandOutput(base + "users " + bearer(adminToken) + " -o /dev/null -w '%{http_code}' -d '" +
                                        nlohmann::json{{"inserting", true},
                                                       {"id", id},
                                                       {"name", id},
                                                       {"password", "Right-Pw-4711"},
                                                       {"active", true},
                                                       {"role", "readWrite"}}
                                            .dump() +
                                        "'");
        ASSERT_EQ(reply, "201") << id;
    }

    // Wrong logins of one id: from which attempt on the program answers 429.
    int loginRefusedFrom = 0;
    for (int attempt = 1; attempt <= 40 && loginRefusedFrom == 0; ++attempt) {
        const std::string answer = status("-u guesser:Wrong-Pw-" + std::to_string(attempt), {{"action", "login"}});
        if (answer == "429") {
            loginRefusedFrom = attempt;
        } else {
            ASSERT_EQ(answer, "401") << attempt;
        }
    }
    ASSERT_GT(loginRefusedFrom, 1);

    // A session's own token guesses its old password: the failed logins of the id before count,
    // and the change is refused from the same attempt on as a login.
    const std::string workerToken = token("worker", "Right-Pw-4711");
    ASSERT_FALSE(workerToken.empty());
    ASSERT_EQ(status("-u worker:Wrong-Pw-0", {{"action", "login"}}), "401");
    int changeRefusedFrom = 0;
    for (int attempt = 2; attempt <= 40 && changeRefusedFrom == 0; ++attempt) {
        const std::string answer =
            status(bearer(workerToken), change("Wrong-Pw-" + std::to_string(attempt), "Next-Pw-0815"));
        if (answer == "429") {
            changeRefusedFrom = attempt;
        } else {
            ASSERT_EQ(answer, "403") << attempt;
        }
    }
    EXPECT_EQ(changeRefusedFrom, loginRefusedFrom);
    // Further guesses are checked only once their wait has passed, and each doubles the wait: after
    // three more the wait is seconds long.
    int checked = 0;
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            checked += status(bearer(workerToken), change("Wrong-Pw-again", "Next-Pw-0815")) == "403" ? 1 : 0;
            return checked == 3;
        },
        std::chrono::seconds(60)));
    // While refused, not even the right old password is checked; once the wait has passed, it is.
    EXPECT_EQ(status(bearer(workerToken), change("Right-Pw-4711", "Next-Pw-0815")), "429");
    std::string answer;
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            answer = status(bearer(workerToken), change("Right-Pw-4711", "Next-Pw-0815"));
            return answer != "429";
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(answer, "201");
    EXPECT_FALSE(token("worker", "Next-Pw-0815").empty());

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
