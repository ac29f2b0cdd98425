// The REST entity API's GET and POST frame over HTTP: who may use which entity set, keys and page
// options, and the fixed sets "ping" and "logLevels".

#include "support/HttpServerFixture.h"

#include <nlohmann/json.hpp>

using namespace quarvo::test;
namespace http = boost::beast::http;

namespace {

// Lets a test act under several rights at once: each account it adds gets its own session, and the
// returned headers select the caller of a request.
class EntityFrameTest : public HttpServerTest {
protected:
    // The password is derived from the id so that addAccount and login agree on it: "boss" signs
    // in with Pw-boss-1234. An id can therefore be used once per test, with the role given here.
    Fields token(const std::string& id, const std::string& role)
    {
        const std::string password = "Pw-" + id + "-1234";
        addAccount(id, password, role);
        return bearer(login(id, password));
    }
};

// A refusal of the API says why: the error body with the status as its code and a message.
std::string refusalMessage(const http::response<http::string_body>& reply)
{
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. That is no
    // object, so it ends in the failure below, which prints the body, and does not abort the test
    // with an exception.
    const auto body = nlohmann::json::parse(reply.body(), nullptr, false);
    if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) {
        ADD_FAILURE() << "a refusal without the error body: [" << reply.body() << "]";
        return {};
    }
    // The code is expected as text, "403" and not 403; value() with a text default throws when the
    // member has another type.
    EXPECT_EQ(body["error"].value("code", ""), std::to_string(reply.result_int())) << reply.body();
    const std::string message = body["error"].value("message", "");
    EXPECT_FALSE(message.empty()) << reply.body();
    return message;
}

// The identities of the route table, in column order.
enum Identity { None, UnknownRole, Reader, Writer, Admin, MustChange, IdentityCount };
// Indexed by Identity when a trace is written, so a new identity needs its name here at the same
// position, and a column in each status array.
const char* const identityNames[] = {"no token",  "unknown role", "readOnly",
                                     "readWrite", "admin",        "must change password"};

// Expected statuses: a refusal (401, 403), an exact status of a set that is built, or Passes for a
// set whose branch is not part of this build yet (any status but a refusal).
constexpr unsigned Passes = 0;
// The columns follow Identity: 401 without a token, 403 for an unknown role and for an account
// that must change its password, and no refusal for the three known roles.
constexpr std::array<unsigned, IdentityCount> readSet{401, 403, Passes, Passes, Passes, 403};
// As readSet, but the reader and the writer are refused too, which leaves the administrator alone.
constexpr std::array<unsigned, IdentityCount> adminSet{401, 403, 403, 403, Passes, 403};
// As readSet, but the reader is refused.
constexpr std::array<unsigned, IdentityCount> writeSet{401, 403, 403, Passes, Passes, 403};

