// GET "loggingNodes" over HTTP on both configuration databases: the list of logged variables with
// its filters, orders, paging and member order, refused filters that reach no table, and the last
// values of a collection running against the node-opcua boiler plant.

#include "EntitySetFixture.h"

#include "backends/kafka/KafkaDb.h"
#include "backends/mqtt/MqttManager.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"
#include "peers/KafkaMockCluster.h"
#include "peers/MosquittoBroker.h"
#include "peers/NodeOpcUaServer.h"
#include "support/WaitUntil.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>

using namespace quarvo::test;
using nlohmann::ordered_json;

namespace {

// The query text as a request target carries it.
std::string encoded(std::string query)
{
    // Spaces are the one character escaped here; quotes, semicolons, "=" and "&" go out as
    // written, so "&" still parts the options and the refused texts reach the server unchanged.
    // The search resumes at the place just replaced, and as "%20" holds no space the loop ends:
    // "id eq 0" becomes "id%20eq%200".
    for (size_t position = 0; (position = query.find(' ', position)) != std::string::npos;) {
        query.replace(position, 1, "%20");
    }
    return query;
}

// ordered_json keeps members in the order of the parsed text, so the names come back as the reply
// wrote them. Comparing them with the lists below therefore checks the order as well as the
// presence of members; a plain nlohmann::json would sort them and hide a wrong order.
std::vector<std::string> keysOf(const ordered_json& object)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
        names.push_back(name);
    }
    return names;
}

// The entry's member order is put together from these five lists: the settings first, then the
// back end's names if one is set, the record's own names, the value members if a collection is
// set, and the last two at the end. A member added to the reply has to be entered here at its
// exact place.
const std::vector<std::string> settingKeys = {"__metadata",        "id",
                                              "server_id",         "display_name",
                                              "opc_node_id",       "publishing_interval",
                                              "sampling_interval", "discard_oldest",
                                              "queue_size",        "data_change_trigger",
                                              "deadband_type",     "deadband_value",
                                              "eu_range",          "active",
                                              "historizing",       "readfrom",
                                              "readtype",          "group_id"};
// Expected when a back end is attached to the server. Kafka adds "partition" after these two and
// MQTT leaves out "tag", which the test of the back end types checks by itself.
const std::vector<std::string> backEndNodeKeys = {"topic", "tag"};
const std::vector<std::string> recordKeys = {"variableTag", "browse_name", "browse_path"};
// The "timestamp" is left out on purpose: it follows these members for a variable with a cached
// value and is missing for one that is not collected.
const std::vector<std::string> valueKeys = {"status", "status_string", "expanded_value", "value", "is_complex_type"};
const std::vector<std::string> lastKeys = {"member_filters", "store_expanded_values"};

class LoggingNodesEntitySetTest : public EntitySetTest {
protected:
    // A skip in the base class returns from the base's SetUp alone, so this one has to ask
    // IsSkipped() itself before it touches the manager or the sessions.
    void SetUp() override
    {
        EntitySetTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Both identities are lists of header fields that go with a request. A request sent
        // without one of them is answered with 401.
        writer = session("writer", "readWrite");
        reader = session("reader", "readOnly");
        ASSERT_NO_FATAL_FAILURE(addOwnAndOtherConfig());
        // AddVariableGroup writes the new id into the record it is given. The id is kept because
        // addVariables stores it with every variable.
        VariableGroup group;
        group.name = "Line";
        ASSERT_TRUE(manager->AddVariableGroup(group));
        groupId = group.id;
        // The settings are shared with the running server, hence the lock, which is held to the
        // end of SetUp. With the collector enabled but no collection set, a request for last
        // values is an error and not an empty list; one test relies on this start.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.collectorEnabled = true;
    }

    // The order matters: first the server loses its pointers, so that new requests find neither
    // object, then the collection stops and goes, and after it the back end and the buffer it
    // worked with. The server is tested for null because SetUp may have ended before there was
    // one.
    void TearDown() override
    {
        if (server) {
            server->setTsdbManager(std::weak_ptr<TimeSeriesDb>());
            server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
        }
        if (collection) {
            collection->stop();
            // Dropping the fixture's pointer need not be the end of the collection, as a request
            // under way may still hold it. The weak pointer tells when the last owner has let go;
            // the buffer and the base's objects are released after that, or after 30 seconds with
            // a failed expectation.
            std::weak_ptr<OpcUaManager> watched = collection;
            collection.reset();
            EXPECT_TRUE(waitUntil([&] { return watched.expired(); }, std::chrono::seconds(30)));
        }
        backEnd.reset();
        buffer.reset();
        EntitySetTest::TearDown();
    }

    // Parsing without exceptions turns a body that is no JSON into a discarded value, so that the
    // comparison in the test fails and not the whole test by a throw.
    static ordered_json body(const Response& reply) { return ordered_json::parse(reply.body(), nullptr, false); }

    // The default address serves tests that start no collection and so never connect. The JSON
    // text holds the server's further options; the boiler test uses it to have type definitions
    // read on connect.
    uint32_t addServer(uint32_t configId, const std::string& name, const std::string& url = "opc.tcp://127.0.0.1:1",
                       const std::string& json = "{}")
    {
        Server record;
        record.name = name;
        record.endpointUrl = url;
        record.json = json;
        // As the API stores a server at the least: a record without a time-out would give the
        // connections 10 ms to connect, which a loaded machine does not always manage.
        record.timeout = 5000;
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a
        // function that returns one. The manager fills in the id of the record.
        EXPECT_TRUE(manager->AddServer(record, configId));
        return record.id;
    }

    // The constructor lets the tests write a variable as a braced list of one to four values and
    // lets emplace_back build one from a name alone; what is left out makes an active variable
    // without member filters.
    struct Wanted {
        Wanted(std::string displayName, std::string nodeId = "ns=1;s=X", bool active = true,
               std::string memberFilters = {})
            : displayName(std::move(displayName)), nodeId(std::move(nodeId)), active(active),
              memberFilters(std::move(memberFilters))
        {}
        std::string displayName;
        std::string nodeId;
        bool active;
        std::string memberFilters;
    };

