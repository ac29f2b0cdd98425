#include "TestConfiguration.h"
#include "TestConnection.h"

#include <peers/NodeOpcUaServer.h>
#include <support/LogCapture.h>
#include <support/ScriptedUaPeer.h>
#include <support/TempFolder.h>
#include <support/WaitUntil.h>

#include <botan/x509cert.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;
namespace UaMessages = quarvo::test::UaMessages;

namespace {

class RenewalConnection : public TestConnection {
public:
    using Connection::scheduleSecureChannelRenewal;
    using Connection::sessionState;
    using TestConnection::TestConnection;
};

std::shared_ptr<RenewalConnection> makeConnection(const ClientConfiguration& configuration,
                                                  TestConnection::StateChangeCallback callback)
{
    return std::make_shared<RenewalConnection>(configuration, std::move(callback));
}

// The state reports of a connection, in order.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<ConnectionState, OperationResult>> entries;

    TestConnection::StateChangeCallback callback()
    {
        return [this](std::weak_ptr<Connection>, ConnectionState state, const OperationResult& result) {
            std::lock_guard lock(mutex);
            entries.emplace_back(state, result);
        };
    }
    std::vector<std::pair<ConnectionState, OperationResult>> of(ConnectionState state)
    {
        std::lock_guard lock(mutex);
        std::vector<std::pair<ConnectionState, OperationResult>> found;
        for (const auto& entry : entries) {
            if (entry.first == state) {
                found.push_back(entry);
            }
        }
        return found;
    }
};

std::size_t countEntries(RenewalConnection& connection, const std::string& name)
{
    std::lock_guard lock(connection.stateMutex);
    return static_cast<std::size_t>(std::count_if(connection.timers.begin(), connection.timers.end(),
                                                  [&](const auto& entry) { return entry.second.first == name; }));
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Stands in for the transport where only the lifetime it reports matters.
class LifetimeTransport : public Transport {
public:
    explicit LifetimeTransport(uint32_t lifetime) { settings.secureChannelLifetime = lifetime; }
    TransportSettings getConfiguration() const override { return settings; }
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override { return true; }
    void checkTotalMessageSize(uint32_t) override {}
    uint32_t getMaxSendChunkCount() override { return 0; }

private:
    TransportSettings settings;
};

// A peer that opens a channel with the given lifetime and then waits for the client to close it.
quarvo::test::ScriptedUaPeer::Script openThenWait(int32_t lifetime, std::atomic<bool>& closed)
{
    return [lifetime, &closed](quarvo::test::UaPeerConnection& link) {
        link.read();
        link.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        const quarvo::test::UaChunk open = link.read();
        link.send(UaMessages::openSecureChannelResponse(7, 1, 1, UaMessages::requestIdOf(open), lifetime));
        closed = link.waitClosed(15s);
    };
}

} // namespace

// The renewal is due at three quarters of the lifetime the transport reports, or of 600000 ms
// without a transport; a lifetime of 0 arms nothing, and a second scheduling while one is armed
// only says so.
TEST(ConnectionRenewalTest, RenewalIsDueAtThreeQuartersOfTheLifetime)
{
    struct Case {
        const char* what;
        bool withTransport;
        uint32_t lifetime;
        int64_t expectedDelayMs; // -1: nothing armed
    };
    const Case cases[] = {
        {"granted 4000 ms", true, 4000, 3000},
        {"no transport", false, 0, 450000},
        {"lifetime 0", true, 0, -1},
        {"near the 32-bit limit", true, 2000000000u, 1500000000},
        {"largest lifetime", true, 0xFFFFFFFFu, 3221225471},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = makeConnection(quarvo::test::testConfiguration("opc.tcp://127.0.0.1:4840", false),
                                         &Connection::ignoreStateChange);
        connection->installWatch();
        std::shared_ptr<Transport> original;
        {
            std::lock_guard lock(connection->stateMutex);
            original = connection->transport;
            connection->transport =
                c.withTransport ? std::make_shared<LifetimeTransport>(c.lifetime) : std::shared_ptr<Transport>();
        }
        const auto before = std::chrono::steady_clock::now();
        connection->scheduleSecureChannelRenewal();
        const auto after = std::chrono::steady_clock::now();
        {
            std::unique_lock lock(connection->stateMutex);
            std::vector<std::chrono::steady_clock::time_point> due;
            for (const auto& [id, entry] : connection->timers) {
                if (entry.first == "renewSecureChannel") {
                    due.push_back(entry.second);
                }
            }
            if (c.expectedDelayMs < 0) {
                EXPECT_TRUE(due.empty());
                EXPECT_EQ(connection->renewSecureChannelCounter, 0);
            } else {
                ASSERT_EQ(due.size(), 1u);
                EXPECT_GE(due[0], before + std::chrono::milliseconds(c.expectedDelayMs));
                EXPECT_LE(due[0], after + std::chrono::milliseconds(c.expectedDelayMs));
                EXPECT_EQ(connection->renewSecureChannelCounter, 1);
            }
            connection->transport = original;
        }

        // A second successful channel response while one renewal is armed arms no second one.
        if (c.expectedDelayMs >= 0) {
            quarvo::test::LogCapture capture;
            connection->scheduleSecureChannelRenewal();
            EXPECT_EQ(countEntries(*connection, "renewSecureChannel"), 1u);
            const auto info = capture.texts(spdlog::level::info);
            EXPECT_EQ(std::count_if(info.begin(), info.end(),
                                    [](const std::string& line) {
                                        return line.find("Skipping scheduling of secure channel renewal - there is a "
                                                         "pending one already") != std::string::npos;
                                    }),
                      1);
        }
        std::unique_lock lock(connection->stateMutex);
        connection->cancelTimers(lock);
        EXPECT_EQ(connection->renewSecureChannelCounter, 0);
    }
}

