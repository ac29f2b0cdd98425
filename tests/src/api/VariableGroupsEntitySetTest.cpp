// GET and POST "variableGroups" and GET "variableByGroupId" over HTTP on both configuration
// databases: the seeded default group, keys of missing groups, the range's two spellings, new
// groups under keys that name none, the carry-over of collection settings to the group's logged
// variables and whom it tells, and refused bodies.

#include "EntitySetFixture.h"

#include "backends/sql/TimeSeriesDbManager.h"
#include "collection/OpcUaManager.h"

#include <nlohmann/json.hpp>

#include <cmath>

using namespace quarvo::test;
using nlohmann::ordered_json;

namespace {

// The collection manager and the back end, counting the changes they are told of.
class CountingCollection : public OpcUaManager {
public:
    // Counts the call and does not pass it on to OpcUaManager, so a group change sets off none of
    // the base class's own handling here. The counter is atomic, so the test can read it even if
    // another thread raises it.
    void onConfigChanged() override { ++changes; }
    std::atomic<int> changes{0};
};

// Unlike the counting collection, this one stays a working back end: it takes the base class's
// constructors, is initialised on an SQLite file in SetUp, and forwards each notification after
// counting it.
class CountingBackEnd : public TimeSeriesDbManager {
public:
    using TimeSeriesDbManager::TimeSeriesDbManager;
    void onConfigChanged() override
    {
        // Counted before forwarding, so the notification is on record even if the base class's
        // handling fails.
        ++changes;
        TimeSeriesDbManager::onConfigChanged();
    }
    std::atomic<int> changes{0};
};

// Puts the two counting objects behind the server so that a test can tell who was notified of a
// change. The tests write through HTTP with `writer` and check the outcome either in the reply or
// directly through `manager`, past the HTTP layer.
class VariableGroupsEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone. Without
        // this check a skipped test would go on to use a server that may not have been set up.
        if (IsSkipped()) {
            return;
        }
        writer = session("writer", "readWrite");
        // An ASSERT inside the helper ends just the helper; the wrapper makes SetUp stop too, so
        // that no test runs without its two configurations.
        ASSERT_NO_FATAL_FAILURE(addOwnAndOtherConfig());
        collection = std::make_shared<CountingCollection>();
        server->setOpcUaManager(collection);
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = folder.file("tsdb.sqlite");
        settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
        settings.json = "{}";
        // The fixture keeps this shared_ptr, as it does for the collection manager. TearDown
        // passes weak pointers to the same setters, so the objects' lifetime should be taken to
        // rest with these members.
        backEnd = std::make_shared<CountingBackEnd>(settings);
        ASSERT_TRUE(backEnd->Init(false, true)) << backEnd->getLastError();
        server->setTsdbManager(backEnd);
    }

    void TearDown() override
    {
        // The order matters: the server is detached from both objects first, then they are
        // released, and the base class tears down the rest last. The null check covers a SetUp
        // that ended before there was a server.
        if (server) {
            server->setTsdbManager(std::weak_ptr<TimeSeriesDb>());
            server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
        }
        backEnd.reset();
        collection.reset();
        EntitySetTest::TearDown();
    }

    // With exceptions switched off, an unparsable body gives a discarded value, which then fails
    // the comparison instead of throwing here. An ordered_json object compares its members in
    // sequence, so the tests also fix the order of the fields in a reply.
    static ordered_json body(const Response& reply) { return ordered_json::parse(reply.body(), nullptr, false); }

    // Returns a value, so it can't use ASSERT, which needs a void function. If the server refuses
    // the group, the EXPECT records the reply first, and then get() throws because there is no
    // numeric id, which ends the test.
    uint32_t create(const ordered_json& fields)
    {
        const auto reply = post("/odata/variableGroups", writer, fields.dump());
        EXPECT_EQ(reply.result_int(), 201u) << reply.body();
        return body(reply)["value"]["id"].get<uint32_t>();
    }

    std::vector<VariableGroup> storedGroups()
    {
        std::vector<VariableGroup> groups;
        EXPECT_TRUE(manager->GetVariableGroups(groups));
        return groups;
    }

    // A snapshot of the stored groups as one string, one line per group, to compare before and
    // after a request. It covers the seven fields printed here; a change to another field, such as
    // the tag, does not show in it.
    std::string groupsText()
    {
        std::string text;
        for (const auto& group : storedGroups()) {
            text += fmt::format("{}|{}|{}|{}|{}|{}|{}\n", group.id, group.name, group.publishingInterval,
                                group.queueSize, group.euRange, group.updateVariables, group.active);
        }
        return text;
    }

    // Returns the id that AddServer leaves in the record. The configuration id decides whether the
    // server's variables count as own or foreign in the tests.
    uint32_t addServer(uint32_t configId)
    {
        Server record;
        record.name = "Boiler";
        record.endpointUrl = "opc.tcp://127.0.0.1:4840";
        EXPECT_TRUE(manager->AddServer(record, configId));
        return record.id;
    }

    // Deadband value and tag get values of their own, 2.5 and "tag0", "tag1" and so on, so that an
    // unwanted copy from the group would be noticed. Intervals, queue size and the active flag
    // keep the defaults of LoggingVariable, which the tests later rely on. The returned records
    // carry the ids used to read them back.
    std::vector<LoggingVariable> addVariables(uint32_t serverId, uint32_t groupId, int count)
    {
        std::vector<LoggingVariable> variables(count);
        for (int index = 0; index < count; ++index) {
            variables[index].serverId = serverId;
            variables[index].groupId = groupId;
            variables[index].displayName = "V" + std::to_string(index);
            variables[index].opcNodeId = "ns=1;s=V" + std::to_string(index);
            variables[index].deadbandValue = 2.5F;
            variables[index].tag = "tag" + std::to_string(index);
        }
        EXPECT_TRUE(manager->AddLoggingVariables(variables));
        return variables;
    }

    // Reads one variable afresh from the database. If it is missing, the size check fails and a
    // default record is returned, because front() on an empty vector is undefined.
    LoggingVariable storedVariable(uint32_t id)
    {
        std::vector<LoggingVariable> variables;
        EXPECT_TRUE(manager->GetLoggingVariables(variables, false, 0, true, id, true));
        EXPECT_EQ(variables.size(), 1u);
        return variables.empty() ? LoggingVariable() : variables.front();
    }

    // The reply expected for a group created with just a name. Keep the fields in this sequence,
    // since the comparison depends on it. Whole and floating numbers compare by value, so 1000 and
    // 1000.0 are equal.
    static ordered_json defaults(uint32_t id, const std::string& name)
    {
        return {{"id", id},
                {"name", name},
                {"description", ""},
                {"tag", ""},
                {"publishing_interval", 1000.0},
                {"sampling_interval", -1.0},
                {"queue_size", 2},
                {"discard_oldest", true},
                {"deadband_type", 0},
                {"deadband_value", 0.0},
                {"euRange", 0.0},
                {"active", true},
                {"updateVariables", false},
                {"readfrom", 0},
                {"readtype", 0},
                {"store_expanded_values", 2}};
    }

    Fields writer;
    std::shared_ptr<CountingCollection> collection;
    std::shared_ptr<CountingBackEnd> backEnd;
};