// Sends each row of the table once per identity, six requests a row, against the same server. A
// change to the rights of a set has to be made in its row here as well.
TEST_F(EntityFrameTest, EverySetOfBothTablesAndDeleteByRole)
{
    // In the order of Identity, since the loop below picks the header by index. The empty first
    // entry sends no token. The last one needs no account of its own: the built-in administrator
    // signed in with the default password is the caller who must change it.
    const Fields identities[IdentityCount] = {
        {},
        token("guest", "guest"),
        token("reader", "readOnly"),
        token("writer", "readWrite"),
        token("boss", "admin"),
        bearer(login("admin", defaultAdministratorPassword)),
    };
    struct Case {
        http::verb method;
        std::string target;
        std::array<unsigned, IdentityCount> status;
    };
    std::vector<Case> cases = {
        {http::verb::get, "/odata/ping", {401, 403, 200, 200, 200, 403}},
        {http::verb::get, "/odata/logLevels", {401, 403, 200, 200, 200, 403}},
        {http::verb::get, "/odata/logLevels(2)", {401, 403, 200, 200, 200, 403}},
        // The login page reads the instance list without a token.
        {http::verb::get, "/odata/instances", {200, 403, 200, 200, 200, 403}},
        {http::verb::get, "/odata/appConfigs", {401, 403, 200, 200, 200, 403}},
        {http::verb::get, "/odata/scripts", {401, 403, 200, 200, 200, 403}},
        {http::verb::get, "/odata/tsdbs", {401, 403, 200, 200, 200, 403}},
        {http::verb::get, "/odata/configDb", {401, 403, 200, 200, 200, 403}},
        {http::verb::post, "/odata/login", {401, Passes, Passes, Passes, Passes, Passes}},
        {http::verb::get, "/odata/nothing", {401, 403, 400, 400, 400, 403}},
        {http::verb::post, "/odata/nothing", {401, 403, 403, 400, 400, 403}},
    };
    // For these two sets only the access check is judged here; the status after it is left open.
    for (const char* set : {"treeNodes", "statusData"}) {
        cases.push_back({http::verb::get, std::string("/odata/") + set, readSet});
    }
    for (const char* set : {"servers", "variableGroups", "variableByGroupId", "loggingNodes"}) {
        cases.push_back({http::verb::get, std::string("/odata/") + set, {401, 403, 200, 200, 200, 403}});
    }
    // Copies the administrator row and replaces the Admin column alone: adminGets(400) gives 401,
    // 403, 403, 403, 400, 403. The certificate writes below use it as well as the reads.
    const auto adminGets = [](unsigned status) {
        auto statuses = adminSet;
        statuses[Admin] = status;
        return statuses;
    };
    for (const char* set : {"users", "certificates", "certificatesTrusted", "certificatesIssuer", "crl"}) {
        cases.push_back({http::verb::get, std::string("/odata/") + set, adminGets(200)});
    }
    // The writer and administrator columns hold Passes, so these rows accept whatever a set makes
    // of a missing body or of the key 1, as long as it is neither 401 nor 403.
    for (const char* set : {"treeNodes", "loggingNodes", "discover", "tsdbs", "configDb", "appConfigs"}) {
        cases.push_back({http::verb::post, std::string("/odata/") + set, writeSet});
        cases.push_back({http::verb::merge, std::string("/odata/") + set + "(1)", writeSet});
        cases.push_back({http::verb::delete_, std::string("/odata/") + set + "(1)", writeSet});
    }
    // Only DELETE is listed for these two; their POST and MERGE follow below with the exact status
    // of an empty body.
    for (const char* set : {"servers", "variableGroups"}) {
        cases.push_back({http::verb::delete_, std::string("/odata/") + set + "(1)", writeSet});
    }
    for (const char* set : {"instances", "scripts", "users", "statusData"}) {
        cases.push_back({http::verb::post, std::string("/odata/") + set, adminSet});
        cases.push_back({http::verb::merge, std::string("/odata/") + set + "('x')", adminSet});
        cases.push_back({http::verb::delete_, std::string("/odata/") + set + "('x')", adminSet});
    }
    // Without a body or a valid id every certificate write is bad input.
    for (const char* set : {"certificates", "certificatesTrusted", "certificatesIssuer", "crl"}) {
        cases.push_back({http::verb::post, std::string("/odata/") + set, adminGets(400)});
        cases.push_back({http::verb::merge, std::string("/odata/") + set + "('x')", adminGets(400)});
        cases.push_back({http::verb::delete_, std::string("/odata/") + set + "('x')", adminGets(400)});
    }
    // Built sets that read a body: the request passes the access check and its empty body is refused.
    const std::array<unsigned, IdentityCount> writeBody{401, 403, 403, 400, 400, 403};
    // The 400 stands only where the role may write. The reader, and here the writer too, still get
    // 403, which shows that the rights are judged before the body is read.
    const std::array<unsigned, IdentityCount> adminBody{401, 403, 403, 403, 400, 403};
    for (const auto& [set, status] :
         {std::pair{"appConfigs", writeBody}, std::pair{"instances", adminBody}, std::pair{"scripts", adminBody},
          std::pair{"servers", writeBody}, std::pair{"variableGroups", writeBody}, std::pair{"discover", writeBody},
          std::pair{"tsdbs", writeBody}, std::pair{"configDb", writeBody}, std::pair{"loggingNodes", writeBody}}) {
        cases.push_back({http::verb::post, std::string("/odata/") + set + "(1)", status});
        cases.push_back({http::verb::merge, std::string("/odata/") + set + "(1)", status});
    }
    // A POST taken by the beginning of its element is judged by the same row.
    cases.push_back({http::verb::post, "/odata/usersAndMore", adminSet});
    for (const auto& testCase : cases) {
        for (int identity = 0; identity < IdentityCount; ++identity) {
            SCOPED_TRACE(std::string(http::to_string(testCase.method)) + " " + testCase.target + " as " +
                         identityNames[identity]);
            const auto reply = request(testCase.method, testCase.target, identities[identity]);
            const unsigned expected = testCase.status[identity];
            // Passes is 0, a number no HTTP reply has as its status, so it can share the array
            // with real statuses.
            if (expected == Passes) {
                EXPECT_NE(reply.result_int(), 401u);
                EXPECT_NE(reply.result_int(), 403u);
            } else {
                EXPECT_EQ(reply.result_int(), expected);
            }
            // Looks at the status received, not the expected one, so that every 401 and 403 in the
            // table is also checked for its error body.
            if (reply.result_int() == 401 || reply.result_int() == 403) {
                refusalMessage(reply);
            }
        }
    }
}

