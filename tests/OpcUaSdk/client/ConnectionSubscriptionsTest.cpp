#include "TestConfiguration.h"
#include "TestConnection.h"

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/TextUtils.h>

#include <peers/NodeOpcUaServer.h>
#include <support/LiveHeapBytes.h>
#include <support/LogCapture.h>
#include <support/SlowTestDuration.h>
#include <support/SubscriptionValues.h>
#include <support/WaitUntil.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

constexpr uint32_t notSet = 0xFFFFFFFFu;

// Everything a subscription's callback received, per item client handle, with the counter values
// among them.
class ValueCollector : public quarvo::test::SubscriptionValues {
public:
    // The counter values received for the handle since the given index, good values only.
    std::vector<uint32_t> counts(uint32_t handle, size_t from = 0)
    {
        std::lock_guard lock(mutex);
        std::vector<uint32_t> result;
        const std::vector<DataValue>& all = values[handle];
        for (size_t index = from; index < all.size(); ++index) {
            const DataValue& value = all[index];
            if (value.statusCode == StatusCode::Good && value.value.type == Variant::T_UInt32) {
                result.push_back(value.value.value.UInt32);
            }
        }
        return result;
    }

    size_t goodCount(uint32_t handle, size_t from = 0) { return counts(handle, from).size(); }

    // A callback for one subscription, numbered in the order asked for from 0: besides the values
    // it keeps the sequence numbers of the subscription's data messages.
    Connection::NotificationCallback callback()
    {
        std::lock_guard lock(mutex);
        const size_t subscription = sequenceNumbers.size();
        sequenceNumbers[subscription];
        return [this, subscription](NotificationMessage& message) {
            bool carriesValues = false;
            quarvo::test::forEachItemNotification(message,
                                                  [&](const MonitoredItemNotification&) { carriesValues = true; });
            // The connection's own notice of a lost server has no sequence number.
            if (carriesValues && message.sequenceNumber != 0) {
                std::lock_guard lock(mutex);
                sequenceNumbers[subscription].push_back(message.sequenceNumber);
            }
            take(message);
        };
    }

    size_t messagesOf(size_t subscription)
    {
        std::lock_guard lock(mutex);
        return sequenceNumbers[subscription].size();
    }

    // The server's data messages of the subscription since the given one reached the callback
    // once each and none is missing: their sequence numbers make one run from 1.
    ::testing::AssertionResult everyMessageOnce(size_t subscription, size_t from = 0)
    {
        std::vector<uint32_t> numbers;
        {
            std::lock_guard lock(mutex);
            const std::vector<uint32_t>& all = sequenceNumbers[subscription];
            numbers.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
        }
        std::sort(numbers.begin(), numbers.end());
        if (numbers.empty()) {
            return ::testing::AssertionFailure() << "no data message";
        }
        if (numbers.front() != 1) {
            return ::testing::AssertionFailure() << "the first data message is " << numbers.front();
        }
        for (size_t index = 1; index < numbers.size(); ++index) {
            if (numbers[index] != numbers[index - 1] + 1) {
                return ::testing::AssertionFailure()
                       << "data message " << numbers[index - 1] << " is followed by " << numbers[index];
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    // Guarded by the base's mutex.
    std::map<size_t, std::vector<uint32_t>> sequenceNumbers;
};

// Only the number of good values per item client handle: for item sets so large that keeping
// every value, and looking through them while the values come in, would hold up their delivery.
class GoodValueCounts {
public:
    Connection::NotificationCallback callback()
    {
        return [this](NotificationMessage& message) {
            std::lock_guard lock(mutex);
            quarvo::test::forEachItemNotification(message, [this](const MonitoredItemNotification& item) {
                if (item.dataValue.statusCode == StatusCode::Good) {
                    ++counts[item.clientHandle];
                }
            });
        };
    }

    size_t size(uint32_t handle)
    {
        std::lock_guard lock(mutex);
        return counts[handle];
    }

    size_t goodCount(uint32_t handle, size_t from = 0)
    {
        const size_t count = size(handle);
        return count > from ? count - from : 0;
    }

    // The handles with fewer than `wanted` good values since their count in `from`.
    size_t handlesShortOf(const std::vector<uint32_t>& handles, const std::map<uint32_t, size_t>& from, size_t wanted)
    {
        std::lock_guard lock(mutex);
        size_t missing = 0;
        for (const uint32_t handle : handles) {
            const auto start = from.find(handle);
            if (counts[handle] < (start == from.end() ? 0 : start->second) + wanted) {
                ++missing;
            }
        }
        return missing;
    }

private:
    std::mutex mutex;
    std::unordered_map<uint32_t, size_t> counts;
};

// Counter values of one item, each taken once. The server samples its counters itself, and a
// busy node-opcua skips a sample now and then (in messages that all arrived, see
// `everyMessageOnce`): a value may be missing, none may come twice.
::testing::AssertionResult eachOnce(std::vector<uint32_t> values)
{
    std::sort(values.begin(), values.end());
    const auto repeated = std::adjacent_find(values.begin(), values.end());
    if (repeated != values.end()) {
        return ::testing::AssertionFailure() << *repeated << " came twice";
    }
    return ::testing::AssertionSuccess();
}

std::shared_ptr<TestConnection> offlineConnection()
{
    // Nobody listens there: the connection never gets a session.
    ClientConfiguration configuration = quarvo::test::testConfiguration("opc.tcp://127.0.0.1:9", true);
    configuration.connectionSettings.autoReconnect = false;
    return TestConnection::make(configuration, &Connection::ignoreStateChange);
}

std::shared_ptr<CreateMonitoredItemsRequest> itemsRequest(uint32_t subscription, const std::vector<NodeId>& nodes,
                                                          double samplingInterval = 50.0, uint32_t queueSize = 20)
{
    auto request = std::make_shared<CreateMonitoredItemsRequest>();
    request->subscriptionId = subscription;
    for (const NodeId& node : nodes) {
        request->itemsToCreate.emplace_back(node, samplingInterval, queueSize);
    }
    return request;
}

std::vector<NodeId> counterNodes(uint32_t count)
{
    std::vector<NodeId> nodes;
    for (uint32_t index = 0; index < count; ++index) {
        nodes.emplace_back("Counter." + std::to_string(index), 1);
    }
    return nodes;
}

size_t countLines(const std::string& output, const std::string& prefix)
{
    size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

std::vector<std::string> linesStartingWith(const std::string& output, const std::string& prefix)
{
    std::vector<std::string> result;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            result.push_back(line);
        }
    }
    return result;
}

} // namespace

// ---- without a server

TEST(ConnectionSubscriptionsOfflineTest, SubscriptionsAreAnsweredAtOnceUnderClientHandles)
{
    auto connection = offlineConnection();
    bool called = false;
    auto first = std::make_shared<CreateSubscriptionRequest>();
    auto future = connection->send(
        first, [](NotificationMessage&) {}, true,
        [&](std::shared_ptr<CreateSubscriptionRequest>& request,
            std::shared_ptr<CreateSubscriptionResponse>& response) {
            called = request == first && response->subscriptionId == 1;
            return true;
        });
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(called);
    const std::shared_ptr<CreateSubscriptionResponse> response = future.get();
    EXPECT_EQ(static_cast<uint32_t>(response->header.serviceResult), 0x002E0000u);
    EXPECT_EQ(response->subscriptionId, 1u);
    EXPECT_EQ(first->clientHandle, 1u);

    auto own = std::make_shared<CreateSubscriptionRequest>();
    own->clientHandle = 7;
    EXPECT_EQ(connection
                  ->send(
                      own, [](NotificationMessage&) {}, true)
                  .get()
                  ->subscriptionId,
              7u);
    auto second = std::make_shared<CreateSubscriptionRequest>();
    EXPECT_EQ(connection
                  ->send(
                      second, [](NotificationMessage&) {}, true)
                  .get()
                  ->subscriptionId,
              2u);
    EXPECT_EQ(connection->getNumberOfSubscriptions(), 3u);
    std::lock_guard lock(connection->stateMutex);
    EXPECT_EQ(connection->serverSubscriptionIds.at(1), notSet);
    EXPECT_TRUE(connection->subscriptionHandles.empty());
}

TEST(ConnectionSubscriptionsOfflineTest, ItemCallsOfOneSubscriptionAreMerged)
{
    auto connection = offlineConnection();
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    connection
        ->send(
            subscription, [](NotificationMessage&) {}, true)
        .get();

    auto first = itemsRequest(1, {NodeId(2258, 0), NodeId(2259, 0)});
    const auto firstAnswer = connection->send(first, true).get();
    auto second = itemsRequest(1, {NodeId(2256, 0)});
    second->itemsToCreate[0].monitoringParameters.clientHandle = 50;
    const auto secondAnswer = connection->send(second, true).get();

    for (const auto& answer : {firstAnswer, secondAnswer}) {
        EXPECT_EQ(static_cast<uint32_t>(answer->header.serviceResult), 0x002E0000u);
        for (const MonitoredItemCreateResult& result : answer->results) {
            EXPECT_EQ(static_cast<uint32_t>(result.statusCode), 0x002E0000u);
            EXPECT_EQ(result.revisedSamplingInterval, 0.0);
            EXPECT_EQ(result.revisedQueueSize, 0u);
        }
    }
    // Item handles are counted apart from subscription handles; a caller's own handle is kept.
    ASSERT_EQ(firstAnswer->results.size(), 2u);
    EXPECT_EQ(firstAnswer->results[0].monitoredItemId, 1u);
    EXPECT_EQ(firstAnswer->results[1].monitoredItemId, 2u);
    EXPECT_EQ(secondAnswer->results[0].monitoredItemId, 50u);

    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 3u);
    std::lock_guard lock(connection->stateMutex);
    ASSERT_EQ(connection->monitoredItemRequests.size(), 1u);
    const auto& remembered = connection->monitoredItemRequests.at(1)->itemsToCreate;
    ASSERT_EQ(remembered.size(), 3u);
    EXPECT_EQ(remembered[0].itemToMonitor.nodeId, NodeId(2258, 0));
    EXPECT_EQ(remembered[2].monitoringParameters.clientHandle, 50u);
}