// A server that grants a shorter lifetime than asked for is renewed at three quarters of what it
// granted, on an unsecured and on an encrypted channel; requests keep being answered on the
// renewed channel and nothing reconnects.
TEST(ConnectionRenewalTest, ShortLifetimeIsRenewedInTimeWithoutReconnecting)
{
    quarvo::test::NodeOpcUaServer::Options options;
    options.tokenLifetimeMs = 4000;
    quarvo::test::NodeOpcUaServer server(options);
    auto certificate = std::make_shared<Botan::X509_Certificate>(server.serverCertificate());

    struct Case {
        const char* what;
        SecurityMode mode;
    };
    const Case cases[] = {
        {"None", SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None)},
        {"Basic256Sha256 SignAndEncrypt",
         SecurityMode(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientConfiguration configuration = quarvo::test::testConfiguration(server.endpointUrl(), false);
        configuration.securityMode = c.mode;
        configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
        Reports reports;
        auto connection = makeConnection(configuration, reports.callback());
        {
            std::lock_guard lock(connection->stateMutex);
            connection->serverCertificate = certificate;
        }
        const std::string channelsBefore = server.output();
        const OperationResult connected = connection->connect(nullptr).get();
        ASSERT_TRUE(connected.isGood()) << connected.toString();
        uint32_t token = connection->getSecureChannelToken().TokenId;
        auto last = std::chrono::steady_clock::now();

        for (int renewal = 0; renewal < 3; ++renewal) {
            ASSERT_TRUE(waitUntil([&] { return connection->getSecureChannelToken().TokenId != token; }, 6s))
                << "renewal " << renewal;
            const auto now = std::chrono::steady_clock::now();
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            // Due 3000 ms after the last token; well before the server lets the token lapse.
            EXPECT_GE(gap.count(), 2900) << "renewal " << renewal;
            EXPECT_LE(gap.count(), 4000) << "renewal " << renewal;
            token = connection->getSecureChannelToken().TokenId;
            last = now;

            // The server still answers on the channel: without a session a Read gets the
            // server's own refusal, neither a time-out nor a lost connection.
            auto read = std::make_shared<ReadRequest>(NodeId(2255, 0));
            auto response = connection->send(read).get();
            EXPECT_EQ(response->header.serviceResult, StatusCode::BadSessionIdInvalid)
                << StatusCodeUtil::toString(response->header.serviceResult, true);
        }
        EXPECT_TRUE(connection->isConnected());
        EXPECT_TRUE(reports.of(ConnectionState::Disconnected).empty());
        EXPECT_EQ(reports.of(ConnectionState::Connected).size(), 1u);
        // One channel opened for this connection, none closed meanwhile.
        const std::string added = server.output().substr(channelsBefore.size());
        EXPECT_EQ(countOf(added, "CHANNEL OPENED"), 1u) << added;
        EXPECT_EQ(countOf(added, "CHANNEL CLOSED"), 0u) << added;
        EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
        // The server has seen the channel closed before the next case counts its own.
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::string output = server.output();
                return countOf(output, "CHANNEL CLOSED") == countOf(output, "CHANNEL OPENED");
            },
            10s))
            << server.output();
    }
}

