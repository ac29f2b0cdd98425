/*
 * Sends Grafana's search and query requests to the HTTP server and checks the replies as well as
 * the OPC UA traffic they cause. One node-opcua server is shared by the suite; it prints a line
 * per request, and counting those lines shows whether reads are combined and sessions reused. Each
 * test starts with a configuration of one reachable and one unreachable server and six variables,
 * which are read as OPC UA history, as current OPC UA values or from the time series back end.
 * Tests of stored data fill a SQLite or InfluxDB back end and attach it with useBackEnd() before
 * they query. A target is a variable id, as a number or as "id | name", and a data point is a pair
 * of value and milliseconds since the epoch.
 */
#include "support/HttpServerFixture.h"

#include "configuration/Config.h"
#include "http/HttpServer.h"
#include "collection/OpcUaManager.h"
#include "peers/InfluxDbServer.h"
#include "peers/NodeOpcUaServer.h"
#include "support/InfluxDbTestBackend.h"
#include "support/SqlTestBackend.h"
#include "support/WaitUntil.h"

#include <opcua/client/Connection.h>
#include <opcua/security/OpcUaFileCertificateStore.h>

#include <botan/x509cert.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace quarvo::test;
using nlohmann::json;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::Variant;
namespace http = boost::beast::http;

namespace {

// A file that cannot be opened leaves the text empty, and json::parse throws on that, so a missing
// fixture fails the test instead of sending an empty body.
json fixture(const std::string& name)
{
    std::ifstream file(std::string(QUARVO_TESTS_DIR) + "/src/http/grafana/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

// Milliseconds since the Unix epoch of 2026-01-01T00:00:00Z plus minutes.
int64_t historyTime(int minutes) { return 1767225600000LL + minutes * 60000LL; }

// The history and live variables of a node-opcua server, shared by the tests of this file.
class GrafanaEndpointTest : public HttpServerTest {
protected:
    static void SetUpTestSuite()
    {
        NodeOpcUaServer::Options options;
        // The setup module lies in the "setup" folder beside the server's default script and
        // provides the history variables that SetUp() registers.
        options.setupModules.push_back(NodeOpcUaServer::defaultScript().parent_path() / "setup" /
                                       "history-variables.js");
        // requestsSeen() counts the lines this option makes the server print; without them its
        // counts would stay at zero.
        options.traceRequests = true;
        // The account that the user name connection of the secure connection test logs in with.
        options.users.push_back("operator:Op-Pw-4711");
        opcua = new NodeOpcUaServer(options);
    }

    static void TearDownTestSuite()
    {
        delete opcua;
        opcua = nullptr;
    }

    void SetUp() override
    {
        HttpServerTest::SetUp();
        // A skip in the base class's SetUp() returns from that function alone, so it has to be
        // checked here before its members are used.
        if (IsSkipped()) {
            return;
        }
        Config config;
        config.name = "Plant";
        // AddConfig() fills in config.id, which the instance settings and both servers need below.
        ASSERT_TRUE(manager->AddConfig(config));
        {
            // The instance settings are shared with the running server, so they are changed under
            // the lock. The id chosen here decides which servers' variables a search lists.
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.configId = config.id;
        }
        addAccount("viewer", "View-Pw-1234", "readOnly");
        reader = {{"Authorization", basic("viewer", "View-Pw-1234")}};

        nodeServer = addServer(config.id, "Node", opcua->endpointUrl());
        // The port was free a moment ago, so nothing is expected to answer there and connecting to
        // this server fails.
        goneServer =
            addServer(config.id, "Gone", "opc.tcp://127.0.0.1:" + std::to_string(NodeOpcUaServer::freeLoopbackPort()));
        // The group is stored before the variables because addVariable() puts its id into their
        // records.
        VariableGroup group;
        group.name = "Line";
        ASSERT_TRUE(manager->AddVariableGroup(group));
        groupId = group.id;
        // The search test relies on the order of these calls: Level is expected at index 0, Flow
        // at 1 and GoneLevel at 5.
        level =
            addVariable(nodeServer, "Level", "ns=1;s=History.Level", ReadFrom::opcuaServer, ReadType::HistoryReadRaw);
        flow = addVariable(nodeServer, "Flow", "ns=1;s=History.Flow", ReadFrom::opcuaServer, ReadType::HistoryReadRaw);
        live = addVariable(nodeServer, "Live", "ns=1;s=Live.Double", ReadFrom::opcuaServer, ReadType::Read);
        text = addVariable(nodeServer, "Text", "ns=1;s=Live.Text", ReadFrom::opcuaServer, ReadType::Read);
        // The same node as Live, but with the back end as its source. The two differ just in where
        // a range query looks for their values.
        logged = addVariable(nodeServer, "Logged", "ns=1;s=Live.Double", ReadFrom::tsdb, ReadType::Read);
        // The same node id as Level, on the server that cannot be reached.
        goneLevel = addVariable(goneServer, "GoneLevel", "ns=1;s=History.Level", ReadFrom::opcuaServer,
                                ReadType::HistoryReadRaw);
    }

    uint32_t addServer(uint32_t configId, const std::string& name, const std::string& url)
    {
        Server record;
        record.name = name;
        record.endpointUrl = url;
        // Ends up as the connection time-out of the client configuration and so limits how long a
        // query waits for the unreachable server.
        record.timeout = 3000;
        EXPECT_TRUE(manager->AddServer(record, configId));
        return record.id;
    }

    // Adds one variable to the group made in SetUp() and returns its database id. A failed
    // insertion is reported but does not stop the caller.
    uint32_t addVariable(uint32_t serverId, const std::string& name, const std::string& nodeId, ReadFrom from,
                         ReadType type)
    {
        // AddLoggingVariables() takes a list and writes the new ids back into it, so the id is
        // read from the list after the call.
        std::vector<LoggingVariable> records(1);
        LoggingVariable& variable = records.front();
        variable.serverId = serverId;
        variable.groupId = groupId;
        variable.displayName = name;
        variable.opcNodeId = nodeId;
        variable.readFrom = from;
        variable.readType = type;
        variable.historizing = type != ReadType::Read;
        EXPECT_TRUE(manager->AddLoggingVariables(records));
        return records.front().id;
    }

    // The documented query with the range and the targets replaced.
    static std::string query(const std::string& from, const std::string& to, const json& targets)
    {
        // Starting from the documented body keeps members such as maxDataPoints, which the
        // endpoint insists on.
        json body = fixture("query.json");
        body["range"]["from"] = from;
        body["range"]["to"] = to;
        body["targets"] = json::array();
        char refId = 'A';
        // The targets keep their JSON type, so a number is sent as a number and a text as a text.
        // refId counts up from "A": three targets get A, B and C.
        for (const auto& target : targets) {
            body["targets"].push_back({{"target", target}, {"refId", std::string(1, refId++)}, {"type", "timeserie"}});
        }
        return body.dump();
    }

    // The items of a reply by target.
    static std::map<std::string, json> items(const Response& reply)
    {
        // The keys are the targets as the reply spells them. A target sent as the number 5 is
        // looked up as "5", one sent as "5 | Live" under that whole text.
        std::map<std::string, json> byTarget;
        for (const auto& item : json::parse(reply.body())) {
            byTarget[item["target"].get<std::string>()] = item["datapoints"];
        }
        return byTarget;
    }

    // How many requests of the type the OPC UA server has received so far, as far as its output
    // has been read.
    static size_t requestsSeen(const std::string& type)
    {
        const std::string output = opcua->output();
        // The space at the end makes the type match as a whole word, so a longer name that starts
        // the same way is not counted.
        const std::string line = "REQUEST " + type + " ";
        size_t count = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
            ++count;
        }
        return count;
    }

    // The count of requests of the type since `before`, once it has reached `expected`: the server
    // prints a request's line before it answers, but the line may reach the test after the reply.
    static size_t requestsSeenSince(const std::string& type, size_t before, size_t expected)
    {
        // The result of the wait is ignored on purpose: after ten seconds without enough lines the
        // count below is simply too small, and the caller's comparison reports it.
        waitUntil([&] { return requestsSeen(type) - before >= expected; }, std::chrono::seconds(10));
        // Counted afresh, so a surplus request printed by now shows up as a number above
        // `expected`.
        return requestsSeen(type) - before;
    }

    // The fixture keeps its own reference, so the back end lives as long as the test that attached
    // it.
    void useBackEnd(std::shared_ptr<TimeSeriesDb> backEnd)
    {
        tsdb = std::move(backEnd);
        server->setTsdbManager(tsdb);
    }

    static inline NodeOpcUaServer* opcua = nullptr;
    Fields reader;
    // The ids the configuration database hands out in SetUp(), used as targets and as handles of
    // stored values.
    uint32_t nodeServer = 0;
    uint32_t goneServer = 0;
    uint32_t groupId = 0;
    uint32_t level = 0;
    uint32_t flow = 0;
    uint32_t live = 0;
    uint32_t text = 0;
    uint32_t logged = 0;
    uint32_t goneLevel = 0;
    std::shared_ptr<TimeSeriesDb> tsdb;
};

TEST_F(GrafanaEndpointTest, ConnectionTestAndMethodsWithoutABody)
{
    struct Case {
        http::verb method;
        std::string target;
        unsigned status;
    };
    // A known path answers GET and OPTIONS with 200. On a path that is served, PUT and DELETE give
    // 400, HEAD and PATCH 405. POST has no meaning on the base path, so it gives 404 there like an
    // unknown path.
    for (const Case& entry : std::vector<Case>{{http::verb::get, "/grafana/", 200},
                                               {http::verb::get, "/grafana", 200},
                                               {http::verb::options, "/grafana/query", 200},
                                               {http::verb::get, "/grafana/annotations", 404},
                                               {http::verb::options, "/grafana/other/path", 404},
                                               {http::verb::put, "/grafana/query", 400},
                                               {http::verb::delete_, "/grafana/search", 400},
                                               {http::verb::head, "/grafana/query", 405},
                                               {http::verb::patch, "/grafana/query", 405},
                                               {http::verb::post, "/grafana/annotations", 404},
                                               {http::verb::post, "/grafana", 404}}) {
        const auto reply = request(entry.method, entry.target, reader, "{}");
        EXPECT_EQ(reply.result_int(), entry.status) << entry.method << " " << entry.target;
        EXPECT_TRUE(reply.body().empty()) << entry.target;
        // Expected on the error replies as well: without this header a browser would hide even the
        // status from a page of another origin.
        EXPECT_EQ(reply[http::field::access_control_allow_origin], "*");
        EXPECT_EQ(reply[http::field::content_type], "application/json");
    }
}

TEST_F(GrafanaEndpointTest, SearchAndQueryNeedReadRights)
{
    // Differs from "viewer" in the last argument; with it false, even the correct password is
    // answered with 401 below.
    addAccount("sleeper", "Sleep-Pw-1234", "readOnly", false);
    const std::string body = fixture("search.json").dump();
    // 401 stands for credentials that are missing, wrong or unreadable. The scheme does not
    // matter: a malformed Basic value and an unknown bearer token are treated alike.
    EXPECT_EQ(post("/grafana/search", {}, body).result_int(), 401);
    EXPECT_EQ(post("/grafana/search", {{"Authorization", basic("viewer", "wrong")}}, body).result_int(), 401);
    EXPECT_EQ(post("/grafana/query", {{"Authorization", basic("sleeper", "Sleep-Pw-1234")}}, body).result_int(), 401);
    EXPECT_EQ(post("/grafana/query", {{"Authorization", "Basic !!!"}}, body).result_int(), 401);
    EXPECT_EQ(post("/grafana/search", bearer("not-a-token"), body).result_int(), 401);
    EXPECT_EQ(post("/grafana/search", reader, body).result_int(), 200);
    // A login token and a verified token work as for the entity API.
    EXPECT_EQ(post("/grafana/search", bearer(login("viewer", "View-Pw-1234")), body).result_int(), 200);
    EXPECT_EQ(post("/grafana/search", jwtHeader(jwt({"kzl-read"})), body).result_int(), 200);
    // This token is verified but lacks the role for reading, hence 403 and not 401.
    EXPECT_EQ(post("/grafana/search", jwtHeader(jwt({"other"})), body).result_int(), 403);
}

TEST_F(GrafanaEndpointTest, SearchListsTheLoggedVariablesInBothForms)
{
    auto reply = post("/grafana/search", reader, fixture("search.json").dump());
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    const json names = json::parse(reply.body());
    // The six variables of SetUp(), GoneLevel included: listing them needs no connection to their
    // servers.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], std::to_string(level) + " | Level");
    EXPECT_EQ(names[5], std::to_string(goneLevel) + " | GoneLevel");

    reply = post("/grafana/search", reader, fixture("search-key-value.json").dump());
    ASSERT_EQ(reply.result_int(), 200);
    const json objects = json::parse(reply.body());
    ASSERT_EQ(objects.size(), 6u);
    // In this form the value is the bare id as a number, and the name stands apart from it.
    EXPECT_EQ(objects[1], json({{"text", "Flow"}, {"value", flow}, {"type", "variable"}}));

    // A server of another collector configuration is not listed.
    Config other;
    other.name = "Other";
    ASSERT_TRUE(manager->AddConfig(other));
    const uint32_t stranger = addServer(other.id, "Stranger", opcua->endpointUrl());
    addVariable(stranger, "Elsewhere", "ns=1;s=Live.Double", ReadFrom::tsdb, ReadType::Read);
    // Still six, although a seventh variable exists now. The body names no format, which is
    // accepted too.
    EXPECT_EQ(json::parse(post("/grafana/search", reader, "{}").body()).size(), 6u);
}

TEST_F(GrafanaEndpointTest, HistoryTargetsOfOneServerShareOneReadAndMissingServersAreSkipped)
{
    // The server's output also holds the requests of earlier tests, so a count means something
    // only as a difference from this one.
    const size_t before = requestsSeen("HistoryReadRequest");
    const auto reply = post("/grafana/query", reader,
                            query("2026-01-01T00:00:30.000Z", "2026-01-01T00:03:30.000Z",
                                  {std::to_string(level) + " | Level", std::to_string(flow) + " | Flow",
                                   std::to_string(goneLevel) + " | GoneLevel"}));
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    // Level and Flow are nodes of one server and go out in a single request. GoneLevel adds none,
    // as its server is never reached.
    EXPECT_EQ(requestsSeenSince("HistoryReadRequest", before, 1), 1u);
    const json series = json::parse(reply.body());
    // Ascending target text; the ids have one digit here.
    ASSERT_EQ(series.size(), 2u) << reply.body();
    EXPECT_EQ(series[0]["target"], std::to_string(level) + " | Level");
    EXPECT_EQ(series[1]["target"], std::to_string(flow) + " | Flow");
    // The bounds come with the raw values in the range.
    const json& points = series[0]["datapoints"];
    // The range runs from 0:30 to 3:30 and so contains the values of minutes 1, 2 and 3.
    ASSERT_GE(points.size(), 3u);
    // Searched for instead of indexed, because a bounding value may stand before the first raw
    // value.
    EXPECT_TRUE(std::find(points.begin(), points.end(), json::array({11.0, historyTime(1)})) != points.end())
        << points.dump();
    EXPECT_TRUE(std::find(points.begin(), points.end(), json::array({13.0, historyTime(3)})) != points.end());
}

TEST_F(GrafanaEndpointTest, EqualFromAndToReadCurrentValuesEvenForBackEndVariables)
{
    // A range of no length asks for the present value. Logged is included although no back end is
    // attached in this test.
    const auto reply = post("/grafana/query", reader,
                            query("2026-01-01T00:00:30.000Z", "2026-01-01T00:00:30.000Z",
                                  {json(logged), std::to_string(text) + " | Text", json(live)}));
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    auto byTarget = items(reply);
    ASSERT_EQ(byTarget.size(), 3u) << reply.body();
    // Logged and Live name the same node, so both must show its value, 42.5. [0][0] is the value
    // of the first point; its time is not compared.
    EXPECT_EQ(byTarget[std::to_string(logged)][0][0], 42.5);
    EXPECT_EQ(byTarget[std::to_string(live)][0][0], 42.5);
    EXPECT_EQ(byTarget[std::to_string(text) + " | Text"][0][0], "running");
}

TEST_F(GrafanaEndpointTest, TargetsThatAreNotNumbers)
{
    // "~" marks a Grafana template: ignored. A text that is no id ends the processing with 500,
    // keeping what was filed before it.
    const auto reply =
        post("/grafana/query", reader,
             query("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", {json(live), "~abc", "abc", json(text)}));
    EXPECT_EQ(reply.result_int(), 500);
    const auto byTarget = items(reply);
    // Live was handled before "abc" stopped the processing; Text stands behind it and is therefore
    // missing.
    EXPECT_EQ(byTarget.size(), 1u) << reply.body();
    EXPECT_EQ(byTarget.count(std::to_string(live)), 1u);

    // "0" and "99999" can be read as ids but belong to no variable. They are passed over like the
    // template, which leaves an empty list and no error.
    const auto ignored = post("/grafana/query", reader,
                              query("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", {"~abc", "0", "99999"}));
    EXPECT_EQ(ignored.result_int(), 200);
    EXPECT_EQ(ignored.body(), "[]");
}

TEST_F(GrafanaEndpointTest, MalformedBodiesAreBadRequests)
{
    // The unchanged body is tried first, so that each 400 below can be put down to the one change
    // made to it.
    const std::string valid = query("2026-01-01T00:00:00.000Z", "2026-01-01T00:01:00.000Z", {json(live)});
    EXPECT_EQ(post("/grafana/query", reader, valid).result_int(), 200);
    // Parses a fresh copy per call, so changes do not add up from one case to the next.
    const auto changed = [&](const std::function<void(json&)>& change) {
        json body = json::parse(valid);
        change(body);
        return body.dump();
    };
    // Members that are missing, of the wrong type or negative, followed by two bodies that are
    // valid JSON but no objects.
    const std::vector<std::string> bad{
        changed([](json& body) { body.erase("range"); }),
        changed([](json& body) { body.erase("maxDataPoints"); }),
        changed([](json& body) { body["maxDataPoints"] = "550"; }),
        changed([](json& body) { body["maxDataPoints"] = -1; }),
        changed([](json& body) { body["range"] = "now-6h"; }),
        changed([](json& body) { body["range"]["from"] = 5; }),
        changed([](json& body) { body["range"]["to"] = "yesterday"; }),
        changed([](json& body) { body["targets"] = "A"; }),
        changed([](json& body) { body["targets"][0] = 5; }),
        changed([](json& body) { body["targets"][0]["target"] = -5; }),
        changed([](json& body) { body["targets"][0]["target"] = 1.5; }),
        changed([](json& body) { body["targets"][0]["target"] = json::array(); }),
        "[]",
        "5",
    };
    for (const auto& body : bad) {
        const auto reply = post("/grafana/query", reader, body);
        EXPECT_EQ(reply.result_int(), 400) << body;
        EXPECT_TRUE(reply.body().empty()) << body;
    }
    // Search checks its body in the same way: "format" has to be a text and the body an object.
    EXPECT_EQ(post("/grafana/search", reader, R"({"format": 5})").result_int(), 400);
    EXPECT_EQ(post("/grafana/search", reader, "[]").result_int(), 400);
    // Text that is no JSON at all is the client's fault like any other body Grafana would not send.
    for (const std::string target : {"/grafana/search", "/grafana/query"}) {
        for (const std::string body : {"{", "not json", ""}) {
            const auto reply = post(target, reader, body);
            EXPECT_EQ(reply.result_int(), 400) << target << " " << body;
            EXPECT_TRUE(reply.body().empty()) << target << " " << body;
        }
    }
}

TEST_F(GrafanaEndpointTest, BackEndTargetsReadFromSqlite)
{
    DbSettings settings;
    settings.type = "SQLite";
    // A new file in the test's own folder, so the query can find no values but those written
    // below.
    settings.path = folder.file("tsdb.sqlite");
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
    settings.connectionWaitTimeInSeconds = 5;
    auto backEnd = std::make_shared<SqlTestBackend>(settings);
    ASSERT_TRUE(backEnd->Init(false, true)) << backEnd->getLastError();
    // The default value type "real" keeps integers in the number column.
    ASSERT_TRUE(backEnd->writeUnits({unitOf(logged, int32_t(-7), "2026-01-01 00:00:01.000"),
                                     unitOf(logged, 2.5, "2026-01-01 00:00:02.000"),
                                     unitOf(logged, "idle", "2026-01-01 00:00:03.000"),
                                     unitOf(logged, int64_t(123456), "2026-01-01 00:00:04.000")}))
        << backEnd->getLastError();
    useBackEnd(backEnd);
    const auto reply =
        post("/grafana/query", reader, query("2026-01-01T00:00:00.000Z", "2026-01-01T00:01:00.000Z", {json(logged)}));
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    // One series may mix numbers and texts. Its times are offsets from minute 0: 00:00:02.000
    // becomes historyTime(0) + 2000. The JSON library compares numbers by value, so -7 would match
    // -7.0 as well.
    const json expected =
        json::array({json::array({-7, historyTime(0) + 1000}), json::array({2.5, historyTime(0) + 2000}),
                     json::array({"idle", historyTime(0) + 3000}), json::array({123456, historyTime(0) + 4000})});
    EXPECT_EQ(items(reply)[std::to_string(logged)], expected) << reply.body();
}

TEST_F(GrafanaEndpointTest, SessionConnectionsAreReusedPerHttpConnectionAndClosedWithIt)
{
    boost::asio::io_context client;
    const std::string body = query("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", {json(live)});
    // Sends the query over a given stream, so the test decides which HTTP connection carries it.
    // The range has no length, so answering it needs an OPC UA session for the current value.
    const auto ask = [&](boost::beast::tcp_stream& stream) {
        http::request<http::string_body> message{http::verb::post, "/grafana/query", 11};
        message.set(http::field::host, "127.0.0.1");
        message.set(http::field::authorization, basic("viewer", "View-Pw-1234"));
        message.keep_alive(true);
        message.body() = body;
        // Sets Content-Length from the body, so this has to come after the body is assigned.
        message.prepare_payload();
        http::write(stream, message);
        boost::beast::flat_buffer buffer;
        Response reply;
        http::read(stream, buffer, reply);
        return reply;
    };
    // Both baselines are taken before the first query, as earlier tests have opened and closed
    // sessions on the shared server.
    const size_t before = requestsSeen("CreateSessionRequest");
    const size_t closedBefore = requestsSeen("CloseSessionRequest");
    {
        boost::beast::tcp_stream first(client);
        first.expires_after(std::chrono::seconds(30));
        first.connect(endpoint());
        EXPECT_EQ(ask(first).result_int(), 200);
        EXPECT_EQ(ask(first).result_int(), 200);
        // Two queries over the same HTTP connection, one session: the second query found the first
        // one's connection still open.
        EXPECT_EQ(requestsSeenSince("CreateSessionRequest", before, 1), 1u);

        // `first` is still open here. A session is not shared between HTTP connections, so this
        // one brings the count to 2.
        boost::beast::tcp_stream second(client);
        second.expires_after(std::chrono::seconds(30));
        second.connect(endpoint());
        EXPECT_EQ(ask(second).result_int(), 200);
        EXPECT_EQ(requestsSeenSince("CreateSessionRequest", before, 2), 2u);
    }
    // Closing the HTTP connections ends their OPC UA sessions.
    EXPECT_TRUE(
        waitUntil([&] { return requestsSeen("CloseSessionRequest") - closedBefore >= 2; }, std::chrono::seconds(20)));
    const auto lines = log.lines();
    // The server's own log has to agree with the trace: one line for each of the two sessions.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.text.rfind("Disconnecting session", 0) == 0; }),
              2);
}

TEST_F(GrafanaEndpointTest, SecureAndUserNameConnectionsFollowTheServerRecord)
{
    Config config;
    config.name = "Secure";
    ASSERT_TRUE(manager->AddConfig(config));
    Server secure;
    secure.name = "Secure";
    secure.endpointUrl = opcua->endpointUrl();
    secure.timeout = 5000;
    // Mode 2 becomes policy Basic256Sha256 with signing and encryption, as the checks of the
    // configuration below show.
    secure.security_mode = 2;
    ASSERT_TRUE(manager->AddServer(secure, config.id));
    Server user;
    user.name = "User";
    user.endpointUrl = opcua->endpointUrl();
    user.timeout = 5000;
    // Token type 1 selects a user name and password. The password is stored encrypted, and
    // GetConfigByServerId() has to put the plain text into the token.
    user.json = nlohmann::json({{"identityTokenType", 1},
                                {"userName", "operator"},
                                {"password", TEV::kzl::Helper::encrypt(secret("Op-Pw-4711"))}})
                    .dump();
    ASSERT_TRUE(manager->AddServer(user, config.id));
    Server wrong = user;
    // The copy carries the id of the record it was made from, so the id is cleared before the copy
    // is added as a server of its own.
    wrong.id = 0;
    wrong.name = "Wrong";
    wrong.json = nlohmann::json({{"identityTokenType", 1}, {"userName", "operator"}, {"password", "not-it"}}).dump();
    ASSERT_TRUE(manager->AddServer(wrong, config.id));

    boost::asio::io_context io;
    // The socket is not connected to anything: the test calls the session's methods directly and
    // no HTTP request passes through it.
    auto session = std::make_shared<HttpServer>(boost::asio::ip::tcp::socket(io),
                                                std::make_shared<const std::string>(root), [] {});
    session->setConfigDbManager(manager);

    TEV::OpcUa::ClientConfiguration configuration;
    ASSERT_TRUE(session->GetConfigByServerId(configuration, secure.id));
    EXPECT_EQ(configuration.securityMode.policyId, TEV::OpcUa::SecurityPolicyId::Basic256Sha256);
    EXPECT_EQ(configuration.securityMode.messageSecurityMode, TEV::OpcUa::MessageSecurityMode::SignAndEncrypt);
    EXPECT_EQ(configuration.serverInfo.endpointUrl, opcua->endpointUrl());
    // The 5000 of the server record arrives unchanged.
    EXPECT_EQ(configuration.connectionSettings.timeoutConnection, 5000u);
    EXPECT_FALSE(configuration.connectionSettings.autoReconnect);
    EXPECT_TRUE(configuration.createSession);
    ASSERT_TRUE(session->GetConfigByServerId(configuration, user.id));
    // identityToken points to a base type. The cast yields null for another kind of token, which
    // the assertion below catches before the members are read.
    const auto token = std::dynamic_pointer_cast<TEV::OpcUa::UserNameIdentityToken>(configuration.identityToken);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->userName, "operator");
    EXPECT_EQ(std::string(token->password.begin(), token->password.end()), "Op-Pw-4711");
    // The template's own token stays anonymous.
    EXPECT_FALSE(std::dynamic_pointer_cast<TEV::OpcUa::UserNameIdentityToken>(
        globalConfig.getClientConfiguration().identityToken));

