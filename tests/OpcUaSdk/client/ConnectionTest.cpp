#include "TestConnection.h"

#include <support/LogCapture.h>
#include <support/WaitUntil.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;

namespace {

// Registers a logger named "console" whose lines the test reads; removed on destruction.
class ConsoleCapture {
public:
    ConsoleCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100))
    {
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("console", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::drop("console");
        spdlog::register_logger(logger);
    }
    ~ConsoleCapture() { spdlog::drop("console"); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result = sink->last_formatted();
        for (std::string& line : result) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return result;
    }
    std::size_t stateChangeLines() const
    {
        std::size_t count = 0;
        for (const std::string& line : lines()) {
            count += line.find("state change") != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

ClientConfiguration quietConfiguration(const std::string& url = "opc.tcp://127.0.0.1:4840")
{
    ClientConfiguration configuration(url, true);
    // Keeps the status monitor out of the way of tests that do not look at it.
    configuration.connectionSettings.reconnectInterval = 600000;
    return configuration;
}

} // namespace

TEST(ConnectionTest, CreatedWithUrlIsDisconnectedWithoutWatch)
{
    const std::shared_ptr<Connection> connection = Connection::create("opc.tcp://127.0.0.1:4840", true);
    EXPECT_EQ(connection->getEndpointUrl(), "opc.tcp://127.0.0.1:4840");
    EXPECT_TRUE(connection->isDisconnected());
    EXPECT_FALSE(connection->isConnected());
    EXPECT_FALSE(connection->isConnecting());
    EXPECT_EQ(connection->getSessionState(), ConnectionState::Disconnected);
    EXPECT_TRUE(connection->getLifeTimeWatch().expired());
    EXPECT_EQ(connection->getSelfReference(), nullptr);
    EXPECT_EQ(connection->GetName(), "opc.tcp_127.0.0.1_4840");
    EXPECT_TRUE(connection->getConfiguration().createSession);
    EXPECT_EQ(connection->getServerCertificate(), nullptr);
    EXPECT_TRUE(connection->getServerCertificates().empty());
    const ChannelSecurityToken token = connection->getSecureChannelToken();
    EXPECT_EQ(token.SecureChannelId, 0u);
    EXPECT_EQ(token.TokenId, 0u);
}

TEST(ConnectionTest, ListenGivesABrokenPromise)
{
    const std::shared_ptr<Connection> connection = Connection::create();
    EXPECT_THROW(connection->listen(std::any(), "opc.tcp://0.0.0.0:4840").get(), std::future_error);
    EXPECT_THROW(connection->stopListen(std::any()).get(), std::future_error);
}

TEST(ConnectionTest, DefaultCallbackLogsEqualReportsOnceAndANewTextAgain)
{
    ConsoleCapture console;
    auto connection = TestConnection::make(quietConfiguration(), &Connection::defaultStateChangeCallback);

    // Before any transaction there is no watch: nothing is delivered.
    connection->report(ConnectionState::Connecting, OperationResult(StatusCode::Good, "first"));
    EXPECT_TRUE(console.lines().empty());

    auto watch = connection->installWatch();
    const OperationResult lost(StatusCode::BadConnectionClosed, "server went away");
    connection->report(ConnectionState::Disconnected, lost);
    connection->report(ConnectionState::Disconnected, lost);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "Default state change callback handler: url = opc.tcp://127.0.0.1:4840, state = "
                                  "Disconnected, , result = " +
                                      lost.toString());
    connection->report(ConnectionState::Disconnected, OperationResult(StatusCode::BadConnectionClosed, "again"));
    EXPECT_EQ(console.lines().size(), 2u);

    // A re-applied configuration starts de-duplication afresh.
    connection->setConfiguration(quietConfiguration());
    connection->installWatch();
    connection->report(ConnectionState::Disconnected, OperationResult(StatusCode::BadConnectionClosed, "again"));
    EXPECT_EQ(console.lines().size(), 3u);
}

TEST(ConnectionTest, ConnectionOfCreateLogsNoStateChange)
{
    ConsoleCapture console;
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    connection->installWatch();
    connection->report(ConnectionState::Connected, OperationResult());
    connection->report(ConnectionState::Disconnected, OperationResult(StatusCode::BadTimeout));
    EXPECT_TRUE(console.lines().empty());
    // And the factory itself builds such a connection (its destruction logs only its last disconnect).
    EXPECT_TRUE(Connection::create()->isDisconnected());
    EXPECT_EQ(console.stateChangeLines(), 0u);
}

TEST(ConnectionTest, HandleConnectDisconnectLogsTheResult)
{
    ConsoleCapture console;
    Connection::handleConnectDisconnect({}, OperationResult(StatusCode::BadTimeout, "late"));
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "Default per connect/disconnect call callback handler: result = " +
                                      OperationResult(StatusCode::BadTimeout, "late").toString());
}

