#include "TestConnection.h"

#include <peers/NodeOpcUaServer.h>
#include <support/LogCapture.h>
#include <support/TempFolder.h>
#include <support/WaitUntil.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

// The client's own certificates of these tests, made once.
const quarvo::test::TempFolder& clientPki() {
    static const quarvo::test::TempFolder folder("connection-connect-pki");
    return folder;
}

ClientConfiguration channelOnly(const std::string& url) {
    ClientConfiguration configuration(url, false);
    configuration.certificateSettings.rootFolder = clientPki().path().string();
    configuration.connectionSettings.reconnectInterval = 600000;
    configuration.connectionSettings.timeoutHostNameResolution = 1000;
    return configuration;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::size_t countLines(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string lastChannelCount(const std::string& output) {
    const std::size_t at = output.rfind("CHANNEL ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t end = output.find('\n', at);
    return output.substr(at, end - at);
}

class ConnectionConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<quarvo::test::NodeOpcUaServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<quarvo::test::NodeOpcUaServer> server;
};

std::unique_ptr<quarvo::test::NodeOpcUaServer> ConnectionConnectTest::server;

} // namespace

TEST_F(ConnectionConnectTest, ChannelOnlyConnectAndDisconnect) {
    quarvo::test::LogCapture capture;
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    const auto started = std::chrono::steady_clock::now();
    auto connected = connection->connect(nullptr);
    ASSERT_EQ(connected.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(connected.get().isGood()) << connected.get().toString();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(connection->isConnected());
    bool issued = false;
    for (const auto& line : capture.texts(spdlog::level::info)) {
        issued |= line.find("OpenSecureChannel request of type [Issue] succeeded, token id = ") != std::string::npos;
    }
    EXPECT_TRUE(issued);

    EXPECT_EQ(connection->connect(nullptr).get(), OperationResult(StatusCode::Good, "Already connected"));

    // A Read on the channel without a session: the server answers with a fault, which the Read gets.
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    auto response = connection->send(read).get();
    EXPECT_TRUE((static_cast<uint32_t>(response->header.serviceResult) & 0x80000000u) != 0);
    EXPECT_NE(response->header.serviceResult, StatusCode::BadInternalError);

    const OperationResult closed = connection->disconnect(false, true, nullptr).get();
    EXPECT_TRUE(closed.isGood()) << closed.toString();
    EXPECT_TRUE(connection->isDisconnected());
    EXPECT_TRUE(waitUntil([&] { return lastChannelCount(server->output()) == "CHANNEL CLOSED 0"; }, 5s))
        << server->output();
    EXPECT_EQ(connection->disconnect(false, true, nullptr).get(), OperationResult(StatusCode::Good, "Already disconnected"));
}

TEST_F(ConnectionConnectTest, DisconnectWithReconnectIsConnectedAgain) {
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    EXPECT_TRUE(connection->disconnect(true, true, nullptr).get().isGood());
    EXPECT_TRUE(waitUntil([&] { return connection->isConnected(); }, 2s));
}

TEST_F(ConnectionConnectTest, HostNamesAndUnreachableServers) {
    {
        ClientConfiguration configuration = channelOnly("opc.tcp://plc1:" + std::to_string(server->port()));
        configuration.dnsMap["plc1"] = "127.0.0.1";
        auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(result.get().isGood()) << result.get().toString();
    }
    {
        auto connection = TestConnection::make(channelOnly("opc.tcp://nope.invalid:4840"), &Connection::ignoreStateChange);
        const auto started = std::chrono::steady_clock::now();
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(result.get().isGood());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 500ms);
        EXPECT_TRUE(connection->isDisconnected());
    }
    {
        const uint16_t closedPort = quarvo::test::NodeOpcUaServer::freeLoopbackPort();
        auto connection = TestConnection::make(channelOnly("opc.tcp://127.0.0.1:" + std::to_string(closedPort)),
                                               &Connection::ignoreStateChange);
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(result.get().isGood());
        EXPECT_TRUE(connection->isDisconnected());
    }
}

TEST_F(ConnectionConnectTest, ConnectWithoutUrlAndConcurrentCalls) {
    quarvo::test::LogCapture capture;
    auto empty = TestConnection::make(channelOnly(""), &Connection::ignoreStateChange);
    const OperationResult refused = empty->connect(nullptr).get();
    EXPECT_EQ(refused, OperationResult(StatusCode::BadConfigurationError, "Endpoint URL is not defined"));
    EXPECT_TRUE(empty->isDisconnected());

    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    std::mutex orderMutex;
    std::vector<int> order;
    auto first = connection->connect([&](std::weak_ptr<Connection>, const OperationResult&) {
        std::lock_guard lock(orderMutex);
        order.push_back(1);
    });
    auto second = connection->connect([&](std::weak_ptr<Connection>, const OperationResult&) {
        std::lock_guard lock(orderMutex);
        order.push_back(2);
    });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(first.get().isGood());
    EXPECT_EQ(first.get(), second.get());
    std::lock_guard lock(orderMutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ConnectionConnectTest, ManyCyclesLeaveNothingBehind) {
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    ASSERT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    const std::size_t descriptors = openDescriptors();
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << "cycle " << cycle;
        ASSERT_TRUE(connection->disconnect(false, true, nullptr).get().isGood()) << "cycle " << cycle;
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= descriptors; }, 5s)) << openDescriptors() << " vs " << descriptors;
    EXPECT_TRUE(waitUntil([&] { return lastChannelCount(server->output()) == "CHANNEL CLOSED 0"; }, 10s))
        << lastChannelCount(server->output());
    (void)countLines;
}