TEST(ConnectionSubscriptionsOfflineTest, NewConfigurationKeepsHandlesApart)
{
    auto connection = offlineConnection();
    auto first = std::make_shared<CreateSubscriptionRequest>();
    connection
        ->send(
            first, [](NotificationMessage&) {}, true)
        .get();
    auto items = itemsRequest(1, {NodeId(2258, 0), NodeId(2259, 0)});
    connection->send(items, true).get();

    connection->setConfiguration(connection->getConfiguration());
    auto second = std::make_shared<CreateSubscriptionRequest>();
    EXPECT_EQ(connection
                  ->send(
                      second, [](NotificationMessage&) {}, true)
                  .get()
                  ->subscriptionId,
              2u);
    auto more = itemsRequest(2, {NodeId(2256, 0)});
    EXPECT_EQ(connection->send(more, true).get()->results.at(0).monitoredItemId, 3u);
    EXPECT_EQ(connection->getNumberOfSubscriptions(), 2u);
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 3u);
}

TEST(ConnectionSubscriptionsOfflineTest, RefusedCalls)
{
    auto connection = offlineConnection();
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    connection
        ->send(
            subscription, [](NotificationMessage&) {}, true)
        .get();

    const struct {
        uint32_t subscription;
        StatusCode expected;
    } cases[] = {
        {notSet, StatusCode::BadInternalError},
        {5, StatusCode::BadSubscriptionIdInvalid},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.subscription);
        auto request = itemsRequest(item.subscription, {NodeId(2258, 0)});
        const auto answer = connection->send(request, true).get();
        EXPECT_EQ(answer->header.serviceResult, item.expected);
        ASSERT_EQ(answer->results.size(), 1u);
        EXPECT_EQ(answer->results[0].statusCode, item.expected);
    }
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 0u);

    // A subscription the server never answered for has no server id to delete.
    auto remove = std::make_shared<DeleteSubscriptionsRequest>();
    remove->subscriptionIds = {1};
    bool called = false;
    auto future = connection->send(
        remove, [&](std::shared_ptr<DeleteSubscriptionsRequest>&, std::shared_ptr<DeleteSubscriptionsResponse>&) {
            called = true;
            return true;
        });
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(called);
    EXPECT_EQ(future.get()->header.serviceResult, StatusCode::BadInternalError);
    EXPECT_EQ(connection->getNumberOfSubscriptions(), 1u);
}

// ---- the publish loop's handling of answers, with a transport that takes every request

namespace {

class PublishRecordingTransport : public Transport {
public:
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override { return true; }
    void checkTotalMessageSize(uint32_t) override {}
    uint32_t getMaxSendChunkCount() override { return 0; }
    bool sendRequest(std::shared_ptr<PublishRequest>& request) override
    {
        std::lock_guard lock(mutex);
        sent.push_back(request);
        return true;
    }
    std::vector<std::shared_ptr<PublishRequest>> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<PublishRequest>> sent;
};

std::shared_ptr<PublishResponse> publishAnswer(StatusCode status, uint32_t subscription, uint32_t sequence, bool data)
{
    auto response = std::make_shared<PublishResponse>();
    response->header.serviceResult = status;
    response->subscriptionId = subscription;
    response->notificationMessage.sequenceNumber = sequence;
    if (data) {
        auto changes = std::make_shared<DataChangeNotification>();
        changes->monitoredItems.resize(1);
        response->notificationMessage.notificationData.push_back(changes);
    }
    return response;
}

} // namespace

