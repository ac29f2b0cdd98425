/*
 * Opens and closes complete client connections against a running OPC UA test server and checks the
 * outcome on both sides. The client's side is read from the results of connect and disconnect and
 * from the connection's state; the server's side comes from the session and channel counts it
 * prints. Most tests share one server, so they disconnect and wait for it to be idle before the
 * next one relies on its counts. Tests that need a changed or frozen server start their own. The
 * waits on the server's output are polled, because the output arrives with a delay.
 */
#include "TestConfiguration.h"
#include "TestConnection.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/messages/MessageTexts.h>
#include <opcua/security/SecurityPolicy.h>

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

// Without further arguments the connection is unsecured, which suits the tests that are about
// something other than security.
ClientConfiguration sessionConfiguration(const std::string& url, SecurityPolicyId policy = SecurityPolicyId::None,
                                         MessageSecurityMode mode = MessageSecurityMode::None)
{
    ClientConfiguration configuration = quarvo::test::plainSessionConfiguration(url);
    configuration.securityMode = SecurityMode(policy, mode);
    return configuration;
}

std::shared_ptr<UserNameIdentityToken> user(const std::string& name, const std::string& password)
{
    auto token = std::make_shared<UserNameIdentityToken>();
    token->userName = name;
    // Taken as a C string, so the password ends at the first zero character.
    token->password = ByteString(password.c_str());
    return token;
}

// The last count the server printed for the event kind ("SESSION " or "CHANNEL "), -1 for none.
int lastCount(const std::string& output, const std::string& kind)
{
    // Searches from the end, so the newest event of the kind counts. A longer kind such as
    // "SESSION ACTIVATED " narrows the search to that event.
    const std::size_t at = output.rfind(kind);
    if (at == std::string::npos) {
        return -1;
    }
    // If the last line has no line break yet, end is npos and the substr below runs to the end of
    // the output.
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    // The count is the word after the last space: "SESSION ACTIVATED 1" gives 1. A line of the
    // kind has to end in a number, since stoi throws otherwise.
    return std::stoi(line.substr(line.rfind(' ') + 1));
}

// The top bit of an OPC UA status code marks it as bad. Good and uncertain codes both have it
// clear, so an uncertain result does not count as bad here.
bool isBad(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

// Keeps one server for the whole suite, which saves a start per test. The price is shared output:
// a session left open by one test would show up in the counts of the next.
class ConnectionSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        quarvo::test::NodeOpcUaServer::Options options;
        // Name and password in one string; the user-name tests log in with exactly this pair.
        options.users = {"alice:wonderland"};
        server = std::make_unique<quarvo::test::NodeOpcUaServer>(options);
    }
    // Ends the server with the suite instead of leaving it to the destruction of static objects.
    static void TearDownTestSuite() { server.reset(); }

    // Waits until the server has neither a session nor a channel of the tests.
    static bool serverIsIdle()
    {
        return waitUntil(
            [] {
                const std::string output = server->output();
                // Not above zero rather than equal to it, because lastCount gives -1 as long as no
                // such event has been printed.
                return lastCount(output, "SESSION ") <= 0 && lastCount(output, "CHANNEL ") <= 0;
            },
            10s);
    }

    static std::unique_ptr<quarvo::test::NodeOpcUaServer> server;
};

std::unique_ptr<quarvo::test::NodeOpcUaServer> ConnectionSessionTest::server;

} // namespace

