// The fast OPC UA test peer as the client library sees it: the load tests and benchmarks trust it to
// answer the whole conversation and to publish every variable once a period.

#include "TestConfiguration.h"
#include "TestConnection.h"

#include <peers/FastUaPeer.h>
#include <support/SubscriptionValues.h>
#include <support/WaitUntil.h>

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SubscriptionMessages.h>

#include <vector>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::FastUaPeer;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

ClientConfiguration peerConfiguration(const std::string& url)
{
    ClientConfiguration configuration = quarvo::test::plainSessionConfiguration(url);
    configuration.connectionSettings.parallelPublishRequests = 4;
    return configuration;
}

// The peer's first `variables` variables, subscribed on the connected `connection` with the given
// intervals and queue size; the peer's answer to the creation, with the items' handles.
std::shared_ptr<CreateMonitoredItemsResponse> subscribeVariables(Connection& connection,
                                                                 quarvo::test::SubscriptionValues& values,
                                                                 uint32_t variables, double publishingInterval,
                                                                 double samplingInterval, uint32_t queueSize,
                                                                 std::vector<uint32_t>& handles)
{
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    subscription->requestedPublishingInterval = publishingInterval;
    const auto created = connection.send(subscription, values.callback(), true).get();
    if (!created) {
        return nullptr;
    }
    auto items = std::make_shared<CreateMonitoredItemsRequest>();
    items->subscriptionId = created->subscriptionId;
    for (uint32_t index = 0; index < variables; ++index) {
        items->itemsToCreate.emplace_back(NodeId("v" + std::to_string(index), 1), samplingInterval, queueSize);
    }
    auto made = connection.send(items, true).get();
    for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
        handles.push_back(item.monitoringParameters.clientHandle);
    }
    return made;
}

} // namespace

TEST(FastUaPeerTest, EveryVariableChangesOncePerPeriodOverEveryWayOfCuttingThePublishes)
{
    struct Case {
        const char* name;
        uint32_t variables;
        // 0: the peer puts everything into one notification message (split only by the client's
        // message size).
        uint32_t maxNotificationsPerPublish;
    };
    const std::vector<Case> cases = {
        {"one message per period", 2000, 0},
        {"more notifications follow", 1500, 400},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FastUaPeer::Options options;
        options.variables = test.variables;
        options.period = 20ms;
        FastUaPeer peer(options);
        quarvo::test::SubscriptionValues values;
        auto connection = TestConnection::make(peerConfiguration(peer.endpointUrl()), &Connection::ignoreStateChange);
        auto subscription = std::make_shared<CreateSubscriptionRequest>();
        subscription->requestedPublishingInterval = 20;
        subscription->maxNotificationsPerPublish = test.maxNotificationsPerPublish;
        const auto created = connection->send(subscription, values.callback(), true).get();
        auto items = std::make_shared<CreateMonitoredItemsRequest>();
        items->subscriptionId = created->subscriptionId;
        for (uint32_t index = 0; index < test.variables; ++index) {
            items->itemsToCreate.emplace_back(NodeId("v" + std::to_string(index), 1), 20.0, 1);
        }
        connection->send(items, true).get();
        std::vector<uint32_t> handles;
        for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
            handles.push_back(item.monitoringParameters.clientHandle);
        }
        ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << peer.output();

        ASSERT_TRUE(waitUntil([&] { return values.everyHandleHas(handles, 5); }, 30s)) << peer.output();
        for (const uint32_t handle : {handles.front(), handles[handles.size() / 2], handles.back()}) {
            const std::vector<DataValue> received = values.all(handle);
            for (size_t index = 1; index < received.size(); ++index) {
                ASSERT_EQ(received[index].value.type, Variant::T_Double);
                EXPECT_GT(received[index].value.value.Double, received[index - 1].value.value.Double);
                EXPECT_GE(received[index].sourceTimestamp.value, received[index - 1].sourceTimestamp.value);
            }
        }
        EXPECT_TRUE(
            waitUntil([&] { return peer.valuesSent() >= 5u * test.variables && peer.openSessions() == 1; }, 10s))
            << peer.output();
        connection->disconnect(false, true, nullptr).get();
    }
}

