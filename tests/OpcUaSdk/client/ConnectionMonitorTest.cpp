/*
 * Checks how a connection's periodic monitor decides to connect, to disconnect or to end a
 * transaction that has run too long. No server is started: the tests write the connection's state
 * directly, then wait for the monitor's own timer to act. What it decided is read from the
 * connects and disconnects counters, the order string, the result of a planted transaction or the
 * captured log. The state is shared with the timer's work, so direct writes to it hold stateMutex.
 */
#include "TestConnection.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>

#include <support/LogCapture.h>
#include <support/WaitUntil.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

// The monitor's times scaled down: a check every 40 ms, a silence limit of 200 ms, a stale
// connect limit of 800 ms and a stale disconnect limit of 400 ms.
ClientConfiguration fastMonitor()
{
    ClientConfiguration configuration("opc.tcp://127.0.0.1:4840", false);
    ConnectionSettings& settings = configuration.connectionSettings;
    // The log lines expected below follow from these two: 40 is the usual gap between checks, 1
    // the gap after Connected was left.
    settings.reconnectInterval = 40;
    settings.delayBeforeReconnect = 1;
    settings.readServerStateInterval = 50;
    settings.timeoutReadServerState = 50;
    settings.timeoutCreateSession = 100;
    settings.timeoutChannel = 100;
    settings.timeoutActivateSession = 100;
    settings.timeoutRead = 100;
    settings.timeoutCloseSession = 100;
    return configuration;
}

std::shared_ptr<TestConnection> monitored()
{
    auto connection = TestConnection::make(fastMonitor(), &Connection::ignoreStateChange);
    // Must be set before a test asks for a state, since the address above has no listener and the
    // tests count calls instead.
    connection->replaceConnectDisconnect = true;
    return connection;
}

