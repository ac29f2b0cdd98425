// POST "discover" over HTTP against the node-opcua plant with the real interpreter: a walk started,
// polled and applied, the refusals of each action, a failed "process" that leaves nothing behind,
// cancelling a walk, deleting what the un-select script drops, and transactions nobody polls.

#include "EntitySetFixture.h"

#include "browse/BrowserManager.h"
#include "peers/NodeOpcUaServer.h"
#include "support/PythonRunnerTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/FileUtils.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <set>

using namespace quarvo::test;
using nlohmann::json;
using TEV::kzl::BrowserManager;

namespace {

// The modules lie in "setup" beside the server's default script, so they are found from wherever
// that script is.
std::filesystem::path discoverySetupModule(const std::string& name)
{
    return NodeOpcUaServer::defaultScript().parent_path() / "setup" / name;
}

// One plant server serves the whole suite, while the variable group and the server record are made
// anew for each test. A test builds a body with start(), sends it with discover() or walk(),
// follows it with status() and reads the outcome from the database with logged(). Transactions
// live in the BrowserManager, not in the fixture, and have to be cleared away after each test.
class DiscoverEntitySetTest : public EntitySetTest {
protected:
    static void SetUpTestSuite()
    {
        readyRunner();
        // Every Browse is held 20 ms, so that a walk of the grid lasts long enough to be cancelled.
        ScopedEnvironment delay("QUARVO_TEST_SERVICE_DELAY_MS", "20");
        NodeOpcUaServer::Options options;
        options.setupModules = {discoverySetupModule("plant-address-space.js"),
                                discoverySetupModule("grid-of-folders.js"),
                                discoverySetupModule("trace-browse-requests.js")};
        // Forty folders, browsed one at a time at 20 ms each, take at least 0.8 seconds, which
        // leaves time for a cancel to arrive.
        options.settings = {"grid.folders=40", "grid.variables=10"};
        // Made while the delay variable is still set; the variable's scope ends with this
        // function.
        opcua = new NodeOpcUaServer(options);
    }

    static void TearDownTestSuite()
    {
        delete opcua;
        opcua = nullptr;
    }

    void SetUp() override
    {
        EntitySetTest::SetUp();
        // Without this check a skipped test would go on to use a manager that the base class may
        // not have set up.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        writer = session("writer", "readWrite");
        VariableGroup group;
        group.name = "Fast";
        // The first test looks for 250 on a stored variable: the walk's request never mentions it,
        // so it can only have come from the group.
        group.publishingInterval = 250;
        group.samplingInterval = 125;
        ASSERT_TRUE(manager->AddVariableGroup(group));
        // AddVariableGroup fills in the id, as AddServer does below, so both are read only after
        // the call succeeded.
        groupId = group.id;
        Server record;
        record.name = "Plant";
        record.endpointUrl = opcua->endpointUrl();
        record.timeout = 5000;
        // No limits for browsing here; the test that cancels a walk replaces this text to slow the
        // walk down.
        record.json = "{}";
        ASSERT_TRUE(manager->AddServer(record));
        serverId = record.id;
    }

    void TearDown() override
    {
        // The registry and the server outlive the test: transactions it left behind are removed
        // now, so that their sessions do not close during a later test that counts sessions.
        auto browsers = BrowserManager::GetInstance();
        // With a limit of zero whatever is left counts as idle, so the next call removes it
        // without waiting. The default is put back at once, which also undoes the short limit set
        // by TransactionsNobodyPollsAreRemovedAndTheirSessionsClosed.
        browsers->SetIdleLimit(std::chrono::milliseconds(0));
        browsers->RemoveIdleBrowsers();
        browsers->SetIdleLimit(BrowserManager::defaultIdleLimit);
        // Last, so that the transactions are gone before the base class takes down what they may
        // still use.
        EntitySetTest::TearDown();
    }

    Response discover(const json& body) { return post("/odata/discover", writer, body.dump()); }

