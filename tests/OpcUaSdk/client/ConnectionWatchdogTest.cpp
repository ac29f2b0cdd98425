/*
 * Checks the periodic server status read that tells a connection its server is gone, and the
 * reconnect that follows. The first tests call single steps of the watchdog on a connection whose
 * states are set by hand, then run it against a scripted peer that stops answering. The session
 * tests use a real server process that is killed, paused or slow. State changes arrive on the
 * connection's side through a callback and are collected in a list that the test thread polls, so
 * the list has to outlive the connection. Tests that set states by hand cancel the timers before
 * the connection goes.
 */
#include "TestConfiguration.h"
#include "TestConnection.h"

#include <opcua/runtime/TextUtils.h>

#include <peers/NodeOpcUaServer.h>
#include <support/LogCapture.h>
#include <support/ScriptedUaPeer.h>
#include <support/TempFolder.h>
#include <support/WaitUntil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;
namespace UaMessages = quarvo::test::UaMessages;

namespace {

// Opens up inherited members so that a test can run one watchdog step without a network. What it
// touches is shared with the connection's own threads, so the helpers here take stateMutex first.
class WatchdogConnection : public TestConnection {
public:
    using Connection::onServerStatusResponse;
    using Connection::sessionState;
    using Connection::startConnectionCheck;
    using TestConnection::TestConnection;

    // What a session would leave behind: the connection now reads the server status.
    void pretendSession()
    {
        std::lock_guard lock(stateMutex);
        // Changes the connection's own configuration, not the one the test passed in. Both values
        // are needed: startConnectionCheck arms nothing without createSession or while the state
        // is not Connected.
        configuration.createSession = true;
        sessionState = ConnectionState::Connected;
    }

    // Copies the due times of the armed status reads out from under the lock. An empty list means
    // no read is armed, and two entries would mean that a second one was armed beside the first.
    std::vector<std::chrono::steady_clock::time_point> watchdogDueTimes()
    {
        std::lock_guard lock(stateMutex);
        std::vector<std::chrono::steady_clock::time_point> due;
        for (const auto& [id, entry] : timers) {
            if (entry.first == "readServerStatus") {
                due.push_back(entry.second);
            }
        }
        return due;
    }
};

// Collects state changes in the order they are reported. The callback may run on a thread of the
// connection while the test thread reads, hence the mutex.
struct WatchdogReports {
    std::mutex mutex;
    std::vector<std::pair<ConnectionState, OperationResult>> entries;

