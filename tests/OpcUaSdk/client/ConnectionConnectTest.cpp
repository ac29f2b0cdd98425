/*
 * Drives a client connection through connecting, disconnecting, renewal, loss of the server and
 * fallback to another host. Most tests talk to a real server process, one shared by the fixture or
 * one of their own; a scripted peer takes its place where an exact error has to be sent. Results
 * are read from futures, state callbacks, the log and the channel counts the server prints.
 * Internal state is set directly only for situations that are hard to bring about from outside,
 * such as leftover request records or a refused renewal. What callbacks collect is guarded by a
 * mutex, and effects that may lag behind a future are polled with waitUntil.
 */
#include "TestConfiguration.h"
#include "TestConnection.h"

#include <peers/NodeOpcUaServer.h>
#include <support/LogCapture.h>
#include <support/ScriptedUaPeer.h>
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

// Starting point for the configurations in these tests; those that need a session switch
// createSession on afterwards. The short limit on name resolution is what lets the test with an
// unknown host expect a failure within 2.5 seconds.
ClientConfiguration channelOnly(const std::string& url)
{
    ClientConfiguration configuration = quarvo::test::testConfiguration(url, false);
    configuration.connectionSettings.timeoutHostNameResolution = 1000;
    return configuration;
}

// Walking the folder needs a descriptor of its own, which is counted too. Since each call includes
// it, two results can still be compared.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::size_t countOccurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Returns the newest channel line without its line break: after "CHANNEL OPENED 1" and "CHANNEL
// CLOSED 0" it gives "CHANNEL CLOSED 0". Without such a line the result is empty, which matches
// none of the expected texts, so callers can poll from the start.
std::string lastChannelCount(const std::string& output)
{
    const std::size_t at = output.rfind("CHANNEL ");
    if (at == std::string::npos) {
        return "";
    }
    // If the line break has not arrived yet, end is npos and the length becomes huge; substr then
    // stops at the end of the output.
    const std::size_t end = output.find('\n', at);
    return output.substr(at, end - at);
}

// Starting a server is costly, so the tests of this suite share one. Its printed output grows
// across tests, and a count of 0 open channels also depends on earlier tests having closed theirs.
// The server is ended in TearDownTestSuite and not left to the destruction of static objects.
class ConnectionConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<quarvo::test::NodeOpcUaServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<quarvo::test::NodeOpcUaServer> server;
};

std::unique_ptr<quarvo::test::NodeOpcUaServer> ConnectionConnectTest::server;

} // namespace

TEST_F(ConnectionConnectTest, ChannelOnlyConnectAndDisconnect)
{
    quarvo::test::LogCapture capture;
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    auto connected = connection->connect(nullptr);
    // A bounded wait comes before get, so that a connect that never ends fails the test instead of
    // hanging it. The result is then read more than once, which needs a shared future.
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(connected.get().isGood()) << connected.get().toString();
    EXPECT_TRUE(connection->isConnected());
    bool issued = false;
    // Searches the log at info level for proof that the channel was newly issued; the position of
    // the line among the others does not matter.
    for (const auto& line : capture.texts(spdlog::level::info)) {
        issued |= line.find("OpenSecureChannel request of type [Issue] succeeded, token id = ") != std::string::npos;
    }
    EXPECT_TRUE(issued);

    // A connect on a connection that is up succeeds without a new channel; the text is what tells
    // it apart from a first connect.
    EXPECT_EQ(connection->connect(nullptr).get(), OperationResult(StatusCode::Good, "Already connected"));

    // A Read on the channel without a session: the server answers with a fault, which the Read gets.
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    auto response = connection->send(read).get();
    // The top bit of an OPC UA status code marks it as bad. Which bad code comes back is up to the
    // server, so only BadInternalError is ruled out.
    EXPECT_TRUE((static_cast<uint32_t>(response->header.serviceResult) & 0x80000000u) != 0);
    EXPECT_NE(response->header.serviceResult, StatusCode::BadInternalError);

    // The first argument says whether to connect again afterwards. With false the connection has
    // to stay down, which the next check relies on.
    const OperationResult closed = connection->disconnect(false, true, nullptr).get();
    EXPECT_TRUE(closed.isGood()) << closed.toString();
    EXPECT_TRUE(connection->isDisconnected());
    // The server is another process and prints its count in its own time, so the line may appear
    // after the client has finished.
    EXPECT_TRUE(waitUntil([&] { return lastChannelCount(server->output()) == "CHANNEL CLOSED 0"; }, 5s))
        << server->output();
    EXPECT_EQ(connection->disconnect(false, true, nullptr).get(),
              OperationResult(StatusCode::Good, "Already disconnected"));
}