    // Stores the variables in a single call and returns their ids in the order of the wanted list.
    // The tests count on that: ids[3] belongs to the fourth name given.
    std::vector<uint32_t> addVariables(uint32_t serverId, const std::vector<Wanted>& wanted)
    {
        std::vector<LoggingVariable> records;
        for (const auto& item : wanted) {
            LoggingVariable variable;
            variable.serverId = serverId;
            variable.groupId = groupId;
            variable.displayName = item.displayName;
            variable.opcNodeId = item.nodeId;
            variable.active = item.active;
            variable.memberFilters = item.memberFilters;
            // 0.1F has no exact binary form, so the reply shows the float widened to double, about
            // 0.10000000149. The test of the entries compares with the same widened value and not
            // with 0.1.
            variable.deadbandValue = 0.1F;
            variable.samplingInterval = 50.0;
            variable.publishingInterval = 100.0;
            // Unlike the display name, so that a reply that mixed up the two would be noticed:
            // "Flow" has the tag "T-Flow".
            variable.tag = "T-" + item.displayName;
            records.push_back(variable);
        }
        EXPECT_TRUE(manager->AddLoggingVariables(records));
        std::vector<uint32_t> ids;
        ids.reserve(records.size());
        for (const auto& record : records) {
            ids.push_back(record.id);
        }
        return ids;
    }

    // The display names of the listed entries, and "__count".
    std::pair<std::vector<std::string>, uint64_t> listed(const std::string& query, const Fields& identity)
    {
        // The count and the names answer different questions: "__count" is the number of matches
        // before paging, the names are those of the page. With six variables, "$top=2" gives two
        // names and the count 6.
        const auto reply = get("/odata/loggingNodes?" + encoded(query), identity);
        EXPECT_EQ(reply.result_int(), 200u) << reply.body();
        const auto document = body(reply);
        std::vector<std::string> names;
        for (const auto& entry : document["d"]["results"]) {
            names.push_back(entry["display_name"]);
        }
        return {names, document["d"]["__count"].get<uint64_t>()};
    }

    // Packs two table sizes into one number, so that a single comparison notices a change in
    // either: one variable and two servers give 1002. A lost server cannot be made up for by an
    // added variable, which weighs 1000.
    size_t rowCount()
    {
        std::vector<LoggingVariable> variables;
        std::vector<Server> servers;
        // With both flags false the numbers after them are not used, and the variables of all
        // servers are read; the test of changes sets the flags to pick one variable by server and
        // id.
        EXPECT_TRUE(manager->GetLoggingVariables(variables, false, 0, false, 0, true));
        EXPECT_TRUE(manager->GetServers(servers, false, 0));
        return variables.size() * 1000 + servers.size();
    }

    // Needs the manager and the server of the fixture. The buffer and the configuration are handed
    // over before run(), which starts to work with them.
    void startCollection()
    {
        // Structured values are decoded with the type definitions read on connect, which need the
        // standard definitions files in the working folder (the fixture's folder).
        for (const char* name : {"Opc.Ua.xml", "Opc.Ua.Di.xml"}) {
            // Overwriting lets the copy succeed when the folder already holds a file of that name.
            boost::filesystem::copy_file(std::string(QUARVO_SOURCE_DIR) + "/runtime/" + name, folder.file(name),
                                         boost::filesystem::copy_options::overwrite_existing);
        }
        TEV::kzl::LocalBufferSettings settings;
        settings.folderName = folder.file("buffer");
        buffer = TEV::kzl::LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(settings).isGood());
        collection = std::make_shared<OpcUaManager>();
        collection->setConfigDbManager(manager);
        collection->setLocalBuffer(buffer);
        // The server takes a weak pointer, so the fixture's member is what keeps the collection
        // alive, and requests find none once it is gone.
        server->setOpcUaManager(collection);
        ASSERT_TRUE(collection->run());
    }

    // Gives the server, but not the collection, a SQLite file as time-series back end. It is there
    // for the topic and tag of the entries; the values in the list come from the collection.
    void startBackEnd()
    {
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = folder.file("tsdb.sqlite");
        settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
        settings.json = "{}";
        backEnd = std::make_shared<TimeSeriesDbManager>(settings);
        ASSERT_TRUE(backEnd->Init(false, true)) << backEnd->getLastError();
        server->setTsdbManager(backEnd);
    }

    // Header fields as pairs of name and value. The session test below takes the first pair of the
    // writer as its credentials.
    Fields writer;
    Fields reader;
    uint32_t groupId = 0;
    // Declared before the collection that uses it, so that it would outlive the collection also
    // where the members are destroyed without TearDown.
    std::shared_ptr<TEV::kzl::LocalbufferManager> buffer;
    std::shared_ptr<OpcUaManager> collection;
    std::shared_ptr<TimeSeriesDbManager> backEnd;
};

// Two servers in the fixture's own configuration and one in another, with "x" on both sides, so
// that a listing that forgot the configuration would show "x" twice.
TEST_P(LoggingNodesEntitySetTest, FiltersOrdersAndPagingOfTheList)
{
    const uint32_t first = addServer(ownConfig, "First");
    const uint32_t second = addServer(ownConfig, "Second");
    const uint32_t foreign = addServer(otherConfig, "Foreign");
    // Names that read like filter text. A parser that looked for keywords without minding the
    // quotes would take "a or b" apart or replace the "server_id eq 0" inside the text.
    addVariables(first, {{"server_id eq 0"}, {"NaN"}, {"value"}, {"a or b"}});
    // The stored name really holds two quotes in a row. In a filter each quote is doubled, so the
    // text 'it''''s' with four of them stands for it''s.
    addVariables(second, {{"x"}, {"it''s"}});
    addVariables(foreign, {{"x"}, {"foreign"}});
    // Without an order the entries come as they were added, the first server's four and then the
    // second's two. The foreign server's variables are missing here.
    const std::vector<std::string> all = {"server_id eq 0", "NaN", "value", "a or b", "x", "it''s"};
    using Names = std::vector<std::string>;
    struct Case {
        std::string query;
        Names names;
        uint64_t count;
    };
    // The last cases fix the end of the list: skipping 6 of 6 entries gives an empty page that
    // still counts 6, while skipping 7 goes past the end and counts 0. "$skip=4&$top=5" asks for
    // more than is left and gets the last two.
    const std::vector<Case> cases = {
        {"", all, 6},
        // Texts inside quotes keep what they hold; outside, server id 0 stands for every server.
        {"$filter=display_name eq 'server_id eq 0'", {"server_id eq 0"}, 1},
        {"$filter=display_name eq 'NaN'", {"NaN"}, 1},
        {"$filter=display_name eq 'value'", {"value"}, 1},
        {"$filter=display_name eq 'a or b'", {"a or b"}, 1},
        {"$filter=display_name eq 'it''''s'", {"it''s"}, 1},
        {"$filter=server_id eq 0", all, 6},
        {"$filter=server_id eq NaN", all, 6},
        // Members of the reply are no columns: the filter or order naming them is dropped.
        {"$filter=deadband_value eq 7", all, 6},
        {"$orderby=timestamp desc", all, 6},
        // A variable of a server outside the configuration is never listed.
        {"$filter=display_name eq 'x'", {"x"}, 1},
        {"$filter=display_name eq 'foreign'", {}, 0},
        {"$filter=server_id eq " + std::to_string(foreign), {}, 0},
        {"$configId=" + std::to_string(otherConfig), {"x", "foreign"}, 2},
        {"$filter=server_id eq " + std::to_string(second), {"x", "it''s"}, 2},
        {"$orderby=display_name desc&$filter=server_id eq " + std::to_string(second), {"x", "it''s"}, 2},
        {"$orderby=display_name asc&$filter=server_id eq " + std::to_string(second), {"it''s", "x"}, 2},
        {"$top=2", {"server_id eq 0", "NaN"}, 6},
        {"$skip=4&$top=5", {"x", "it''s"}, 6},
        {"$skip=6", {}, 6},
        {"$skip=7", {}, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.query);
        const auto [names, count] = listed(testCase.query, reader);
        EXPECT_EQ(names, testCase.names);
        EXPECT_EQ(count, testCase.count);
        // A reader sees what a writer sees; without a token nothing.
        EXPECT_EQ(listed(testCase.query, writer), std::make_pair(names, count));
        // No identity is passed, so the request carries no token and is refused whatever its query
        // says.
        EXPECT_EQ(get("/odata/loggingNodes?" + encoded(testCase.query)).result_int(), 401u);
    }
}

