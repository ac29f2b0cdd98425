// GET and POST "statusData" over HTTP with a SQLite back end: the members and their order, the
// back end's state, and the reset of the statistics since the last reset.

#include "support/HttpServerFixture.h"

#include "backends/TimeSeriesDbFactory.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"
#include "support/WaitUntil.h"

#include <nlohmann/json.hpp>

using namespace quarvo::test;

namespace {

// keys() and expectedKeys() are compared as whole vectors, so a missing, extra or moved member
// fails the test. The names ending in 2 belong to the window that a reset restarts, the others to
// the window that goes on counting.
const std::vector<std::string> collectionKeys = {
    "totalCollectedValues", "collectedValuesPerSecond", "totalCollectedValues2", "collectedValuesPerSecond2",
    "skippedValues",        "skippedValues2",           "lostAtServer",          "lostAtServer2",
    "endedSubscriptions",   "endedSubscriptions2"};
// The first two keys are also sent without a back end. The other twelve need a running one, and
// expectedKeys() inserts them in exactly this order.
const std::vector<std::string> backEndKeys = {"tsdbInfo",
                                              "status",
                                              "totalStoredValues",
                                              "storedValuesPerSecond",
                                              "numberOfSuccessfulWrites",
                                              "numberOfFailedWrites",
                                              "lostValues",
                                              "since",
                                              "totalStoredValues2",
                                              "storedValuesPerSecond2",
                                              "numberOfSuccessfulWrites2",
                                              "numberOfFailedWrites2",
                                              "lostValues2",
                                              "since2"};
// Expected only while a local buffer instance exists in the process, so the tests hold with and
// without one.
const std::vector<std::string> bufferKeys = {
    "totalAtStart",    "totalAdded",         "totalDeleted",      "totalLost",          "balance",
    "waitingInMemory", "localStorageStatus", "valuesInPerSecond", "valuesOutPerSecond", "backlogGrowing"};

// Milliseconds, the unit of `since` and `since2`, so the tests can compare those members with it
// directly.
int64_t unixMilliseconds() { return TEV::OpcUa::DateTime(true).toMillisecondsSinceUnixEpoch(); }

// Each test starts with neither back end nor collection attached to the HTTP server, and attaches
// what it needs through startBackEnd() or setOpcUaManager(). It then reads the object with
// status() and restarts the second window with reset(). The POST reply does not tell whether
// anything was reset, so the tests read the status again after it.
class StatusDataEntitySetTest : public HttpServerTest {
protected:
    void SetUp() override
    {
        HttpServerTest::SetUp();
        addAccount("boss", "Boss-Pw-1234", "admin");
        addAccount("reader", "Reader-Pw-1234", "readOnly");
        administrator = bearer(login("boss", "Boss-Pw-1234"));
        reader = bearer(login("reader", "Reader-Pw-1234"));
        {
            // The braces release the lock at once, so it is not held while a test sends requests
            // that read the same configuration.
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.id = "plant-7";
        }
    }

    void TearDown() override
    {
        // The server gets empty pointers before the test drops its own references, so no request
        // can reach an owner that is being destroyed. The base class goes last because `server` is
        // still needed here.
        server->setTsdbManager(std::weak_ptr<TimeSeriesDb>());
        server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
        backEnd.reset();
        collection.reset();
        HttpServerTest::TearDown();
    }

    // Returns void because ASSERT_TRUE can only be used in such functions. The settings go
    // straight to the manager and leave globalConfig.tsdbSettings as it was, which the test of the
    // refused type builds on.
    void startBackEnd()
    {
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = folder.file("tsdb.sqlite");
        settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
        settings.json = "{}";
        backEnd = std::make_shared<TimeSeriesDbManager>(settings);
        ASSERT_TRUE(backEnd->Init(false, true)) << backEnd->getLastError();
        // Attached only after Init() succeeded, so the server never sees a back end that failed to
        // start.
        server->setTsdbManager(backEnd);
    }

    // The one status object, members in the order sent.
    nlohmann::ordered_json status(const Fields& identity)
    {
        const auto reply = get("/odata/statusData", identity);
        EXPECT_EQ(reply.result_int(), 200u) << reply.body();
        // ordered_json keeps the members as they came, where plain json would sort them by name
        // and hide a wrong order. The last argument turns off parse exceptions.
        const auto body = nlohmann::ordered_json::parse(reply.body(), nullptr, false);
        EXPECT_EQ(body["value"].size(), 1u);
        return body["value"][0];
    }

    // Relies on items() walking an ordered_json in the order of the text received.
    std::vector<std::string> keys(const nlohmann::ordered_json& object)
    {
        std::vector<std::string> names;
        for (const auto& [name, value] : object.items()) {
            names.push_back(name);
        }
        return names;
    }