// An attempt that failed can leave records in the table; the next channel's request ids start again
// at the same number. The new channel's requests must get their records, the old ones an answer.
TEST_F(ConnectionConnectTest, RecordsOfAnEarlierChannelMeetNoRequestOfTheNextOne)
{
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    // The three records below take the first numbers the new channel will want: with a start of 1
    // they would sit on 1, 2 and 3, exactly where its own first requests go.
    const uint32_t firstId = connection->getConfiguration().connectionSettings.transportSettings.newChannelRequestId;
    std::vector<std::future<std::shared_ptr<ReadResponse>>> leftOver;
    for (uint32_t id = firstId; id < firstId + 3; ++id) {
        auto record =
            ClientContext::forRequest<ReadRequest, ReadResponse>(id, std::make_shared<ReadRequest>(NodeId(2255, 0)));
        auto* typed = record->typed<ReadRequest, ReadResponse>();
        // These records go into the table without passing through send, so the promise is made by
        // hand. Its future has to be taken before connect, which is expected to complete the
        // records.
        typed->promise.emplace();
        leftOver.push_back(typed->promise->get_future());
        ASSERT_TRUE(connection->addRequestContext(id, record));
    }
    quarvo::test::LogCapture capture;
    const OperationResult connected = connection->connect(nullptr).get();
    EXPECT_TRUE(connected.isGood()) << connected.toString();
    for (auto& answer : leftOver) {
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        // This code shows that the records were ended as remains of a closed channel and were not
        // handed a response meant for a new request with the same id.
        EXPECT_EQ(answer.get()->header.serviceResult, StatusCode::BadSecureChannelClosed);
    }
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    EXPECT_NE(connection->send(read).get()->header.serviceResult, StatusCode::BadInternalError);
    // A clash of ids would leave this message in the log even if the requests above had still got
    // an answer.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find("Failed to add request into the queue"), std::string::npos) << line.text;
    }
    connection->disconnect(false, true, nullptr).get();
}

TEST_F(ConnectionConnectTest, DisconnectWithReconnectIsConnectedAgain)
{
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    EXPECT_TRUE(connection->disconnect(true, true, nullptr).get().isGood());
    // The future may be ready before the new channel is open, so the return to the connected state
    // is polled for.
    EXPECT_TRUE(waitUntil([&] { return connection->isConnected(); }, 2s));
}

TEST_F(ConnectionConnectTest, HostNamesAndUnreachableServers)
{
    {
        ClientConfiguration configuration = channelOnly("opc.tcp://plc1:" + std::to_string(server->port()));
        // The map answers for plc1, so the name need not exist in any resolver. It holds an
        // address only; the port still comes from the URL.
        configuration.dnsMap["plc1"] = "127.0.0.1";
        auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(result.get().isGood()) << result.get().toString();
    }
    {
        // Names under .invalid are reserved and never resolve. The attempt must end by the
        // resolution limit set in channelOnly, with some slack for a busy machine.
        auto connection =
            TestConnection::make(channelOnly("opc.tcp://nope.invalid:4840"), &Connection::ignoreStateChange);
        const auto started = std::chrono::steady_clock::now();
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(result.get().isGood());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 500ms);
        EXPECT_TRUE(connection->isDisconnected());
    }
    {
        // Nothing should be listening on this port. The address needs no resolving, so here the
        // failure comes from the TCP connect itself.
        const uint16_t closedPort = quarvo::test::NodeOpcUaServer::freeLoopbackPort();
        auto connection = TestConnection::make(channelOnly("opc.tcp://127.0.0.1:" + std::to_string(closedPort)),
                                               &Connection::ignoreStateChange);
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(result.get().isGood());
        EXPECT_TRUE(connection->isDisconnected());
    }
}