// The answers of the list, byte for byte, for paging, orders and filters alone and combined,
// pages past the end and refused values, as recorded in the fixture file. Run with
// QUARVO_RECORD_LISTINGS=1 to write the file anew from the answers of this build.
TEST_P(LoggingNodesEntitySetTest, ListingAnswersStayByteForByte)
{
    // The recorded answers contain the ids of the variables, and some queries the ids of the
    // servers. Adding servers or variables in another order, or one more in between, therefore
    // calls for a new recording.
    const uint32_t first = addServer(ownConfig, "First");
    const uint32_t second = addServer(ownConfig, "Second");
    const uint32_t foreign = addServer(otherConfig, "Foreign");
    // The names are stored out of alphabetical order, so the default order and an order by name
    // give different answers. "alpha" and the second server's "Alpha" differ in case only, and
    // some variables are inactive for the filters on "active".
    addVariables(first, {{"Delta", "ns=1;s=D"},
                         {"alpha", "ns=1;s=A", false},
                         {"Charlie", "ns=1;s=C"},
                         {"Bravo", "ns=1;s=B", false},
                         {"Echo", "ns=1;s=E"}});
    addVariables(second, {{"Foxtrot", "ns=2;s=F"}, {"Golf", "ns=2;s=G", false}, {"Alpha", "ns=2;s=A2"}});
    addVariables(foreign, {{"Hotel", "ns=3;s=H"}, {"India", "ns=3;s=I"}});
    const std::string secondId = std::to_string(second);
    // The configuration has 5 + 3 = 8 variables, so 7, 8 and 9 skip to just before, at and past
    // the end, and 3 and 4 do the same for the second server's three. 18446744073709551616 is 2 to
    // the power of 64, one more than an unsigned 64-bit number holds. Answers are matched to the
    // recording by position, so a changed list needs a new file.
    const std::vector<std::string> queries = {
        "",
        "$top=3",
        "$top=0",
        "$top=8",
        "$top=100",
        "$skip=2",
        "$skip=7",
        "$skip=8",
        "$skip=9",
        "$skip=1000",
        "$skip=3&$top=2",
        "$skip=6&$top=5",
        "$skip=0&$top=1",
        "$top=-1",
        "$top=abc",
        "$skip=1.5",
        "$top=18446744073709551616",
        "$orderby=display_name",
        "$orderby=display_name desc",
        "$orderby=display_name desc&$top=3&$skip=2",
        "$orderby=active",
        "$orderby=active desc, display_name&$skip=1&$top=4",
        "$orderby=opc_node_id asc&$skip=7",
        "$orderby=colour&$top=2",
        "$orderby=timestamp desc&$top=2&$skip=1",
        "$filter=server_id eq " + secondId,
        "$filter=server_id eq " + secondId + "&$top=1&$skip=1",
        "$filter=server_id eq " + secondId + "&$skip=3",
        "$filter=server_id eq " + secondId + "&$skip=4",
        "$filter=server_id eq " + std::to_string(foreign) + "&$top=1",
        "$filter=server_id eq 0&$top=2&$skip=1",
        "$filter=server_id eq NaN&$skip=6",
        "$filter=active eq true&$orderby=display_name desc&$top=2",
        "$filter=active eq false or display_name eq 'Echo'&$orderby=id desc",
        "$filter=display_name eq 'nothing'&$top=5",
        "$filter=display_name eq 'nothing'&$skip=1",
        "$filter=value eq 3&$top=2",
        "$filter=colour eq 'red'&$top=2",
        "$configId=" + std::to_string(otherConfig),
        "$configId=" + std::to_string(otherConfig) + "&$top=1&$skip=1",
    };
    ordered_json answers = ordered_json::array();
    for (const auto& query : queries) {
        // Asked directly and not through listed(), which expects 200: here a refusal is an answer
        // to be recorded like the others.
        const auto reply = get("/odata/loggingNodes?" + encoded(query), reader);
        std::string text = reply.body();
        // The port of the entries' addresses is the only part that changes from run to run.
        const std::string port = "localhost:" + std::to_string(server->port()) + "/";
        // The port also stands in the middle of the text, once or more per entry, so each
        // occurrence is replaced. The new text holds no port number and is not found again.
        for (size_t position = 0; (position = text.find(port, position)) != std::string::npos;) {
            text.replace(position, port.size(), "localhost:PORT/");
        }
        answers.push_back({{"query", query}, {"status", reply.result_int()}, {"body", text}});
    }
    const std::string path = std::string(QUARVO_SOURCE_DIR) + "/tests/fixtures/listings/loggingNodes.json";
    // Both databases answer alike: the file is written from SQLite's answers.
    if (std::getenv("QUARVO_RECORD_LISTINGS") != nullptr) {
        // The parameter is false for SQLite. A recording run on the other database writes nothing,
        // and neither run compares, so a pass with the variable set says nothing about the
        // answers.
        if (!GetParam()) {
            std::ofstream(path) << answers.dump(1) << "\n";
        }
        return;
    }
    std::ifstream file(path);
    ASSERT_TRUE(file) << path;
    // A damaged file becomes a discarded value, whose size does not match the number of answers,
    // so the test stops at the next line and not with an exception.
    const auto recorded = ordered_json::parse(file, nullptr, false);
    ASSERT_EQ(recorded.size(), answers.size());
    // The query is compared before the answer, which shows a shifted or edited query list for what
    // it is. The body is compared as text, so that spacing, member order and number format count
    // too.
    for (size_t index = 0; index < answers.size(); ++index) {
        SCOPED_TRACE(answers[index]["query"].get<std::string>());
        EXPECT_EQ(answers[index]["query"], recorded[index]["query"]);
        EXPECT_EQ(answers[index]["status"], recorded[index]["status"]);
        EXPECT_EQ(answers[index]["body"].get<std::string>(), recorded[index]["body"].get<std::string>());
    }
}