TEST_P(VariableGroupsEntitySetTest, SeedingKeysPagingAndTheRangesTwoSpellings)
{
    const auto first = body(get("/odata/variableGroups", writer));
    ASSERT_EQ(first["d"]["__count"], 1);
    const uint32_t seeded = first["d"]["results"][0]["id"];
    EXPECT_GT(seeded, 0u);
    EXPECT_EQ(first["d"]["results"][0], defaults(seeded, "Default Group"));
    // Seeded once only.
    EXPECT_EQ(body(get("/odata/variableGroups", writer))["d"]["__count"], 1);

    // The range is written as "eu_range" but read as "euRange". 65537 is 65536 + 1, and the entry
    // expected below holds 1, which is what remains in the low 16 bits.
    const uint32_t fast = create({{"name", "Fast"},
                                  {"publishing_interval", 100},
                                  {"queue_size", 10},
                                  {"eu_range", 200.5},
                                  {"store_expanded_values", 65537}});
    // Sent back as a read shows it, the range changes nothing.
    ASSERT_EQ(post("/odata/variableGroups(" + std::to_string(fast) + ")", writer, R"({"euRange": 5})").result_int(),
              201u);
    // Assigning to a key that exists keeps its position, so the field order from defaults()
    // survives these changes.
    ordered_json fastEntry = defaults(fast, "Fast");
    fastEntry["publishing_interval"] = 100.0;
    fastEntry["queue_size"] = 10;
    fastEntry["euRange"] = 200.5;
    fastEntry["store_expanded_values"] = 1;
    const uint32_t slow = create({{"name", "Slow"},
                                  {"publishing_interval", 60000.0},
                                  {"deadband_type", 2},
                                  {"deadband_value", 0.5},
                                  {"readfrom", 1},
                                  {"readtype", 2},
                                  {"tag", "s"}});
    ordered_json slowEntry = defaults(slow, "Slow");
    slowEntry["publishing_interval"] = 60000.0;
    slowEntry["deadband_type"] = 2;
    slowEntry["deadband_value"] = 0.5;
    slowEntry["readfrom"] = 1;
    slowEntry["readtype"] = 2;
    slowEntry["tag"] = "s";
    // The count is passed separately from the results because it tells the total before paging:
    // with three groups, $skip=1&$top=1 gives a count of 3 and one result, and $skip=3 gives a
    // count of 3 and an empty array.
    const auto list = [](int count, std::vector<ordered_json> results) {
        return ordered_json{{"d", {{"__count", count}, {"results", results}}}};
    };
    struct Case {
        std::string target;
        ordered_json expected;
    };
    const std::vector<Case> cases = {
        {"/odata/variableGroups", list(3, {defaults(seeded, "Default Group"), fastEntry, slowEntry})},
        {"/odata/variableGroups(0)", list(3, {defaults(seeded, "Default Group"), fastEntry, slowEntry})},
        {"/odata/variableGroups?$skip=1&$top=1", list(3, {fastEntry})},
        {"/odata/variableGroups?$skip=3", list(3, {})},
        {"/odata/variableGroups(" + std::to_string(slow) + ")", list(1, {slowEntry})},
        // A key without a group: the empty record with id 0.
        {"/odata/variableGroups(9999)", list(1, {defaults(0, "")})},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        const auto reply = get(testCase.target, writer);
        ASSERT_EQ(reply.result_int(), 200u);
        EXPECT_EQ(body(reply), testCase.expected);
    }
    // Reading a key without a group must not have created one.
    EXPECT_EQ(storedGroups().size(), 3u);
}