    // The keys of the groups whose owners exist besides the back end.
    std::vector<std::string> expectedKeys(bool withBackEnd, bool withCollection = false)
    {
        // The groups follow one another in a fixed order: id, collection, back end, buffer.
        // Without a buffer that makes 3 keys with no owners, 1 + 14 = 15 with a back end, and 1 +
        // 10 + 14 = 25 with the collection too.
        std::vector<std::string> expected{"instanceId"};
        if (withCollection) {
            expected.insert(expected.end(), collectionKeys.begin(), collectionKeys.end());
        }
        if (withBackEnd) {
            expected.insert(expected.end(), backEndKeys.begin(), backEndKeys.end());
        } else {
            // Without a back end only what it is and why there is none.
            expected.insert(expected.end(), {"tsdbInfo", "status"});
        }
        // Asked at each call, because the instance is shared by the process and not set up by this
        // fixture.
        if (TEV::kzl::LocalbufferManager::GetInstance()) {
            expected.insert(expected.end(), bufferKeys.begin(), bufferKeys.end());
        }
        return expected;
    }

    // The default body is the one that resets. Other well-formed bodies are answered with 201 as
    // well, so the status code alone proves no reset.
    Response reset(const Fields& identity, const std::string& body = R"({"action": "reset"})")
    {
        return post("/odata/statusData", identity, body);
    }