std::size_t countContaining(const quarvo::test::LogCapture& capture, const std::string& part)
{
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
        // A line counts once even if it holds the text twice.
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(ConnectionMonitorTest, LimitsFromTheDefaults)
{
    auto connection = TestConnection::make(ClientConfiguration(), &Connection::ignoreStateChange);
    auto* limits = connection.get();
    EXPECT_EQ(limits->silenceLimit(), 12000u);
    EXPECT_EQ(limits->staleDisconnectLimit(), 14000u);
    EXPECT_EQ(limits->staleConnectLimit(), 32000u);
    {
        std::lock_guard lock(connection->stateMutex);
        // Reading type definitions makes a connect take longer, so its limit grows by 50000 ms,
        // from 32000 to 82000.
        connection->configuration.readTypeDefinitionsOnConnect = true;
    }
    EXPECT_EQ(limits->staleConnectLimit(), 82000u);
}

TEST(ConnectionMonitorTest, ChecksEveryIntervalAndSoonerAfterLeavingConnected)
{
    // Declared before the connection so that it catches the first scheduling and outlives the
    // connection's logging.
    quarvo::test::LogCapture capture;
    auto connection = monitored();
    // Three lines, not one, show that a check schedules its successor.
    ASSERT_TRUE(waitUntil([&] { return countContaining(capture, "Scheduled next check in 40 milliseconds") >= 3; }));
    EXPECT_EQ(connection->connects.load(), 0) << "nobody asked for the connection";

    connection->touchActivity();
    connection->setStates(ConnectionState::Connected, ConnectionState::Disconnected);
    const std::size_t before = countContaining(capture, "Scheduled next check in 40 milliseconds");
    // Asks for two new lines: the first may come from a check that began before the state was set,
    // the second comes from one that saw Connected.
    ASSERT_TRUE(
        waitUntil([&] { return countContaining(capture, "Scheduled next check in 40 milliseconds") > before + 1; }));
    connection->setStates(ConnectionState::Disconnected, ConnectionState::Disconnected);
    // The space after the 1 keeps the text from matching longer delays such as 10 or 100.
    ASSERT_TRUE(waitUntil([&] { return countContaining(capture, "Scheduled next check in 1 milliseconds") >= 1; }));
    EXPECT_EQ(connection->connects.load(), 0);
}

TEST(ConnectionMonitorTest, WantedDisconnectedConnectionIsConnected)
{
    auto connection = monitored();
    connection->setStates(ConnectionState::Disconnected, ConnectionState::Connected);
    ASSERT_TRUE(waitUntil([&] { return connection->connects.load() >= 1; }, 5s));
    EXPECT_EQ(connection->disconnects.load(), 0);
}

TEST(ConnectionMonitorTest, SilentConnectedConnectionIsDisconnectedThenConnected)
{
    auto connection = monitored();
    // 1000 ms of silence is well past the 200 ms limit, so the next check finds the connection
    // dead.
    connection->setSilence(1000);
    connection->setStates(ConnectionState::Connected, ConnectionState::Connected);
    ASSERT_TRUE(waitUntil([&] { return connection->connects.load() >= 1; }, 5s));
    std::lock_guard lock(connection->orderMutex);
    // Only the first two letters are compared, because later checks may append more before the
    // lock is taken.
    EXPECT_EQ(connection->order.substr(0, 2), "DC");
}

TEST(ConnectionMonitorTest, ConnectedConnectionNotWantedIsLeftAlone)
{
    auto connection = monitored();
    connection->setSilence(100000);
    connection->setStates(ConnectionState::Connected, ConnectionState::Disconnected);
    // Nothing signals that no action was taken, so this waits for about seven checks of 40 ms.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connection->connects.load() + connection->disconnects.load(), 0);
}

TEST(ConnectionMonitorTest, SlowConnectWithRecentActivityStaysAndSilentOneEndsWithTimeout)
{
    auto connection = monitored();
    auto running = std::make_shared<ConnectionDisconnectContext>(connection->getWeakPtrFromThis(), nullptr,
                                                                 ConnectionState::Connected);
    {
        // One lock covers the three writes, so that no check sees Connecting without its
        // transaction.
        std::lock_guard lock(connection->stateMutex);
        connection->transaction = running;
        connection->connectionState = ConnectionState::Connecting;
        connection->requestedState = ConnectionState::Connected;
    }
    // Older than the silence limit (200 ms) but the server keeps answering: it stays.
    const auto start = std::chrono::steady_clock::now();
    // 500 ms lies between the silence limit of 200 ms and the connect limit of 800 ms, so neither
    // age nor silence may end the transaction yet.
    while (std::chrono::steady_clock::now() - start < 500ms) {
        connection->touchActivity();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running->completed());

    // Silent past the stale connect limit (800 ms): ended with BadTimeout as Disconnected.
    connection->setSilence(2000);
    ASSERT_TRUE(waitUntil([&] { return running->completed(); }, 5s));
    // The code tells the two endings apart: silence gives BadTimeout, while age alone gives
    // BadInternalError, as the next test shows.
    EXPECT_EQ(running->getResult().code, StatusCode::BadTimeout);
    EXPECT_EQ(running->getActualState(), ConnectionState::Disconnected);
}

TEST(ConnectionMonitorTest, ConnectStillRunningPastItsLimitIsCompletedByTheMonitor)
{
    auto connection = monitored();
    auto running = std::make_shared<ConnectionDisconnectContext>(connection->getWeakPtrFromThis(), nullptr,
                                                                 ConnectionState::Connected);
    {
        std::lock_guard lock(connection->stateMutex);
        connection->transaction = running;
        connection->connectionState = ConnectionState::Connecting;
    }
    // Activity all along: only the age rule ends it, past 800 ms.
    const auto start = std::chrono::steady_clock::now();
    // The 5 s bound ends the loop if the monitor never completes the transaction.
    while (!running->completed() && std::chrono::steady_clock::now() - start < 5s) {
        connection->touchActivity();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(running->completed());
    // Slightly under 800 ms, because the transaction was created before the start time was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 780ms);
    EXPECT_EQ(running->getResult(), OperationResult(StatusCode::BadInternalError, "Completed by Status Monitor"));
}

TEST(ConnectionMonitorTest, CancelTimersKeepsTheMonitor)
{
    auto connection = TestConnection::make(ClientConfiguration(), &Connection::ignoreStateChange);
    const std::shared_ptr<Timer> timer = Utils::getTimer();
    {
        std::lock_guard lock(connection->stateMutex);
        for (const char* name : {"readServerStatus", "renewSecureChannel", "processPendingRequests"}) {
            // Due in an hour, so none of them fires during the test and only cancelTimers() can
            // remove them.
            const auto due = std::chrono::steady_clock::now() + 1h;
            connection->timers[timer->add(timestamp(due), [](timer_id) {})] = {name, due};
        }
        // Both counters start above zero, so the zeros checked below prove a reset.
        connection->pendingSweepTimers = 1;
        connection->renewSecureChannelCounter = 2;
    }
    std::unique_lock lock(connection->stateMutex);
    connection->cancelTimers(lock);
    ASSERT_EQ(connection->timers.size(), 1u);
    // The test never added this entry: it is the monitor's own, and without it the checks would
    // stop.
    EXPECT_EQ(connection->timers.begin()->second.first, "reconnect");
    EXPECT_EQ(connection->pendingSweepTimers, 0);
    EXPECT_EQ(connection->renewSecureChannelCounter, 0);
    lock.unlock();

    quarvo::test::LogCapture capture;
    // An id with no table entry is only logged, so a timer that fires after its entry was removed
    // does no harm.
    connection->onTimerCalled(999999);
    EXPECT_EQ(countContaining(capture, "Timer function with id 999999 is not found."), 1u);
}