TEST(ConnectionPublishLoopTest, AnswersAndTheirReplacements)
{
    ValueCollector collector;
    auto connection = offlineConnection();
    auto transport = std::make_shared<PublishRecordingTransport>();
    auto watch = connection->installWatch();
    {
        std::lock_guard lock(connection->stateMutex);
        connection->transport = transport;
        connection->setStates(ConnectionState::Connected, ConnectionState::Connected);
        connection->secureChannelState = ConnectionState::Connected;
        connection->sessionState = ConnectionState::Connected;
        connection->subscriptionHandles[70] = 1;
        connection->notificationCallbacks[1] = collector.callback();
    }
    connection->callPublishRequestsAfterCreateSubscription(70000);
    std::vector<std::shared_ptr<PublishRequest>> outstanding = transport->taken();
    ASSERT_EQ(outstanding.size(), 2u);
    EXPECT_EQ(outstanding[0]->header.timeoutHint, 140000u);
    // Every later start (another subscription) adds one.
    connection->callPublishRequestsAfterCreateSubscription(70000);
    connection->callPublishRequestsAfterCreateSubscription(70000);
    for (auto& added : transport->taken()) {
        outstanding.push_back(added);
    }
    ASSERT_EQ(outstanding.size(), 4u);

    const struct {
        const char* name;
        StatusCode status;
        bool data;
        bool replaced;
        size_t acknowledgements; // carried by the replacement
    } cases[] = {
        {"data", StatusCode::Good, true, true, 1},
        {"keep-alive", StatusCode::Good, false, true, 0},
        {"time-out", StatusCode::BadTimeout, false, true, 0},
        {"no subscription", StatusCode::BadNoSubscription, false, false, 0},
        {"session gone", StatusCode::BadSessionIdInvalid, false, false, 0},
        {"too many, one left", StatusCode::BadTooManyPublishRequests, false, false, 0},
        // Carries the data answer's acknowledgement, which went back when its request was refused.
        {"too many, last one", StatusCode::BadTooManyPublishRequests, false, true, 1},
    };
    uint32_t sequence = 1;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_FALSE(outstanding.empty());
        std::shared_ptr<PublishRequest> answered = outstanding.front();
        outstanding.erase(outstanding.begin());
        auto response = publishAnswer(item.status, 70, sequence++, item.data);
        connection->handlePublishResponse(answered, response);
        std::vector<std::shared_ptr<PublishRequest>> replacements = transport->taken();
        ASSERT_EQ(replacements.size(), item.replaced ? 1u : 0u);
        if (item.replaced) {
            EXPECT_EQ(replacements[0]->header.timeoutHint, 140000u);
            EXPECT_EQ(replacements[0]->subscriptionAcknowledgements.size(), item.acknowledgements);
            outstanding.push_back(replacements[0]);
        }
        std::lock_guard lock(connection->stateMutex);
        EXPECT_EQ(connection->publishRequestsOutstanding, outstanding.size());
    }

    // A failed answer's acknowledgements go out again with the next request.
    {
        std::lock_guard lock(connection->stateMutex);
        connection->pendingAcknowledgements.emplace_back(70, 41);
    }
    auto answered = outstanding.front();
    outstanding.clear();
    auto data = publishAnswer(StatusCode::Good, 70, 42, true);
    connection->handlePublishResponse(answered, data);
    std::vector<std::shared_ptr<PublishRequest>> next = transport->taken();
    ASSERT_EQ(next.size(), 1u);
    ASSERT_EQ(next[0]->subscriptionAcknowledgements.size(), 2u);
    auto timedOut = publishAnswer(StatusCode::BadTimeout, 70, 0, false);
    connection->handlePublishResponse(next[0], timedOut);
    next = transport->taken();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->subscriptionAcknowledgements.size(), 2u);

    // Delivered under the client handle; a data answer for an unknown subscription is acknowledged
    // and replaced but not delivered.
    EXPECT_GE(collector.size(0), 2u);
    const size_t messages = collector.messageCount();
    auto stranger = publishAnswer(StatusCode::Good, 99, 50, true);
    connection->handlePublishResponse(next[0], stranger);
    next = transport->taken();
    ASSERT_EQ(next.size(), 1u);
    ASSERT_EQ(next[0]->subscriptionAcknowledgements.size(), 1u);
    EXPECT_EQ(next[0]->subscriptionAcknowledgements[0].subscriptionId, 99u);
    EXPECT_EQ(collector.messageCount(), messages);

    // Without a session the answer is neither replaced nor delivered.
    {
        std::lock_guard lock(connection->stateMutex);
        connection->sessionState = ConnectionState::Disconnected;
    }
    auto late = publishAnswer(StatusCode::Good, 70, 51, true);
    connection->handlePublishResponse(next[0], late);
    EXPECT_TRUE(transport->taken().empty());
    EXPECT_EQ(collector.messageCount(), messages);
    std::lock_guard lock(connection->stateMutex);
    EXPECT_EQ(connection->publishRequestsOutstanding, 0u);
    connection->transport.reset();
}

