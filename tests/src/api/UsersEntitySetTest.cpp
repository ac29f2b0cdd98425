// GET and POST "users" over HTTP: administrators list, create and change the built-in accounts;
// nobody else learns anything about them, and no password, salt or hash leaves the server.

#include "support/HttpServerFixture.h"

#include <nlohmann/json.hpp>

#include <set>

using namespace quarvo::test;

namespace {

// Exercises the "users" entity set as an administrator and as accounts that must be refused. SetUp
// adds the administrator "boss" beside the existing "admin", and the counts in the tests include
// both. Changes go through write and are confirmed by reading the account back or by logsIn, which
// asks the account provider directly. Replies fetched by write and list are searched for the
// collected secrets, so a new password has to be passed to secret() before or while it is posted.
class UsersEntitySetTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {
protected:
    // The suite's parameter decides which configuration database the base fixture uses.
    bool onPostgreSql() const override { return GetParam(); }

    void SetUp() override
    {
        HttpServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        addAccount("boss", "Boss-Pw-1234", "admin");
        administrator = bearer(login("boss", "Boss-Pw-1234"));
    }

    // Sends as "boss" whatever the target, so a test of another identity must call post itself.
    Response write(const nlohmann::json& body, const std::string& target = "/odata/users")
    {
        auto reply = post(target, administrator, body.dump());
        expectNoSecret(reply);
        return reply;
    }

    nlohmann::json list(const std::string& target = "/odata/users")
    {
        const auto reply = get(target, administrator);
        EXPECT_EQ(reply.result_int(), 200u) << target;
        expectNoSecret(reply);
        return nlohmann::json::parse(reply.body(), nullptr, false);
    }

    // Meant for ids that exist. An unknown one is answered with status 500 and no body, as the
    // last test shows, and list then reports a failure.
    nlohmann::json account(const std::string& id)
    {
        const auto found = list("/odata/users('" + id + "')");
        return found["d"]["results"].empty() ? nlohmann::json() : found["d"]["results"][0];
    }

    void expectNoSecret(const Response& reply)
    {
        for (const auto& value : secrets) {
            EXPECT_EQ(reply.body().find(value), std::string::npos) << reply.body();
        }
    }

    // Checks the password against the stored account without HTTP. A successful login opens a
    // session, whose token joins the secrets that later replies must not contain.
    bool logsIn(const std::string& id, const std::string& password)
    {
        IamAccount session;
        const bool good = provider.Login(basic(id, password), session).isGood();
        secret(session.token);
        return good;
    }