// Lists longer than the part of the table read at a time: every variable once and in order, also
// where a page starts, ends or spans across such parts.
TEST_P(LoggingNodesEntitySetTest, ListsLongerThanOneReadOfTheTable)
{
    const uint32_t first = addServer(ownConfig, "First");
    // Two and a half times 5000; the pages below start and end at multiples of 5000 or one or two
    // rows beside them, such as rows 4999 to 10000.
    constexpr int rows = 12500;
    std::vector<Wanted> wanted;
    wanted.reserve(rows);
    for (int index = 0; index < rows; ++index) {
        // Five digits with leading zeros make the order by name the same as the order of adding,
        // so the expected names can be computed from the row number.
        wanted.emplace_back(fmt::format("V{:05}", index));
    }
    addVariables(first, wanted);
    // Gives the names from "from" up to but without "to", and counts down where "from" is the
    // larger: names(4999, -1) runs from V04999 to V00000. That is the page after skipping 7500 of
    // 12500 rows in descending order, as 12499 - 7500 = 4999.
    const auto names = [](int from, int to) {
        std::vector<std::string> result;
        for (int index = from; from <= to ? index < to : index > to; index += from <= to ? 1 : -1) {
            result.push_back(fmt::format("V{:05}", index));
        }
        return result;
    };
    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"", names(0, rows)},
        {"$top=10000", names(0, 10000)},
        {"$skip=4999&$top=5002", names(4999, 10001)},
        {"$skip=5000", names(5000, rows)},
        {"$orderby=display_name desc&$skip=7500", names(4999, -1)},
        {"$filter=display_name gt 'V00499'&$skip=1&$top=7500", names(501, 8001)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.query);
        const auto [listedNames, count] = listed(testCase.query, reader);
        EXPECT_EQ(listedNames, testCase.names);
        // The filter drops V00000 to V00499, which leaves 12000. One skipped entry then makes
        // V00501 the first of the page, and 7500 entries end at V08000. Paging does not change the
        // count.
        EXPECT_EQ(count, testCase.query.find("$filter") == std::string::npos ? rows : rows - 500);
    }
}

// Pages deep into the table and the count answer what the table holds after each change: an
// addition, a removal, a change that a filter sees, and a write that was rolled back.
TEST_P(LoggingNodesEntitySetTest, PagesAndCountFollowEveryChange)
{
    const uint32_t first = addServer(ownConfig, "First");
    std::vector<Wanted> wanted;
    wanted.reserve(1000);
    for (int index = 0; index < 1000; ++index) {
        wanted.emplace_back(fmt::format("V{:04}", index));
    }
    // The ids stay in line with the original names through the whole test: ids[300] is V0300 also
    // after rows were removed, when its place in "expected" has moved.
    std::vector<uint32_t> ids = addVariables(first, wanted);
    // A model of the table in the default order. Each step changes the database and then this list
    // by hand, and check() compares the two.
    std::vector<std::string> expected;
    expected.reserve(wanted.size());
    for (const auto& item : wanted) {
        expected.push_back(item.displayName);
    }
    // Takes "expected" by reference and works out the filtered names anew on each call, so it
    // follows the steps without being told what changed.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        // Does in memory what the filter "display_name gt 'V0499'" does in the database. The names
        // have equal length, so comparing them as strings compares their numbers.
        const std::vector<std::string> filtered = [&] {
            std::vector<std::string> result;
            for (const auto& name : expected) {
                if (name > "V0499") {
                    result.push_back(name);
                }
            }
            return result;
        }();
        // The rows are a reference to one of the two lists above, which outlive the cases. A "top"
        // of 0 means that the query has no "$top" and the page runs to the end.
        struct Case {
            std::string query;
            const std::vector<std::string>& rows;
            uint64_t skip;
            uint64_t top;
        };
        // The same pages are asked after each step, so an answer kept from before the change would
        // be found out. The two cases built from the size move with the table: one shows the last
        // two rows, the other an empty page at the end.
        const std::vector<Case> cases = {
            {"$top=3", expected, 0, 3},
            {"$skip=255&$top=3", expected, 255, 3},
            {"$skip=256&$top=300", expected, 256, 300},
            {"$skip=700&$top=10", expected, 700, 10},
            {"$skip=" + std::to_string(expected.size() - 2), expected, expected.size() - 2, 0},
            {"$skip=" + std::to_string(expected.size()), expected, expected.size(), 0},
            {"$filter=display_name gt 'V0499'&$skip=300&$top=5", filtered, 300, 5},
        };
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.query);
            const auto [names, count] = listed(testCase.query, reader);
            // The expected page is cut from the model, with start and end held to the rows there
            // are. The count follows the rule of the first test: it becomes 0 when the skip goes
            // past the end, not when it meets it.
            const auto from = testCase.rows.begin() +
                              static_cast<std::ptrdiff_t>(std::min<uint64_t>(testCase.skip, testCase.rows.size()));
            const auto to = testCase.top == 0 || from + static_cast<std::ptrdiff_t>(testCase.top) > testCase.rows.end()
                                ? testCase.rows.end()
                                : from + static_cast<std::ptrdiff_t>(testCase.top);
            EXPECT_EQ(names, std::vector<std::string>(from, to));
            EXPECT_EQ(count, testCase.skip > testCase.rows.size() ? 0 : testCase.rows.size());
        }
    };
    check("as added");

    // Removed rows before the deep pages shift them forward.
    ASSERT_TRUE(manager->DeleteLoggingVariables({ids[3], ids[300], ids[600], ids[601]}));
    // Now the page that skips 255 starts at V0256, as one removed row lies before it, and the one
    // that skips 700 at V0704, with four before it. The filtered list loses two rows, so skipping
    // 300 there leads to V0802 where it was V0800.
    for (const char* name : {"V0601", "V0600", "V0300", "V0003"}) {
        expected.erase(std::find(expected.begin(), expected.end(), name));
    }
    check("after a removal");

    // The new ids are not kept, as the later steps use old ones. The table holds 996 + 2 = 998
    // rows after this.
    addVariables(first, {Wanted("V1000"), Wanted("V1001")});
    expected.insert(expected.end(), {"V1000", "V1001"});
    check("after an addition");

    // Reads the whole record by server and id and changes nothing but the name, so the update
    // leaves the other settings as they were.
    std::vector<LoggingVariable> renamed;
    ASSERT_TRUE(manager->GetLoggingVariables(renamed, true, first, true, ids[10], true));
    ASSERT_EQ(renamed.size(), 1u);
    // The row moves into the filter's range without moving in the default order: it stays the
    // tenth row and becomes the first filtered one, ahead of V0500. The filtered count grows from
    // 500 to 501. The name now exists twice, which the list has to bear.
    renamed.front().displayName = "V0510";
    ASSERT_TRUE(manager->UpdateLoggingVariables(renamed));
    *std::find(expected.begin(), expected.end(), "V0010") = "V0510";
    check("after a change of a filtered column");

    {
        // The inner block ends the transaction's life before the last check. Inside it the count
        // has to show the removal, 996 rows, although nothing is committed.
        auto transaction = manager->getTransaction();
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(manager->DeleteLoggingVariables({ids[20], ids[400]}));
        // The count is written through a pointer to the element just added. The vector does not
        // grow again before the value is read, so the pointer stays good.
        std::vector<uint64_t> counts;
        ASSERT_TRUE(manager->ListLoggingVariables({first}, "", "", 1, 0, &counts.emplace_back(), [](const auto&) {}));
        EXPECT_EQ(counts.front(), expected.size() - 2);
        // The model was not changed for this removal, so the check that follows expects 998 rows
        // again. A count or page position remembered from inside the transaction would show there.
        transaction->rollback();
    }
    check("after a rolled back removal");
}