TEST_P(VariableGroupsEntitySetTest, KeysThatNameNoGroupAndRefusedBodies)
{
    const uint32_t kept = create({{"name", "Kept"}});
    // A key that names no group inserts a new one, under a new id.
    const auto inserted = post("/odata/variableGroups(9999)", writer, R"({"name": "New", "id": 9999})");
    ASSERT_EQ(inserted.result_int(), 201u);
    // The "id" in the body is accepted because it equals the key in the address, yet the group is
    // stored under a different number.
    const uint32_t newId = body(inserted)["value"]["id"];
    EXPECT_NE(newId, 9999u);
    EXPECT_NE(newId, kept);
    // Beside "Default Group", which a new configuration database has from the start.
    EXPECT_EQ(storedGroups().size(), 3u);

    const std::string target = "/odata/variableGroups(" + std::to_string(kept) + ")";
    struct Case {
        std::string target;
        std::string body;
        std::string message;
    };
    // Each body breaks one rule, so the message shows which check refused it. A request without a
    // key is reported as key 0, as in the second id mismatch. The doubled braces in the
    // fmt::format strings stand for single ones in the JSON.
    const std::vector<Case> cases = {
        {target, R"({"name": ""})", "Variable Group name must be not empty"},
        {"/odata/variableGroups", R"({"tag": "no name"})", "Variable Group name must be not empty"},
        // Another group's id in the body would overwrite that group.
        {target, fmt::format(R"({{"name": "Taken", "id": {}}})", newId),
         fmt::format("Field \"id\" ({}) does not match the key ({}).", newId, kept)},
        {"/odata/variableGroups", fmt::format(R"({{"name": "Taken", "id": {}}})", kept),
         fmt::format("Field \"id\" ({}) does not match the key (0).", kept)},
        {target, R"({"name": "X", "queue_size": "5"})", "Field \"queue_size\" has an invalid type."},
        {target, R"({"name": "X", "queue_size": 70000})", "Field \"queue_size\" has an invalid value."},
        {target, R"({"name": "X", "deadband_type": 3})", "Field \"deadband_type\" has an invalid value."},
        {target, R"({"name": "X", "publishing_interval": "fast"})",
         "Field \"publishing_interval\" has an invalid type."},
        {target, R"({"name": "X", "active": 1})", "Field \"active\" has an invalid type."},
        {target, R"({"name": "X", "colour": 1})", "Unknown field \"colour\"."},
        {target, R"("name")", "Request body must be a JSON object."},
        {target, R"({"name": )", "Failed to parse the request body."},
    };
    const std::string before = groupsText();
    // The successful creates above may already have notified the back end, so its count is
    // compared with this starting value. The collection manager is expected at 0 even after them:
    // a new group without logged variables gives it nothing to do.
    const int told = backEnd->changes;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body);
        const auto reply = post(testCase.target, writer, testCase.body);
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_EQ(errorMessage(reply), testCase.message);
        EXPECT_EQ(groupsText(), before);
    }
    EXPECT_EQ(backEnd->changes, told);
    EXPECT_EQ(collection->changes, 0);
}