TEST(ConnectionCreationAnswersTest, SubscriptionAnswerForAnotherKindOfRequestChangesNothing)
{
    quarvo::test::LogCapture log;
    auto connection = offlineConnection();
    auto watch = connection->installWatch();
    auto read = std::make_shared<ReadRequest>();
    read->header.requestId = 900;
    auto record = ClientContext::forRequest<ReadRequest, ReadResponse>(900, read);
    ASSERT_TRUE(connection->addRequestContext(900, record));

    auto answer = std::make_shared<CreateSubscriptionResponse>();
    answer->header.requestId = 900;
    answer->subscriptionId = 33;
    connection->enqueueResponse(answer);
    EXPECT_TRUE(waitUntil([&] {
        for (const std::string& line : log.texts(spdlog::level::critical)) {
            if (line.find("CreateSubscription response has mismatching request type") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    std::lock_guard lock(connection->stateMutex);
    // The pending Read stays for its own answer or the sweep; no record was touched.
    EXPECT_EQ(connection->pendingRequests.count(900), 1u);
    EXPECT_TRUE(connection->subscriptionHandles.empty());
    EXPECT_TRUE(connection->serverSubscriptionIds.empty());
}

// ---- against node-opcua

namespace {

class ConnectionSubscriptionsTest : public ::testing::Test {
protected:
    static std::unique_ptr<NodeOpcUaServer> startServer(uint32_t counters, bool perCallLimit = false)
    {
        NodeOpcUaServer::Options options;
        options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "counters.js"};
        if (perCallLimit) {
            options.setupModules.push_back(NodeOpcUaServer::defaultScript().parent_path() / "setup" /
                                           "max-monitored-items-per-call-1000.js");
        }
        options.settings = {"counters.count=" + std::to_string(counters), "counters.period=100"};
        options.traceRequests = true;
        return std::make_unique<NodeOpcUaServer>(options);
    }

    static ClientConfiguration configuration(const std::string& url)
    {
        ClientConfiguration result = quarvo::test::testConfiguration(url, true);
        result.certificateSettings.validationRules.acceptAnyCertificate = true;
        result.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
        result.connectionSettings.autoReconnect = false;
        return result;
    }

    // Kills the server, waits until the connection has noticed and starts the server again; gives
    // the number of values each handle had before the restart. `beforeRestart` runs just before
    // the server starts again.
    template <typename Collector>
    static std::map<uint32_t, size_t> killAndRestart(NodeOpcUaServer& server, TestConnection& connection,
                                                     Collector& collector, const std::vector<uint32_t>& handles,
                                                     const std::function<void()>& beforeRestart = {})
    {
        server.kill();
        EXPECT_TRUE(waitUntil([&] { return !connection.isConnected(); }, 20s));
        std::map<uint32_t, size_t> from;
        for (const uint32_t handle : handles) {
            from[handle] = collector.size(handle);
        }
        if (beforeRestart) {
            beforeRestart();
        }
        server.restart();
        return from;
    }

    // Reconnects by itself a second after the server is lost.
    static ClientConfiguration reconnectingConfiguration(const std::string& url)
    {
        ClientConfiguration result = configuration(url);
        result.connectionSettings.autoReconnect = true;
        result.connectionSettings.reconnectInterval = 1000;
        return result;
    }

    // An off-line subscription of the given counters (and extra nodes), sampling 50 ms and
    // publishing every second unless given, queue 20.
    template <typename Collector>
    static uint32_t subscribe(Connection& connection, Collector& collector, const std::vector<NodeId>& nodes,
                              std::vector<uint32_t>& handles, double samplingInterval = 50.0,
                              double publishingInterval = 1000.0)
    {
        auto subscription = std::make_shared<CreateSubscriptionRequest>();
        subscription->requestedPublishingInterval = publishingInterval;
        const auto created = connection.send(subscription, collector.callback(), true).get();
        EXPECT_EQ(static_cast<uint32_t>(created->header.serviceResult), 0x002E0000u);
        auto items = itemsRequest(created->subscriptionId, nodes, samplingInterval);
        const auto answer = connection.send(items, true).get();
        EXPECT_EQ(static_cast<uint32_t>(answer->header.serviceResult), 0x002E0000u);
        handles.clear();
        for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
            handles.push_back(item.monitoringParameters.clientHandle);
        }
        return created->subscriptionId;
    }

    static bool everyHandleHasValues(ValueCollector& collector, const std::vector<uint32_t>& handles,
                                     const std::map<uint32_t, size_t>& from, size_t wanted)
    {
        for (const uint32_t handle : handles) {
            const auto start = from.find(handle);
            if (collector.goodCount(handle, start == from.end() ? 0 : start->second) < wanted) {
                return false;
            }
        }
        return true;
    }
};

} // namespace

TEST_F(ConnectionSubscriptionsTest, OfflineItemsDeliverConsecutiveValuesAfterConnect)
{
    auto server = startServer(100);
    // Declared first: the connection may deliver until it is destroyed.
    ValueCollector collector;
    auto connection = TestConnection::make(configuration(server->endpointUrl()), &Connection::ignoreStateChange);
    std::vector<uint32_t> handles;
    std::vector<NodeId> nodes = counterNodes(100);
    nodes.emplace_back("NoSuchNode", 1);
    nodes.emplace_back(2259, 0);
    subscribe(*connection, collector, nodes, handles);
    const uint32_t unknownNode = handles[100];
    const uint32_t serverState = handles[101];
    handles.resize(100);

    const OperationResult connected = connection->connect(nullptr).get();
    ASSERT_TRUE(connected.isGood()) << connected.toString() << "\n" << server->output();
    ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, {}, 20); }, 30s)) << server->output();
    for (const uint32_t handle : handles) {
        EXPECT_TRUE(eachOnce(collector.counts(handle))) << "handle " << handle;
    }
    EXPECT_TRUE(collector.everyMessageOnce(0));
    // Handles are the caller's numbers, not the server's ids.
    EXPECT_EQ(handles.front(), 1u);
    const std::vector<DataValue> unknown = collector.all(unknownNode);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].statusCode, StatusCode::BadNodeIdUnknown);

    // Two Publish requests are kept outstanding, each with (60 x 1000 + 10000) x 2 ms.
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(connection->stateMutex);
            return connection->publishRequestsOutstanding == 2;
        },
        5s));
    const std::vector<std::string> publishes = linesStartingWith(server->output(), "REQUEST PublishRequest ");
    ASSERT_GE(publishes.size(), 3u);
    for (const std::string& line : publishes) {
        EXPECT_EQ(line.rfind("REQUEST PublishRequest 140000 ", 0), 0u) << line;
    }
    // Every data answer is acknowledged with a later request.
    EXPECT_TRUE(std::any_of(publishes.begin(), publishes.end(),
                            [](const std::string& line) { return line.find("acks=0") == std::string::npos; }));

    // A lost server: every item gets one BadDisconnect, the server state reads 7 (communication fault).
    server->kill();
    ASSERT_TRUE(waitUntil(
        [&] {
            const DataValue state = collector.all(serverState).back();
            return state.value.type == Variant::T_Int32 && state.value.value.Int32 == 7;
        },
        20s));
    EXPECT_EQ(collector.all(serverState).back().statusCode, StatusCode::Good);
    for (const uint32_t handle : handles) {
        const std::vector<DataValue> values = collector.all(handle);
        EXPECT_EQ(values.back().statusCode, StatusCode::BadDisconnect);
        EXPECT_EQ(std::count_if(values.begin(), values.end(),
                                [](const DataValue& value) { return value.statusCode == StatusCode::BadDisconnect; }),
                  1);
    }
}

TEST_F(ConnectionSubscriptionsTest, ValuesResumeAfterEachServerRestart)
{
    auto server = startServer(20);
    const ClientConfiguration settings = reconnectingConfiguration(server->endpointUrl());
    ValueCollector collector;
    auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
    std::vector<uint32_t> handles;
    subscribe(*connection, collector, counterNodes(20), handles);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server->output();
    ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, {}, 5); }, 30s));

    std::set<uint32_t> serverIds;
    for (int restart = 0; restart < 5; ++restart) {
        SCOPED_TRACE(restart);
        {
            std::lock_guard lock(connection->stateMutex);
            serverIds.insert(connection->serverSubscriptionIds.at(1));
        }
        size_t messagesBefore = 0;
        std::map<uint32_t, size_t> from =
            killAndRestart(*server, *connection, collector, handles, [&] { messagesBefore = collector.messagesOf(0); });
        const auto ready = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, from, 1); }, 30s))
            << server->output();
        EXPECT_LT(std::chrono::steady_clock::now() - ready, 1000ms + 5s);
        ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, from, 10); }, 30s));
        for (const uint32_t handle : handles) {
            EXPECT_TRUE(eachOnce(collector.counts(handle, from[handle] + 1))) << "handle " << handle;
        }
        // The new server's subscription numbers its messages from 1 again.
        EXPECT_TRUE(collector.everyMessageOnce(0, messagesBefore));
    }
    std::lock_guard lock(connection->stateMutex);
    serverIds.insert(connection->serverSubscriptionIds.at(1));
    // The server's ids change with every new session; only the current one counts as a subscription.
    EXPECT_EQ(connection->subscriptionHandles.size(), 1u);
    EXPECT_EQ(connection->subscriptionRequests.size(), 1u);
    EXPECT_EQ(connection->monitoredItemRequests.at(1)->itemsToCreate.size(), 20u);
}