TEST(ConnectionTest, SetConfigurationOnADisconnectedConnectionAppliesAtOnce)
{
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    ClientConfiguration changed = quietConfiguration("opc.tcp://plc1:4840");
    changed.name = "line 2";
    connection->setConfiguration(changed);
    EXPECT_EQ(connection->GetName(), "line 2");
    EXPECT_EQ(connection->getEndpointUrl(), "opc.tcp://plc1:4840");
    EXPECT_TRUE(connection->isDisconnected());
    // The transport's settings show through getConfiguration.
    EXPECT_EQ(connection->getConfiguration().connectionSettings.transportSettings.sendBufferSize, 1048576u);
}

TEST(ConnectionTest, DestructionWaitsForATaskHoldingTheWatch)
{
    std::atomic<bool> taskEnded{false};
    std::atomic<bool> taskStarted{false};
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    connection->installWatch();
    TestConnection* raw = connection.get();
    connection->enqueueTask(
        [raw, &taskStarted, &taskEnded] {
            taskStarted = true;
            std::this_thread::sleep_for(200ms);
            // Members are still there: the destructor waits for this task.
            EXPECT_EQ(raw->GetName(), "opc.tcp_127.0.0.1_4840");
            EXPECT_EQ(raw->configuration.serverInfo.endpointUrl, "opc.tcp://127.0.0.1:4840");
            taskEnded = true;
        },
        "a test task");
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return taskStarted.load(); }));
    const auto started = std::chrono::steady_clock::now();
    connection.reset();
    EXPECT_TRUE(taskEnded.load());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