// The same status 403 comes with different texts, depending on the set, the method and the caller.
// The table holds one caller and one text per row.
TEST_F(EntityFrameTest, RefusalsSayWhyAndWhatToDo)
{
    const Fields writer = token("writer", "readWrite");
    const Fields reader = token("reader", "readOnly");
    const Fields mustChange = bearer(login("admin", defaultAdministratorPassword));
    struct Case {
        http::verb method;
        std::string target;
        // Points to one of the header sets declared in this test, which have to outlive the table.
        const Fields* identity;
        unsigned status;
        std::string message;
    };
    // An empty header set, for the request without a token.
    const Fields none;
    const std::vector<Case> cases = {
        // The administrator-only actions answer with their own texts.
        {http::verb::post, "/odata/statusData", &writer, 403, "Only administrators can reset statistics data"},
        {http::verb::post, "/odata/users", &writer, 403, "Only administrators can add/edit user accounts"},
        {http::verb::delete_, "/odata/users('x')", &writer, 403, "Only administrators can add/edit user accounts"},
        {http::verb::post, "/odata/certificatesTrusted", &writer, 403, "Only administrators can manage certificates."},
        {http::verb::delete_, "/odata/crl('x')", &writer, 403, "Only administrators can manage certificates."},
        // A write without the right, or a read of an administrator's set.
        {http::verb::post, "/odata/servers", &reader, 403, "Not authorized"},
        {http::verb::get, "/odata/users", &reader, 403, "Not authorized"},
        // A first login on the default password: change it first.
        {http::verb::get, "/odata/servers", &mustChange, 403, "The password must be changed first"},
        {http::verb::get, "/odata/servers", &none, 401, "No valid token"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(http::to_string(testCase.method)) + " " + testCase.target);
        const auto reply = request(testCase.method, testCase.target, *testCase.identity);
        EXPECT_EQ(reply.result_int(), testCase.status);
        // rfind with position 0 can match at the start only, so this tests a prefix: the reply may
        // go on after "Not authorized", but must not put anything before it.
        EXPECT_EQ(refusalMessage(reply).rfind(testCase.message, 0), 0u) << reply.body();
    }
}

