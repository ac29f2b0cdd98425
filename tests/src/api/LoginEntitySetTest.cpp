// POST "login" over HTTP: sessions opened with Basic credentials, the forced password change of
// the default administrator, refusals that all look alike, and logout.

#include "support/HttpServerFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace quarvo::test;

namespace {

// All kinds of refused login are compared with this one text, so a reply that told an unknown
// account from a wrong password would fail the tests below.
const std::string refusedLogin = "Login attempt failed. Make sure that Login (User Id) and Password are correct.";

// The bool parameter picks the database, so each test body runs once per backend and must expect
// the same replies from both.
class LoginEntitySetTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool onPostgreSql() const override { return GetParam(); }

    // The default body asks for a login. Passing another body sends a different action with the
    // same Basic credentials, as the logout check in the last test does.
    Response loginRequest(const std::string& authorization, const std::string& body = R"({"action": "login"})")
    {
        return post("/odata/login", {{"Authorization", authorization}}, body);
    }

    // The session fields say who is asking, while the old password travels in the body. The
    // repeated password is a parameter of its own so that a test can send two that differ.
    Response change(const Fields& session, const std::string& oldPassword, const std::string& newPassword,
                    const std::string& newPassword2)
    {
        const nlohmann::json body{{"action", "change"},
                                  {"oldPassword", oldPassword},
                                  {"newPassword", newPassword},
                                  {"newPassword2", newPassword2}};
        return post("/odata/login", session, body.dump());
    }

    // No reply may carry a password, salt or hash; a token only in the login reply that opened it.
    void expectNoSecret(const Response& reply, const std::string& ownToken = std::string())
    {
        // With the default ownToken no token is exempt, so a refusal that echoed even the caller's
        // own token would fail here.
        for (const auto& value : secrets) {
            if (value != ownToken) {
                EXPECT_EQ(reply.body().find(value), std::string::npos) << reply.body();
            }
        }
    }
};

// The steps share one session and build on each other: it is opened with the default password,
// stays barred through each refused change, is freed by the accepted one and ends with the logout.
TEST_P(LoginEntitySetTest, DefaultAdministratorMustChangeThePasswordBeforeTheTokenReads)
{
    const auto reply = loginRequest(basic("admin", defaultAdministratorPassword));
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    const auto value = nlohmann::json::parse(reply.body())["value"];
    const std::string token = secret(value["token"].get<std::string>());
    expectNoSecret(reply, token);
    // Members in their order, the token the Base64 form of 32 bytes.
    std::vector<std::string> names;
    // The plain json type sorts its members by name and would hide their order in the reply, so
    // the text is parsed a second time into the type that keeps it.
    const auto ordered = nlohmann::ordered_json::parse(reply.body());
    for (const auto& [name, member] : ordered["value"].items()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"status", "role", "name", "token", "must_change"}));
    EXPECT_EQ(value["status"], 201);
    EXPECT_EQ(value["role"], "admin");
    EXPECT_EQ(value["must_change"], true);
    // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups, hence
    // 44 characters with padding.
    EXPECT_EQ(token.size(), 44u);
    const Fields session = bearer(token);
    // 403 and not 401: the token is recognised, but the pending password change keeps it from
    // reading. After the logout below the same request gets 401.
    EXPECT_EQ(get("/odata/ping", session).result_int(), 403u);

    const std::string newPassword = secret("Fresh-Pw-9087");
    struct Refusal {
        std::string oldPassword, newPassword, newPassword2;
        unsigned status;
        std::string message;
    };
    // The rows pin the limits and the order of the checks. "abcd" has 4 symbols, one short of the
    // minimum. Three equal wrong passwords get 400, so the new password is compared with the old
    // one as sent, not with the stored one. The last row has the right old password, a matching
    // pair and 8 symbols, so only the final check is left to refuse it.
    const std::vector<Refusal> refusals = {
        {defaultAdministratorPassword, "", "", 400, "Password must have at least 5 symbols"},
        {defaultAdministratorPassword, "abcd", "abcd", 400, "Password must have at least 5 symbols"},
        {defaultAdministratorPassword, newPassword, newPassword + "x", 400, "Passwords do not match"},
        // Judged before the old password is checked.
        {"Wrong-Old-1", "Wrong-Old-1", "Wrong-Old-1", 400, "New password must be different than the old password."},
        {"Wrong-Old-1", newPassword, newPassword, 403, "Login attempt failed, check user name or password."},
        {defaultAdministratorPassword, "tulipmoc", "tulipmoc", 403, "New password is not safe."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.message + " / " + refusal.newPassword);
        // Marked before the request is sent, so that the search in expectNoSecret covers the wrong
        // old password too.
        secret(refusal.oldPassword);
        const auto refused = change(session, refusal.oldPassword, refusal.newPassword, refusal.newPassword2);
        EXPECT_EQ(refused.result_int(), refusal.status);
        EXPECT_EQ(errorMessage(refused), refusal.message);
        expectNoSecret(refused);
        // Nothing changed: the session still may not read, the old password still logs in.
        EXPECT_EQ(get("/odata/ping", session).result_int(), 403u);
    }
    // Checked once after all the refusals: a single one that had stored its new password would
    // make this login fail.
    EXPECT_EQ(loginRequest(basic("admin", defaultAdministratorPassword)).result_int(), 201u);

    // A change request with members missing counts them as empty texts.
    EXPECT_EQ(errorMessage(post("/odata/login", session, R"({"action": "change"})")),
              "Password must have at least 5 symbols");

    // The accepted change lifts the bar from the session that sent it. Its reply is empty and
    // brings no new token, and the ping below succeeds with the old one.
    const auto changed = change(session, defaultAdministratorPassword, newPassword, newPassword);
    EXPECT_EQ(changed.result_int(), 201u) << changed.body();
    EXPECT_TRUE(changed.body().empty());
    EXPECT_EQ(get("/odata/ping", session).result_int(), 200u);
    EXPECT_EQ(loginRequest(basic("admin", defaultAdministratorPassword)).result_int(), 401u);
    const auto again = loginRequest(basic("admin", newPassword));
    // Fatal on failure, because the lines below parse the body and read members that a refusal
    // would not have.
    ASSERT_EQ(again.result_int(), 201u);
    secret(nlohmann::json::parse(again.body())["value"]["token"].get<std::string>());
    EXPECT_EQ(nlohmann::json::parse(again.body())["value"]["must_change"], false);

    // Ends the first session, the one that made the change, and not the one opened just above.
    const auto logout = post("/odata/login", session, R"({"action": "logout"})");
    EXPECT_EQ(logout.result_int(), 201u);
    EXPECT_TRUE(logout.body().empty());
    EXPECT_EQ(get("/odata/ping", session).result_int(), 401u);
}