// Sets up three kinds of variable: two members of the changed group, one in another group on the
// same server, and one in the changed group on a server of the other configuration. The last shows
// that the group id alone does not select a variable.
TEST_P(VariableGroupsEntitySetTest, UpdateVariablesCopiesTheFiveCollectionFields)
{
    const uint32_t group = create({{"name", "Line 1"}});
    const uint32_t otherGroup = create({{"name", "Line 2"}});
    const uint32_t ownServer = addServer(ownConfig);
    const uint32_t foreignServer = addServer(otherConfig);
    const auto members = addVariables(ownServer, group, 2);
    const auto outsider = addVariables(ownServer, otherGroup, 1).front();
    const auto foreign = addVariables(foreignServer, group, 1).front();
    const std::string target = "/odata/variableGroups(" + std::to_string(group) + ")";
    // Taken after the groups and variables are added, so that the differences below come from the
    // posts alone.
    const int toldBefore = backEnd->changes;

    const auto reply = post(target, writer,
                            R"({"updateVariables": true, "active": false, "publishing_interval": 250,
                                "sampling_interval": 100, "queue_size": 7, "discard_oldest": false,
                                "deadband_type": 1, "deadband_value": 9, "tag": "group tag"})");
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    EXPECT_EQ(body(reply), ordered_json({{"value", {{"id", group}}}}));
    for (const auto& member : members) {
        const LoggingVariable stored = storedVariable(member.id);
        EXPECT_FALSE(stored.active);
        EXPECT_EQ(stored.publishingInterval, 250.0);
        EXPECT_EQ(stored.samplingInterval, 100.0);
        EXPECT_EQ(stored.queueSize, 7);
        EXPECT_FALSE(stored.discardOldest);
        // Nothing else is copied.
        EXPECT_EQ(stored.deadbandType, DeadBandType::None);
        // The group was given 9 and "group tag"; the variable still has the 2.5 and the tag from
        // addVariables.
        EXPECT_EQ(stored.deadbandValue, 2.5F);
        EXPECT_EQ(stored.tag, member.tag);
        EXPECT_EQ(stored.displayName, member.displayName);
    }
    // Variables of another group, or of a server of another configuration, stay as they were.
    for (const auto& untouched : {outsider, foreign}) {
        const LoggingVariable stored = storedVariable(untouched.id);
        EXPECT_TRUE(stored.active);
        EXPECT_EQ(stored.publishingInterval, 1000.0);
        EXPECT_EQ(stored.queueSize, 2);
    }
    // One notification for the request, although two variables changed.
    EXPECT_EQ(collection->changes, 1);
    EXPECT_EQ(backEnd->changes, toldBefore + 1);
    EXPECT_EQ(configChanges, 0);

    // Nothing different: only the back end is told.
    ASSERT_EQ(post(target, writer, R"({"description": "same settings"})").result_int(), 201u);
    EXPECT_EQ(collection->changes, 1);
    EXPECT_EQ(backEnd->changes, toldBefore + 2);
    // Without the flag the variables keep their settings.
    ASSERT_EQ(post(target, writer, R"({"updateVariables": false, "queue_size": 9})").result_int(), 201u);
    // The group's queue size is now 9, while the variable still has the 7 copied by the first
    // post.
    EXPECT_EQ(storedVariable(members.front().id).queueSize, 7);
    EXPECT_EQ(collection->changes, 1);
}