// Both sets are fixed, so whole bodies can be compared. The cases show which parts of a request
// have an effect: a key selects a level, while page options and a filter change nothing.
TEST_F(EntityFrameTest, PingAndLogLevels)
{
    const Fields reader = token("reader", "readOnly");
    // The count is passed separately because it is not always the number of rows: logLevels(3)
    // returns one row with a __count of 6.
    const auto levels = [](std::initializer_list<std::pair<int, const char*>> rows, int count) {
        nlohmann::json results = nlohmann::json::array();
        for (const auto& [id, name] : rows) {
            results.push_back({{"id", id}, {"name", name}});
        }
        return nlohmann::json{{"d", {{"__count", count}, {"results", results}}}};
    };
    const auto allLevels =
        levels({{0, "Trace"}, {1, "Debug"}, {2, "Info"}, {3, "Warning"}, {4, "Errors"}, {5, "Critical Errors"}}, 6);
    // The outermost braces after "results" make an array of one object. Without them the value
    // would be the object itself and no reply would match.
    const nlohmann::json ping{{"d", {{"__count", 1}, {"results", {{{"id", 1}, {"status", "OK"}}}}}}};
    struct Case {
        std::string target;
        nlohmann::json body;
    };
    // An unknown level still gives a row: logLevels(9) answers id 9 with an empty name and a count
    // of 7. A key that is no number reads as 0, so 'abc' returns "Trace".
    const std::vector<Case> cases = {
        {"/odata/ping", ping},
        {"/odata/ping?$top=5", ping},
        {"/odata/ping?$skip=3", ping},
        {"/odata/ping(7)?a=1&b", ping},
        {"/odata/logLevels", allLevels},
        {"/odata/logLevels?$top=2&$skip=1", allLevels},
        {"/odata/logLevels?$top=&$skip=", allLevels},
        {"/odata/logLevels(3)", levels({{3, "Warning"}}, 6)},
        {"/odata/logLevels('3')", levels({{3, "Warning"}}, 6)},
        {"/odata/logLevels(9)", levels({{9, ""}}, 7)},
        {"/odata/logLevels('abc')", levels({{0, "Trace"}}, 6)},
        {"/odata/logLevels?$filter=id%20eq%204", allLevels},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        const auto reply = get(testCase.target, reader);
        // Stops at a wrong status, because the lines after it rely on a JSON body and parse()
        // throws on anything else.
        ASSERT_EQ(reply.result_int(), 200u);
        EXPECT_EQ(reply[http::field::content_type], "application/json");
        EXPECT_EQ(nlohmann::json::parse(reply.body()), testCase.body);
    }
    // Written indented, one member per line.
    EXPECT_NE(get("/odata/ping", reader).body().find("\n    \"d\": {"), std::string::npos);
}

// Every entity set that takes a POST body reads it through the one body reader: the same four
// refusals, with the same texts, before the set looks at anything.
TEST_F(EntityFrameTest, EveryPostSetRefusesBadBodiesAlike)
{
    // An administrator, since "users", "instances", "scripts", "statusData" and "certificates"
    // would refuse a lesser role with 403 before reading the body.
    const Fields boss = token("boss", "admin");
    // Each set with a member that must be text.
    const std::vector<std::pair<std::string, std::string>> sets{
        {"servers", "name"},
        {"variableGroups", "name"},
        {"appConfigs", "name"},
        {"instances", "name"},
        {"scripts", "name"},
        {"tsdbs", "name"},
        {"configDb", "type"},
        {"discover", "action"},
        {"users", "name"},
        {"statusData", "action"},
        {"certificates", "action"},
        {"treeNodes", "name"},
        {"loggingNodes", "display_name"},
    };
    for (const auto& [set, textMember] : sets) {
        // Built anew for each set because the third body uses the set's own member: for "discover"
        // it is {"action": 5}, and the message must name "action".
        const std::vector<std::pair<std::string, std::string>> bodies{
            {"{", "Failed to parse the request body."},
            {"[1]", "Request body must be a JSON object."},
            {"{\"" + textMember + "\": 5}", "Field \"" + textMember + "\" has an invalid type."},
            {"{\"noSuchMember\": 1}", "Unknown field \"noSuchMember\"."},
        };
        for (const auto& [body, message] : bodies) {
            SCOPED_TRACE(set + " with " + body);
            const auto reply = post("/odata/" + set, boss, body);
            EXPECT_EQ(reply.result_int(), 400u);
            EXPECT_EQ(errorMessage(reply), message);
        }
    }
    // Checked once after all 52 posts, 13 sets with four bodies each: a refused body must not
    // count as a configuration change.
    EXPECT_EQ(configChanges, 0);
}

