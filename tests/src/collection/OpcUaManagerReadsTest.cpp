/*
 * Follows the cyclic reading of values from the requests sent to the records in the local buffer.
 * Two tests collect from a test server and use the log to check that the variables are split into
 * requests of limited size, and that a smaller limit of the server wins over the configured one.
 * The last test does without a server: it builds a request and its response by hand and passes
 * them to onReadValuesCompleted, to see how status and source timestamp are changed before a value
 * is stored.
 */
#include "src/collection/CollectionFixture.h"

#include <fmt/format.h>

#include <set>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::waitUntil;

class OpcUaManagerReads : public CollectionFixture {
protected:
    // The lines that trace one read cycle, in the order they were logged.
    std::vector<std::string> cycleLines(uint32_t serverId) const
    {
        // Only the second prefix names the server, so the lines describe one server's cycles only
        // while a single server is being collected.
        const std::vector<std::string> prefixes{
            "OpcUaManager: sending request 1 of",
            fmt::format("OpcUaManager, server {}: sending next read request", serverId),
            "OpcUaManager: read values for",
        };
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            for (const auto& prefix : prefixes) {
                if (line.text.rfind(prefix, 0) == 0) {
                    lines.push_back(line.text);
                }
            }
        }
        return lines;
    }
};

TEST_F(OpcUaManagerReads, RequestsOfTheNodeLimitAreSentOneAfterAnotherForActiveVariablesOnly)
{
    NodeOpcUaServer server(plantServer());
    const uint32_t serverId =
        addServer("Plant", server.endpointUrl(), R"({"readValuesInterval": 0.2, "maxNodesPerReadRequest": 2})");
    auto wanted = values(5);
    // The inactive variable sits in the middle, at index 2. If it were read too, six variables
    // would give requests of 2, 2 and 2; the five active ones give 2, 2 and 1.
    wanted.insert(wanted.begin() + 2, {"ns=1;s=Text1", false});
    const auto ids = addVariables(serverId, wanted);
    const uint32_t inactiveId = ids[2];

    ASSERT_TRUE(collection->run());
    ASSERT_TRUE(log.waitFor(fmt::format("Server {}/Plant: scheduling reading of values every 0.2 seconds, no more than "
                                        "for 2 nodes in one call.",
                                        serverId),
                            1, std::chrono::seconds(30)));
    const std::string last = fmt::format(
        "OpcUaManager: read values for 1 variables for server {}, the response has values for 1 variables.", serverId);
    // This answer ends a cycle, so seeing it twice means that two whole cycles are in the log.
    ASSERT_TRUE(log.waitFor(last, 2, std::chrono::seconds(30)));

    // Each cycle: the first request, its answer, the next request, its answer, the last request
    // and its answer; never two requests outstanding.
    const std::string two = fmt::format(
        "OpcUaManager: read values for 2 variables for server {}, the response has values for 2 variables.", serverId);
    const std::vector<std::string> cycle{
        fmt::format("OpcUaManager: sending request 1 of 3 to read 2 values for server id {}.", serverId),
        two,
        fmt::format("OpcUaManager, server {}: sending next read request to read values for 2 variables.", serverId),
        two,
        fmt::format("OpcUaManager, server {}: sending next read request to read values for 1 variables.", serverId),
        last,
    };
    const auto lines = cycleLines(serverId);
    // There may be more lines than two cycles, as a third can have begun by now; only the first
    // twelve are compared.
    ASSERT_GE(lines.size(), 2 * cycle.size());
    for (size_t i = 0; i < 2 * cycle.size(); ++i) {
        EXPECT_EQ(lines[i], cycle[i % cycle.size()]) << "line " << i;
    }

    // The read values reached the buffer, none of the inactive variable.
    std::set<uint32_t> handles;
    // A set, because each variable has been read more than once. The client handle of a record is
    // the variable's id, which is what it is compared with below.
    for (const auto& unit : bufferedRecords()) {
        handles.insert(unit.data.clientHandle);
        EXPECT_EQ(unit.context.serverId, serverId);
    }
    EXPECT_EQ(handles.count(inactiveId), 0u);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i != 2) {
            EXPECT_EQ(handles.count(ids[i]), 1u) << "variable " << ids[i];
        }
    }
    // Two cycles of five active variables make the 10.
    EXPECT_TRUE(waitUntil([&] { return collection->getTotalReadValues() >= 10u; }));
}