TEST(FastUaPeerTest, TheFirstValuesOfASubscriptionCarryTheTimeTheyWereTaken)
{
    // A long period: the Publish requests wait at the peer when the items are made, so their
    // first values go out at once, before the first change.
    FastUaPeer::Options options;
    options.variables = 10;
    options.period = 1s;
    FastUaPeer peer(options);
    quarvo::test::SubscriptionValues values;
    auto connection = TestConnection::make(peerConfiguration(peer.endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << peer.output();
    std::vector<uint32_t> handles;
    ASSERT_TRUE(subscribeVariables(*connection, values, options.variables, 1000, 1000.0, 1, handles));

    // Without a time a client stamps a value itself, with a time that a later value of the same
    // variable may share.
    ASSERT_TRUE(waitUntil([&] { return values.everyHandleHas(handles, 2); }, 30s)) << peer.output();
    for (const uint32_t handle : handles) {
        const std::vector<DataValue> received = values.all(handle);
        EXPECT_TRUE(received[0].sourceTimestamp.isSet()) << "handle " << handle;
        EXPECT_TRUE(received[0].serverTimestamp.isSet()) << "handle " << handle;
        EXPECT_LT(received[0].sourceTimestamp.value, received[1].sourceTimestamp.value) << "handle " << handle;
    }
    connection->disconnect(false, true, nullptr).get();
}

TEST(FastUaPeerTest, ReadsAnswerTheVariablesAttributesAndRefuseOtherNodes)
{
    FastUaPeer::Options options;
    options.variables = 10;
    FastUaPeer peer(options);
    auto connection = TestConnection::make(peerConfiguration(peer.endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << peer.output();

    auto read = std::make_shared<ReadRequest>();
    read->nodesToRead.emplace_back(NodeId("v9", 1), 13);
    read->nodesToRead.emplace_back(NodeId("v9", 1), 14);
    read->nodesToRead.emplace_back(NodeId("v10", 1), 13);
    read->nodesToRead.emplace_back(NodeId("v9", 1), 99);
    read->nodesToRead.emplace_back(NodeId(2255u, 0), 13);
    const auto answer = connection->send(read).get();
    ASSERT_TRUE(answer->isGood());
    ASSERT_EQ(answer->results.size(), 5u);
    EXPECT_EQ(answer->results[0].value.type, Variant::T_Double);
    ASSERT_EQ(answer->results[1].value.type, Variant::T_NodeId);
    EXPECT_EQ(answer->results[1].value.value.nodeId, NodeId(11u, 0));
    EXPECT_EQ(answer->results[2].statusCode, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(answer->results[3].statusCode, StatusCode::BadAttributeIdInvalid);
    ASSERT_EQ(answer->results[4].value.type, Variant::T_String);
    EXPECT_EQ(answer->results[4].value.value.StringArray.size(), 2u);
    connection->disconnect(false, true, nullptr).get();
}

// The peer samples every period and publishes every publishing interval: each item's queue keeps
// the samples in between up to the queue size the client asked for, and a full queue discards
// the oldest. Whatever the machine's speed, a value that follows a discarded one carries the
// Overflow bit when the queue holds more than one value (a queue of one sets none), and only
// then; five samples a cycle overflow queues of one and two.
TEST(FastUaPeerTest, QueuesKeepTheSamplesOfAPublishingCycleAndAFullQueueDiscardsTheOldest)
{
    struct Case {
        const char* name;
        uint32_t queueSize;
        bool mustDiscard;
    };
    const std::vector<Case> cases = {{"queue of ten", 10, false}, {"queue of two", 2, true}, {"queue of one", 1, true}};
    constexpr auto overflow = static_cast<StatusCode>(0x480u);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FastUaPeer::Options options;
        options.variables = 20;
        options.period = 20ms;
        FastUaPeer peer(options);
        quarvo::test::SubscriptionValues values;
        auto connection = TestConnection::make(peerConfiguration(peer.endpointUrl()), &Connection::ignoreStateChange);
        ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << peer.output();
        std::vector<uint32_t> handles;
        const auto made =
            subscribeVariables(*connection, values, options.variables, 100, 20.0, test.queueSize, handles);
        ASSERT_TRUE(made);
        ASSERT_EQ(made->results.size(), options.variables);
        EXPECT_EQ(made->results.front().revisedQueueSize, test.queueSize);
        ASSERT_TRUE(waitUntil([&] { return values.everyHandleHas(handles, 40); }, 30s)) << peer.output();
        connection->disconnect(false, true, nullptr).get();

        size_t gaps = 0;
        size_t flagged = 0;
        for (const uint32_t handle : handles) {
            const std::vector<DataValue> received = values.all(handle);
            for (size_t index = 1; index < received.size(); ++index) {
                // The integer part is the sample's number.
                const auto before = static_cast<int64_t>(received[index - 1].value.value.Double);
                const auto now = static_cast<int64_t>(received[index].value.value.Double);
                ASSERT_GT(now, before) << "handle " << handle << " value " << index;
                const bool gap = now > before + 1;
                const bool carriesOverflow = received[index].statusCode == overflow;
                gaps += gap ? 1 : 0;
                flagged += carriesOverflow ? 1 : 0;
                EXPECT_EQ(carriesOverflow, gap && test.queueSize > 1) << "handle " << handle << " value " << index;
                if (!carriesOverflow) {
                    EXPECT_EQ(received[index].statusCode, StatusCode::Good);
                }
            }
        }
        if (test.mustDiscard) {
            EXPECT_GT(gaps, 0u);
            EXPECT_TRUE(waitUntil([&] { return peer.valuesReplaced() > 0; }, 10s)) << peer.output();
        }
        if (test.queueSize == 1) {
            EXPECT_EQ(flagged, 0u);
        }
    }
}