    // The body of a "start" at the node below the plant server.
    json start(const std::string& node, json extra = json::object()) const
    {
        // "action" and "itemData" are set whatever the caller passed, so a test that wants another
        // node or server has to change the body afterwards.
        extra["action"] = "start";
        // The fixture's group is only a default, which lets a test ask for a group that does not
        // exist.
        if (!extra.contains("variableGroupId")) {
            extra["variableGroupId"] = groupId;
        }
        // For server 1 and the node "ns=1;s=Plant" the id is "svr=1;ns=1;s=Plant".
        extra["itemData"] = {{"id", "svr=" + std::to_string(serverId) + ";" + node}};
        return extra;
    }

    // Starts a walk and polls until it has ended; the transaction's id.
    uint32_t walk(const json& body, const std::string& end = "Browse Completed")
    {
        const auto started = discover(body);
        EXPECT_EQ(started.result_int(), 201) << started.body();
        const uint32_t id = json::parse(started.body())["value"]["id"];
        std::string state;
        // The wait also ends on "Failed" and "Canceled", so that a broken walk is reported right
        // away with its error message and not after 60 seconds.
        EXPECT_TRUE(waitUntil(
            [&] {
                state = status(id)["state"];
                return state == end || state == "Failed" || state == "Canceled";
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(state, end) << status(id)["errorMessage"];
        return id;
    }

    // One request per call, and it counts as using the transaction. It expects 201, so it must not
    // be called once the transaction is gone: after a successful "process", or after "Canceled"
    // was reported.
    json status(uint32_t id)
    {
        const auto reply = discover({{"action", "getStatus"}, {"id", id}});
        EXPECT_EQ(reply.result_int(), 201) << reply.body();
        return json::parse(reply.body(), nullptr, false)["value"]["status"];
    }

    // Reads through the manager and not over HTTP, so it shows what is really stored for the
    // plant's server record.
    std::vector<LoggingVariable> logged()
    {
        std::vector<LoggingVariable> variables;
        EXPECT_TRUE(manager->GetLoggingVariables(variables, true, serverId, false, 0, true));
        return variables;
    }

    // A set hides duplicates and order, so the tests that care about the number of rows check
    // size() on the list as well.
    static std::set<std::string> nodeIds(const std::vector<LoggingVariable>& variables)
    {
        std::set<std::string> ids;
        for (const auto& variable : variables) {
            ids.insert(variable.opcNodeId);
        }
        return ids;
    }

    // The id the next transaction gets, found by a "getStatus" without id (removed at once).
    uint32_t nextId()
    {
        // Ids go up by one, and this probe uses one up itself: if it was given 7, the next
        // transaction gets 8.
        const auto reply = discover({{"action", "getStatus"}});
        EXPECT_EQ(reply.result_int(), 201);
        const uint32_t id = json::parse(reply.body())["value"]["id"];
        EXPECT_EQ(BrowserManager::GetInstance()->GetBrowser(id), nullptr);
        return id + 1;
    }

    uint32_t addScript(const std::string& name, const std::string& file)
    {
        Script script;
        script.name = name;
        script.type = 2;
        TEV::OpcUa::Utils::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/" + file, script.code, true);
        EXPECT_TRUE(manager->AddScript(script));
        return script.id;
    }

    // Static because SetUpTestSuite has no object to keep it in; the tests share this one server
    // process.
    static inline NodeOpcUaServer* opcua = nullptr;
    Fields writer;
    uint32_t groupId = 0;
    uint32_t serverId = 0;
};

TEST_P(DiscoverEntitySetTest, StartPollAndProcessStoresTheVariablesWithTheGroupsSettings)
{
    const auto started = discover(start("ns=1;s=Plant", {{"addNew", true}}));
    // "addNew" makes the walk collect variables that are not logged yet. Without it this walk
    // would end with nothing to apply.
    ASSERT_EQ(started.result_int(), 201) << started.body();
    const json value = json::parse(started.body())["value"];
    const uint32_t id = value["id"];
    const std::vector<std::string> members{"state",
                                           "stateText",
                                           "discoveredNodes",
                                           "browsedNodes",
                                           "discoveredVariables",
                                           "variablesToChange",
                                           "variablesToAdd",
                                           "addedVariables",
                                           "variablesToUpdate",
                                           "updatedVariables",
                                           "variablesToDelete",
                                           "deletedVariables",
                                           "errorMessage"};
    std::vector<std::string> order;
    for (const auto& [name, member] : value["status"].items()) {
        order.push_back(name);
    }
    // nlohmann's object sorts its members: compare as sets, the order is checked on the text.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(members.begin(), members.end()));
    // The order is read from positions in the raw text. The closing quote in "\"state\"" keeps it
    // from matching "stateText".
    EXPECT_LT(started.body().find("\"state\""), started.body().find("\"stateText\""));
    EXPECT_LT(started.body().find("\"deletedVariables\""), started.body().find("\"errorMessage\""));
    EXPECT_LT(started.body().find("\"status\""), started.body().find("\"id\""));

    // Not before the walk has completed: refused, and the walk goes on.
    const auto early = discover({{"action", "process"}, {"id", id}});
    EXPECT_EQ(early.result_int(), 400);
    // The walk runs beside the requests, so it may or may not have begun by now; both texts are
    // right.
    EXPECT_TRUE(errorMessage(early) == "Invalid state [Created] for action \"process\"." ||
                errorMessage(early) == "Invalid state [Browsing] for action \"process\".")
        << errorMessage(early);

    ASSERT_TRUE(waitUntil([&] { return status(id)["state"] == "Browse Completed"; }, std::chrono::seconds(60)))
        << status(id);
    // The walk only collects. Nothing is stored until "process" applies the lists.
    EXPECT_TRUE(logged().empty());
    const int changesBefore = configChanges;
    const auto processed = discover({{"action", "process"}, {"id", id}});
    ASSERT_EQ(processed.result_int(), 201) << processed.body();
    const json done = json::parse(processed.body())["value"]["status"];
    EXPECT_EQ(done["state"], "Add/Update Variables Completed");
    EXPECT_EQ(done["addedVariables"], 23);
    EXPECT_EQ(done["errorMessage"], "");
    // One notice for the whole "process", not one for each of the 23 variables.
    EXPECT_EQ(configChanges, changesBefore + 1);

    const auto variables = logged();
    EXPECT_EQ(variables.size(), 23u);
    for (const auto& variable : variables) {
        if (variable.opcNodeId == "ns=1;s=Plant.Boiler.Temperature") {
            EXPECT_EQ(variable.groupId, groupId);
            EXPECT_EQ(variable.publishingInterval, 250);
            // The path begins at Objects although the walk began at Plant, so it does not depend
            // on the starting node.
            EXPECT_EQ(variable.browsePath, "Objects/Plant/Boiler/Temperature");
        }
    }
    EXPECT_EQ(nodeIds(variables).count("ns=1;s=Plant.Boiler.Pressure"), 1u);

    // Applied and gone.
    const auto after = discover({{"action", "getStatus"}, {"id", id}});
    EXPECT_EQ(after.result_int(), 400);
    // Without the source location, which only the log shows.
    EXPECT_EQ(errorMessage(after), "Failed to get Browser object by transaction id " + std::to_string(id) + ".");
}

TEST_P(DiscoverEntitySetTest, RefusedStartsGiveTheirTextAndLeaveNoTransaction)
{
    // Taken before the refused requests, as the lower end of the range of ids checked afterwards.
    const uint32_t first = nextId();
    struct Case {
        json body;
        unsigned status;
        std::string message;
    };
    json withoutNode = start("ns=1;s=Plant");
    withoutNode.erase("itemData");
    json nodeWithoutServer = start("ns=1;s=Plant");
    // Names the node but has no "id" with an "svr=" part, so the server cannot be known.
    nodeWithoutServer["itemData"] = {{"opc_node_id", "ns=1;s=Plant"}};
    json unparsable = start("ns=1;s=Plant");
    // OPC UA node ids have the identifier types i, s, g and b, so "x=" cannot be parsed. The
    // message is nevertheless the one for a missing server.
    unparsable["itemData"] = {{"id", "svr=" + std::to_string(serverId) + ";ns=1;x=?"}};
    // The filter id 77 is sent as a string and must still be understood as a number, as its
    // message shows. An empty message means that only the status is checked.
    const std::vector<Case> cases{
        {start("ns=1;s=Plant", {{"variableGroupId", 999}}), 400, "Variable Group with id 999 not found"},
        {start("ns=1;s=Plant", {{"browseFilterId", 999}}), 400, "Browse filter script with id 999 not found"},
        {start("ns=1;s=Plant", {{"variableFilterId", "77"}}), 400,
         "Variable selection filter script with id 77 not found"},
        {[&] {
             // start() always names the fixture's server, so the id is exchanged in the finished
             // body.
             json body = start("ns=1;s=Plant");
             body["itemData"]["id"] = "svr=999;ns=1;s=Plant";
             return body;
         }(),
         400, "Failed to read configuration settings for the server with id = 999 "},
        {withoutNode, 400, "ServerId is not defined"},
        {nodeWithoutServer, 400, "ServerId is not defined"},
        {unparsable, 400, "ServerId is not defined"},
        {{{"action", "jump"}}, 400, "Invalid argument \"action\": [jump]."},
        // The request's own fault first, before the transaction it names is looked for.
        {{{"action", "jump"}, {"id", 4242}}, 400, "Invalid argument \"action\": [jump]."},
        {{{"id", 1}, {"action", "start"}, {"extra", 1}}, 400, "Unknown field \"extra\"."},
        {{{"id", -1}, {"action", "getStatus"}}, 400, "Field \"id\" has an invalid type."},
        {{{"id", 4242}, {"action", "getStatus"}}, 400, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.dump());
        const auto reply = discover(testCase.body);
        EXPECT_EQ(reply.result_int(), testCase.status);
        if (!testCase.message.empty()) {
            EXPECT_EQ(errorMessage(reply), testCase.message);
        }
    }
    // nextId() minus one is the id of its own probe. If first is 8 and the probe gets 15, nextId()
    // returns 16 and the loop checks 8 to 15.
    const uint32_t last = nextId() - 1;
    // If no refused request had drawn an id, last would equal first. So this shows that the loop
    // below really looks at transactions that were begun and dropped.
    EXPECT_GT(last, first);
    for (uint32_t id = first; id <= last; ++id) {
        EXPECT_EQ(BrowserManager::GetInstance()->GetBrowser(id), nullptr) << id;
    }

    // "close" of an unknown transaction: the fresh status under the requested id.
    const auto closed = discover({{"action", "close"}, {"id", 4242}});
    // Closing something that is already gone is no error, unlike "getStatus" for the same id,
    // which was refused with 400 above.
    ASSERT_EQ(closed.result_int(), 201);
    const json value = json::parse(closed.body())["value"];
    EXPECT_EQ(value["id"], 4242);
    EXPECT_EQ(value["status"]["state"], "Created");
    EXPECT_EQ(value["status"]["stateText"], "Created");
    EXPECT_EQ(value["status"]["discoveredNodes"], 0);
}

TEST_P(DiscoverEntitySetTest, EmptyListsAreRefusedAndAppliedListsAreDeletedByTheUnselectScript)
{
    // Neither adding nor deleting is asked for, so the walk completes with empty lists.
    const uint32_t nothing = walk(start("ns=1;s=Plant.Tanks"));
    const auto empty = discover({{"action", "process"}, {"id", nothing}});
    EXPECT_EQ(empty.result_int(), 400);
    EXPECT_EQ(errorMessage(empty), "No variables to add or update or delete");
    // The refusal leaves the transaction where it was, so it still has to be closed explicitly.
    EXPECT_EQ(status(nothing)["state"], "Browse Completed");
    EXPECT_EQ(discover({{"action", "close"}, {"id", nothing}}).result_int(), 201);

    // The tanks and one variable elsewhere are logged; the un-select script drops every row below
    // the tanks, so exactly those are deleted.
    const uint32_t adding = walk(start("ns=1;s=Plant.Tanks", {{"addNew", true}}));
    ASSERT_EQ(discover({{"action", "process"}, {"id", adding}}).result_int(), 201);
    std::vector<LoggingVariable> elsewhere(1);
    elsewhere[0].serverId = serverId;
    elsewhere[0].opcNodeId = "ns=1;s=Plant.Boiler.Temperature";
    elsewhere[0].displayName = "Temperature";
    ASSERT_TRUE(manager->AddLoggingVariables(elsewhere));
    // Seven variables of the tanks and the one added by hand.
    ASSERT_EQ(logged().size(), 8u);

    const uint32_t unselect = addScript("unselect", "DefaultUnselectScript.py");
    // Only deletion is asked for: the script drops the tanks' variables, and those of them that
    // are logged end up in the list to delete.
    const uint32_t deleting =
        walk(start("ns=1;s=Plant.Tanks", {{"deleteUnselected", true}, {"variableFilterId", unselect}}));
    const auto processed = discover({{"action", "process"}, {"id", deleting}});
    ASSERT_EQ(processed.result_int(), 201) << processed.body();
    EXPECT_EQ(json::parse(processed.body())["value"]["status"]["deletedVariables"], 7);
    // Comparing the whole set shows both that the seven are gone and that the row outside the
    // walked node was not touched.
    EXPECT_EQ(nodeIds(logged()), std::set<std::string>{"ns=1;s=Plant.Boiler.Temperature"});
}

TEST_P(DiscoverEntitySetTest, CancelEndsTheWalkReportedOnceThenRemoved)
{
    // One node per request, one request at a time: the walk of the grid takes seconds.
    Server record;
    std::vector<Server> servers;
    ASSERT_TRUE(manager->GetServers(servers, true, serverId));
    servers[0].json = R"({"maxNodesPerBrowseRequest": 1, "maxBrowseRequests": 1})";
    // Stored before the walk is started, so that the walk finds the limits in the server's record.
    ASSERT_TRUE(manager->UpdateServer(servers[0]));

    const auto started = discover(start("ns=1;s=Grid", {{"addNew", true}}));
    ASSERT_EQ(started.result_int(), 201);
    const uint32_t id = json::parse(started.body())["value"]["id"];
    // Waits for "Browsing", so that the cancel meets a walk under way and not one that is merely
    // created.
    ASSERT_TRUE(waitUntil([&] { return status(id)["state"] == "Browsing"; }, std::chrono::seconds(30)));
    const auto cancelled = discover({{"action", "cancel"}, {"id", id}});
    ASSERT_EQ(cancelled.result_int(), 201) << cancelled.body();
    std::string state;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Kept in a variable because the poll that reports "Canceled" also removes the
            // transaction; asking again for the failure text would be refused.
            state = status(id)["state"];
            return state == "Canceled";
        },
        std::chrono::seconds(30)))
        << state;
    // Reported once, then gone.
    const auto after = discover({{"action", "getStatus"}, {"id", id}});
    EXPECT_EQ(after.result_int(), 400);
    EXPECT_EQ(BrowserManager::GetInstance()->GetBrowser(id), nullptr);