TEST_F(ConnectionSubscriptionsTest, DeletedSubscriptionEndsThePublishLoop)
{
    auto server = startServer(5);
    ValueCollector collector;
    auto connection = TestConnection::make(configuration(server->endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server->output();

    // Created directly on the connected session.
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    subscription->requestedPublishingInterval = 100;
    const auto created = connection->send(subscription, collector.callback(), false).get();
    ASSERT_TRUE(created->isGood()) << Utils::toString(created->header.serviceResult, true);
    EXPECT_EQ(created->subscriptionId, 1u);
    auto items = itemsRequest(1, counterNodes(5));
    const auto answer = connection->send(items, false).get();
    ASSERT_TRUE(answer->isGood());
    ASSERT_EQ(answer->results.size(), 5u);
    for (size_t index = 0; index < 5; ++index) {
        EXPECT_EQ(answer->results[index].monitoredItemId,
                  items->itemsToCreate[index].monitoringParameters.clientHandle);
    }
    ASSERT_TRUE(waitUntil([&] { return collector.goodCount(1) >= 3; }, 10s));
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 5u);

    // Deleting two items forgets them.
    auto removeItems = std::make_shared<DeleteMonitoredItemsRequest>();
    removeItems->subscriptionId = 1;
    removeItems->monitoredItemIds = {1, 2, 999};
    const auto removedItems = connection->send(removeItems).get();
    ASSERT_TRUE(removedItems->isGood());
    ASSERT_EQ(removedItems->results.size(), 2u);
    EXPECT_EQ(removedItems->results[0], StatusCode::Good);
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 3u);

    auto remove = std::make_shared<DeleteSubscriptionsRequest>();
    remove->subscriptionIds = {1};
    const auto removed = connection->send(remove).get();
    ASSERT_TRUE(removed->isGood());
    ASSERT_EQ(removed->results.size(), 1u);
    EXPECT_EQ(removed->results[0], StatusCode::Good);
    EXPECT_EQ(connection->getNumberOfSubscriptions(), 0u);
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 0u);

    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(connection->stateMutex);
            return connection->publishRequestsOutstanding == 0;
        },
        10s))
        << server->output();
    const size_t publishes = countLines(server->output(), "REQUEST PublishRequest ");
    std::this_thread::sleep_for(1s); // nothing to wait for: the test is that nothing happens
    EXPECT_EQ(countLines(server->output(), "REQUEST PublishRequest "), publishes);

    // Nothing of it is created again by the next connect.
    ASSERT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    const size_t creations = countLines(server->output(), "REQUEST CreateSubscriptionRequest ");
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    EXPECT_EQ(countLines(server->output(), "REQUEST CreateSubscriptionRequest "), creations);
    EXPECT_EQ(countLines(server->output(), "REQUEST CreateMonitoredItemsRequest "), 1u);
    connection->disconnect(false, true, nullptr).get();
}

// The application's notification callback locks its weak reference to the connection; when the
// application lets go of the connection meanwhile (a collection restart, the stop), the callback
// drops the last reference on the library's callback thread, inside the Publish answer's task. The
// destructor, which waits until no task holds the connection, must not wait there for itself.
TEST_F(ConnectionSubscriptionsTest, PublishAnswerThatDropsTheLastReferenceEndsTheConnection)
{
    auto server = startServer(5);
    quarvo::test::LogCapture log;
    std::shared_ptr<Connection> connection =
        Connection::create(configuration(server->endpointUrl()), &Connection::ignoreStateChange);
    const std::weak_ptr<Connection> weakConnection = connection;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    ValueCollector collector;
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    subscription->requestedPublishingInterval = 100;
    const auto created = connection
                             ->send(
                                 subscription,
                                 [&, weakConnection](NotificationMessage& message) {
                                     const std::shared_ptr<Connection> held = weakConnection.lock();
                                     std::unique_lock lock(mutex);
                                     if (!held || holding) {
                                         return;
                                     }
                                     holding = true;
                                     changed.notify_all();
                                     changed.wait_for(lock, 20s, [&] { return released; });
                                     lock.unlock();
                                     collector.take(message);
                                 },
                                 true)
                             .get();
    ASSERT_TRUE(created);
    auto items = itemsRequest(created->subscriptionId, counterNodes(5));
    connection->send(items, true);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server->output();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return holding; })) << server->output();
    }
    connection.reset();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();

    const auto deleted = [&] {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [](const quarvo::test::LogCapture::Line& line) {
            return line.text.find("Connection deleted in") != std::string::npos;
        });
    };
    EXPECT_TRUE(waitUntil(deleted, 15s));
    Utils::finishReleases();
    EXPECT_TRUE(deleted());
    EXPECT_TRUE(weakConnection.expired());
    // The session went with the connection.
    EXPECT_TRUE(waitUntil([&] { return countLines(server->output(), "REQUEST CloseSessionRequest ") == 1; }, 10s))
        << server->output();
}

TEST_F(ConnectionSubscriptionsTest, LargeSubscriptionIsCreatedInPartsOfTheServerLimit)
{
    auto server = startServer(5000, true);
    const ClientConfiguration settings = reconnectingConfiguration(server->endpointUrl());
    ValueCollector collector;
    std::mutex answersMutex;
    size_t answeredItems = 0;
    auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
    std::vector<uint32_t> handles;
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    connection->send(subscription, collector.callback(), true).get();
    auto items = itemsRequest(1, counterNodes(5000));
    connection
        ->send(items, true,
               [&](std::shared_ptr<CreateMonitoredItemsRequest>& request,
                   std::shared_ptr<CreateMonitoredItemsResponse>& response) {
                   std::lock_guard lock(answersMutex);
                   for (size_t index = 0; index < response->results.size(); ++index) {
                       // Client handles only, also in the answers of later creations.
                       EXPECT_EQ(response->results[index].monitoredItemId,
                                 request->itemsToCreate[index].monitoringParameters.clientHandle);
                       answeredItems +=
                           response->isGood() && response->results[index].statusCode == StatusCode::Good ? 1 : 0;
                   }
                   return true;
               })
        .get();
    for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
        handles.push_back(item.monitoringParameters.clientHandle);
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::map<uint32_t, size_t> from;
        if (round == 0) {
            ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server->output();
        } else {
            from = killAndRestart(*server, *connection, collector, handles);
        }
        ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, from, 1); }, 60s));
        const std::vector<std::string> creations =
            linesStartingWith(server->output(), "REQUEST CreateMonitoredItemsRequest ");
        ASSERT_EQ(creations.size(), 5u);
        for (const std::string& line : creations) {
            EXPECT_NE(line.find(" items=1000"), std::string::npos) << line;
        }
        std::lock_guard lock(answersMutex);
        EXPECT_EQ(answeredItems, 5000u);
        answeredItems = 0;
    }
}

TEST_F(ConnectionSubscriptionsTest, TooManyPublishRequestsLowersTheNumberOutstanding)
{
    NodeOpcUaServer::Options options;
    const auto setup = NodeOpcUaServer::defaultScript().parent_path() / "setup";
    options.setupModules = {setup / "counters.js", setup / "max-publish-requests.js"};
    options.settings = {"counters.count=3", "counters.period=100", "publish.max=3"};
    NodeOpcUaServer server(options);
    ClientConfiguration settings = configuration(server.endpointUrl());
    settings.connectionSettings.parallelPublishRequests = 6;
    ValueCollector collector;
    auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
    std::vector<uint32_t> handles;
    subscribe(*connection, collector, counterNodes(3), handles);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server.output();

    // The server keeps three: the loop settles there and values keep coming.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(connection->stateMutex);
            return connection->publishRequestsOutstanding == 3;
        },
        10s));
    const size_t before = collector.goodCount(handles[0]);
    ASSERT_TRUE(waitUntil([&] { return collector.goodCount(handles[0]) >= before + 20; }, 20s));
    EXPECT_TRUE(eachOnce(collector.counts(handles[0])));
    EXPECT_TRUE(collector.everyMessageOnce(0));
    std::lock_guard lock(connection->stateMutex);
    EXPECT_EQ(connection->publishRequestsOutstanding, 3u);
}