TEST_F(OpcUaManagerReads, TheServersSmallerLimitIsUsedWithAWarning)
{
    NodeOpcUaServer server(plantServer({"max-nodes-per-read-2.js"}));
    const uint32_t serverId =
        addServer("Limited", server.endpointUrl(), R"({"readValuesInterval": 0.2, "maxNodesPerReadRequest": 4})");
    addVariables(serverId, values(5));

    ASSERT_TRUE(collection->run());
    EXPECT_TRUE(log.waitFor("Limited: using server defined value 2 for the option MaxNodesPerRead. Configured value 4 "
                            "ignored - set to value greater than limit set on the server side.",
                            1, std::chrono::seconds(30)));
    // Five variables at 2 in a request need three requests; with the configured 4 there would be
    // two, of 4 and 1.
    EXPECT_TRUE(
        log.waitFor(fmt::format("OpcUaManager: sending request 1 of 3 to read 2 values for server id {}.", serverId), 1,
                    std::chrono::seconds(30)));
}

TEST_F(OpcUaManagerReads, AStaleGoodValueBecomesEntryInsertedAnUncertainOneStaysUncertain)
{
    using TEV::OpcUa::DateTime;
    using TEV::OpcUa::StatusCode;
    // `expected` is the status code stored, and `replaced` says whether the stored source
    // timestamp is the server's instead of the original.
    struct Case {
        const char* name;
        StatusCode status;
        int64_t sourceAgeMs; // source timestamp this long before the server timestamp
        double maxAge;
        StatusCode expected;
        bool replaced;
    };
    // A value is stale when its age exceeds the request's maxAge: 10000 ms is too old for a maxAge
    // of 0 but not for 20000. Both stale rows get the server timestamp, but only Good turns into
    // GoodEntryInserted; an uncertain code has to stay, or the value would look better than it is.
    const std::vector<Case> cases{
        {"good and stale", StatusCode::Good, 10000, 0, StatusCode::GoodEntryInserted, true},
        {"uncertain and stale", static_cast<StatusCode>(0x40000000u), 10000, 0, static_cast<StatusCode>(0x40000000u),
         true},
        {"good within max age", StatusCode::Good, 10000, 20000, StatusCode::Good, false},
        {"good and fresh", StatusCode::Good, 0, 0, StatusCode::Good, false},
    };
    const uint32_t serverId = addServer("Offline", "opc.tcp://127.0.0.1:1");
    const auto ids = addVariables(serverId, values(1));
    {
        auto lock = globalConfig.getLock();
        // With the agent off, run() makes the connections but does not start them, so the only
        // records are the ones fed in below. The block ends the lock before run(), which reads
        // this setting.
        globalConfig.instanceSettings.collectorEnabled = false;
    }
    ASSERT_TRUE(collection->run());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = std::make_shared<TEV::OpcUa::ReadRequest>();
        request->maxAge = c.maxAge;
        request->nodesToRead.emplace_back(TEV::OpcUa::NodeId(1, 1), TEV::OpcUa::valueAttributeId);
        // The context ties results to variables: the ids stand in the order of nodesToRead. The
        // null request leaves nothing more to send after this answer.
        request->context =
            std::pair<std::vector<uint32_t>, std::shared_ptr<TEV::OpcUa::ReadRequest>>({ids[0]}, nullptr);
        auto response = std::make_shared<TEV::OpcUa::ReadResponse>();
        response->header.serviceResult = StatusCode::Good;
        TEV::OpcUa::DataValue value(TEV::OpcUa::Variant(1.5));
        value.statusCode = c.status;
        value.serverTimestamp.now();
        // Derived from the server timestamp, so the age is exactly that of the row, whatever the
        // clock says.
        value.sourceTimestamp = value.serverTimestamp - std::chrono::milliseconds(c.sourceAgeMs);
        const DateTime original = value.sourceTimestamp;
        response->results.push_back(value);
        const auto before = bufferedRecords().size();
        EXPECT_TRUE(collection->onReadValuesCompleted({}, request, response, serverId, 1.0, 0));
        const auto records = bufferedRecords();
        // The buffer keeps the records of the earlier rows, so the count must grow by one and the
        // newest is taken from the end.
        ASSERT_EQ(records.size(), before + 1);
        const auto& stored = records.back().data.dataValue;
        EXPECT_EQ(stored.statusCode, c.expected);
        EXPECT_EQ(stored.sourceTimestamp, c.replaced ? value.serverTimestamp : original);
    }
}

} // namespace