    // A completed walk cannot be cancelled.
    const uint32_t completed = walk(start("ns=1;s=Plant.Tanks"));
    const auto refused = discover({{"action", "cancel"}, {"id", completed}});
    EXPECT_EQ(refused.result_int(), 400);
    // Only the beginning is compared, since the reason in the brackets is not what this test is
    // about.
    EXPECT_EQ(errorMessage(refused).rfind(
                  "Failed to cancel browsing, transaction id: " + std::to_string(completed) + ", error: [", 0),
              0u)
        << errorMessage(refused);
}

TEST_P(DiscoverEntitySetTest, TransactionsNobodyPollsAreRemovedAndTheirSessionsClosed)
{
    // Completed but neither applied nor closed, so the transaction goes on holding its session.
    const uint32_t id = walk(start("ns=1;s=Plant.Tanks"));
    // The server's count of sessions while the transaction holds its own.
    const std::string before = opcua->output();
    const auto last = before.rfind("SESSION ");
    ASSERT_NE(last, std::string::npos);
    // Reads the first number after the last "SESSION " in the output: "SESSION CLOSED 2" would
    // give 2.
    const int open = std::stoi(before.substr(before.find_first_of("0123456789", last)));
    ASSERT_GE(open, 1);
    // Set only after the walk has ended, so the short limit cannot remove the transaction while it
    // is being polled. TearDown restores the default.
    BrowserManager::GetInstance()->SetIdleLimit(std::chrono::seconds(1));
    // Its session is closed on the server (asking the registry would count as using it).
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string output = opcua->output();
            // Starts where the earlier output ended, so sessions closed before the limit was set
            // do not count.
            for (auto at = output.find("SESSION CLOSED ", before.size()); at != std::string::npos;
                 at = output.find("SESSION CLOSED ", at + 1)) {
                // The number must fall below the earlier one. With 2 open before, a session that
                // comes and goes in between leaves 2 and is passed over, while 1 ends the wait.
                if (std::stoi(output.substr(at + std::string("SESSION CLOSED ").size())) < open) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30)))
        << opcua->output().substr(before.size());
    // Asked only now, when the session is already closed and the question can no longer keep the
    // transaction alive.
    EXPECT_EQ(BrowserManager::GetInstance()->GetBrowser(id), nullptr);
}