// Goes through the whole life of an anonymous session for seven pairs of policy and mode, with a
// new connection for each pair.
TEST_F(ConnectionSessionTest, AnonymousSessionOnEveryEndpoint)
{
    const struct {
        SecurityPolicyId policy;
        MessageSecurityMode mode;
    } endpoints[] = {
        {SecurityPolicyId::None, MessageSecurityMode::None},
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::Sign},
        {SecurityPolicyId::Basic128Rsa15, MessageSecurityMode::SignAndEncrypt},
        {SecurityPolicyId::Basic256, MessageSecurityMode::Sign},
        {SecurityPolicyId::Basic256, MessageSecurityMode::SignAndEncrypt},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::Sign},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt},
    };
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(Utils::toString(SecurityMode(endpoint.policy, endpoint.mode), "en"));
        auto connection =
            TestConnection::make(sessionConfiguration(server->endpointUrl(), endpoint.policy, endpoint.mode),
                                 &Connection::ignoreStateChange);
        std::mutex updatedMutex;
        std::vector<std::shared_ptr<NamespaceManager>> updated;
        // The callback may run on another thread than the test, so the list is guarded on both
        // sides.
        connection->SetNamespaceManagerUpdatedCallback([&](std::shared_ptr<NamespaceManager> manager) {
            std::lock_guard lock(updatedMutex);
            updated.push_back(manager);
        });
        auto connected = connection->connect(nullptr);
        // A bounded wait comes before get, so that a connect that hangs fails the test instead of
        // blocking it. The result can be read repeatedly because connect gives a shared_future.
        ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(connected.get().isGood()) << connected.get().toString() << "\n" << server->output();
        EXPECT_TRUE(connection->isConnected());
        EXPECT_EQ(connection->getSessionState(), ConnectionState::Connected);
        // Expects exactly one session, which holds because the previous round waited for an idle
        // server.
        EXPECT_TRUE(waitUntil([&] { return lastCount(server->output(), "SESSION ACTIVATED ") == 1; }, 5s))
            << server->output();

        const std::shared_ptr<NamespaceManager> manager = connection->getNamespaceManager();
        ASSERT_TRUE(manager);
        const std::vector<std::string> namespaces = manager->getSessionNamespaces();
        // Index 0 is reserved by the standard for the OPC UA namespace and index 1 for the
        // server's own, so a complete list has at least two entries.
        ASSERT_GE(namespaces.size(), 2u);
        EXPECT_EQ(namespaces[0], "http://opcfoundation.org/UA/");
        {
            std::lock_guard lock(updatedMutex);
            // When connect has finished, the callback has already run, once, with the manager that
            // the connection now returns.
            ASSERT_EQ(updated.size(), 1u);
            EXPECT_EQ(updated[0], manager);
        }
        // Read back from the connection's own configuration, where the limits obtained from the
        // server are stored during connect.
        const Limits limits = connection->getConfiguration().limits;
        EXPECT_EQ(limits.maxNodesPerRead, 10000u);
        EXPECT_EQ(limits.maxMonitoredItemsPerCall, 10000u);

        const OperationResult closed = connection->disconnect(false, true, nullptr).get();
        EXPECT_TRUE(closed.isGood()) << closed.toString();
        EXPECT_TRUE(connection->isDisconnected());
        EXPECT_EQ(connection->getSessionState(), ConnectionState::Disconnected);
        // Also a precondition of the next round, whose count of one session would be wrong with
        // this one still open.
        EXPECT_TRUE(serverIsIdle()) << server->output();
    }
}

// With createSession off, connect stops at the secure channel and still counts as connected. The
// server must therefore show one channel, and disconnect must close it without a session to close
// first.
TEST_F(ConnectionSessionTest, SecuredConnectWithoutSession)
{
    ClientConfiguration configuration = sessionConfiguration(server->endpointUrl(), SecurityPolicyId::Basic256Sha256,
                                                             MessageSecurityMode::SignAndEncrypt);
    configuration.createSession = false;
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    auto connected = connection->connect(nullptr);
    ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(connected.get().isGood()) << connected.get().toString();
    EXPECT_TRUE(connection->isConnected());
    {
        // The mutex guards the connection's security mode, which is read directly from the member
        // here.
        std::lock_guard lock(connection->stateMutex);
        EXPECT_EQ(connection->securityMode, configuration.securityMode);
    }
    EXPECT_TRUE(waitUntil([&] { return lastCount(server->output(), "CHANNEL ") == 1; }, 5s)) << server->output();
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    EXPECT_TRUE(serverIsIdle()) << server->output();
}