TEST_F(ConnectionConnectTest, ConnectWithoutUrlAndConcurrentCalls)
{
    quarvo::test::LogCapture capture;
    auto empty = TestConnection::make(channelOnly(""), &Connection::ignoreStateChange);
    // Without a URL there is nothing to try: the call fails with a configuration error and the
    // connection stays disconnected.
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
    // Whether the second call came while the first was under way: a first call still unanswered
    // once the second has returned certainly was. On a busy machine the first may have ended before
    // the second was made; then the second is a call on a connection that is up.
    const bool firstWasRunning = first.wait_for(0s) != std::future_status::ready;
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    // The references point into the shared state of the two futures and stay valid as long as
    // first and second exist.
    const OperationResult& firstResult = first.get();
    const OperationResult& secondResult = second.get();
    EXPECT_TRUE(firstResult.isGood());
    if (firstWasRunning) {
        // A call that arrives during an attempt joins it and gets the same result, not an error
        // and not a second channel.
        EXPECT_EQ(firstResult, secondResult);
    } else {
        EXPECT_TRUE(secondResult == firstResult ||
                    secondResult == OperationResult(StatusCode::Good, "Already connected"))
            << secondResult.toString();
    }
    std::lock_guard lock(orderMutex);
    // There is no further wait, so each callback must have run by the time its future is ready,
    // and in the order of the calls.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ConnectionConnectTest, ManyCyclesLeaveNothingBehind)
{
    auto connection = TestConnection::make(channelOnly(server->endpointUrl()), &Connection::ignoreStateChange);
    // One full cycle runs before counting, so descriptors that are opened once and then kept
    // belong to the baseline. After that, a leak of a single descriptor per cycle would show up as
    // 200 extra.
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    ASSERT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    const std::size_t descriptors = openDescriptors();
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(connection->connect(nullptr).get().isGood()) << "cycle " << cycle;
        ASSERT_TRUE(connection->disconnect(false, true, nullptr).get().isGood()) << "cycle " << cycle;
    }
    // Closing may lag behind the last disconnect, hence the polling. Fewer descriptors than at the
    // start are fine too.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= descriptors; }, 5s))
        << openDescriptors() << " vs " << descriptors;
    EXPECT_TRUE(waitUntil([&] { return lastChannelCount(server->output()) == "CHANNEL CLOSED 0"; }, 10s))
        << lastChannelCount(server->output());
    (void)countOccurrences;
}