// On PostgreSQL a database that refuses one insert: nothing of the "process" stays, the state
// stays Adding, and the same lists are applied by a later "process".
TEST_P(DiscoverEntitySetTest, FailedProcessLeavesNothingAndCanBeRepeated)
{
    if (!GetParam()) {
        GTEST_SKIP() << "the refusing trigger is written for PostgreSQL";
    }
    const PostgreSqlServer& postgres = PostgreSqlServer::shared();
    // The fixture's database is not known by name here, so the newest one with this process's id
    // in its name is taken; a higher oid is normally a later database.
    const std::string database = postgres.psql("SELECT datname FROM pg_database WHERE datname LIKE 'iam_" +
                                               std::to_string(::getpid()) + "_%' ORDER BY oid DESC LIMIT 1");
    // Cuts off the line end that psql prints: in "iam_1_2\n" the last other character is at 6, so
    // 7 characters remain.
    const std::string name = database.substr(0, database.find_last_not_of("\r\n") + 1);
    // The trigger fires per row and refuses the third, after two rows have gone in, so an
    // incomplete rollback would leave something to find. A sequence is not rolled back with the
    // transaction, so it counts on across attempts.
    postgres.psql("CREATE SEQUENCE discover_inserts;"
                  "CREATE FUNCTION refuse_third_insert() RETURNS trigger AS $$ BEGIN "
                  "IF nextval('discover_inserts') = 3 THEN RAISE EXCEPTION 'third insert refused'; END IF; "
                  "RETURN NEW; END $$ LANGUAGE plpgsql;"
                  "CREATE TRIGGER refuse_third BEFORE INSERT ON \"loggingNodes\" FOR EACH ROW "
                  "EXECUTE FUNCTION refuse_third_insert();",
                  name);

    const uint32_t id = walk(start("ns=1;s=Plant.Tanks", {{"addNew", true}}));
    const auto failed = discover({{"action", "process"}, {"id", id}});
    EXPECT_EQ(failed.result_int(), 500);
    // The message gives the size of the whole list, not the number of rows that got through.
    EXPECT_EQ(errorMessage(failed), "Failed to add 7 variables to the configuration database");
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(status(id)["state"], "Adding/Updating Variables");

    postgres.psql("DROP TRIGGER refuse_third ON \"loggingNodes\";", name);
    const auto repeated = discover({{"action", "process"}, {"id", id}});
    ASSERT_EQ(repeated.result_int(), 201) << repeated.body();
    // Seven and not nine: the two rows inserted before the refusal did not stay, and the second
    // attempt added each variable once.
    EXPECT_EQ(logged().size(), 7u);
}

// The test with the refusing trigger runs for true only, the value that selects PostgreSQL.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, DiscoverEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