    // A record that is not there: no connection, an error line, and a later try once it exists.
    EXPECT_FALSE(session->GetConfigByServerId(configuration, 999));
    EXPECT_FALSE(session->getConnection(999));
    EXPECT_TRUE(log.contains(spdlog::level::err, "HTTP server: Failed to create connection at"));

    // The test server's certificate is not trusted until it is added to the trusted list.
    TEV::OpcUa::OperationResult result;
    // Connecting has to fail here; the certificate is added to the trusted list just below.
    session->connectSessionConnection(secure.id, result);
    EXPECT_FALSE(result.isGood());
    const Botan::X509_Certificate certificate(opcua->serverCertificate());
    ASSERT_TRUE(globalConfig.getCertificateStore()->addTrustedCertificate(certificate).isGood());
    // Discards what the session holds from the refused attempt, so the next connection is made
    // with the certificate already trusted.
    session->dropUaConnections();

    // The password is encrypted for the server's certificate, which is trusted now.
    auto connection = session->connectSessionConnection(user.id, result);
    EXPECT_TRUE(result.isGood()) << result.toString();
    // The session keeps the connection under the server's id and hands out the same object again.
    EXPECT_EQ(session->getConnection(user.id), connection);
    // The same user with another password: the certificate is trusted by now, so the failure comes
    // from the login.
    session->connectSessionConnection(wrong.id, result);
    EXPECT_FALSE(result.isGood()) << result.toString();