// A Renew that the server refuses loses the channel: one Disconnected report, the transport (and
// with it the channel on the server) closed, pending requests completed.
TEST_F(ConnectionConnectTest, FailedRenewIsALostConnection)
{
    // Declared before the connection, so the references in its callback stay valid until the
    // connection is gone.
    std::mutex statesMutex;
    std::vector<std::pair<ConnectionState, OperationResult>> states;
    auto connection =
        TestConnection::make(channelOnly(server->endpointUrl()),
                             [&](std::weak_ptr<Connection>, ConnectionState state, const OperationResult& result) {
                                 std::lock_guard lock(statesMutex);
                                 states.emplace_back(state, result);
                             });
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    // Waits for this test's own opening line. Otherwise the check for "CHANNEL CLOSED 0" further
    // down could be met at once by a line from an earlier test. The rfind from position 0 is a
    // test for the prefix.
    ASSERT_TRUE(waitUntil([&] { return lastChannelCount(server->output()).rfind("CHANNEL OPENED", 0) == 0; }, 5s));

    // A request the server will not answer in time is still pending when the channel goes.
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    // This record is put in the table but never sent, so no response can complete it; only the
    // loss of the channel can empty the table. The id 9999 keeps it well away from the first
    // request ids.
    std::shared_ptr<ClientContext> unanswered = ClientContext::forRequest<ReadRequest, ReadResponse>(9999, read);
    connection->addRequestContext(9999, unanswered);

    auto renew = std::make_shared<OpenSecureChannelRequest>();
    renew->requestType = SecurityTokenRequestType::Renew;
    // Fills in the request id, so it has to run before the record is made: the record, the table
    // entry and the refusal below all use that id.
    connection->initializeRequestHeader(RequestResponseTypeId::OpenSecureChannelRequest, renew->header);
    auto record =
        ClientContext::forRequest<OpenSecureChannelRequest, OpenSecureChannelResponse>(renew->header.requestId, renew);
    ASSERT_TRUE(connection->addRequestContext(renew->header.requestId, record));
    // The refusal is made here and put into the response queue; the server never sees a Renew. The
    // matching request id leads it to the record above, as if it had come over the wire.
    auto refused = std::make_shared<OpenSecureChannelResponse>();
    refused->header.requestId = renew->header.requestId;
    refused->header.serviceResult = StatusCode::BadSecureChannelIdInvalid;
    ASSERT_TRUE(connection->enqueueResponse(refused));

    EXPECT_TRUE(waitUntil([&] { return connection->isDisconnected(); }, 5s));
    // The server knows nothing of the refusal, so its channel can only go away because the client
    // closes the transport.
    EXPECT_TRUE(waitUntil([&] { return lastChannelCount(server->output()) == "CHANNEL CLOSED 0"; }, 5s))
        << server->output();
    EXPECT_TRUE(waitUntil([&] { return connection->getNumberOfPendingRequests() == 0; }, 5s));
    // Whatever the closed transport reports later must not add a second report; there is no event
    // to wait for when nothing more should happen, so give it a moment.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(statesMutex);
    std::vector<std::pair<ConnectionState, OperationResult>> disconnected;
    for (const auto& entry : states) {
        if (entry.first == ConnectionState::Disconnected) {
            disconnected.push_back(entry);
        }
    }
    ASSERT_EQ(disconnected.size(), 1u);
    // Code and text both come from the refused renewal. A report caused by the closing transport
    // would carry a different result.
    EXPECT_EQ(disconnected[0].second.code, StatusCode::BadSecureChannelIdInvalid);
    EXPECT_NE(disconnected[0].second.text.text.find("OpenSecureChannel request of type [Renew] failed"),
              std::string::npos)
        << disconnected[0].second.toString();
}

namespace {

using Action = Connection::Action;

// Makes members of Connection public here, so the test can fill the two request maps, build the
// queue and read it without a running connection.
class QueueConnection : public TestConnection {
public:
    using Connection::connectionActions;
    using Connection::initializeConnectionActions;
    using Connection::monitoredItemRequests;
    using Connection::subscriptionRequests;
    using TestConnection::TestConnection;
};

} // namespace