// Logs in with a password over an unsecured and an encrypted channel. In both cases the password
// must not turn up in the log.
TEST_F(ConnectionSessionTest, UserNameSessions)
{
    const struct {
        SecurityPolicyId policy;
        MessageSecurityMode mode;
    } endpoints[] = {
        {SecurityPolicyId::None, MessageSecurityMode::None},
        {SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt},
    };
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(Utils::toString(SecurityMode(endpoint.policy, endpoint.mode), "en"));
        // Starts before the configuration is built, so the search below covers connecting, the
        // session and disconnecting.
        quarvo::test::LogCapture capture;
        ClientConfiguration configuration = sessionConfiguration(server->endpointUrl(), endpoint.policy, endpoint.mode);
        configuration.identityToken = user("alice", "wonderland");
        auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        const OperationResult connected = connection->connect(nullptr).get();
        ASSERT_TRUE(connected.isGood()) << connected.toString();
        EXPECT_TRUE(connection->isConnected());
        EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
        EXPECT_TRUE(serverIsIdle()) << server->output();
        // Looks at lines of all levels, since a password in a debug line would be just as bad as
        // one in an error.
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.text.find("wonderland"), std::string::npos) << line.text;
        }
    }
}

// The password is checked when the session is activated, after channel and session have been
// created. Each failure therefore has something to clean up, and leftovers would use up the
// server's sessions over the 20 attempts.
TEST_F(ConnectionSessionTest, WrongPasswordsLeaveNothingOpen)
{
    quarvo::test::LogCapture capture;
    ClientConfiguration configuration = sessionConfiguration(server->endpointUrl());
    configuration.identityToken = user("alice", "looking-glass");
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    // More failed attempts than the server allows sessions.
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        auto result = connection->connect(nullptr);
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        // The exact code is left open and the text is compared instead, which pins the failure to
        // the activation step.
        EXPECT_TRUE(isBad(result.get().code));
        EXPECT_EQ(result.get().text.text, "Activate session failed") << result.get().toString();
        EXPECT_TRUE(connection->isDisconnected());
    }
    EXPECT_TRUE(serverIsIdle()) << server->output();
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find("looking-glass"), std::string::npos) << line.text;
    }

    {
        // Changes the password inside the same connection, under the mutex, to show that it can
        // still connect after the failures.
        std::lock_guard lock(connection->stateMutex);
        connection->configuration.identityToken = user("alice", "wonderland");
    }
    const OperationResult connected = connection->connect(nullptr).get();
    EXPECT_TRUE(connected.isGood()) << connected.toString();
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    EXPECT_TRUE(serverIsIdle()) << server->output();
}