// The deletion of a connection waits for the handler still running under the watch of its last
// disconnection before its members go, and ends once that handler has ended: its end completes the
// disconnection, though the connection still holds the watch.
TEST(ConnectionTest, DestructionEndsWhenTheLastHandlerEnds)
{
    quarvo::test::LogCapture capture;
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    connection->installWatch();
    LifeTimeWatch::Handler handler = LifeTimeWatch::enter(connection->getLifeTimeWatch());
    {
        std::lock_guard lock(connection->stateMutex);
        connection->connectionState = ConnectionState::Connected;
        connection->secureChannelState = ConnectionState::Connected;
    }
    std::atomic<bool> deleted{false};
    std::thread deleting([&connection, &deleted] {
        connection.reset();
        deleted = true;
    });
    ASSERT_TRUE(capture.waitFor("[opc.tcp_127.0.0.1_4840]: Started new disconnection process. Session is "
                                "disconnected, channel is connected"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(deleted.load()) << "the handler still runs";
    handler.end();
    const bool ended = quarvo::test::waitUntil([&] { return deleted.load(); }, 5s);
    deleting.join();
    EXPECT_TRUE(ended) << "the handler's end left the last disconnection open";
    EXPECT_TRUE(capture.contains(spdlog::level::info, "Connection deleted in"));
}

// A disconnection whose result is set while handlers of the connection still run completes when
// the last of them ends, whichever that is, with the connection still holding its watch: the
// future alone tells the end. The handlers run on threads of their own, as pool tasks, timers and
// resolver callbacks do, and end at the same moment, round after round, as that is when each could
// see another still running.
TEST(ConnectionTest, DisconnectionCompletesWhenItsLastRunningHandlerEnds)
{
    constexpr int rounds = 200;
    constexpr int handlerCount = 3;
    for (int round = 0; round < rounds; ++round) {
        auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
        connection->installWatch();
        {
            std::lock_guard lock(connection->stateMutex);
            connection->connectionState = ConnectionState::Connected;
            connection->secureChannelState = ConnectionState::Connected;
        }
        std::atomic<int> started{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> handlers;
        handlers.reserve(handlerCount);
        for (int handler = 0; handler < handlerCount; ++handler) {
            handlers.emplace_back([&started, &release, watch = connection->getLifeTimeWatch()] {
                const LifeTimeWatch::Handler running = LifeTimeWatch::enter(watch);
                ++started;
                while (!release.load()) {
                    std::this_thread::yield();
                }
            });
        }
        const bool allStarted = quarvo::test::waitUntil([&] { return started.load() == handlerCount; }, 10s);
        const auto disconnected = connection->disconnect(false, true, nullptr);
        const bool openWhileRunning = disconnected.wait_for(0ms) == std::future_status::timeout;
        release = true;
        for (auto& handler : handlers) {
            handler.join();
        }
        ASSERT_TRUE(allStarted);
        ASSERT_TRUE(openWhileRunning) << "round " << round << ": completed while handlers still ran";
        ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready)
            << "round " << round << ": the last handler's end left the disconnection open";
        EXPECT_TRUE(disconnected.get().isGood()) << disconnected.get().toString();
        EXPECT_TRUE(connection->isDisconnected());
    }
}

TEST(ConnectionTest, TaskOfAReleasedWatchDoesNothing)
{
    std::atomic<bool> ran{false};
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    // No watch installed: the task captures an empty one and does nothing.
    connection->enqueueTask([&ran] { ran = true; }, "a test task");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
}

TEST(ConnectionTest, ThrowingTaskStillEndsItsWatch)
{
    quarvo::test::LogCapture capture;
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    auto watch = connection->installWatch();
    auto transaction =
        std::make_shared<ConnectionDisconnectContext>(std::weak_ptr<Connection>(), nullptr, ConnectionState::Connected);
    transaction->setResult(OperationResult(StatusCode::Good), false);
    watch->setTransaction(transaction);
    // Invalidated: the end of the task, though it throws, completes it while the connection still
    // holds the watch.
    watch->setValid(false);
    watch.reset();
    connection->enqueueTask([] { throw std::logic_error("broken step"); }, "a failing step");
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return transaction->completed(); }));
    EXPECT_TRUE(capture.waitFor("opc.tcp_127.0.0.1_4840: processing of a failing step failed: broken step"));
}

// Setters of the members read without the state lock race the notifications; run under
// ThreadSanitizer by scripts/tsan.sh.
TEST(ConnectionTest, SettersRacingNotificationsAreSafe)
{
    auto connection = TestConnection::make(quietConfiguration(), &Connection::ignoreStateChange);
    connection->installWatch();
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread notifier([&] {
        int round = 0;
        while (!stop) {
            connection->report(round % 2 ? ConnectionState::Connected : ConnectionState::Disconnected,
                               OperationResult(StatusCode::Good, std::to_string(round)));
            ++round;
        }
    });
    std::thread setter([&] {
        for (int i = 0; i < 300; ++i) {
            connection->SetStateChangeCallback(
                [&delivered](std::weak_ptr<Connection>, ConnectionState, const OperationResult&) { ++delivered; });
            std::any value = i;
            connection->setContext(value);
            (void)connection->getContext();
            (void)connection->GetName();
            (void)connection->getLifeTimeWatch();
            if (i % 50 == 0) {
                connection->setConfiguration(quietConfiguration());
                connection->installWatch();
            }
        }
    });
    setter.join();
    // The last callback set stays: the notifier reaches it sooner or later.
    EXPECT_TRUE(quarvo::test::waitUntil([&] { return delivered.load() > 0; }));
    stop = true;
    notifier.join();
}