    TestConnection::StateChangeCallback callback()
    {
        // Captures this, so the object must stay at its address and outlive every connection that
        // holds the callback. The tests declare it ahead of the connection, which makes it the
        // later one to be destroyed.
        return [this](std::weak_ptr<Connection>, ConnectionState state, const OperationResult& result) {
            std::lock_guard lock(mutex);
            entries.emplace_back(state, result);
        };
    }
    // Returns a copy, so callers can loop over it while further reports come in and without
    // holding the mutex.
    std::vector<std::pair<ConnectionState, OperationResult>> all()
    {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// The same text is expected in the reported result and, behind the connection's name, in the log
// line, so it is built in one place.
std::string failureText(StatusCode code)
{
    return "server status read request failed with error [" + StatusCodeUtil::toString(code) + "].";
}

} // namespace

// A read is armed only for a connected connection with a session, readServerStateInterval ahead,
// and never a second one while one is armed.
TEST(ConnectionWatchdogTest, ReadIsArmedOnlyForAConnectedSession)
{
    struct Case {
        const char* what;
        bool createSession;
        ConnectionState state;
        bool armed;
    };
    const Case cases[] = {
        {"connected with a session", true, ConnectionState::Connected, true},
        {"channel only", false, ConnectionState::Connected, false},
        {"still connecting", true, ConnectionState::Connecting, false},
        {"disconnected", true, ConnectionState::Disconnected, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing connects to this address. The states are set directly, and the URL is there
        // because a configuration needs one.
        ClientConfiguration configuration = quarvo::test::testConfiguration("opc.tcp://127.0.0.1:4840", false);
        configuration.createSession = c.createSession;
        configuration.connectionSettings.readServerStateInterval = 3000;
        auto connection = std::make_shared<WatchdogConnection>(configuration, &Connection::ignoreStateChange);
        connection->installWatch();
        // The requested state is Connected in each row, so the outcome depends on the current
        // state and createSession alone.
        connection->setStates(c.state, ConnectionState::Connected);
        // The call happens somewhere between the two clock readings, so its due time has to lie
        // between both plus the interval. With readings of 10.000 s and 10.002 s, it must fall
        // within 13.000 s to 13.002 s.
        const auto before = std::chrono::steady_clock::now();
        connection->startConnectionCheck();
        const auto after = std::chrono::steady_clock::now();
        // The repeated call must leave the armed read alone; a second timer would raise the count
        // below to 2.
        connection->startConnectionCheck();
        const auto due = connection->watchdogDueTimes();
        ASSERT_EQ(due.size(), c.armed ? 1u : 0u);
        if (c.armed) {
            EXPECT_GE(due[0], before + 3000ms);
            EXPECT_LE(due[0], after + 3000ms);
        }
        // Removes the armed timer and resets the state before the connection is destroyed. The
        // lock is declared after the connection, so it is released first and does not refer to a
        // mutex that is already gone.
        std::unique_lock lock(connection->stateMutex);
        connection->cancelTimers(lock);
        connection->connectionState = ConnectionState::Disconnected;
    }
}

// What one watchdog response does: a good one arms the next read while the application wants the
// connection; a bad one reports Disconnecting with its status while the connection is up and is
// only logged otherwise.
TEST(ConnectionWatchdogTest, ResponseArmsTheNextReadOrReportsTheFailure)
{
    struct Case {
        const char* what;
        StatusCode result;
        ConnectionState state;
        // What the application last asked for, as opposed to the state the connection is in. A
        // good answer arms the next read if this is still Connected.
        ConnectionState requested;
        bool armed;
        bool reported;
    };
    const Case cases[] = {
        {"good", StatusCode::Good, ConnectionState::Connected, ConnectionState::Connected, true, false},
        {"good after a disconnect was asked for", StatusCode::Good, ConnectionState::Connected,
         ConnectionState::Disconnected, false, false},
        {"timed out", StatusCode::BadTimeout, ConnectionState::Connected, ConnectionState::Connected, false, true},
        {"session gone", StatusCode::BadSessionIdInvalid, ConnectionState::Connected, ConnectionState::Connected, false,
         true},
        {"bad while disconnecting", StatusCode::BadTimeout, ConnectionState::Disconnecting,
         ConnectionState::Disconnected, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientConfiguration configuration = quarvo::test::testConfiguration("opc.tcp://127.0.0.1:4840", false);
        configuration.createSession = true;
        // Declared before the connection because the callback keeps a pointer to it.
        WatchdogReports reports;
        auto connection = std::make_shared<WatchdogConnection>(configuration, reports.callback());
        const std::shared_ptr<LifeTimeWatch> watch = connection->installWatch();
        connection->setStates(c.state, c.requested);
        auto request = std::make_shared<ReadRequest>(NodeId(2992, 0));
        auto response = std::make_shared<ReadResponse>();
        // The outcome is decided by the service result in the header; no result values are filled
        // in, and the good row still has to arm the next read.
        response->header.serviceResult = c.result;
        quarvo::test::LogCapture capture;
        EXPECT_TRUE(connection->onServerStatusResponse(watch, "watched", request, response));
        // After a bad answer no further read may be armed: the connection is on its way down, and
        // a new read would only fail again.
        EXPECT_EQ(connection->watchdogDueTimes().size(), c.armed ? 1u : 0u);
        const auto reported = reports.all();
        if (c.reported) {
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].first, ConnectionState::Disconnecting);
            // The application gets the original status code together with the text, so it can tell
            // a time-out from a lost session.
            EXPECT_EQ(reported[0].second, OperationResult(c.result, failureText(c.result)));
        } else {
            EXPECT_TRUE(reported.empty());
        }
        // Both ways of handling a bad answer log exactly one error, so the row that reports
        // nothing still leaves a trace.
        if (c.result != StatusCode::Good) {
            const auto errors = capture.texts(spdlog::level::err);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("watched, Server Status Watchdog: " + failureText(c.result)), std::string::npos)
                << errors[0];
        }
        std::unique_lock lock(connection->stateMutex);
        connection->cancelTimers(lock);
        connection->connectionState = ConnectionState::Disconnected;
    }
}

// The watchdog against a peer: it reads the server status variable every readServerStateInterval
// after each answer; when an answer stays away the read times out, Disconnecting is reported with
// the failure, the transport is dropped and the transport's end is reported as Disconnected.
TEST(ConnectionWatchdogTest, UnansweredReadDropsTheConnection)
{
    constexpr uint32_t interval = 300;
    // The peer's script fills the list while the test thread checks it later, so both sides take
    // this mutex. The two flags are atomic for the same reason.
    std::mutex readsMutex;
    std::vector<std::chrono::steady_clock::time_point> reads;
    std::atomic<bool> askedForServerStatus{true};
    std::atomic<bool> closed{false};
    quarvo::test::ScriptedUaPeer peer([&](quarvo::test::UaPeerConnection& link) {
        // The client's Hello comes first in OPC UA TCP and must be acknowledged before it opens a
        // secure channel.
        link.read();
        link.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        const quarvo::test::UaChunk open = link.read();
        link.send(UaMessages::openSecureChannelResponse(7, 1, 1, UaMessages::requestIdOf(open), 600000));
        // The Value (13) of ns=0;i=2992 in the four-byte node id encoding.
        const quarvo::test::Bytes serverStatus{0x01, 0x00, 0xB0, 0x0B, 0x0D, 0x00, 0x00, 0x00};
        // Four reads arrive but three are answered. The fourth stays open on purpose and is the
        // one that has to time out.
        for (uint32_t answered = 0; answered < 4; ++answered) {
            const quarvo::test::UaChunk read = link.read(5s);
            {
                std::lock_guard lock(readsMutex);
                // Stamped on arrival, before the answer goes out. The next read is armed by that
                // answer, so the gap between two stamps can't be shorter than the interval.
                reads.push_back(std::chrono::steady_clock::now());
            }
            // Looks for the encoded node id and attribute anywhere in the raw chunk, which works
            // because the message travels unencrypted on this channel.
            if (std::search(read.bytes.begin(), read.bytes.end(), serverStatus.begin(), serverStatus.end()) ==
                read.bytes.end()) {
                // The script just lowers the flag and carries on; the test thread asserts on it
                // once the connection is down.
                askedForServerStatus = false;
            }
            if (answered < 3) {
                // The sequence number goes on from the 1 of the open response, giving 2, 3 and 4
                // for the three answers. The request id is taken from the read, since the client
                // matches answers to requests by it.
                link.send(UaMessages::symmetricChunk("MSG", 'F', 7, 1, 2 + answered, UaMessages::requestIdOf(read),
                                                     UaMessages::readResponseBody(4)));
            }
        }
        // Notes whether the client drops the transport by itself after the time-out, as the peer
        // does not close it first.
        closed = link.waitClosed(10s);
    });

    ClientConfiguration configuration = quarvo::test::testConfiguration(peer.endpointUrl(), false);
    configuration.connectionSettings.readServerStateInterval = interval;
    configuration.connectionSettings.timeoutReadServerState = 500;
    // Overdue requests are found by a periodic sweep, so this interval adds to the time-out before
    // the failure is noticed. It is kept short to keep the test quick.
    configuration.connectionSettings.pendingRequestsProcessingInterval = 100;
    WatchdogReports reports;
    auto connection = std::make_shared<WatchdogConnection>(configuration, reports.callback());
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    // The script has no answers for session services, so the connect opens a channel and the
    // session is pretended afterwards. This has to come before startConnectionCheck, which would
    // otherwise arm nothing.
    connection->pretendSession();
    connection->startConnectionCheck();

    // The reads are due at about 300, 600, 900 and 1200 ms and the last one times out 500 ms
    // later, so the loss shows after roughly 1700 ms plus margin and sweep. The limit is far wider
    // to allow for a busy machine.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& [state, result] : reports.all()) {
                if (state == ConnectionState::Disconnected) {
                    return true;
                }
            }
            return false;
        },
        15s));
    EXPECT_TRUE(waitUntil([&] { return closed.load(); }, 5s));
    EXPECT_TRUE(askedForServerStatus.load());
    {
        std::lock_guard lock(readsMutex);
        // An ASSERT, because the loop below compares neighbours; four reads give three gaps.
        ASSERT_EQ(reads.size(), 4u);
        for (std::size_t at = 1; at < reads.size(); ++at) {
            EXPECT_GE(reads[at] - reads[at - 1], std::chrono::milliseconds(interval)) << "read " << at;
        }
    }
    // Reports made while connecting are left out, so what remains is the way down: exactly one
    // Disconnecting with the cause, then one Disconnected.
    std::vector<std::pair<ConnectionState, OperationResult>> after;
    for (const auto& entry : reports.all()) {
        if (entry.first == ConnectionState::Disconnecting || entry.first == ConnectionState::Disconnected) {
            after.push_back(entry);
        }
    }
    std::string described;
    for (const auto& [state, result] : after) {
        described += Utils::toString(state, "en") + ": " + result.toString() + "\n";
    }
    ASSERT_EQ(after.size(), 2u) << described;
    EXPECT_EQ(after[0].first, ConnectionState::Disconnecting);
    EXPECT_EQ(after[0].second, OperationResult(StatusCode::BadTimeout, failureText(StatusCode::BadTimeout)));
    EXPECT_EQ(after[1].first, ConnectionState::Disconnected);
    EXPECT_TRUE(connection->isDisconnected());
    // No status read may stay armed once the transport is gone.
    EXPECT_TRUE(connection->watchdogDueTimes().empty());
    connection.reset();
    EXPECT_EQ(peer.waitForScript(), "");
}

