// Password guessing against the running program: the old password of a password change is a
// password check like a login's, and it is slowed down by the same counters.
//
// How fast the guesses come depends on the machine, so the test does not expect a refusal at a
// given attempt. It keeps the send and reply time of every guess and holds each answer against the
// throttle's own rule: from the third failed check of an account on, the next guess is refused
// until 500 ms after the last failure, the wait doubling with each further failure up to 4 s. A
// guess whose reply came within that wait of the last failure's request must have been refused; one
// sent after that wait had passed since the last failure's reply must have been checked. Guesses
// between the two may go either way.

#include "ProgramRun.h"

#include "support/CommandOutput.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;
using Clock = std::chrono::steady_clock;

// The wait after `failures` failed checks of one account.
std::chrono::milliseconds throttleWait(int failures)
{
    if (failures < 3) {
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds wait(500);
    for (int step = 3; step < failures && wait < std::chrono::milliseconds(4000); ++step) {
        wait *= 2;
    }
    return std::min(wait, std::chrono::milliseconds(4000));
}

// The guesses at one account, logins and password changes alike, in the order they were made.
class Guesses {
public:
    struct Guess {
        std::string what;
        Clock::time_point sent;
        Clock::time_point answered;
        std::string status;
        bool checked = false; // the password was checked and found wrong
    };

    // Makes one guess through `ask`, which gives the HTTP status; `wrongStatus` is the status of a
    // checked wrong password. Checks the answer against the rule and gives it.
    template <typename Ask>
    std::string make(const std::string& what, const std::string& wrongStatus, Ask ask)
    {
        Guess guess{what, Clock::now(), {}, {}, false};
        guess.status = ask();
        guess.answered = Clock::now();
        guess.checked = guess.status == wrongStatus;
        if (const Guess* last = lastFailure()) {
            const auto wait = throttleWait(failures());
            if (guess.answered - last->sent < wait) {
                EXPECT_EQ(guess.status, "429")
                    << what << ": answered within the wait of " << wait.count() << " ms after failure " << failures();
            } else if (guess.sent - last->answered >= wait) {
                EXPECT_NE(guess.status, "429") << what << ": sent after the wait of " << wait.count()
                                               << " ms after failure " << failures() << " had passed";
            }
        }
        made.push_back(guess);
        return guess.status;
    }

    int failures() const
    {
        return static_cast<int>(std::count_if(made.begin(), made.end(), [](const Guess& g) { return g.checked; }));
    }

private:
    const Guess* lastFailure() const
    {
        const auto last = std::find_if(made.rbegin(), made.rend(), [](const Guess& g) { return g.checked; });
        return last == made.rend() ? nullptr : &*last;
    }

    std::vector<Guess> made;
};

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
    const std::string reply =
        quarvo::test::commandOutput(base + "users " + bearer(adminToken) + " -o /dev/null -w '%{http_code}' -d '" +
                                    nlohmann::json{{"inserting", true},
                                                   {"id", "worker"},
                                                   {"name", "worker"},
                                                   {"password", "Right-Pw-4711"},
                                                   {"active", true},
                                                   {"role", "readWrite"}}
                                        .dump() +
                                    "'");
    ASSERT_EQ(reply, "201");
    const std::string workerToken = token("worker", "Right-Pw-4711");
    ASSERT_FALSE(workerToken.empty());

    Guesses guesses;
    const auto wrongLogin = [&](int attempt) {
        return guesses.make("login " + std::to_string(attempt), "401", [&] {
            return status("-u worker:Wrong-Pw-" + std::to_string(attempt), {{"action", "login"}});
        });
    };
    const auto wrongChange = [&](int attempt) {
        return guesses.make("change " + std::to_string(attempt), "403", [&] {
            return status(bearer(workerToken), change("Wrong-Pw-" + std::to_string(attempt), "Next-Pw-0815"));
        });
    };

    // Wrong logins until one is refused; every answer is a checked failure or a refusal.
    bool loginRefused = false;
    for (int attempt = 1; attempt <= 30 && !loginRefused; ++attempt) {
        const std::string answer = wrongLogin(attempt);
        loginRefused = answer == "429";
        if (!loginRefused) {
            ASSERT_EQ(answer, "401") << attempt;
        }
    }
    ASSERT_TRUE(loginRefused);
    const int loginFailures = guesses.failures();
    ASSERT_GE(loginFailures, 3);

    // The session's own token guesses its old password: the wrong logins before count, so the
    // changes are held against the same rule, and one of them is refused in turn.
    bool changeRefused = false;
    for (int attempt = 1; attempt <= 10 && !changeRefused; ++attempt) {
        const std::string answer = wrongChange(attempt);
        changeRefused = answer == "429";
        if (!changeRefused) {
            ASSERT_EQ(answer, "403") << attempt;
        }
    }
    ASSERT_TRUE(changeRefused);
    // Failed changes count for the logins too: the next wrong login is held against the count of
    // both.
    wrongLogin(100);

    // Further guesses are checked only once their wait has passed, and each doubles the wait: after
    // three more the wait is seconds long.
    const int before = guesses.failures();
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            wrongChange(200 + guesses.failures());
            return guesses.failures() == before + 3;
        },
        std::chrono::seconds(60)));
    // While refused, not even the right old password is checked (the rule holds it to a refusal
    // within the wait); once the wait has passed, it is.
    std::string answer = guesses.make("change with the right password", "403", [&] {
        return status(bearer(workerToken), change("Right-Pw-4711", "Next-Pw-0815"));
    });
    if (answer == "429") {
        ASSERT_TRUE(quarvo::test::waitUntil(
            [&] {
                answer = status(bearer(workerToken), change("Right-Pw-4711", "Next-Pw-0815"));
                return answer != "429";
            },
            std::chrono::seconds(30)));
    }
    EXPECT_EQ(answer, "201");
    EXPECT_FALSE(token("worker", "Next-Pw-0815").empty());

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