// A list longer than one read of the table is written as it is read: in chunks to an HTTP/1.1
// client, which keeps its connection for the next request, and to an HTTP/1.0 client until the
// connection ends; the same bytes either way, and the entries of the pages read one by one.
TEST_P(LoggingNodesEntitySetTest, LongListsAreWrittenAsTheyAreRead)
{
    namespace http = boost::beast::http;
    const uint32_t first = addServer(ownConfig, "First");
    constexpr int rows = 11000;
    std::vector<Wanted> wanted;
    wanted.reserve(rows);
    for (int index = 0; index < rows; ++index) {
        wanted.emplace_back(fmt::format("V{:05}", index));
    }
    addVariables(first, wanted);

    // The context comes first because the stream is built from it. The buffer belongs to the
    // connection and not to one exchange: a read may take in bytes beyond the current answer, and
    // the next read has to start with them.
    struct Client {
        boost::asio::io_context context;
        boost::beast::tcp_stream stream{context};
        boost::beast::flat_buffer buffer;
    };
    const auto connect = [this](Client& client) {
        client.stream.expires_after(std::chrono::seconds(60));
        client.stream.connect(endpoint());
    };
    // The version is 11 for HTTP/1.1 and 10 for HTTP/1.0. The returned body is free of chunk
    // framing, so answers sent in chunks and without them can be compared directly.
    const auto exchange = [this](Client& client, const std::string& target, unsigned version) {
        http::request<http::string_body> message{http::verb::get, target, version};
        message.set(http::field::host, "127.0.0.1");
        for (const auto& [name, value] : reader) {
            message.set(name, value);
        }
        http::write(client.stream, message);
        http::response_parser<http::string_body> parser;
        // The parser has a default limit for the body and fails above it, which a list of this
        // length could reach.
        parser.body_limit(boost::none);
        http::read(client.stream, client.buffer, parser);
        return parser.release();
    };

    Client kept;
    connect(kept);
    const Response whole = exchange(kept, "/odata/loggingNodes", 11);
    ASSERT_EQ(whole.result_int(), 200u);
    EXPECT_EQ(whole[http::field::transfer_encoding], "chunked");
    EXPECT_TRUE(whole.keep_alive());
    // Sent over the same connection as the long list. It gets a proper answer only if the chunked
    // one was closed off correctly and left no stray bytes behind.
    const Response last = exchange(kept, "/odata/loggingNodes?$top=1&$skip=" + std::to_string(rows - 1), 11);
    ASSERT_EQ(last.result_int(), 200u);
    EXPECT_EQ(body(last)["d"]["results"].at(0)["display_name"], fmt::format("V{:05}", rows - 1));

    ordered_json pages = ordered_json::array();
    // Three pages, of 5000, 5000 and 1000 entries. A page of 5000 still comes without chunks, and
    // together they have to equal the long answer, entry by entry and in order.
    for (int skip = 0; skip < rows; skip += 5000) {
        const auto page = get("/odata/loggingNodes?$top=5000&$skip=" + std::to_string(skip), reader);
        ASSERT_EQ(page.result_int(), 200u);
        EXPECT_TRUE(page[http::field::transfer_encoding].empty());
        const auto pageDocument = body(page);
        for (const auto& entry : pageDocument["d"]["results"]) {
            pages.push_back(entry);
        }
    }
    const auto document = body(whole);
    EXPECT_EQ(document["d"]["__count"], rows);
    EXPECT_EQ(document["d"]["results"], pages);

    Client old;
    connect(old);
    // HTTP/1.0 knows no chunks, so the end of the body is marked by the end of the connection, and
    // the read goes on until the server closes it.
    const Response unchunked = exchange(old, "/odata/loggingNodes", 10);
    ASSERT_EQ(unchunked.result_int(), 200u);
    EXPECT_TRUE(unchunked[http::field::transfer_encoding].empty());
    EXPECT_FALSE(unchunked.keep_alive());
    EXPECT_EQ(unchunked.body(), whole.body());
    // One more read has to report a regular end of the stream: the server has closed the
    // connection, and nothing follows the body.
    boost::beast::error_code ended;
    std::array<char, 16> rest{};
    old.stream.read_some(boost::asio::buffer(rest), ended);
    EXPECT_EQ(ended, boost::asio::error::eof);
}