namespace {

// Used on folders of /proc/self to count threads and open descriptors. Listing the descriptors
// opens one more, which is counted each time and so cancels out when two counts are compared.
std::size_t entriesIn(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// The count the server printed with its last session event; -1 before any.
int lastSessionCount(const std::string& output)
{
    // Later lines overwrite earlier ones: "SESSION CREATED 2" followed by "SESSION CLOSED 1" gives
    // 1.
    int count = -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        for (const char* event : {"SESSION CREATED ", "SESSION ACTIVATED ", "SESSION CLOSED "}) {
            // Searching backwards from position 0 can match at the start of the line alone, so
            // this is a prefix test and event words inside other output are ignored.
            if (line.rfind(event, 0) == 0) {
                count = std::stoi(line.substr(std::strlen(event)));
            }
        }
    }
    return count;
}

// The channel is signed and encrypted, so the server presents a certificate. It is in no trust
// list of the test, hence the rule that accepts any.
ClientConfiguration securedSessionConfiguration(const quarvo::test::NodeOpcUaServer& server)
{
    ClientConfiguration configuration = quarvo::test::testConfiguration(server.endpointUrl(), false);
    configuration.createSession = true;
    configuration.securityMode = SecurityMode(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    return configuration;
}

// Connects, or skips the test where this build cannot create sessions yet.
#define CONNECT_SESSION_OR_SKIP(connection)                                                                            \
    do {                                                                                                               \
        const OperationResult connected = (connection)->connect(nullptr).get();                                        \
        if (connected.code == StatusCode::BadNotSupported) {                                                           \
            GTEST_SKIP() << "sessions are not available: " << connected.toString();                                    \
        }                                                                                                              \
        ASSERT_TRUE(connected.isGood()) << connected.toString();                                                       \
    } while (false)

// Counts over the whole history. To wait for a new change, take the count before the action and
// wait until it grows.
std::size_t countState(WatchdogReports& reports, ConnectionState state)
{
    const auto all = reports.all();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == state; }));
}