// Checks only the planning of a connect. The queue is built from the configuration and the
// remembered requests, and no step is carried out, so the hosts need not exist.
TEST(ConnectionStepsTest, QueueOfTheConnectionSteps)
{
    struct Case {
        const char* what;
        std::string url;
        bool createSession;
        MessageSecurityMode mode;
        bool skipFindServers;
        bool subscriptions;
        std::vector<Action> expected;
    };
    // A host name puts a resolve step at the front; with an IP literal and no session the queue
    // stays empty. Skipping FindServers removes that call and turns the first step into
    // ResolveGetEndpointsHost. With policy None and a known identity policy both discovery calls
    // drop out, and the CreateSession host gets a resolve step of its own. Recreating
    // subscriptions and then their monitored items comes last, since both need an active session,
    // and the items need their subscription.
    const std::vector<Case> cases{
        {"channel only to an IP literal",
         "opc.tcp://127.0.0.1:4840",
         false,
         MessageSecurityMode::None,
         false,
         false,
         {}},
        {"channel only to a host name",
         "opc.tcp://plant.example:4840",
         false,
         MessageSecurityMode::None,
         false,
         false,
         {Action::ResolveFindServersHost}},
        {"session, host name, Sign",
         "opc.tcp://plant.example:4840",
         true,
         MessageSecurityMode::Sign,
         false,
         false,
         {Action::ResolveFindServersHost, Action::CallFindServers, Action::CallGetEndpoints, Action::CallCreateSession,
          Action::CallActivateSession}},
        {"session, host name, Sign, no FindServers",
         "opc.tcp://plant.example:4840",
         true,
         MessageSecurityMode::Sign,
         true,
         false,
         {Action::ResolveGetEndpointsHost, Action::CallGetEndpoints, Action::CallCreateSession,
          Action::CallActivateSession}},
        {"session, policy None, identity policy known",
         "opc.tcp://plant.example:4840",
         true,
         MessageSecurityMode::None,
         false,
         false,
         {Action::ResolveFindServersHost, Action::ResolveCreateSessionHost, Action::CallCreateSession,
          Action::CallActivateSession}},
        {"remembered subscriptions",
         "opc.tcp://plant.example:4840",
         true,
         MessageSecurityMode::Sign,
         true,
         true,
         {Action::ResolveGetEndpointsHost, Action::CallGetEndpoints, Action::CallCreateSession,
          Action::CallActivateSession, Action::RecreateSubscriptions, Action::RecreateMonitoredItems}},
    };
    for (const Case& c : cases) {
        ClientConfiguration configuration = channelOnly(c.url);
        configuration.createSession = c.createSession;
        configuration.securityMode = SecurityMode(SecurityPolicyId::Basic256Sha256, c.mode);
        // The policy has to follow the mode: without signing or encryption, Basic256Sha256 would
        // contradict it, so both become None.
        if (c.mode == MessageSecurityMode::None) {
            configuration.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
        }
        configuration.connectionSettings.skipFindServers = c.skipFindServers;
        // This is the known identity policy of the case title. Together with policy None it leaves
        // the queue without a call to GetEndpoints.
        if (c.mode == MessageSecurityMode::None && c.createSession) {
            configuration.identityToken->policyId = "anonymous";
        }
        auto connection = std::make_shared<QueueConnection>(configuration, &Connection::ignoreStateChange);
        // Held while the maps are filled, the queue is built and its contents are read. Being
        // declared after the connection, the lock is released before the connection is destroyed.
        std::lock_guard lock(connection->stateMutex);
        if (c.subscriptions) {
            // Empty requests are enough, as their presence in the maps is what adds the two
            // Recreate steps.
            connection->subscriptionRequests[1] = std::make_shared<CreateSubscriptionRequest>();
            connection->monitoredItemRequests[1] = std::make_shared<CreateMonitoredItemsRequest>();
        }
        ASSERT_TRUE(connection->initializeConnectionActions().isGood()) << c.what;
        // The whole list is compared, so an extra step or a wrong order fails as well as a missing
        // one.
        EXPECT_EQ(std::vector<Action>(connection->connectionActions.begin(), connection->connectionActions.end()),
                  c.expected)
            << c.what;
    }
}