TEST_P(LoginEntitySetTest, EveryRefusedLoginLooksTheSame)
{
    // The false makes an account that is refused even with its correct password, which gives the
    // third header below its case.
    addAccount("sleeper", "Sleeper-Pw-55", "readOnly", false);
    addAccount("worker", "Worker-Pw-55", "readWrite");
    // Each header fails for a different reason. "nobody" comes with a password that is right for
    // another account, and the last header holds worker's right password followed by a second
    // colon, so the text is not simply split at the first one.
    const std::vector<std::string> headers = {
        basic("worker", "Wrong-Pw-55"),
        basic("nobody", "Worker-Pw-55"),
        basic("sleeper", "Sleeper-Pw-55"),
        // Not Base64, no colon, too many colons.
        "Basic !!!not*base64",
        "Basic " + TEV::kzl::Helper::base64encode("worker"),
        "Basic " + TEV::kzl::Helper::base64encode("worker:Worker-Pw-55:x"),
    };
    // Created before the first request, so that the counts below cover all the logins of this
    // test.
    LogCapture capture;
    for (const auto& header : headers) {
        SCOPED_TRACE(header);
        const auto reply = loginRequest(header);
        EXPECT_EQ(reply.result_int(), 401u);
        EXPECT_EQ(errorMessage(reply), refusedLogin);
    }
    // Exactly one, although three headers carry the name worker: the two with a wrong number of
    // colons do not add a line of this form.
    EXPECT_EQ(capture.count("Failed login attempt with id = [worker]"), 1u);
    EXPECT_EQ(capture.count("Failed login attempt with id = [nobody]"), 1u);
    const auto good = loginRequest(basic("worker", "Worker-Pw-55"));
    ASSERT_EQ(good.result_int(), 201u);
    const auto value = nlohmann::json::parse(good.body())["value"];
    secret(value["token"].get<std::string>());
    EXPECT_EQ(value["role"], "readWrite");
    // The reply's name is not the login id: for the id worker it is "worker name".
    EXPECT_EQ(value["name"], "worker name");
    EXPECT_EQ(value["must_change"], false);
    EXPECT_EQ(capture.count("User [worker] logged in"), 1u);
}