// A client that stops reading a long list holds up no other client, and its session ends once it
// goes away.
TEST_P(LoggingNodesEntitySetTest, ClientThatStopsReadingALongListIsLetGo)
{
    namespace http = boost::beast::http;
    const uint32_t first = addServer(ownConfig, "First");
    // Far more than the socket buffers of both ends hold.
    std::vector<Wanted> wanted;
    wanted.reserve(20000);
    for (int index = 0; index < 20000; ++index) {
        wanted.emplace_back(fmt::format("V{:05}", index));
    }
    addVariables(first, wanted);

    boost::asio::io_context context;
    // Held by pointer so that the test can destroy the stream, and with it the socket, at a chosen
    // moment. The context is declared before it and outlives it.
    auto stalled = std::make_unique<boost::beast::tcp_stream>(context);
    stalled->expires_after(std::chrono::seconds(60));
    stalled->connect(endpoint());
    http::request<http::string_body> message{http::verb::get, "/odata/loggingNodes", 11};
    message.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : reader) {
        message.set(name, value);
    }
    http::write(*stalled, message);
    // Reading one small piece proves that the answer is under way. From here on nothing is read,
    // so the server's writes come to a halt when the socket buffers are full.
    std::array<char, 1024> start{};
    ASSERT_GT(stalled->read_some(boost::asio::buffer(start)), 0u);
    EXPECT_EQ(std::string(start.data(), 15), "HTTP/1.1 200 OK");

    // A second client asks while the first one is stalled; a server held up by the blocked write
    // would not answer.
    const auto [names, count] = listed("$top=2", reader);
    EXPECT_EQ(names, (std::vector<std::string>{"V00000", "V00001"}));
    EXPECT_EQ(count, 20000u);
    // The stalled session stays while its client does.
    EXPECT_TRUE(waitUntil([this] { return server->numberOfConnections() == 1; }, std::chrono::seconds(30)));

    // Destroying the stream closes its socket. The server has to notice this in the middle of its
    // halted write and give up the session, which brings the number of connections to 0.
    stalled.reset();
    EXPECT_TRUE(waitUntil([this] { return server->numberOfConnections() == 0; }, std::chrono::seconds(30)));
}

TEST_P(LoggingNodesEntitySetTest, RefusedFiltersReachNoTable)
{
    const uint32_t first = addServer(ownConfig, "First");
    addVariables(first, {{"x"}});
    const size_t before = rowCount();
    // The second member is the piece of the query that the error message has to quote, so a
    // refusal for some other reason does not pass.
    struct Case {
        std::string query;
        std::string refused;
    };
    // "colour" is no member at all and is refused, unlike "deadband_value" or "timestamp" in the
    // first test, which are members without a column and are dropped. The rest try comparisons
    // without a column, a second statement and a bracket that closes the server's own.
    const std::vector<Case> cases = {
        {"$filter=colour eq 'red'", "colour"},
        {"$filter=display_name eq 'x' or 1 eq 1", "1 eq 1"},
        {"$filter=display_name eq 'x' or 1=1", "1=1"},
        {"$top=5&$orderby=id=1", "$orderby=id=1"},
        {"$filter=display_name eq 'x'; delete from servers", ";"},
        {"$filter=display_name eq 'x') or (1 eq 1", ")"},
        {"$orderby=id; drop table servers", ";"},
        {"$orderby=colour", "colour"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.query);
        const auto reply = get("/odata/loggingNodes?" + encoded(testCase.query), reader);
        EXPECT_EQ(reply.result_int(), 400u);
        EXPECT_NE(errorMessage(reply).find(testCase.refused), std::string::npos) << errorMessage(reply);
        // Checked after each query and not once at the end, so a failure names the query that
        // changed a table.
        EXPECT_EQ(rowCount(), before);
    }
    EXPECT_EQ(get("/odata/loggingNodes").result_int(), 401u);
}

TEST_P(LoggingNodesEntitySetTest, EntriesWithoutCollectionOrBackEnd)
{
    const uint32_t first = addServer(ownConfig, "First");
    // The stored filter spells its key "deadbane_value", while the reply is expected to say
    // "deadband_value": the list changes the key on the way out and keeps the number.
    const auto ids = addVariables(first, {{"Flow", "ns=1;s=Flow", true, R"({"low": {"deadbane_value": 1}})"}});
    const auto reply = get("/odata/loggingNodes", reader);
    ASSERT_EQ(reply.result_int(), 200u);
    const auto entry = body(reply)["d"]["results"][0];
    // With neither a back end nor a collection, the entry goes from the settings straight to the
    // record's names and on to the last two members; the value members are missing altogether and
    // not empty.
    std::vector<std::string> expected = settingKeys;
    expected.insert(expected.end(), recordKeys.begin(), recordKeys.end());
    expected.insert(expected.end(), lastKeys.begin(), lastKeys.end());
    EXPECT_EQ(keysOf(entry), expected);
    const std::string url =
        "http://localhost:" + std::to_string(server->port()) + "/odata/loggingNodes(" + std::to_string(ids[0]) + ")";
    EXPECT_EQ(entry["__metadata"], ordered_json({{"id", url}, {"uri", url}, {"type", "loggingNodes"}}));
    EXPECT_EQ(entry["deadband_value"], static_cast<double>(0.1F));
    EXPECT_EQ(entry["variableTag"], "T-Flow");
    EXPECT_EQ(entry["member_filters"], R"({"low": {"deadband_value": 1}})");
    // A reader sees what a writer sees.
    EXPECT_EQ(get("/odata/loggingNodes", writer).body(), reply.body());

    // Last values need the collection: 500 while it should run, nothing when it is off.
    EXPECT_EQ(get(encoded("/odata/loggingNodes?$filter=keys eq '1'"), reader).result_int(), 500u);
    {
        // The block lets go of the lock before the next request, whose handling has to look at
        // this setting.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.collectorEnabled = false;
    }
    EXPECT_EQ(body(get(encoded("/odata/loggingNodes?$filter=keys eq '1'"), reader)),
              ordered_json({{"d", {{"__count", 0}, {"results", ordered_json::array()}}}}));
}