TEST(ConnectionServerOutageTest, PausedServerTimesOutAndKilledServerEndsTheConnection)
{
    // A server of its own, because this test pauses and kills it; the one shared by the fixture
    // must survive for other tests.
    quarvo::test::NodeOpcUaServer server;
    std::mutex statesMutex;
    std::vector<ConnectionState> states;
    auto connection =
        TestConnection::make(channelOnly(server.endpointUrl()),
                             [&](std::weak_ptr<Connection>, ConnectionState state, const OperationResult&) {
                                 std::lock_guard lock(statesMutex);
                                 states.push_back(state);
                             });
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());

    // From here on no answers come while the connection itself stays up, so the Read can only be
    // ended by the client's own timeout.
    server.pause();
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    read->header.timeoutHint = 2000;
    const auto sent = std::chrono::steady_clock::now();
    auto timedOut = connection->send(read);
    ASSERT_EQ(timedOut.wait_for(6s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(timedOut.get()->header.serviceResult, StatusCode::BadTimeout);
    // With a hint of 2000 ms the timeout is expected between 3 and 4.5 seconds after sending. The
    // client thus gives the server at least a second more than the hint before it gives up.
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 4s + 500ms);

    // A disconnect while a connect to the paused server runs is refused at once.
    auto second = TestConnection::make(channelOnly(server.endpointUrl()), &Connection::ignoreStateChange);
    auto connecting = second->connect(nullptr);
    // The paused server keeps this connect from finishing. Waiting for the connecting state makes
    // sure the disconnect below meets an attempt that is really under way.
    EXPECT_TRUE(waitUntil([&] { return second->isConnecting(); }, 2s));
    const auto asked = std::chrono::steady_clock::now();
    const OperationResult refused = second->disconnect(false, true, nullptr).get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(refused,
              OperationResult(StatusCode::BadWaitingForResponse, "Disconnect is called when connect is in progress"));

    // A request still pending when the server dies is completed with the transport's result.
    auto pending = connection->send(read);
    server.kill();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const StatusCode lost = pending.get()->header.serviceResult;
    EXPECT_TRUE((static_cast<uint32_t>(lost) & 0x80000000u) != 0);
    EXPECT_NE(lost, StatusCode::BadTimeout);
    EXPECT_TRUE(waitUntil([&] { return connection->isDisconnected(); }, 5s));
    // The second connection's attempt must end as well once the server is gone. Its result is left
    // open; what counts is that the future does not stay unanswered.
    EXPECT_EQ(connecting.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(statesMutex);
    // Only the first connection reports into this list. One entry means that the timed-out Read
    // did not bring the connection down and that the killed server was reported once.
    EXPECT_EQ(std::count(states.begin(), states.end(), ConnectionState::Disconnected), 1);
}

namespace {

// Opens up the two host names that discovery would otherwise supply, so a fallback host can be
// given without running discovery.
class FallbackConnection : public TestConnection {
public:
    using Connection::findServersHostName;
    using Connection::getEndpointsHostName;
    using TestConnection::TestConnection;
};

} // namespace

// A server that turns the CreateSession connection away as busy (ERR BadResourceUnavailable) is
// tried once more when discovery named a fallback host; otherwise the attempt ends with the
// server's result.
TEST(ConnectionFallbackTest, BusyServerIsTriedOnceMoreOnTheFallbackHost)
{
    using namespace quarvo::test;
    struct Case {
        const char* what;
        uint32_t errorCode;
        std::string getEndpointsHost;
        std::string findServersHost;
        // Counts the first attempt too: 2 stands for one retry and 1 for none. The expected
        // warnings and reports are derived from it below.
        int expectedConnections;
    };
    // The peer is first reached as 127.0.0.1. The fallback name localhost leads to the same
    // machine but is a different name, so one peer can play both hosts.
    const Case cases[] = {
        {"busy, GetEndpoints host known", 0x80040000u, "localhost", "", 2},
        {"busy, only the FindServers host known", 0x80040000u, "", "localhost", 2},
        {"busy, no fallback host", 0x80040000u, "", "", 1},
        {"another error", 0x807E0000u, "localhost", "", 1},
        // A server that stays busy is not tried again and again.
        {"busy twice", 0x80040000u, "localhost", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read from the title, so rewording that case would also change what the peer does.
        const bool busyTwice = std::string(c.what) == "busy twice";
        // Written by the peer's script while the test thread waits, hence atomic. Both are
        // declared before the peer, whose script refers to them.
        std::atomic<int> connections{0};
        std::atomic<bool> secondOpened{false};
        ScriptedUaPeer peer(
            [&](UaPeerConnection& link) {
                // The script runs once for each link, and the number decides its part: link 1 is
                // turned away, link 2 gets a channel. With busyTwice both are turned away.
                const int number = ++connections;
                link.read();
                if (number == 1 || busyTwice) {
                    link.send(UaMessages::error(c.errorCode, "busy"));
                    // Leaves the closing to the client, so the link is not cut from this side
                    // before the error has been read.
                    link.waitClosed();
                    return;
                }
                link.send(UaMessages::acknowledge(65536, 65536, 0, 0));
                const UaChunk open = link.read();
                // The response must carry the request id of the client's own open request, or the
                // client could not match the two.
                link.send(UaMessages::openSecureChannelResponse(7, 1, 1, UaMessages::requestIdOf(open), 600000));
                secondOpened = true;
                // Whatever the client sends next on the new channel, the test ends the channel here.
                try {
                    link.read(2s);
                } catch (const std::runtime_error&) {
                }
                link.close();
            },
            c.expectedConnections);

        ClientConfiguration configuration = channelOnly(peer.endpointUrl());
        configuration.createSession = true;
        // With the identity policy known, the attempt can go to CreateSession without discovery
        // calls, so the first link the peer sees is the one that counts as busy.
        configuration.identityToken->policyId = "anonymous";
        std::mutex reportsMutex;
        std::vector<std::pair<ConnectionState, OperationResult>> reports;
        auto connection = std::make_shared<FallbackConnection>(
            configuration, [&](std::weak_ptr<Connection>, ConnectionState state, const OperationResult& result) {
                std::lock_guard lock(reportsMutex);
                reports.emplace_back(state, result);
            });
        {
            // Set before connect, as if an earlier discovery had found them. In the case without a
            // fallback both stay empty.
            std::lock_guard lock(connection->stateMutex);
            connection->getEndpointsHostName = c.getEndpointsHost;
            connection->findServersHostName = c.findServersHost;
        }
        quarvo::test::LogCapture capture;
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
        EXPECT_FALSE(result.get().isGood());
        // Also makes sure the script has ended, so the counters it writes are final before they
        // are compared below.
        EXPECT_EQ(peer.waitForScript(), "");
        // Each fall-back is a warning that names both hosts.
        const std::string fallbackHost = c.getEndpointsHost.empty() ? c.findServersHost : c.getEndpointsHost;
        const auto logged = capture.lines();
        const auto fallbacks = std::count_if(logged.begin(), logged.end(), [&](const auto& line) {
            return line.level == spdlog::level::warn &&
                   line.text.find("the server on host 127.0.0.1 is busy") != std::string::npos &&
                   line.text.find("trying again on host " + fallbackHost + ".") != std::string::npos;
        });
        // Two connections mean one warning. In the case that stays busy the second refusal must
        // not add another, as no further attempt follows it.
        EXPECT_EQ(fallbacks, c.expectedConnections - 1);
        EXPECT_EQ(connections.load(), c.expectedConnections);

        std::lock_guard lock(reportsMutex);
        // The report to the user keeps naming the configured URL; the fallback host appears only
        // in the log.
        const auto retried = std::count_if(reports.begin(), reports.end(), [&](const auto& report) {
            return report.first == ConnectionState::Connecting &&
                   report.second == OperationResult(StatusCode::GoodCompletesAsynchronously,
                                                    "Reconnecting to " + peer.endpointUrl());
        });
        EXPECT_EQ(retried, c.expectedConnections - 1);
        if (c.expectedConnections == 1 || busyTwice) {
            // Without a retry, or when the retry is refused too, the caller gets the very code the
            // server sent.
            EXPECT_EQ(result.get().code, static_cast<StatusCode>(c.errorCode)) << result.get().toString();
        } else {
            // The retry opened a channel and went on with the next step on it.
            EXPECT_TRUE(secondOpened.load());
            // The peer closes the channel soon after opening it, so the connect still fails. It
            // must fail for that reason, though, and not with the busy result of the first link.
            EXPECT_NE(result.get().code, StatusCode::BadResourceUnavailable) << result.get().toString();
        }
        EXPECT_TRUE(connection->isDisconnected());
    }
}

// A connect while a disconnect transaction runs is refused at once and leaves that transaction alone.
TEST(ConnectionConnectGuardTest, ConnectDuringADisconnectIsRefused)
{
    auto connection = TestConnection::make(channelOnly("opc.tcp://127.0.0.1:4840"), &Connection::ignoreStateChange);
    // Stands in for a disconnect that is under way. The test keeps its own pointer, so it can
    // check afterwards that the refused connect neither completed nor replaced it.
    auto running = std::make_shared<ConnectionDisconnectContext>(connection->getWeakPtrFromThis(), nullptr,
                                                                 ConnectionState::Disconnected);
    {
        std::lock_guard lock(connection->stateMutex);
        connection->transaction = running;
    }
    // The states have to agree with the transaction, so that connect finds a consistent picture of
    // a running disconnect. The URL is never contacted.
    connection->setStates(ConnectionState::Disconnecting, ConnectionState::Disconnected);
    auto refused = connection->connect(nullptr);
    ASSERT_EQ(refused.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(refused.get(),
              OperationResult(StatusCode::BadInvalidState, "Connect is called when disconnect is in progress."));
    EXPECT_FALSE(running->completed());
    {
        std::lock_guard lock(connection->stateMutex);
        EXPECT_EQ(connection->transaction, running);
        // The transaction was put in by hand, so it is taken out by hand and the states go back to
        // disconnected. The connection is then at rest when it is destroyed.
        connection->transaction.reset();
    }
    connection->setStates(ConnectionState::Disconnected, ConnectionState::Disconnected);
    // The result is set before the completion, so the context does not finish without one.
    running->setResult(OperationResult(), false);
    running->complete();
}