// Covers targets that fail before any set is asked, and the odd forms that are still accepted.
// Since ping ignores its key and page options, its status shows only whether they could be read.
TEST_F(EntityFrameTest, KeysAndPageOptionsThatNoSetTakes)
{
    // A readWrite account passes the access check for POST too. A reader would get 403 for
    // "/odata/nothing", as the table of sets shows, and hide the 400 expected here.
    const Fields writer = token("writer", "readWrite");
    struct Case {
        http::verb method;
        std::string target;
        unsigned status;
    };
    // The limits come in pairs: 2147483647 and -2147483648 are accepted, one step further on
    // either side is refused. The text "%20-1x" decodes to a blank, -1 and an x, and is read as
    // -1.
    const std::vector<Case> cases = {
        // Text after the key keeps the whole element as the name.
        {http::verb::get, "/odata/ping(12)x", 400},
        {http::verb::get, "/odata/ping(12)", 200},
        {http::verb::get, "/odata/ping('12')", 200},
        {http::verb::get, "/odata/nothing", 400},
        {http::verb::post, "/odata/nothing", 400},
        {http::verb::post, "/odata/nothing(3)", 400},
        // Page options: a number in the signed 32-bit range, blanks and a sign before it, anything after.
        {http::verb::get, "/odata/ping?$top=abc", 400},
        {http::verb::get, "/odata/ping?$skip=-", 400},
        {http::verb::get, "/odata/ping?$top=2147483648", 400},
        {http::verb::get, "/odata/ping?$skip=-2147483649", 400},
        {http::verb::get, "/odata/ping?$top=2147483647", 200},
        {http::verb::get, "/odata/ping?$skip=-2147483648", 200},
        {http::verb::get, "/odata/ping?$top=%20-1x", 200},
        {http::verb::get, "/odata/ping?$top=0", 200},
        // POST refuses a malformed query text; GET leaves the bad piece out.
        {http::verb::post, "/odata/servers?a=1&b", 400},
        {http::verb::get, "/odata/ping?a=1&b", 200},
        {http::verb::get, "/odata/ping?a=1=2", 200},
        // Long elements are scanned, not matched by a recursive pattern.
        {http::verb::get, "/odata/ping(" + std::string(8000, '1') + ")", 200},
        {http::verb::get, "/odata/" + std::string(8000, '(') + "1", 400},
        {http::verb::post, "/odata/nothing(" + std::string(8000, 'a') + "1)", 400},
    };
    for (const auto& testCase : cases) {
        // Cut to 80 characters to keep the targets with 8000 characters out of the trace.
        SCOPED_TRACE(std::string(http::to_string(testCase.method)) + " " + testCase.target.substr(0, 80));
        const auto reply = request(testCase.method, testCase.target, writer);
        EXPECT_EQ(reply.result_int(), testCase.status);
        // These refusals have an empty body, unlike the 400 for a bad request body, which carries
        // an error message.
        if (testCase.status == 400) {
            EXPECT_TRUE(reply.body().empty()) << reply.body();
        }
    }
}

TEST_F(EntityFrameTest, TokenRefusalsAreLogged)
{
    // Has to exist before the request is sent, or the log line would be written before anything
    // collects it.
    LogCapture capture;
    EXPECT_EQ(get("/odata/ping").result_int(), 401u);
    // At least one line, so that further refusals logged meanwhile do not fail the test.
    EXPECT_GE(capture.count("process_odata_get_request: token validation failed"), 1u);
}

} // namespace