// Counts log lines that contain the text; a line holding it twice counts once.
std::size_t countLogged(const quarvo::test::LogCapture& capture, const std::string& part)
{
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
        count += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace

// A session survives a killed and restarted server, again and again, with no call from the
// application; while the server stays down, attempts follow every reconnectInterval and leave
// neither threads nor descriptors behind. QUARVO_RESTART_CYCLES sets the number of restarts
// (scripts/restart-reconnect.sh), and then each cycle's time from ready line to Connected is printed.
TEST(ConnectionWatchdogSessionTest, KilledServerIsReconnectedAfterEachRestart)
{
    const char* cyclesSetting = std::getenv("QUARVO_RESTART_CYCLES");
    // Unset gives 3 cycles. atoi turns text that is no number into 0 and max lifts that to 1, so
    // "abc" and "-2" both give 1 while "20" gives 20.
    const int cycles = cyclesSetting ? std::max(1, std::atoi(cyclesSetting)) : 3;
    constexpr uint32_t reconnectInterval = 1000;
    quarvo::test::NodeOpcUaServer server;
    ClientConfiguration configuration = securedSessionConfiguration(server);
    configuration.connectionSettings.reconnectInterval = reconnectInterval;
    WatchdogReports reports;
    auto connection = std::make_shared<WatchdogConnection>(configuration, reports.callback());
    // The macro leaves the calling function on a skip or a failed assertion, so it has to stand in
    // the test body itself; inside a helper it would merely end the helper.
    CONNECT_SESSION_OR_SKIP(connection);

    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Both counts are taken before the kill, since reports of earlier cycles would otherwise
        // satisfy the waits at once.
        const std::size_t lost = countState(reports, ConnectionState::Disconnected);
        const std::size_t connected = countState(reports, ConnectionState::Connected);
        server.kill();
        ASSERT_TRUE(waitUntil([&] { return countState(reports, ConnectionState::Disconnected) > lost; }, 15s));
        // The long outage runs once, in the default run. With the number of cycles set, the
        // restarts follow each other directly and are timed instead.
        if (cycle == 0 && !cyclesSetting) {
            // Thirty seconds down: one attempt per reconnectInterval, nothing piling up.
            quarvo::test::LogCapture capture;
            // Taken when the loss has been reported, so the baseline belongs to the reconnecting
            // phase and not to the live connection.
            const std::size_t threads = entriesIn("/proc/self/task");
            const std::size_t descriptors = entriesIn("/proc/self/fd");
            const auto downSince = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(downSince + 30s);
            const std::size_t attempts = countLogged(capture, "Starting new connection transaction.");
            // With an interval of 1000 ms the bounds are 15 and 32 attempts. Attempts that start
            // late are tolerated, while ones started in quick succession break the upper bound.
            EXPECT_GE(attempts, 30000 / reconnectInterval / 2);
            EXPECT_LE(attempts, 30000 / reconnectInterval + 2);
            // An attempt may be under way while counting, so two extra entries are allowed. A leak
            // of even one thread per attempt would go well beyond that.
            EXPECT_LE(entriesIn("/proc/self/task"), threads + 2);
            EXPECT_LE(entriesIn("/proc/self/fd"), descriptors + 2);
        }
        server.restart();
        const auto ready = std::chrono::steady_clock::now();
        // The next attempt may be a full interval away when the server comes up, so the limit is
        // that interval plus 5 s, 6 s in total.
        ASSERT_TRUE(waitUntil([&] { return countState(reports, ConnectionState::Connected) > connected; },
                              std::chrono::milliseconds(reconnectInterval) + 5s));
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();
        if (cyclesSetting) {
            std::printf("RESTART %d %.3f\n", cycle + 1, seconds);
            // Without the flush the line would sit in the buffer when the output goes to a pipe,
            // and a reader would not see the cycle until later.
            std::fflush(stdout);
        }
        // Exactly one session must be left on the server; a higher number would mean that the
        // reconnect created more than it uses.
        EXPECT_TRUE(waitUntil([&] { return lastSessionCount(server.output()) == 1; }, 5s)) << server.output();
    }
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

// A server that stops answering: the watchdog's read times out and reports Disconnecting; once the
// server runs again the connection is back by itself.
TEST(ConnectionWatchdogSessionTest, PausedServerIsDetectedAndReconnectedAfterResume)
{
    quarvo::test::NodeOpcUaServer server;
    ClientConfiguration configuration = securedSessionConfiguration(server);
    // A reference into the configuration, so these values have to be set before the connection is
    // built from it.
    ConnectionSettings& settings = configuration.connectionSettings;
    settings.readServerStateInterval = 1000;
    settings.timeoutReadServerState = 1000;
    settings.pendingRequestsProcessingInterval = 200;
    settings.reconnectInterval = 1000;
    settings.timeoutConnection = 1000;
    WatchdogReports reports;
    auto connection = std::make_shared<WatchdogConnection>(configuration, reports.callback());
    // Started before the connect so that the first answered read can't be missed.
    quarvo::test::LogCapture capture;
    CONNECT_SESSION_OR_SKIP(connection);
    // The watchdog runs: at least one read has been answered.
    ASSERT_TRUE(waitUntil([&] { return countLogged(capture, "reading server status succeeded") > 0; }, 10s));

    server.pause();
    // The limit further down is measured from here and adds up to 4700 ms, well inside the 15 s of
    // the wait, so a late detection fails as such and not as a missing report.
    const auto paused = std::chrono::steady_clock::now();
    std::optional<OperationResult> reported;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& [state, result] : reports.all()) {
                if (state == ConnectionState::Disconnecting) {
                    // Filled by the predicate when it succeeds. The surrounding ASSERT ends the
                    // test otherwise, so the value is present where it is dereferenced below.
                    reported = result;
                    return true;
                }
            }
            return false;
        },
        15s));
    // One interval until the read, its time-out, the record's margin and one sweep, plus slack.
    EXPECT_LE(std::chrono::steady_clock::now() - paused, 1000ms + 1000ms + 1000ms + 200ms + 1500ms);
    // Checks the beginning of the text; the status in the brackets is left open.
    EXPECT_EQ(reported->text.text.rfind("server status read request failed with error [", 0), 0u)
        << reported->toString();

    // Taken while the server is still paused, so the wait below needs a fresh Connected report and
    // the one from the first connect does not count.
    const std::size_t connected = countState(reports, ConnectionState::Connected);
    server.resume();
    EXPECT_TRUE(waitUntil([&] { return countState(reports, ConnectionState::Connected) > connected; }, 30s));
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