// A Renew that the server refuses: one Disconnected report, then the status monitor connects again
// without any call from the application.
TEST(ConnectionRenewalTest, RefusedRenewIsReportedOnceThenReconnected)
{
    std::atomic<int> connections{0};
    std::atomic<bool> renewSeen{false};
    quarvo::test::ScriptedUaPeer peer(
        [&](quarvo::test::UaPeerConnection& link) {
            const int number = ++connections;
            link.read();
            link.send(UaMessages::acknowledge(65536, 65536, 0, 0));
            const quarvo::test::UaChunk open = link.read();
            if (number == 1) {
                link.send(UaMessages::openSecureChannelResponse(7, 1, 1, UaMessages::requestIdOf(open), 400));
                const quarvo::test::UaChunk renew = link.read(3s);
                renewSeen = renew.type == "OPN";
                link.send(UaMessages::openSecureChannelResponse(7, 2, 2, UaMessages::requestIdOf(renew), 400,
                                                                0x80220000u /* BadSecureChannelIdInvalid */));
                link.waitClosed(5s);
                return;
            }
            link.send(UaMessages::openSecureChannelResponse(8, 1, 1, UaMessages::requestIdOf(open), 600000));
            link.waitClosed(15s);
        },
        2);

    ClientConfiguration configuration = quarvo::test::testConfiguration(peer.endpointUrl(), false);
    configuration.connectionSettings.reconnectInterval = 300;
    Reports reports;
    auto connection = makeConnection(configuration, reports.callback());
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    EXPECT_TRUE(waitUntil([&] { return reports.of(ConnectionState::Connected).size() == 2; }, 10s));
    EXPECT_TRUE(renewSeen.load());
    EXPECT_EQ(connections.load(), 2);
    const auto lost = reports.of(ConnectionState::Disconnected);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].second.code, StatusCode::BadSecureChannelIdInvalid);
    EXPECT_NE(lost[0].second.text.text.find("OpenSecureChannel request of type [Renew] failed"), std::string::npos)
        << lost[0].second.toString();
    EXPECT_TRUE(connection->isConnected());
    connection.reset();
    EXPECT_EQ(peer.waitForScript(), "");
}

// A renewal that cannot be queued or sent is a lost connection: the transport is closed, the loss
// reported once, the timer's table entry removed; nothing is thrown out of the timer task.
TEST(ConnectionRenewalTest, RenewalThatCannotGoOutIsALostConnection)
{
    struct Case {
        const char* what;
        bool refuseQueue;
        OperationResult expected;
    };
    const Case cases[] = {
        {"request id already pending", true,
         OperationResult(StatusCode::BadInternalError, "Failed to add OpenSecureChannel request into the queue")},
        {"transport gone", false,
         OperationResult(StatusCode::BadCommunicationError, "Failed to send OpenSecureChannel request (to renew)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> closed{false};
        quarvo::test::ScriptedUaPeer peer(openThenWait(2000, closed));
        Reports reports;
        auto connection =
            makeConnection(quarvo::test::testConfiguration(peer.endpointUrl(), false), reports.callback());
        quarvo::test::LogCapture capture;
        ASSERT_TRUE(connection->connect(nullptr).get().isGood());
        // The renewal is armed by the task that reported the channel, just after the report.
        ASSERT_TRUE(waitUntil([&] { return countEntries(*connection, "renewSecureChannel") == 1; }, 2s));
        if (c.refuseQueue) {
            // The renewal will draw the next request id, which is taken already.
            std::lock_guard lock(connection->stateMutex);
            auto placeholder = std::make_shared<ReadRequest>();
            auto record = ClientContext::forRequest<ReadRequest, ReadResponse>(connection->nextRequestId, placeholder);
            ASSERT_TRUE(connection->addRequestContext(connection->nextRequestId, record));
        } else {
            // The socket goes without a word to the connection, as a dead link would.
            std::shared_ptr<Transport> current;
            {
                std::lock_guard lock(connection->stateMutex);
                current = connection->transport;
            }
            current->disconnect(false);
        }
        ASSERT_TRUE(waitUntil([&] { return !reports.of(ConnectionState::Disconnected).empty(); }, 5s));
        EXPECT_TRUE(waitUntil([&] { return closed.load(); }, 5s));
        EXPECT_TRUE(connection->isDisconnected());
        EXPECT_TRUE(waitUntil([&] { return countEntries(*connection, "renewSecureChannel") == 0; }, 2s));
        {
            std::lock_guard lock(connection->stateMutex);
            EXPECT_EQ(connection->renewSecureChannelCounter, 0);
        }
        EXPECT_EQ(connection->getNumberOfPendingRequests(), 0u);
        // Nothing further arrives for a loss already handled; no event marks "nothing more".
        std::this_thread::sleep_for(200ms);
        const auto lost = reports.of(ConnectionState::Disconnected);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].second, c.expected);
        connection.reset();
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

// A listener that accepts and never answers the Hello: the attempt ends with a time-out and the
// status monitor starts the next one by itself.
TEST(ConnectionRenewalTest, SilentListenerEndsTheAttemptAndAnotherStarts)
{
    std::atomic<int> connections{0};
    quarvo::test::ScriptedUaPeer peer(
        [&](quarvo::test::UaPeerConnection& link) {
            ++connections;
            // Takes the Hello (if it comes before the client gives up) and never answers.
            link.waitClosed(15s);
        },
        2);
    ClientConfiguration configuration = quarvo::test::testConfiguration(peer.endpointUrl(), false);
    configuration.connectionSettings.timeoutConnection = 1000;
    configuration.connectionSettings.reconnectInterval = 300;
    auto connection = makeConnection(configuration, &Connection::ignoreStateChange);
    auto attempt = connection->connect(nullptr);
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(attempt.get().isGood());
    EXPECT_TRUE(connection->isDisconnected());
    EXPECT_TRUE(waitUntil([&] { return connections.load() == 2; }, 10s));
    connection.reset();
    EXPECT_EQ(peer.waitForScript(), "");
}