// The names a back end gives a variable: every back end a topic, all but MQTT a tag (key), and
// only Kafka the partition; each back end connected to a peer of its kind.
TEST_P(LoggingNodesEntitySetTest, TopicTagAndPartitionByBackEndType)
{
    const uint32_t boiler = addServer(ownConfig, "Boiler");
    addVariables(boiler, {{"Flow"}});
    {
        // The helper for adding variables has no partition, so it is set afterwards by an update.
        // It is stored for all three back ends, yet only the Kafka entry may show it.
        std::vector<LoggingVariable> variables;
        ASSERT_TRUE(manager->GetLoggingVariables(variables, false, 0, false, 0, true));
        ASSERT_EQ(variables.size(), 1u);
        variables[0].partition = 2;
        ASSERT_TRUE(manager->UpdateLoggingVariables(variables));
    }
    // Both peers stand ready before the loop and outlast the back ends connected to them.
    quarvo::test::KafkaMockCluster cluster;
    const auto& broker = quarvo::test::MosquittoBroker::shared();
    struct Case {
        std::string type;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"SQLite", {"topic", "tag"}},
        {"MQTT", {"topic"}},
        {"Kafka", {"topic", "tag", "partition"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.type);
        DbSettings settings;
        settings.type = testCase.type;
        settings.json = "{}";
        settings.connectionWaitTimeInSeconds = 5;
        std::shared_ptr<TimeSeriesDb> names;
        if (testCase.type == "SQLite") {
            settings.path = folder.file("names.sqlite");
            settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
            names = std::make_shared<TimeSeriesDbManager>(settings);
        } else if (testCase.type == "MQTT") {
            settings.host = "127.0.0.1";
            settings.port = broker.plainPort();
            names = std::make_shared<MqttManager>(settings);
        } else {
            settings.host = cluster.host();
            settings.port = cluster.port();
            names = std::make_shared<KafkaDb>(settings);
        }
        ASSERT_TRUE(names->Init(false, true)) << names->getLastError();
        // The server holds the back end weakly and "names" owns it for this round. It is taken
        // away from the server right after the request, before the round ends and the back end is
        // destroyed.
        server->setTsdbManager(names);
        const auto entry = body(get("/odata/loggingNodes", reader))["d"]["results"][0];
        server->setTsdbManager(std::weak_ptr<TimeSeriesDb>());
        // Collected in the order the entry should have, so that the list serves twice: for which
        // members exist and, below, for where they stand.
        std::vector<std::string> present;
        for (const char* name : {"topic", "tag", "partition"}) {
            if (entry.contains(name)) {
                present.push_back(name);
            }
        }
        EXPECT_EQ(present, testCase.names) << entry.dump(1);
        // They stand between the group and the variable's own tag.
        const auto keys = keysOf(entry);
        const auto group = std::find(keys.begin(), keys.end(), "group_id");
        ASSERT_NE(group, keys.end());
        EXPECT_EQ(std::vector<std::string>(group + 1, group + 1 + static_cast<long>(present.size())), present);
        EXPECT_EQ(*(group + 1 + static_cast<long>(present.size())), "variableTag");
        // The topic is the name of the server and the tag that of the variable, as neither was
        // given a topic of its own here.
        EXPECT_EQ(entry["topic"], "Boiler") << entry.dump(1);
        if (entry.contains("tag")) {
            EXPECT_EQ(entry["tag"], "T-Flow");
        }
        if (entry.contains("partition")) {
            EXPECT_EQ(entry["partition"], 2);
        }
    }
}