// Sends one request of each of four services over a real session and tells two kinds of failure
// apart: a bad service result for the whole request, and a bad code in a single result while the
// service itself succeeds.
TEST_F(ConnectionSessionTest, ServicesOnTheSession)
{
    auto connection = TestConnection::make(sessionConfiguration(server->endpointUrl()), &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());

    // Node 2255 in namespace 0 is the server's NamespaceArray, hence the expected array of
    // strings.
    auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
    auto namespaces = connection->send(read).get();
    ASSERT_FALSE(isBad(namespaces->header.serviceResult)) << Utils::toString(namespaces->header.serviceResult);
    ASSERT_EQ(namespaces->results.size(), 1u);
    EXPECT_TRUE(namespaces->results[0].value.isArray);
    EXPECT_EQ(namespaces->results[0].value.type, Variant::T_String);

    auto tooMany = std::make_shared<ReadRequest>();
    // One more than the server's limit of 10000 nodes per read, so the request as a whole is
    // refused. Attribute 13 is the node's value.
    for (int index = 0; index < 10001; ++index) {
        tooMany->nodesToRead.emplace_back(NodeId(2255, 0), 13);
    }
    EXPECT_EQ(connection->send(tooMany).get()->header.serviceResult, StatusCode::BadTooManyOperations);

    auto browse = std::make_shared<BrowseRequest>();
    // Node 85 is the Objects folder, which has references on a standard server, so an empty list
    // would mean a broken answer.
    browse->nodesToBrowse.emplace_back(NodeId(85, 0));
    auto browsed = connection->send(browse).get();
    ASSERT_FALSE(isBad(browsed->header.serviceResult));
    ASSERT_EQ(browsed->results.size(), 1u);
    EXPECT_FALSE(browsed->results[0].references.empty());

    // The server's own variables are not writable: the answer still comes back, per node.
    auto write =
        std::make_shared<WriteRequest>(WriteValue(NodeId(2255, 0), DataValue(Variant(std::vector<std::string>{"x"}))));
    auto written = connection->send(write).get();
    ASSERT_FALSE(isBad(written->header.serviceResult));
    ASSERT_EQ(written->results.size(), 1u);
    // The service result is not bad, so the refusal can be seen only here, in the code for the
    // single node.
    EXPECT_TRUE(isBad(written->results[0]));

    // GetMonitoredItems of a subscription that does not exist.
    auto call =
        std::make_shared<CallRequest>(NodeId(2253, 0), NodeId(11492, 0), std::vector<Variant>{Variant(uint32_t{4711})});
    // The call itself succeeds as a service; the method's complaint about the unknown subscription
    // stands in the result of that one call.
    auto called = connection->send(call).get();
    ASSERT_FALSE(isBad(called->header.serviceResult));
    ASSERT_EQ(called->results.size(), 1u);
    EXPECT_EQ(called->results[0].statusCode, StatusCode::BadSubscriptionIdInvalid);

    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

TEST_F(ConnectionSessionTest, TypesWithoutTheirDefinitionsFileDoNotConnect)
{
    // The path is relative to the working folder. A file that happened to lie there would let the
    // connect go through, so its absence is checked first.
    ASSERT_FALSE(std::filesystem::exists("./Opc.Ua.xml"));
    ClientConfiguration configuration = sessionConfiguration(server->endpointUrl());
    configuration.readTypeDefinitionsOnConnect = true;
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    const OperationResult result = connection->connect(nullptr).get();
    // Compares code and text together. The missing file ends the connect with an error instead of
    // a connection without types.
    EXPECT_EQ(result, OperationResult(StatusCode::BadUnexpectedError, "Type definitions file ./Opc.Ua.xml not found."));
    EXPECT_TRUE(connection->isDisconnected());
    // A failed connect must not leave a namespace manager behind that callers could take for a
    // usable one.
    EXPECT_FALSE(connection->getNamespaceManager());
    EXPECT_TRUE(serverIsIdle()) << server->output();
}

// The definitions files installed beside the program are read in the working folder: both parse
// (the test server has the device-integration namespace), the walks through the server's types
// follow and the connection is made.
TEST_F(ConnectionSessionTest, TypesWithTheInstalledDefinitionsFiles)
{
    const std::filesystem::path programDir(QUARVO_PROGRAM_DIR);
    ASSERT_TRUE(std::filesystem::exists(programDir / "Opc.Ua.xml"));
    ASSERT_TRUE(std::filesystem::exists(programDir / "Opc.Ua.Di.xml"));
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is changed for as short a time as
    // possible.
    std::filesystem::current_path(programDir);
    ClientConfiguration configuration = sessionConfiguration(server->endpointUrl());
    configuration.readTypeDefinitionsOnConnect = true;
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    // Waiting for the result here keeps the folder in place until the definitions have been read.
    const OperationResult result = connection->connect(nullptr).get();
    // Restored before the assertion below, which leaves the test at once on failure and would
    // carry the changed folder into later tests.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(result.isGood()) << result.toString();
    EXPECT_TRUE(connection->isConnected());
    ASSERT_TRUE(connection->getNamespaceManager());
    // Argument is a structure from the base namespace, index 0, so finding it shows that the type
    // definitions reached the manager.
    EXPECT_TRUE(connection->getNamespaceManager()->getTypeDefinition(QualifiedName("Argument", 0)));
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    EXPECT_TRUE(serverIsIdle()) << server->output();
}

// Six connections activated at once on a pool of two threads: the server-information runs wait
// for no answer on a pool thread, so none of them starves the others.
TEST_F(ConnectionSessionTest, ManyConnectionsOnATwoThreadPool)
{
    // Fewer threads than connections: if a run held its thread while waiting for an answer, two of
    // them would block the pool for all six.
    Utils::initCallbackThreadPool(2);
    std::vector<std::shared_ptr<TestConnection>> connections;
    std::vector<std::shared_future<OperationResult>> results;
    for (int index = 0; index < 6; ++index) {
        connections.push_back(
            TestConnection::make(sessionConfiguration(server->endpointUrl()), &Connection::ignoreStateChange));
    }
    // The connects are started in a loop of their own, without waiting in between, so that they
    // overlap.
    for (auto& connection : connections) {
        results.push_back(connection->connect(nullptr));
    }
    for (std::size_t index = 0; index < results.size(); ++index) {
        ASSERT_EQ(results[index].wait_for(30s), std::future_status::ready) << index;
        EXPECT_TRUE(results[index].get().isGood()) << results[index].get().toString();
        EXPECT_TRUE(connections[index]->isConnected());
    }
    for (auto& connection : connections) {
        EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
    }
    // Releases the connections before the pool is set up anew below.
    connections.clear();
    EXPECT_TRUE(serverIsIdle()) << server->output();
    // The pool is shared by the process, so the tests that follow run with a single thread again.
    Utils::initCallbackThreadPool(1);
}

// A server that serves an operation limit as text: the limit stays unknown, the session is made.
TEST(ConnectionServerInfoTest, OperationLimitOfAnotherType)
{
    // Needs a server of its own, because the setup module changes what the server serves and would
    // disturb the shared one.
    quarvo::test::NodeOpcUaServer::Options options;
    options.setupModules = {std::filesystem::path(QUARVO_TESTS_DIR) / "peers" / "setup" /
                            "max-nodes-per-read-as-string.js"};
    quarvo::test::NodeOpcUaServer server(options);
    quarvo::test::LogCapture capture;
    auto connection = TestConnection::make(sessionConfiguration(server.endpointUrl()), &Connection::ignoreStateChange);
    const OperationResult connected = connection->connect(nullptr).get();
    ASSERT_TRUE(connected.isGood()) << connected.toString();
    // 12 is the number of the String type in OPC UA, where a limit should be an unsigned integer.
    EXPECT_TRUE(
        capture.contains(spdlog::level::critical,
                         "Failed to read operation limit maxNodesPerRead, error: value has unexpected type 12."));
    // 0 stands for an unknown limit. Both values stay at 0 here, while the shared server yields
    // 10000 for each.
    EXPECT_EQ(connection->getConfiguration().limits.maxNodesPerRead, 0u);
    EXPECT_EQ(connection->getConfiguration().limits.maxMonitoredItemsPerCall, 0u);
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

// A server that stops answering (frozen) while the session closes: the CloseSession request times
// out and the disconnection completes all the same, with the transport dropped.
TEST(ConnectionDisconnectTest, FrozenServerStillEndsTheDisconnection)
{
    // A separate server, since freezing the shared one would stall the other tests.
    quarvo::test::NodeOpcUaServer server;
    ClientConfiguration configuration = sessionConfiguration(server.endpointUrl());
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    // Frozen after the connection is up and before the disconnect, so the close request goes out
    // but gets no answer.
    server.pause();
    auto closed = connection->disconnect(false, true, nullptr);
    // The outcome is kept in a variable so that the server is resumed before the assertion can
    // leave the test, and is not still frozen when it is destroyed.
    const bool ended = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server.resume();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(connection->isDisconnected());
}