    auto secured = session->connectSessionConnection(secure.id, result);
    ASSERT_TRUE(result.isGood()) << result.toString();
    EXPECT_EQ(secured->getConfiguration().securityMode.messageSecurityMode,
              TEV::OpcUa::MessageSecurityMode::SignAndEncrypt);

    // Taken just before the session ends, so closes that were already traced do not count.
    const size_t closed = requestsSeen("CloseSessionRequest");
    // `connection` and `secured` are still in scope, so the two close requests must come from the
    // end of the HTTP session and not from the test letting go of them.
    session.reset();
    EXPECT_TRUE(waitUntil([&] { return requestsSeen("CloseSessionRequest") - closed >= 2; }, std::chrono::seconds(20)));
}

TEST_F(GrafanaEndpointTest, BackEndTargetsReadFromInfluxDb)
{
    // The test needs an installed influxd and reports itself as skipped without one.
    if (InfluxDbServer::skipHere()) {
        GTEST_SKIP() << "influxd is not installed";
    }
    auto& influx = InfluxDbServer::shared();
    auto settings = influxSettings(influx.host(), influx.port(), R"({"version":"1.6","precision":"ms"})");
    // The InfluxDB server is shared, so this test writes under a name of its own.
    settings.path = "grafana_read";
    settings.userName = influx.user();
    settings.password = influx.password();
    auto backEnd = std::make_shared<InfluxDbTestBackend>(settings);
    ASSERT_TRUE(backEnd->Init(true, false)) << backEnd->getLastError();
    // The names belong to the handle `logged`, which the records below carry as their
    // clientHandle.
    backEnd->setNames(logged, "grafana", "n=logged");
    // Builds a record for Logged stamped with the given number of seconds after minute 0 of the
    // history.
    const auto unit = [this](const Variant& value, int seconds) {
        TEV::kzl::StorageUnit record;
        record.data.clientHandle = logged;
        record.data.dataValue.value = value;
        record.data.dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(historyTime(0) + seconds * 1000);
        return record;
    };
    // AddToBatch() collects the records and WriteBatch() below sends them, so there is nothing to
    // query before that.
    ASSERT_TRUE(backEnd->AddToBatch(unit(Variant(1.25), 1)));
    ASSERT_TRUE(backEnd->AddToBatch(unit(Variant(int32_t(-9)), 2)));
    ASSERT_TRUE(backEnd->AddToBatch(unit(Variant("idle"), 3)));
    ASSERT_TRUE(backEnd->WriteBatch()) << backEnd->getLastError();
    useBackEnd(backEnd);
    const auto reply =
        post("/grafana/query", reader, query("2026-01-01T00:00:00.000Z", "2026-01-01T00:01:00.000Z", {json(logged)}));
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    // The same form as from SQLite: a fraction, a whole number and a text in one series, with
    // times to the millisecond.
    const json expected =
        json::array({json::array({1.25, historyTime(0) + 1000}), json::array({-9, historyTime(0) + 2000}),
                     json::array({"idle", historyTime(0) + 3000})});
    EXPECT_EQ(items(reply)[std::to_string(logged)], expected) << reply.body();
}