    Fields administrator;
};

TEST_P(UsersEntitySetTest, AdministratorCreatesAccountsOfEachRole)
{
    for (const std::string role : {"admin", "readWrite", "readOnly", "visitor"}) {
        SCOPED_TRACE(role);
        const std::string id = "new-" + role;
        // Built from the role, so the logins after the loop can spell it out: "readOnly" gives
        // "Pw-readOnly-0815".
        const std::string password = secret("Pw-" + role + "-0815");
        const auto reply = write({{"inserting", true},
                                  {"id", id},
                                  {"name", role + " person"},
                                  {"password", password},
                                  {"active", true},
                                  {"role", role}});
        ASSERT_EQ(reply.result_int(), 201u) << reply.body();
        // The reply's members in their order; the password is always empty.
        EXPECT_EQ(reply.body(),
                  nlohmann::ordered_json(
                      {{"value",
                        {{"id", id}, {"role", role}, {"name", role + " person"}, {"password", ""}, {"active", true}}}})
                      .dump(4));
        EXPECT_TRUE(logsIn(id, password));
        // Plain json sorts its members, so this comparison ignores their order, unlike the one on
        // the reply text above, where ordered_json keeps it.
        EXPECT_EQ(account(id),
                  nlohmann::json(
                      {{"id", id}, {"name", role + " person"}, {"role", role}, {"active", true}, {"password", ""}}));
    }
    // The readOnly session may ping but not post, which shows that the stored role is applied and
    // not merely listed.
    const auto reader = bearer(login("new-readOnly", "Pw-readOnly-0815"));
    EXPECT_EQ(get("/odata/ping", reader).result_int(), 200u);
    EXPECT_EQ(post("/odata/servers", reader, "{}").result_int(), 403u);
    // An unknown role is stored and grants nothing.
    EXPECT_EQ(get("/odata/ping", bearer(login("new-visitor", "Pw-visitor-0815"))).result_int(), 403u);

    // Key inside the path, and the list with its page options: __count counts every account.
    const auto all = list();
    // Six are "admin", "boss" and the four accounts made above.
    EXPECT_EQ(all["d"]["__count"], 6);
    EXPECT_EQ(all["d"]["results"].size(), 6u);
    // Skipping one and taking two must begin with the second account of the full list, while
    // __count stays at 6 and does not shrink to the page.
    const auto page = list("/odata/users?$top=2&$skip=1");
    EXPECT_EQ(page["d"]["__count"], 6);
    ASSERT_EQ(page["d"]["results"].size(), 2u);
    EXPECT_EQ(page["d"]["results"][0]["id"], all["d"]["results"][1]["id"]);
    const auto filtered = list("/odata/users?$filter=id%20eq%20'new-admin'");
    ASSERT_EQ(filtered["d"]["results"].size(), 1u);
    EXPECT_EQ(filtered["d"]["results"][0]["id"], "new-admin");
    // The id comes from the path and "inserting" is absent, so this updates an existing account,
    // and the name alone is enough.
    const auto byKey = write({{"name", "renamed"}}, "/odata/users('new-readWrite')");
    EXPECT_EQ(byKey.result_int(), 201u) << byKey.body();
    EXPECT_EQ(account("new-readWrite")["name"], "renamed");
}

TEST_P(UsersEntitySetTest, RefusalsChangeNothing)
{
    addAccount("worker", "Worker-Pw-55", "readWrite");
    // Valid as it stands. The cases made from it differ in a single field, so a refusal can be put
    // down to that field and not to some other gap in the body.
    const nlohmann::json complete{{"inserting", true},         {"id", "fresh"},  {"name", "Fresh"},
                                  {"password", "Fresh-Pw-55"}, {"active", true}, {"role", "readOnly"}};
    secret("Fresh-Pw-55");
    const auto without = [&complete](const char* name) {
        auto body = complete;
        body.erase(name);
        return body;
    };
    // Replaces the field, or adds it where the body has none, as with "hash".
    const auto with = [&complete](const char* name, const nlohmann::json& value) {
        auto body = complete;
        body[name] = value;
        return body;
    };
    struct Case {
        nlohmann::json body;
        std::string message;
    };
    // "abcd" has four symbols, one short of the minimum. With "inserting" false or absent the
    // request counts as an update, so the unknown id "fresh" is not found instead of being
    // created. The password rule is tried on an update of "worker" too.
    const std::vector<Case> cases = {
        {without("id"), "Field \"id\" is missing or invalid."},
        {with("id", ""), "Field \"id\" is missing or invalid."},
        {without("name"), "Field \"name\" is missing or invalid."},
        {without("password"), "Field \"password\" is missing or invalid."},
        {with("password", "abcd"), "Field \"password\" cannot be empty, must have at least 5 symbols"},
        {with("password", ""), "Field \"password\" cannot be empty, must have at least 5 symbols"},
        {without("active"), "Field \"active\" is missing or invalid."},
        {without("role"), "Field \"role\" is missing or invalid."},
        {with("id", "worker"), "User account with \"Login (User Id)\"=worker already exists."},
        {with("inserting", false), "Failed to find user account with \"Login (User Id)\"=fresh"},
        {without("inserting"), "Failed to find user account with \"Login (User Id)\"=fresh"},
        {nlohmann::json{{"id", "worker"}, {"password", "abcd"}},
         "Field \"password\" cannot be empty, must have at least 5 symbols"},
        // The body reader's refusals.
        {with("inserting", "yes"), "Field \"inserting\" has an invalid type."},
        {with("active", "true"), "Field \"active\" has an invalid type."},
        {with("id", 5), "Field \"id\" has an invalid type."},
        {with("hash", "x"), "Unknown field \"hash\"."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.dump());
        const auto reply = write(testCase.body);
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_EQ(errorMessage(reply), testCase.message);
    }
    // Posted directly, because write takes a json value and could not produce this broken text.
    const auto unparsable = post("/odata/users", administrator, R"({"inserting": tru)");
    EXPECT_EQ(unparsable.result_int(), 400u);
    EXPECT_EQ(errorMessage(unparsable), "Failed to parse the request body.");
    // Three are "admin", "boss" and "worker"; a "fresh" account from any of the refused bodies
    // would make it four.
    EXPECT_EQ(list()["d"]["__count"], 3);
    EXPECT_EQ(
        account("worker"),
        nlohmann::json(
            {{"id", "worker"}, {"name", "worker name"}, {"role", "readWrite"}, {"active", true}, {"password", ""}}));
    // Shows that the refused update with "abcd" left the old password working, which the listed
    // account cannot tell, since its password is shown empty.
    EXPECT_TRUE(logsIn("worker", "Worker-Pw-55"));
    EXPECT_FALSE(logsIn("fresh", "Fresh-Pw-55"));
}

TEST_P(UsersEntitySetTest, ChangingOnlyActiveKeepsTheRest)
{
    addAccount("worker", "Worker-Pw-55", "readWrite");
    // Opened while the account is still active, so that the test can see what deactivation does to
    // a running session.
    const auto session = bearer(login("worker", "Worker-Pw-55"));
    const auto off = write({{"id", "worker"}, {"active", false}});
    ASSERT_EQ(off.result_int(), 201u) << off.body();
    EXPECT_EQ(nlohmann::json::parse(off.body()), nlohmann::json({{"value",
                                                                  {{"id", "worker"},
                                                                   {"role", "readWrite"},
                                                                   {"name", "worker name"},
                                                                   {"password", ""},
                                                                   {"active", false}}}}));
    // Deactivating ends the account's sessions and refuses its logins.
    EXPECT_EQ(get("/odata/ping", session).result_int(), 401u);
    // The password is right, so the refusal comes from the inactive account. The same password
    // works again after reactivation, hence it was kept and not cleared.
    EXPECT_FALSE(logsIn("worker", "Worker-Pw-55"));
    ASSERT_EQ(write({{"id", "worker"}, {"active", true}}).result_int(), 201u);
    EXPECT_TRUE(logsIn("worker", "Worker-Pw-55"));
    // A new password replaces the old one.
    ASSERT_EQ(write({{"id", "worker"}, {"password", secret("Other-Pw-66")}}).result_int(), 201u);
    EXPECT_FALSE(logsIn("worker", "Worker-Pw-55"));
    EXPECT_TRUE(logsIn("worker", "Other-Pw-66"));
    // None of the three updates named a role, so it must still be the one given at the start.
    EXPECT_EQ(account("worker")["role"], "readWrite");
}

TEST_P(UsersEntitySetTest, TheLastActiveAdministratorStays)
{
    // "admin" is the only other administrator; without it "boss" is the last one.
    ASSERT_EQ(write({{"id", "admin"}, {"active", false}}).result_int(), 201u);
    // Administrator rights can be lost in two ways, by a change of role and by deactivation, and
    // both must be refused for the last active one.
    for (const nlohmann::json& body :
         {nlohmann::json{{"id", "boss"}, {"role", "readWrite"}}, nlohmann::json{{"id", "boss"}, {"active", false}}}) {
        SCOPED_TRACE(body.dump());
        const auto reply = write(body);
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_EQ(errorMessage(reply),
                  "Failed to update user account, error: Failed to update user account with id = [boss]: this is "
                  "the only user with admin rights, after update there would be no active administrator.");
    }
    EXPECT_EQ(account("boss")["role"], "admin");
    EXPECT_EQ(account("boss")["active"], true);
    // The provider's other refusals come through the same way.
    const auto weak = write({{"id", "boss"}, {"password", "tulipmoc"}});
    EXPECT_EQ(errorMessage(weak), "Failed to update user account, error: The password is not secure.");
}

TEST_P(UsersEntitySetTest, OnlyAdministratorsLearnAnything)
{
    addAccount("reader", "Reader-Pw-55", "readOnly");
    addAccount("writer", "Writer-Pw-55", "readWrite");
    // The third one has the admin role but logs in with the default administrator password, and is
    // refused just like the other two.
    const Fields others[] = {bearer(login("reader", "Reader-Pw-55")), bearer(login("writer", "Writer-Pw-55")),
                             bearer(login("admin", defaultAdministratorPassword))};
    for (const auto& identity : others) {
        // An existing and a missing id alike: the refusal says why and nothing of the accounts.
        std::set<std::string> readRefusals;
        for (const std::string target : {"/odata/users", "/odata/users('boss')", "/odata/users('nobody')"}) {
            SCOPED_TRACE(target);
            const auto reply = get(target, identity);
            EXPECT_EQ(reply.result_int(), 403u);
            EXPECT_NE(reply.body().find("\"error\""), std::string::npos) << reply.body();
            readRefusals.insert(reply.body());
        }
        EXPECT_EQ(readRefusals.size(), 1u);
        std::set<std::string> writeRefusals;
        for (const nlohmann::json& body :
             {nlohmann::json{{"id", "boss"}, {"active", false}}, nlohmann::json{{"id", "nobody"}, {"active", false}}}) {
            // Both bodies are well formed, so the answer must depend on the identity and not on
            // whether the id exists. The name "boss" must not be echoed either.
            const auto reply = post("/odata/users", identity, body.dump());
            EXPECT_EQ(reply.result_int(), 403u);
            EXPECT_EQ(reply.body().find("boss"), std::string::npos) << reply.body();
            writeRefusals.insert(reply.body());
        }
        EXPECT_EQ(writeRefusals.size(), 1u);
    }
    // Without a session the answer is 401, as opposed to 403 for a session that lacks the right.
    // The check after it shows that none of the refused requests deactivated "boss".
    EXPECT_EQ(get("/odata/users").result_int(), 401u);
    EXPECT_EQ(account("boss")["active"], true);
    // An administrator asking for an id that does not exist.
    const auto missing = get("/odata/users('nobody')", administrator);
    EXPECT_EQ(missing.result_int(), 500u);
    EXPECT_TRUE(missing.body().empty());
}

INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, UsersEntitySetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Test names may hold letters, digits and underscores, so the
                             // parameter is turned into a plain word.
                             return info.param ? "PostgreSql" : "Sqlite";
                         });

} // namespace