TEST_P(LoginEntitySetTest, PasswordGuessingIsRefusedWhileAnotherAccountLogsInAtOnce)
{
    addAccount("worker", "Worker-Pw-55", "readWrite");
    addAccount("reader", "Reader-Pw-55", "readOnly");
    // Kept in the order of the requests, since the checks below look at the first three separately
    // from the total.
    std::vector<unsigned> statuses;
    for (int index = 0; index < 50; ++index) {
        const auto reply = loginRequest(basic("worker", "Wrong-Pw-" + std::to_string(index)));
        statuses.push_back(reply.result_int());
        if (reply.result_int() == 429u) {
            EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // waiting time that follows is left out of the comparison.
            EXPECT_EQ(errorMessage(reply).rfind("Too many failed logins. Try again in ", 0), 0u) << reply.body();
        } else {
            EXPECT_EQ(reply.result_int(), 401u);
            EXPECT_EQ(errorMessage(reply), refusedLogin);
        }
    }
    // The first failures are answered as usual; from the third one on the account waits, and the
    // guesses that come meanwhile are refused unchecked.
    EXPECT_EQ(std::vector<unsigned>(statuses.begin(), statuses.begin() + 3), (std::vector<unsigned>(3, 401u)));
    // The first three are 401, so at most 47 of the 50 can be 429. Asking for 25 leaves room for
    // 22 guesses that arrive after a wait has run out and are checked again.
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 429u), 25);

    // Another account from the same client is not held up.
    const auto other = loginRequest(basic("reader", "Reader-Pw-55"));
    ASSERT_EQ(other.result_int(), 201u) << other.body();
    secret(nlohmann::json::parse(other.body())["value"]["token"].get<std::string>());

    // Grafana's Basic credentials are checked by the same rules.
    std::vector<unsigned> grafana;
    // The reader has just logged in with success, so these failures start from an account that is
    // not waiting. Only 7 of the 10 guesses can come after the first three, hence the weaker bound
    // of one refusal below.
    for (int index = 0; index < 10; ++index) {
        const auto reply = post("/grafana/search", {{"Authorization", basic("reader", "Wrong-Pw")}}, "{}");
        grafana.push_back(reply.result_int());
        if (reply.result_int() == 429u) {
            EXPECT_EQ(errorMessage(reply).rfind("Too many failed logins. Try again in ", 0), 0u) << reply.body();
        }
    }
    EXPECT_EQ(std::vector<unsigned>(grafana.begin(), grafana.begin() + 3), (std::vector<unsigned>(3, 401u)));
    EXPECT_GE(std::count(grafana.begin(), grafana.end(), 429u), 1);
}

TEST_P(LoginEntitySetTest, BodiesAndActionsOutsideTheSet)
{
    addAccount("worker", "Worker-Pw-55", "readWrite");
    const Fields session = bearer(login("worker", "Worker-Pw-55"));
    struct Case {
        std::string body;
        unsigned status;
        std::string message;
    };
    // A missing, null or unknown action gets a bare 400, while a body that breaks the reader's
    // rules gets a message. The "extra" row shows that a valid action does not excuse an unknown
    // member.
    const std::vector<Case> cases = {
        // No action of this set: no set takes the request.
        {R"({"action": "dance"})", 400, ""},
        {R"({})", 400, ""},
        {R"({"action": null})", 400, ""},
        // The body reader's refusals.
        {R"({"action": 1})", 400, "Field \"action\" has an invalid type."},
        {R"({"action": "login", "extra": 1})", 400, "Unknown field \"extra\"."},
        {R"({"action": "log)", 400, "Failed to parse the request body."},
        {"", 400, "Failed to parse the request body."},
        {R"(["login"])", 400, "Request body must be a JSON object."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body);
        const auto reply = post("/odata/login", session, testCase.body);
        EXPECT_EQ(reply.result_int(), testCase.status);
        EXPECT_EQ(errorMessage(reply), testCase.message);
        // An empty message in the table stands for a reply with no body at all, so the body itself
        // is checked as well.
        if (testCase.message.empty()) {
            EXPECT_TRUE(reply.body().empty()) << reply.body();
        }
    }
    // The refused requests above were all sent with this session and must have left it open.
    EXPECT_EQ(get("/odata/ping", session).result_int(), 200u);
    // A logout with Basic credentials ends no session.
    EXPECT_EQ(loginRequest(basic("worker", "Worker-Pw-55"), R"({"action": "logout"})").result_int(), 201u);
    // The logout named the same account, yet the account's bearer session lives on: a logout does
    // not reach sessions by user name.
    EXPECT_EQ(get("/odata/ping", session).result_int(), 200u);
    // Without credentials of either kind the request does not get that far.
    EXPECT_EQ(post("/odata/login", {}, R"({"action": "login"})").result_int(), 401u);
}

INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, LoginEntitySetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The text becomes the suffix of the test name, so it must be unique
                             // for each parameter and hold only letters, digits or underscores.
                             return info.param ? "PostgreSql" : "Sqlite";
                         });

} // namespace