    // Both hold the authorization header of an account made in SetUp(), to be passed as the
    // identity of a request.
    Fields administrator;
    Fields reader;
    // The test's own reference keeps the back end alive, as the server is handed a weak pointer.
    // The same holds for `collection`.
    std::shared_ptr<TimeSeriesDbManager> backEnd;
    std::shared_ptr<OpcUaManager> collection;
};

TEST_F(StatusDataEntitySetTest, WithoutBackEndTheStatusSaysWhy)
{
    struct Case {
        const char* type;
        const char* status;
    };
    // A type that is set but unknown is named in the text, while an empty type counts as not
    // configured at all.
    const std::vector<Case> cases = {
        {"Cassandra", "Time-series database type [Cassandra] is unknown or not part of this build."},
        {"", "No time-series database is configured."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.type);
        {
            auto lock = globalConfig.getLock();
            globalConfig.tsdbSettings.type = testCase.type;
        }
        const auto object = status(reader);
        EXPECT_EQ(keys(object), expectedKeys(false));
        EXPECT_EQ(object["instanceId"], "plant-7");
        EXPECT_EQ(object["status"], testCase.status);
    }
    {
        // globalConfig outlives the test, so the type set in the loop must not reach the next one.
        auto lock = globalConfig.getLock();
        globalConfig.tsdbSettings = DbSettings();
    }
    // A reset without owners resets nothing and still answers.
    const auto reply = reset(administrator);
    EXPECT_EQ(reply.result_int(), 201u);
    // Compared as parsed JSON, so spacing does not matter. The inner double braces make an object
    // with the one member `id`, not an array.
    EXPECT_EQ(nlohmann::json::parse(reply.body()), nlohmann::json({{"value", {{"id", 1}}}}));
}

TEST_F(StatusDataEntitySetTest, BackEndStateAndReset)
{
    startBackEnd();
    const auto first = status(reader);
    EXPECT_EQ(keys(first), expectedKeys(true));
    EXPECT_EQ(first["status"], "connected");
    EXPECT_EQ(first["tsdbInfo"], backEnd->getInfo());
    for (const char* name : {"totalStoredValues", "storedValuesPerSecond", "totalStoredValues2", "lostValues"}) {
        EXPECT_EQ(first[name], 0) << name;
    }
    // Kept for the rest of the test: a reset must move `since2` and leave `since` alone.
    const int64_t since = first["since"];
    const int64_t since2 = first["since2"];
    EXPECT_LE(since, unixMilliseconds());
    // Within the last 600000 ms, that is ten minutes. A time given in seconds would be about a
    // thousand times smaller and fail here.
    EXPECT_GT(since, unixMilliseconds() - 600000);

    // Another action, or none, resets nothing.
    ASSERT_TRUE(waitUntil([&] { return unixMilliseconds() > since2 + 2; }));
    // Both bodies are accepted with 201. The wait above put the clock at least 3 ms past `since2`,
    // so a window restarted by mistake would show another time.
    for (const char* body : {R"({"action": "restart"})", "{}"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(reset(administrator, body).result_int(), 201u);
        EXPECT_EQ(status(reader)["since2"], since2);
    }
    // Only an administrator resets, and the body must be one.
    EXPECT_EQ(reset(reader).result_int(), 403u);
    // Valid JSON with an action that is no string, then text that is no JSON: both are refused
    // with 400, unlike an unknown action.
    EXPECT_EQ(reset(administrator, R"({"action": 1})").result_int(), 400u);
    EXPECT_EQ(reset(administrator, "{").result_int(), 400u);
    EXPECT_EQ(status(reader)["since2"], since2);

    // Taken before the request, so a window restarted by it cannot begin earlier than this.
    const int64_t before = unixMilliseconds();
    EXPECT_EQ(reset(administrator).result_int(), 201u);
    const auto after = status(reader);
    EXPECT_GE(after["since2"].get<int64_t>(), before);
    EXPECT_EQ(after["since"], since);
    for (const char* name :
         {"totalStoredValues2", "numberOfSuccessfulWrites2", "numberOfFailedWrites2", "lostValues2"}) {
        EXPECT_EQ(after[name], 0) << name;
    }

    // A connected back end with a last error shows the error.
    backEnd->setLastError("disk full");
    EXPECT_EQ(status(reader)["status"], "disk full");
}

// A configured back end of a type the program does not know is refused and the previous one keeps
// running: the status names the refusal and the running one's state, `tsdbInfo` the running one.
TEST_F(StatusDataEntitySetTest, RefusedTypeWhileThePreviousBackEndRuns)
{
    // The program registers the back ends of its build; the running one was made by the factory.
    TimeSeriesDbFactory::registerType("SQLite", [](const DbSettings& settings) -> std::shared_ptr<TimeSeriesDb> {
        // Makes the same class as startBackEnd(), so "SQLite" counts as a known type while
        // "Cassandra" stays unknown.
        return std::make_shared<TimeSeriesDbManager>(settings);
    });
    startBackEnd();
    // The lambda copies the settings under the lock and releases it on return, before the next
    // block takes it again.
    const DbSettings previous = [] {
        auto lock = globalConfig.getLock();
        return globalConfig.tsdbSettings;
    }();
    {
        auto lock = globalConfig.getLock();
        // Only the configuration changes. The back end started above is not told and stays
        // attached.
        globalConfig.tsdbSettings.type = "Cassandra";
        globalConfig.tsdbSettings.displayName = "Wide columns";
    }
    const auto object = status(reader);
    {
        // Restored right after the one request that needs it, before the checks.
        auto lock = globalConfig.getLock();
        globalConfig.tsdbSettings = previous;
    }
    EXPECT_EQ(keys(object), expectedKeys(true));
    EXPECT_EQ(object["tsdbInfo"], backEnd->getInfo());
    // The first brackets hold the display name and the second the type. The text ends with the
    // running back end's own status, the "connected" it would show alone.
    EXPECT_EQ(object["status"], "The configured time-series database [Wide columns] was refused: type [Cassandra] is "
                                "unknown or not part of this build. The previous back end keeps running: connected");
}

// No OPC UA server is involved: addReadValues() feeds the counters directly. The totals of window
// one and two run 5 and 5, then 5 and 0 after the reset, then 8 and 3 after three more values.
TEST_F(StatusDataEntitySetTest, CollectionWindowTwoRestartsWhileWindowOneCounts)
{
    collection = std::make_shared<OpcUaManager>();
    server->setOpcUaManager(collection);
    startBackEnd();
    collection->addReadValues(5);
    const auto first = status(reader);
    EXPECT_EQ(keys(first), expectedKeys(true, true));
    EXPECT_EQ(first["totalCollectedValues"], 5);
    EXPECT_EQ(first["totalCollectedValues2"], 5);
    // The rate depends on how fast the test runs, so only its sign is checked.
    EXPECT_GE(first["collectedValuesPerSecond"].get<int64_t>(), 0);

    // The action is case-sensitive: "Reset" is answered with 201 but leaves the 5 in window two.
    EXPECT_EQ(reset(administrator, R"({"action": "Reset"})").result_int(), 201u);
    EXPECT_EQ(status(reader)["totalCollectedValues2"], 5);
    EXPECT_EQ(reset(administrator).result_int(), 201u);
    const auto afterReset = status(reader);
    EXPECT_EQ(afterReset["totalCollectedValues"], 5);
    EXPECT_EQ(afterReset["totalCollectedValues2"], 0);
    collection->addReadValues(3);
    const auto later = status(reader);
    EXPECT_EQ(later["totalCollectedValues"], 8);
    EXPECT_EQ(later["totalCollectedValues2"], 3);
}

TEST_F(StatusDataEntitySetTest, RightsBeforeData)
{
    // No token gives 401. A valid token of an account that must still change its password gives
    // 403.
    EXPECT_EQ(get("/odata/statusData").result_int(), 401u);
    const auto mustChange = get("/odata/statusData", bearer(login("admin", defaultAdministratorPassword)));
    EXPECT_EQ(mustChange.result_int(), 403u);
    // The refusal says what to do, and nothing of the data.
    EXPECT_NE(mustChange.body().find("The password must be changed first"), std::string::npos) << mustChange.body();
    EXPECT_EQ(mustChange.body().find("totalCollectedValues"), std::string::npos) << mustChange.body();
}

} // namespace