TEST_F(ConnectionSubscriptionsTest, ItemsAddedOnTheConnectedSessionAreCreatedAgain)
{
    auto server = startServer(6);
    const ClientConfiguration settings = reconnectingConfiguration(server->endpointUrl());
    ValueCollector collector;
    auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
    std::vector<uint32_t> handles;
    const std::vector<NodeId> nodes = counterNodes(6);
    subscribe(*connection, collector, {nodes.begin(), nodes.begin() + 3}, handles);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server->output();

    // Three more items of the same subscription, created directly; one of them twice.
    auto more = itemsRequest(1, {nodes.begin() + 3, nodes.end()});
    const auto answer = connection->send(more, false).get();
    ASSERT_TRUE(answer->isGood());
    for (const MonitoredItemCreateRequest& item : more->itemsToCreate) {
        handles.push_back(item.monitoringParameters.clientHandle);
    }
    auto again = std::make_shared<CreateMonitoredItemsRequest>(*more);
    again->itemsToCreate.resize(1);
    ASSERT_TRUE(connection->send(again, false).get()->isGood());
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 6u);
    ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, {}, 3); }, 20s));

    const std::map<uint32_t, size_t> from = killAndRestart(*server, *connection, collector, handles);
    ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, from, 3); }, 30s)) << server->output();
    // All six in one request, as one subscription's remembered items.
    const std::vector<std::string> creations =
        linesStartingWith(server->output(), "REQUEST CreateMonitoredItemsRequest ");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_NE(creations[0].find(" items=6"), std::string::npos) << creations[0];
}

TEST_F(ConnectionSubscriptionsTest, RefusedItemCreationFailsTheConnectAndLeavesNoSession)
{
    auto server = startServer(1);
    // Without the server's limit the items go in one request, which the server refuses as too many.
    ClientConfiguration settings = configuration(server->endpointUrl());
    settings.readServerCapabilites = false;
    ValueCollector collector;
    auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
    std::vector<uint32_t> handles;
    subscribe(*connection, collector, std::vector<NodeId>(10001, NodeId(2258, 0)), handles);

    const OperationResult connected = connection->connect(nullptr).get();
    EXPECT_EQ(connected.code, StatusCode::BadTooManyOperations) << connected.toString();
    EXPECT_NE(connected.toString().find("Failed to create monitored items"), std::string::npos) << connected.toString();
    EXPECT_FALSE(connection->isConnected());
    // Every item heard why.
    for (const uint32_t handle : {handles.front(), handles.back()}) {
        const std::vector<DataValue> values = collector.all(handle);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].statusCode, StatusCode::BadTooManyOperations);
    }
    EXPECT_TRUE(waitUntil([&] { return server->output().find("SESSION CLOSED 0") != std::string::npos; }, 10s))
        << server->output();
    // The items stay remembered for the next attempt.
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 10001u);
}

// Attempts that fail after the server made their session close that session before the next
// attempt starts, and keep nothing of what they built: the server ends with as many sessions closed
// as created, no request of a later channel meets a record of an earlier one, and the heap does
// not grow from attempt to attempt. An attempt fails here by the time-out of a request the server
// never answers, or by a task of the attempt that fails while the server holds back its answer.
TEST_F(ConnectionSubscriptionsTest, FailedAttemptsCloseTheirSessionsAndKeepNothing)
{
    struct Case {
        const char* name;
        const char* stalled;
        bool taskFails;
    };
    const std::vector<Case> cases = {
        {"item creation never answered", "CreateMonitoredItemsRequest", false},
        {"a task of the attempt fails", "CreateSubscriptionRequest", true},
    };
    constexpr uint32_t items = 2000;
    constexpr int attempts = 20;
    for (const Case& stalled : cases) {
        SCOPED_TRACE(stalled.name);
        NodeOpcUaServer::Options options;
        const auto setup = NodeOpcUaServer::defaultScript().parent_path() / "setup";
        options.setupModules = {setup / "counters.js", setup / "stall-requests.js"};
        options.settings = {std::string("stall.requests=") + stalled.stalled, "counters.count=" + std::to_string(items),
                            "counters.period=1000"};
        NodeOpcUaServer server(options);
        quarvo::test::LogCapture log;
        // The capture keeps every line it takes: below warnings its own growth would hide the
        // connection's.
        spdlog::default_logger()->set_level(spdlog::level::warn);
        ClientConfiguration settings = configuration(server.endpointUrl());
        settings.readServerCapabilites = false;
        settings.connectionSettings.timeoutCreateSubscription = stalled.taskFails ? 30000 : 300;
        settings.connectionSettings.timeoutCreateMonitoredItems = 300;
        auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
        // The items hear of each refusal; only the count is kept, so that the heap shows what the
        // connection holds.
        std::atomic<size_t> notifications{0};
        auto subscription = std::make_shared<CreateSubscriptionRequest>();
        const auto created = connection
                                 ->send(
                                     subscription, [&](NotificationMessage&) { ++notifications; }, true)
                                 .get();
        auto itemRequest = itemsRequest(created->subscriptionId, counterNodes(items));
        ASSERT_EQ(static_cast<uint32_t>(connection->send(itemRequest, true).get()->header.serviceResult), 0x002E0000u);

        size_t heapAfterWarmUp = 0;
        const std::string stallLine = std::string("STALLED ") + stalled.stalled;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            SCOPED_TRACE(attempt);
            auto connected = connection->connect(nullptr);
            if (stalled.taskFails) {
                ASSERT_TRUE(waitUntil(
                    [&] { return countLines(server.output(), stallLine) == static_cast<size_t>(attempt); }, 10s));
                connection->enqueueTask(
                    [] { throw OperationResult(StatusCode::BadInternalError, "a step of the attempt failed"); },
                    "a failing step", true);
            }
            ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
            EXPECT_FALSE(connected.get().isGood());
            // Closed before the attempt ends, not later; the server's trace line may reach the
            // test's reader of its output a moment after its answer reached the connection.
            EXPECT_TRUE(waitUntil(
                [&] { return countLines(server.output(), "SESSION CLOSED ") == static_cast<size_t>(attempt); }, 5s))
                << "created " << countLines(server.output(), "SESSION CREATED ") << ", closed "
                << countLines(server.output(), "SESSION CLOSED ");
            if (attempt == 5) {
                heapAfterWarmUp = quarvo::test::liveHeapBytes();
            }
        }
        EXPECT_TRUE(waitUntil([&] { return server.output().find("SESSION CLOSED 0") != std::string::npos; }, 10s));
        EXPECT_EQ(countLines(server.output(), "SESSION CREATED "), static_cast<size_t>(attempts));
        EXPECT_EQ(countLines(server.output(), "SESSION CLOSED "), static_cast<size_t>(attempts));
        const auto lines = log.lines();
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const quarvo::test::LogCapture::Line& line) {
            return line.text.find("Failed to add request into the queue") != std::string::npos;
        }));
        // Fifteen attempts that each kept a copy of their item request would add well over this.
        const size_t heapAfterAll = quarvo::test::liveHeapBytes();
        EXPECT_LT(heapAfterAll, heapAfterWarmUp + 512 * 1024)
            << "after attempt 5: " << heapAfterWarmUp << " bytes, after attempt " << attempts << ": " << heapAfterAll;
        if (!stalled.taskFails) {
            EXPECT_GT(notifications.load(), 0u);
        }
    }
}