namespace {

using Action = Connection::Action;

class QueueConnection : public TestConnection {
public:
    using TestConnection::TestConnection;
    using Connection::connectionActions;
    using Connection::initializeConnectionActions;
    using Connection::subscriptionRequests;
    using Connection::monitoredItemRequests;
};

} // namespace

TEST(ConnectionStepsTest, QueueOfTheConnectionSteps) {
    struct Case {
        const char* what;
        std::string url;
        bool createSession;
        MessageSecurityMode mode;
        bool skipFindServers;
        bool subscriptions;
        std::vector<Action> expected;
    };
    const std::vector<Case> cases{
        {"channel only to an IP literal", "opc.tcp://127.0.0.1:4840", false, MessageSecurityMode::None, false, false, {}},
        {"channel only to a host name", "opc.tcp://plant.example:4840", false, MessageSecurityMode::None, false, false,
         {Action::ResolveFindServersHost}},
        {"session, host name, Sign", "opc.tcp://plant.example:4840", true, MessageSecurityMode::Sign, false, false,
         {Action::ResolveFindServersHost, Action::CallFindServers, Action::CallGetEndpoints, Action::CallCreateSession,
          Action::CallActivateSession}},
        {"session, host name, Sign, no FindServers", "opc.tcp://plant.example:4840", true, MessageSecurityMode::Sign,
         true, false,
         {Action::ResolveGetEndpointsHost, Action::CallGetEndpoints, Action::CallCreateSession,
          Action::CallActivateSession}},
        {"remembered subscriptions", "opc.tcp://plant.example:4840", true, MessageSecurityMode::Sign, true, true,
         {Action::ResolveGetEndpointsHost, Action::CallGetEndpoints, Action::CallCreateSession,
          Action::CallActivateSession, Action::RecreateSubscriptions, Action::RecreateMonitoredItems}},
    };
    for (const Case& c : cases) {
        ClientConfiguration configuration = channelOnly(c.url);
        configuration.createSession = c.createSession;
        configuration.securityMode = SecurityMode(SecurityPolicyId::Basic256Sha256, c.mode);
        if (c.mode == MessageSecurityMode::None) {
            configuration.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
        }
        configuration.connectionSettings.skipFindServers = c.skipFindServers;
        auto connection = std::make_shared<QueueConnection>(configuration, &Connection::ignoreStateChange);
        std::lock_guard lock(connection->stateMutex);
        if (c.subscriptions) {
            connection->subscriptionRequests[1] = std::make_shared<CreateSubscriptionRequest>();
            connection->monitoredItemRequests[1] = std::make_shared<CreateMonitoredItemsRequest>();
        }
        ASSERT_TRUE(connection->initializeConnectionActions().isGood()) << c.what;
        EXPECT_EQ(std::vector<Action>(connection->connectionActions.begin(), connection->connectionActions.end()),
                  c.expected)
            << c.what;
    }
}

TEST(ConnectionServerOutageTest, PausedServerTimesOutAndKilledServerEndsTheConnection) {
    quarvo::test::NodeOpcUaServer server;
    std::mutex statesMutex;
    std::vector<ConnectionState> states;
    auto connection = TestConnection::make(channelOnly(server.endpointUrl()),
                                           [&](std::weak_ptr<Connection>, ConnectionState state, const OperationResult&) {
                                               std::lock_guard lock(statesMutex);
                                               states.push_back(state);
                                           });
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());

    server.pause();
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    read->header.timeoutHint = 2000;
    const auto sent = std::chrono::steady_clock::now();
    auto timedOut = connection->send(read);
    ASSERT_EQ(timedOut.wait_for(6s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(timedOut.get()->header.serviceResult, StatusCode::BadTimeout);
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 4s + 500ms);

    // A disconnect while a connect to the paused server runs is refused at once.
    auto second = TestConnection::make(channelOnly(server.endpointUrl()), &Connection::ignoreStateChange);
    auto connecting = second->connect(nullptr);
    EXPECT_TRUE(waitUntil([&] { return second->isConnecting(); }, 2s));
    const auto asked = std::chrono::steady_clock::now();
    const OperationResult refused = second->disconnect(false, true, nullptr).get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(refused, OperationResult(StatusCode::BadWaitingForResponse, "Disconnect is called when connect is in progress"));

    // A request still pending when the server dies is completed with the transport's result.
    auto pending = connection->send(read);
    server.kill();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const StatusCode lost = pending.get()->header.serviceResult;
    EXPECT_TRUE((static_cast<uint32_t>(lost) & 0x80000000u) != 0);
    EXPECT_NE(lost, StatusCode::BadTimeout);
    EXPECT_TRUE(waitUntil([&] { return connection->isDisconnected(); }, 5s));
    EXPECT_EQ(connecting.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(statesMutex);
    EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Disconnected), 1);
}