TEST_P(LoggingNodesEntitySetTest, ValuesOfARunningCollection)
{
    NodeOpcUaServer::Options options;
    options.setupModules.push_back(NodeOpcUaServer::defaultScript().parent_path() / "setup" / "boiler-plant.js");
    NodeOpcUaServer plant(options);
    // Without this option the type of the structured value "Band" would not be read on connect,
    // and its members could not be decoded.
    const uint32_t boiler =
        addServer(ownConfig, "Boiler", plant.endpointUrl(), R"({"readTypeDefinitionsOnConnect": true})");
    // The order counts, as the ids are used by position below: 0 is Temperature, 3 is Band and 4
    // is Setpoint, the inactive one.
    const auto ids = addVariables(boiler, {{"Temperature", "ns=1;s=Boiler.Temperature"},
                                           {"Pressure", "ns=1;s=Boiler.Pressure"},
                                           {"Mode", "ns=1;s=Boiler.Mode"},
                                           {"Band", "ns=1;s=Boiler.Band"},
                                           {"Setpoint", "ns=1;s=Boiler.Setpoint", false}});
    startBackEnd();
    startCollection();
    // Asks the list anew on each call and sorts the entries by name. A name that is missing gives
    // a null value, which equals no expected text, so waiting simply goes on.
    const auto entries = [&] {
        const auto document = body(get("/odata/loggingNodes", reader));
        std::map<std::string, ordered_json> byName;
        for (const auto& entry : document["d"]["results"]) {
            byName[entry["display_name"]] = entry;
        }
        return byName;
    };
    // Waits for a plain and a structured value, as the first values arrive some time after the
    // start. If they do not come within a minute, the last listing is printed.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto byName = entries();
            return byName["Temperature"]["value"] == "81.5" && byName["Band"]["expanded_value"] != "";
        },
        std::chrono::seconds(60)))
        << get("/odata/loggingNodes", reader).body();
    auto byName = entries();
    std::vector<std::string> expected = settingKeys;
    expected.insert(expected.end(), backEndNodeKeys.begin(), backEndNodeKeys.end());
    expected.insert(expected.end(), recordKeys.begin(), recordKeys.end());
    expected.insert(expected.end(), valueKeys.begin(), valueKeys.end());
    // Two expected orders from one start: with a cached value the timestamp stands between the
    // value members and the last two, without one it is left out.
    std::vector<std::string> withTime = expected;
    withTime.push_back("timestamp");
    withTime.insert(withTime.end(), lastKeys.begin(), lastKeys.end());
    expected.insert(expected.end(), lastKeys.begin(), lastKeys.end());
    EXPECT_EQ(keysOf(byName["Temperature"]), withTime);
    EXPECT_EQ(byName["Temperature"]["status"], "pic/okCyrcle.svg");
    EXPECT_EQ(byName["Temperature"]["status_string"], "0x00000000 Good");
    EXPECT_EQ(byName["Pressure"]["value"], "12");
    EXPECT_EQ(byName["Mode"]["value"], "auto");
    // A structured value: its members, no plain text.
    EXPECT_EQ(byName["Band"]["value"], "");
    EXPECT_TRUE(byName["Band"]["is_complex_type"]);
    // The member holds JSON as text inside the JSON reply and is parsed once more. The sorted json
    // type is used, so the order of "Low" and "High" does not matter.
    const auto band = nlohmann::json::parse(byName["Band"]["expanded_value"].get<std::string>(), nullptr, false);
    EXPECT_EQ(band, nlohmann::json({{"Low", 10}, {"High", 90}})) << byName["Band"]["expanded_value"];
    // Without stored member filters: the default settings of each member.
    const auto filters = nlohmann::json::parse(byName["Band"]["member_filters"].get<std::string>(), nullptr, false);
    EXPECT_TRUE(filters.contains("Low") && filters.contains("High")) << filters.dump();
    // Not collected: no value in the cache.
    EXPECT_EQ(keysOf(byName["Setpoint"]), expected);
    EXPECT_EQ(byName["Setpoint"]["status"], "pic/warning.svg");
    EXPECT_EQ(byName["Setpoint"]["status_string"], "0x80af0000 BadInvalidState");
    EXPECT_EQ(byName["Setpoint"]["value"], "");

    // Last values: the statistics and server statuses come with the first key only.
    const std::string keys = fmt::format("{},{}.1,{}", ids[0], ids[3], ids[4]);
    // The keys are ids divided by commas, and the entries follow their order: Temperature, Band,
    // Setpoint. The key with ".1" behind the id brings "member_filters" along, which the first
    // entry's members do not include.
    const auto last = body(get(encoded("/odata/loggingNodes?$filter=keys eq '" + keys + "'"), reader));
    ASSERT_EQ(last["d"]["__count"], 3);
    const auto& results = last["d"]["results"];
    // The names differ from those of the list: "statusString" here, "status_string" there. Clients
    // that read both have to know the two spellings.
    EXPECT_EQ(
        keysOf(results[0]),
        (std::vector<std::string>{"id", "totalBadVariables", "totalGoodVariables", "totalActiveVariables",
                                  "serverStatuses", "status", "statusString", "revised_sampling_interval",
                                  "revised_queue_size", "expanded_value", "value", "is_complex_type", "timestamp"}));
    EXPECT_EQ(results[0]["value"], "81.5");
    // The status is taken from the reply itself, so its text is left open; the id, state and icon
    // are fixed.
    EXPECT_EQ(results[0]["serverStatuses"], ordered_json::array({{{"id", boiler},
                                                                  {"state", 3},
                                                                  {"status", results[0]["serverStatuses"][0]["status"]},
                                                                  {"icon", "pic/serverGreen.png"}}}));
    EXPECT_EQ(results[1].count("serverStatuses"), 0u);
    EXPECT_EQ(results[1]["value"], "");
    EXPECT_NE(results[1]["member_filters"], "");
    EXPECT_EQ(results[2]["status"], "pic/warning.svg");
    // Keys that are zero, negative or no number are passed over without an error, alone or
    // together, and give an empty list.
    for (const char* refused : {"0", "-3", "abc", "0,-3,abc"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(body(get(encoded(std::string("/odata/loggingNodes?$filter=keys eq '") + refused + "'"), reader)),
                  ordered_json({{"d", {{"__count", 0}, {"results", ordered_json::array()}}}}));
    }
    // The valid key stands second, after one that is passed over. It gets its entry but no
    // statistics, as these go by the place in the request and not by the first entry found.
    const auto notFirst = body(get(encoded(fmt::format("/odata/loggingNodes?$filter=keys eq 'x,{}'", ids[0])), reader));
    EXPECT_EQ(notFirst["d"]["__count"], 1);
    EXPECT_EQ(notFirst["d"]["results"][0].count("serverStatuses"), 0u);

    // A value written through a session is shown on that session while the cache holds nothing
    // newer (Setpoint is not collected); the cache's status stays, and other sessions see the cache.
    namespace http = boost::beast::http;
    // One connection is kept for the following requests, because the written value belongs to the
    // session and would not be seen over a new one.
    boost::asio::io_context context;
    boost::beast::tcp_stream stream(context);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(endpoint());
    boost::beast::flat_buffer buffer;
    // The body is set before prepare_payload(), which works out the length header from it. The
    // buffer is shared by the exchanges, as it may hold bytes read ahead.
    const auto onSession = [&](http::verb method, const std::string& target, const std::string& content) {
        http::request<http::string_body> message{method, target, 11};
        message.set(http::field::host, "127.0.0.1");
        message.set(writer[0].first, writer[0].second);
        message.keep_alive(true);
        message.body() = content;
        message.prepare_payload();
        http::write(stream, message);
        http::response<http::string_body> reply;
        http::read(stream, buffer, reply);
        return reply;
    };
    const auto written =
        onSession(http::verb::post, "/odata/loggingNodes(" + std::to_string(ids[4]) + ")", R"({"value": "42.5"})");
    ASSERT_EQ(written.result_int(), 201u) << written.body();
    // Gives a null value if Setpoint is not listed, so the comparisons after it fail with a
    // message and do not throw.
    const auto setpointOf = [&](const Response& reply) {
        const auto document = body(reply);
        for (const auto& entry : document["d"]["results"]) {
            if (entry["display_name"] == "Setpoint") {
                return entry;
            }
        }
        return ordered_json();
    };
    const auto sameSession = setpointOf(onSession(http::verb::get, "/odata/loggingNodes", ""));
    EXPECT_EQ(sameSession["value"], "42.5") << sameSession.dump();
    EXPECT_EQ(sameSession["status"], "pic/warning.svg");
    // The same user over another connection: the written value goes with the session and not with
    // the account.
    EXPECT_EQ(setpointOf(get("/odata/loggingNodes", writer))["value"], "");
    // The request for last values has to show the session's written value too, not just the list.
    const auto lastValue = body(onSession(
        http::verb::get, encoded("/odata/loggingNodes?$filter=keys eq '" + std::to_string(ids[4]) + "'"), ""));
    EXPECT_EQ(lastValue["d"]["results"][0]["value"], "42.5") << lastValue.dump();
}

// Each test runs once per configuration database, with false for SQLite, and databaseName makes
// the parameter readable in the test's name.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, LoggingNodesEntitySetTest, ::testing::Values(false, true),
                         databaseName);

} // namespace