TEST_F(ConnectionSubscriptionsTest, SubscriptionsBeyondTheServerLimitDeliverThroughTheOnesItTakes)
{
    // node-opcua takes ten subscriptions per session and refuses the eleventh as too many.
    auto server = startServer(11);
    ValueCollector collector;
    auto connection = TestConnection::make(configuration(server->endpointUrl()), &Connection::ignoreStateChange);
    const std::vector<NodeId> nodes = counterNodes(11);
    std::vector<uint32_t> handles;
    for (const NodeId& node : nodes) {
        std::vector<uint32_t> one;
        subscribe(*connection, collector, {node}, one);
        handles.push_back(one.at(0));
    }

    const OperationResult connected = connection->connect(nullptr).get();
    ASSERT_TRUE(connected.isGood()) << connected.toString() << "\n" << server->output();
    ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, {}, 5); }, 30s)) << server->output();
    for (const uint32_t handle : handles) {
        EXPECT_TRUE(eachOnce(collector.counts(handle))) << "handle " << handle;
    }
    // The ten subscriptions the server took.
    for (size_t subscription = 0; subscription < 10; ++subscription) {
        EXPECT_TRUE(collector.everyMessageOnce(subscription)) << "subscription " << subscription;
    }
    EXPECT_EQ(countLines(server->output(), "REQUEST CreateSubscriptionRequest "), 11u);
    // The refused subscription stays remembered: the next connect asks for it again.
    EXPECT_EQ(connection->getNumberOfSubscriptions(), 11u);
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 11u);
}

TEST_F(ConnectionSubscriptionsTest, RefusedItemRequestLeavesTheOthersDelivering)
{
    auto server = startServer(3);
    // Without the server's limit the large set goes in one request, which the server refuses.
    ClientConfiguration settings = configuration(server->endpointUrl());
    settings.readServerCapabilites = false;
    ValueCollector collector;
    auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
    std::vector<uint32_t> refused;
    std::vector<uint32_t> counters;
    subscribe(*connection, collector, std::vector<NodeId>(10001, NodeId(2258, 0)), refused);
    subscribe(*connection, collector, counterNodes(3), counters);

    const OperationResult connected = connection->connect(nullptr).get();
    ASSERT_TRUE(connected.isGood()) << connected.toString() << "\n" << server->output();
    ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, counters, {}, 5); }, 30s)) << server->output();
    for (const uint32_t handle : {refused.front(), refused.back()}) {
        const std::vector<DataValue> values = collector.all(handle);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].statusCode, StatusCode::BadTooManyOperations);
    }
    EXPECT_EQ(connection->getNumberOfMonitoredItems(), 10004u);
}

// A server that ends subscriptions while the session stays: alone, the next Publish answer says
// there is none; beside another one, the ended one just falls silent past its lifetime.
TEST_F(ConnectionSubscriptionsTest, EndedSubscriptionIsCreatedAgainWithItsItems)
{
    struct Case {
        const char* name;
        size_t subscriptions;
    };
    for (const Case& test : {Case{"the only subscription", 1}, Case{"one of two", 2}}) {
        SCOPED_TRACE(test.name);
        NodeOpcUaServer::Options options;
        const auto setup = NodeOpcUaServer::defaultScript().parent_path() / "setup";
        options.setupModules = {setup / "counters.js", setup / "end-subscriptions.js"};
        options.settings = {"counters.count=4", "counters.period=100", "subscriptions.endAfter=1500",
                            "subscriptions.endCount=1"};
        options.traceRequests = true;
        NodeOpcUaServer server(options);
        ClientConfiguration settings = configuration(server.endpointUrl());
        settings.connectionSettings.reconnectInterval = 1000;
        std::mutex statusMutex;
        std::vector<OperationResult> statuses;
        ValueCollector collector;
        auto connection = TestConnection::make(
            settings, [&](std::weak_ptr<Connection>, ConnectionState state, const OperationResult& result) {
                std::lock_guard lock(statusMutex);
                if (state == ConnectionState::Connected) {
                    statuses.push_back(result);
                }
            });
        std::vector<uint32_t> handles;
        const std::vector<NodeId> nodes = counterNodes(4);
        for (size_t index = 0; index < test.subscriptions; ++index) {
            auto subscription = std::make_shared<CreateSubscriptionRequest>();
            // Keep-alive every 300 ms, lifetime 900 ms.
            subscription->requestedPublishingInterval = 100;
            subscription->requestedMaxKeepAliveCount = 3;
            subscription->requestedLifetimeCount = 9;
            const auto created = connection->send(subscription, collector.callback(), true).get();
            auto items = itemsRequest(created->subscriptionId, {nodes[2 * index], nodes[2 * index + 1]});
            connection->send(items, true).get();
            for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
                handles.push_back(item.monitoringParameters.clientHandle);
            }
        }
        ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << server.output();
        ASSERT_TRUE(waitUntil([&] { return server.output().find("SUBSCRIPTION ENDED") != std::string::npos; }, 30s))
            << server.output();
        const auto ended = std::chrono::steady_clock::now();
        std::map<uint32_t, size_t> from;
        for (const uint32_t handle : handles) {
            from[handle] = collector.size(handle);
        }
        ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, from, 5); }, 30s))
            << server.output();
        // Within the lifetime and the reconnect interval, and a few seconds for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - ended, 900ms + 1000ms + 5s);
        EXPECT_EQ(countLines(server.output(), "REQUEST CreateSubscriptionRequest "), test.subscriptions + 1);
        EXPECT_EQ(countLines(server.output(), "REQUEST CreateMonitoredItemsRequest "), test.subscriptions + 1);
        {
            std::lock_guard lock(statusMutex);
            EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const OperationResult& status) {
                return !status.isGood() && status.toString().find("creating them again") != std::string::npos;
            }));
        }
        std::lock_guard lock(connection->stateMutex);
        EXPECT_EQ(connection->subscriptionHandles.size(), test.subscriptions);
        EXPECT_TRUE(connection->subscriptionsBeingRecreated.empty());
    }
}