// The foreign variable is the sole one in the "Unused" group, so a lookup there finds it when the
// other configuration is named and comes back empty otherwise.
TEST_P(VariableGroupsEntitySetTest, VariableByGroupId)
{
    const uint32_t used = create({{"name", "Used"}});
    const uint32_t unused = create({{"name", "Unused"}});
    const uint32_t ownServer = addServer(ownConfig);
    const uint32_t foreignServer = addServer(otherConfig);
    const auto variable = addVariables(ownServer, used, 1).front();
    const auto foreign = addVariables(foreignServer, unused, 1).front();
    // The extra pair of braces around the id and group_id object makes "results" an array with one
    // element; without it, the value would be a plain object.
    const auto answer = [](uint32_t id, uint32_t groupId) {
        return ordered_json{{"d", {{"__count", 1}, {"results", {{{"id", id}, {"group_id", groupId}}}}}}};
    };
    struct Case {
        std::string query;
        ordered_json expected;
    };
    // A lookup without a match still answers 200 with one record, id 0 and group 1, whatever group
    // was asked for. A group id that isn't a number and a missing one give that same answer.
    const std::vector<Case> cases = {
        {"$group_id=" + std::to_string(used), answer(variable.id, used)},
        {"$group_id=" + std::to_string(used) + "&$server_id=" + std::to_string(ownServer), answer(variable.id, used)},
        {"$group_id=" + std::to_string(used) + "&$server_id=" + std::to_string(foreignServer), answer(0, 1)},
        {"$group_id=" + std::to_string(unused), answer(0, 1)},
        {"$group_id=" + std::to_string(unused) + "&$config_id=" + std::to_string(otherConfig),
         answer(foreign.id, unused)},
        {"$group_id=x", answer(0, 1)},
        {"", answer(0, 1)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.query);
        const auto reply = get("/odata/variableByGroupId?" + testCase.query, writer);
        ASSERT_EQ(reply.result_int(), 200u);
        EXPECT_EQ(body(reply), testCase.expected);
    }
}

// Runs each test twice, once per value of the boolean parameter that selects the configuration
// database; databaseName turns the value into the test's name.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, VariableGroupsEntitySetTest, ::testing::Values(false, true),
                         databaseName);

} // namespace