TEST_F(GrafanaEndpointTest, LastValueStandsInForAnEmptyBackEndRange)
{
    DbSettings settings;
    settings.type = "SQLite";
    settings.path = folder.file("empty.sqlite");
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
    settings.connectionWaitTimeInSeconds = 5;
    // Nothing is written to this back end, so a range query finds no stored value and the last
    // collected one has to stand in.
    auto backEnd = std::make_shared<SqlTestBackend>(settings);
    ASSERT_TRUE(backEnd->Init(false, true)) << backEnd->getLastError();
    useBackEnd(backEnd);
    auto collection = std::make_shared<OpcUaManager>();
    TEV::OpcUa::DataValue last(Variant(7.5));
    // One hour before the first range starts, so the value already held when that range began.
    last.serverTimestamp.parse("2025-12-31T23:00:00Z");
    // Last values are filed under the variable's id, the same number the query uses as its target.
    collection->lastValues[logged].dataValue = last;
    server->setOpcUaManager(collection);
    const std::string target = std::to_string(logged);

    // At the range end, or at its start for a range ending in the future.
    auto reply =
        post("/grafana/query", reader, query("2026-01-01T00:00:00.000Z", "2026-01-01T00:01:00.000Z", {json(logged)}));
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    // The range ends in the past, so the point is set at its end, minute 1, and not at the time of
    // the value.
    EXPECT_EQ(items(reply)[target], json::array({json::array({7.5, historyTime(1)})})) << reply.body();
    reply =
        post("/grafana/query", reader, query("2026-01-01T00:00:00.000Z", "2099-01-01T00:00:00.000Z", {json(logged)}));
    // The end in 2099 is still to come, so the same value is set at the start of the range, minute
    // 0.
    EXPECT_EQ(items(reply)[target], json::array({json::array({7.5, historyTime(0)})})) << reply.body();
    // A last value newer than the range start gives an empty series.
    reply =
        post("/grafana/query", reader, query("2025-12-31T00:00:00.000Z", "2025-12-31T00:01:00.000Z", {json(logged)}));
    // This range lies on 2025-12-31 just after midnight, while the value dates from 23:00 that day
    // and says nothing about it. The target is still listed, with no points.
    ASSERT_EQ(items(reply).count(target), 1u) << reply.body();
    EXPECT_TRUE(items(reply)[target].empty());
    // Detaches the collection before the local object that owns it goes out of scope.
    server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
}

} // namespace