// The server works through large creations in turn: one call of many items takes it longer than the
// configured time-out, and so would the last of many parts sent at once. The client sends parts in
// turn, each once the answer to the one ahead of it is in, as the server's trace of requests and
// answers shows whatever the machine's speed; so a part's time-out need only cover one part.
TEST_F(ConnectionSubscriptionsTest, LargeItemSetsAreCreatedWithinTheirTimeOuts)
{
    struct Case {
        const char* name;
        uint32_t items;
        bool perCallLimit;
        uint32_t configuredTimeout;
        size_t requests;
        // The time-out hint of each request: the configured one for a thousand items, half of it
        // more for every further thousand.
        std::string hint;
    };
    // node-opcua takes at most 10000 items per call.
    const std::vector<Case> cases = {
        {"one call", 10000, false, 1000, 1, "5500"},
        {"parts of 1000", 20000, true, 10000, 20, "10000"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        NodeOpcUaServer::Options options;
        const auto setup = NodeOpcUaServer::defaultScript().parent_path() / "setup";
        options.setupModules = {setup / "counters.js"};
        if (test.perCallLimit) {
            options.setupModules.push_back(setup / "max-monitored-items-per-call-1000.js");
        }
        options.settings = {"counters.count=" + std::to_string(test.items), "counters.period=1000"};
        options.traceRequests = true;
        NodeOpcUaServer server(options);
        ClientConfiguration settings = configuration(server.endpointUrl());
        settings.connectionSettings.timeoutCreateMonitoredItems = test.configuredTimeout;
        ValueCollector collector;
        auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
        std::vector<uint32_t> handles;
        subscribe(*connection, collector, counterNodes(test.items), handles);

        const OperationResult connected = connection->connect(nullptr).get();
        ASSERT_TRUE(connected.isGood()) << connected.toString();
        // node-opcua sends the first values of 20,000 items in seconds alone, but beside other tests
        // on two cores it has taken over a minute.
        ASSERT_TRUE(waitUntil([&] { return everyHandleHasValues(collector, handles, {}, 1); }, 180s));
        for (const uint32_t handle : {handles.front(), handles.back()}) {
            for (const DataValue& value : collector.all(handle)) {
                EXPECT_EQ(value.statusCode, StatusCode::Good);
            }
        }
        const std::vector<std::string> creations =
            linesStartingWith(server.output(), "REQUEST CreateMonitoredItemsRequest ");
        ASSERT_EQ(creations.size(), test.requests) << ::testing::PrintToString(creations);
        for (const std::string& line : creations) {
            EXPECT_EQ(line.rfind("REQUEST CreateMonitoredItemsRequest " + test.hint + " ", 0), 0u) << line;
        }
        // Each creation arrives after the answer to the one before it.
        std::vector<std::string> turns = linesStartingWith(server.output(), "RE");
        std::erase_if(turns, [](const std::string& line) {
            return line.rfind("REQUEST CreateMonitoredItemsRequest ", 0) != 0 &&
                   line != "RESPONSE CreateMonitoredItemsResponse";
        });
        ASSERT_EQ(turns.size(), 2 * test.requests) << ::testing::PrintToString(turns);
        for (size_t index = 0; index < turns.size(); ++index) {
            EXPECT_EQ(turns[index].rfind(index % 2 == 0 ? "REQUEST " : "RESPONSE ", 0), 0u)
                << index << ": " << ::testing::PrintToString(turns);
        }
    }
}

// Every kill of the server ends the session; each reconnect creates the whole set again, in one
// call ("OneCall") and in parts ("PartsOf1000"), each a test of its own so that the two run beside
// each other. The long run takes a hundred thousand items through twenty restarts.
class LargeItemSetRecovery : public ConnectionSubscriptionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeItemSetRecovery, LargeItemSetRecoversFromEveryServerRestart)
{
    const bool longRun = quarvo::test::slowTestDuration(1ms, 2ms) == 2ms;
    const uint32_t count = longRun ? 100000 : 10000;
    const int restarts = longRun ? 20 : 2;
    // node-opcua samples every item on a timer of its own in one thread: at a hundred thousand
    // items that leaves it too little time to publish, and the first values of all items take
    // minutes. Sampling interval 0 has it report changes as they happen, without timers. It
    // also sends at most 1000 values per Publish answer, hence the short publishing interval.
    const double samplingInterval = longRun ? 0.0 : 50.0;
    const double publishingInterval = longRun ? 100.0 : 1000.0;
    const std::string period = longRun ? "60000" : "1000";
    quarvo::test::LogCapture log;
    {
        const bool perCallLimit = GetParam();
        const char* const mode = perCallLimit ? "parts of 1000" : "one call";
        SCOPED_TRACE(mode);
        NodeOpcUaServer::Options options;
        const auto setup = NodeOpcUaServer::defaultScript().parent_path() / "setup";
        options.setupModules = {setup / "counters.js"};
        if (perCallLimit) {
            options.setupModules.push_back(setup / "max-monitored-items-per-call-1000.js");
        }
        options.settings = {"counters.count=" + std::to_string(count), "counters.period=" + period};
        options.startTimeout = 180s;
        NodeOpcUaServer server(options);
        const ClientConfiguration settings = reconnectingConfiguration(server.endpointUrl());
        GoodValueCounts collector;
        auto connection = TestConnection::make(settings, &Connection::ignoreStateChange);
        // As the program does, the items go into several subscriptions (node-opcua takes ten).
        const std::vector<NodeId> nodes = counterNodes(count);
        const size_t subscriptions = longRun ? 10 : 1;
        std::vector<uint32_t> handles;
        for (size_t part = 0; part < subscriptions; ++part) {
            const auto first = nodes.begin() + static_cast<std::ptrdiff_t>(part * count / subscriptions);
            const auto last = nodes.begin() + static_cast<std::ptrdiff_t>((part + 1) * count / subscriptions);
            std::vector<uint32_t> partHandles;
            subscribe(*connection, collector, std::vector<NodeId>(first, last), partHandles, samplingInterval,
                      publishingInterval);
            handles.insert(handles.end(), partHandles.begin(), partHandles.end());
        }
        // Every item has a good value since `from`; looked at a few times a second only, as each
        // look holds up the values coming in.
        size_t missing = 0;
        const auto everyItemDelivers = [&](const std::map<uint32_t, size_t>& from, std::chrono::seconds timeout) {
            return waitUntil(
                [&] {
                    std::this_thread::sleep_for(100ms);
                    missing = collector.handlesShortOf(handles, from, 1);
                    return missing == 0;
                },
                timeout);
        };
        // What the library warned of, for a failure.
        const auto warnings = [&] {
            std::string text = std::to_string(missing) + " items without a value; warnings:\n";
            size_t shown = 0;
            for (const quarvo::test::LogCapture::Line& line : log.lines()) {
                if (line.level >= spdlog::level::warn && shown++ < 30) {
                    text += line.text + "\n";
                }
            }
            return text;
        };
        const auto connecting = std::chrono::steady_clock::now();
        ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << warnings();
        ASSERT_TRUE(everyItemDelivers({}, 120s)) << warnings();
        const auto firstDelivery =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting);
        std::cout << mode << ": every item delivered after " << firstDelivery.count() << " ms" << std::endl;
        // Once connected again, a recovery creates the whole set again, as the first connect did:
        // it is given what the first delivery was (120 s), or that delivery's time twice over. A
        // restarted node-opcua server answers slower than a warm one, the more so on a loaded
        // machine (a two-core one took 23 s to be connected again and over a minute to create it).
        const auto recoveryTimeout =
            std::max<std::chrono::seconds>(120s, std::chrono::ceil<std::chrono::seconds>(2 * firstDelivery));
        // What the process holds on its heap after the first recovery; later recoveries must not add
        // to it (a recovery that kept what its attempt built would add megabytes at this size).
        size_t heapAfterFirstRecovery = 0;
        for (int restart = 0; restart < restarts; ++restart) {
            SCOPED_TRACE(restart);
            const std::map<uint32_t, size_t> from = killAndRestart(server, *connection, collector, handles);
            const auto restarted = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitUntil([&] { return connection->isConnected(); }, 120s)) << warnings();
            ASSERT_TRUE(everyItemDelivers(from, recoveryTimeout)) << warnings();
            const auto recovery =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
            const size_t heap = quarvo::test::liveHeapBytes() - log.heldBytes();
            if (restart == 0) {
                heapAfterFirstRecovery = heap;
            }
            std::cout << mode << ", restart " << restart + 1 << ": every item delivered again after "
                      << recovery.count() << " ms, heap " << heap / 1024 << " KB besides " << log.heldBytes() / 1024
                      << " KB of captured log lines" << std::endl;
        }
        const size_t heapMargin = (longRun ? 32u : 8u) * 1024 * 1024;
        EXPECT_LT(quarvo::test::liveHeapBytes() - log.heldBytes(), heapAfterFirstRecovery + heapMargin);
    }
    // A full request table would drop requests of the re-creation.
    for (const quarvo::test::LogCapture::Line& line : log.lines()) {
        EXPECT_EQ(line.text.find("Failed to add request into the queue"), std::string::npos) << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Creations, LargeItemSetRecovery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PartsOf1000" : "OneCall";
                         });