// An on-connection method whose result is followed by a long wait keeps the connect running well
// past the watchdog's silence limit: the status monitor, checking every reconnectInterval, leaves
// the attempt alone and it ends Connected.
TEST(ConnectionWatchdogSessionTest, SlowOnConnectionMethodStillConnects)
{
    // Much longer than one read interval plus its time-out, 1000 ms + 1000 ms, so a monitor that
    // judged the attempt by those would have ended it long before the wait is over.
    constexpr uint32_t delay = 15000;
    quarvo::test::NodeOpcUaServer server;
    ClientConfiguration configuration = securedSessionConfiguration(server);
    ConnectionSettings& settings = configuration.connectionSettings;
    settings.readServerStateInterval = 1000;
    settings.timeoutReadServerState = 1000;
    settings.reconnectInterval = 1000;
    // GetMonitoredItems of the server object: any answer will do, the wait follows the first result.
    CallMethodRequest method(NodeId(2253, 0), NodeId(11492, 0), std::vector<Variant>{Variant(uint32_t{4711})});
    // The wait travels in the context of the method as a uint32_t; the check of the elapsed time
    // below takes the same number as milliseconds.
    method.context = delay;
    configuration.methodsToCall = {method};
    WatchdogReports reports;
    auto connection = std::make_shared<WatchdogConnection>(configuration, reports.callback());
    quarvo::test::LogCapture capture;
    const auto started = std::chrono::steady_clock::now();
    CONNECT_SESSION_OR_SKIP(connection);
    // Without this lower bound the test would also pass if the wait were skipped, and would then
    // say nothing about long connects.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(delay));
    EXPECT_TRUE(connection->isConnected());
    // Together these counts show a single uninterrupted attempt: the monitor did not complete it,
    // nothing was reported as lost, and Connected came once.
    EXPECT_EQ(countLogged(capture, "Completed by Status Monitor"), 0u);
    EXPECT_EQ(countState(reports, ConnectionState::Disconnected), 0u);
    EXPECT_EQ(countState(reports, ConnectionState::Connected), 1u);
    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}
