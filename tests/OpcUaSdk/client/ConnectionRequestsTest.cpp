/*
 * Exercises how a client connection tracks pending requests, with a fake transport in place of a
 * server. A request passed to send gets an id and a time-out in its header and waits as a record
 * in the connection's table until a response, a service fault, the time-out sweep or a bulk
 * completion answers it. The tests then check the returned future, the optional callback and the
 * number of records left. The transport's mode decides what happens inside sendRequest, so it is
 * set before send is called. Callbacks can run on another thread, so results are awaited with a
 * time bound, and the connection's counters are touched under its stateMutex.
 */
#include "TestConnection.h"

#include <support/LogCapture.h>
#include <support/WaitUntil.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

// A transport that refuses, keeps or answers at once what it is given.
class TestTransport : public Transport {
public:
    // Accept leaves the request pending until the test feeds in an answer, Refuse fails the send,
    // and AnswerBeforeReturning delivers the response while send is still on the stack.
    enum class Mode { Accept, Refuse, AnswerBeforeReturning };
    Mode mode = Mode::Accept;
    // Not owning: Fixture sets it and holds the connection. The connection is handed this
    // transport in turn, so an owning pointer back would risk a cycle.
    TestConnection* connection = nullptr;
    // Set by the test's callback and polled by the sending thread inside handle, hence atomic.
    std::atomic<bool> callbackRan{false};
    std::atomic<int> sent{0};

    // Requests are not encoded here, so the chunk and size hooks have nothing to enforce.
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override { return true; }
    void checkTotalMessageSize(uint32_t) override {}
    uint32_t getMaxSendChunkCount() override { return 0; }

    // The overloads for the four request kinds used with send all end in handle; a kind without an
    // overload here does not reach it.
    bool sendRequest(std::shared_ptr<ReadRequest>& request) override { return handle(request); }
    bool sendRequest(std::shared_ptr<CallRequest>& request) override { return handle(request); }
    bool sendRequest(std::shared_ptr<PublishRequest>& request) override { return handle(request); }
    bool sendRequest(std::shared_ptr<HistoryUpdateRequest>& request) override { return handle(request); }

private:
    // Runs on the thread that called send. The request is taken by reference because its header
    // carries data both ways: the id is read from it and the reason of a refusal is written to it.
    template <typename Request>
    bool handle(std::shared_ptr<Request>& request)
    {
        ++sent;
        switch (mode) {
        case Mode::Refuse:
            // The reason goes back through the request's header. The refused-send test expects
            // this very code in the callback, while the future gets a different one.
            request->header.sendResult = StatusCode::BadNotConnected;
            return false;
        case Mode::Accept:
            return true;
        case Mode::AnswerBeforeReturning: {
            // The answer is a ReadResponse whatever Request is, so this mode suits read requests.
            auto response = std::make_shared<ReadResponse>();
            response->header.requestId = request->header.requestId;
            response->header.serviceResult = StatusCode::Good;
            connection->enqueueResponse(response);
            // Holds send back until the callback has run, which forces the order response first,
            // return second. The callback therefore has to run on another thread, and the test has
            // to set callbackRan in it, or the wait expires and fails the test.
            EXPECT_TRUE(waitUntil([this] { return callbackRan.load(); }));
            return true;
        }
        }
        // Not reached for the three modes, which return inside the switch; it gives the function a
        // result on every path.
        return false;
    }
};

// A connection that has the fake transport installed, so nothing needs to listen at the configured
// address. The transport gets its pointer to the connection before the connection gets the
// transport, so an answer can be delivered from the first request on.
struct Fixture {
    explicit Fixture(ClientConfiguration configuration = quiet())
    {
        connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        transport = std::make_shared<TestTransport>();
        transport->connection = connection.get();
        // Held to the end of the constructor, so both the transport assignment and installWatch
        // run under the mutex.
        std::lock_guard lock(connection->stateMutex);
        connection->transport = transport;
        watch = connection->installWatch();
    }

    static ClientConfiguration quiet()
    {
        ClientConfiguration configuration("opc.tcp://127.0.0.1:4840", false);
        // Far above the waits used in these tests, so that a reconnect does not get mixed up with
        // the requests under test.
        configuration.connectionSettings.reconnectInterval = 600000;
        return configuration;
    }

    // Declared first and so released last: the raw pointer in the transport stays valid while the
    // fixture lets go of the watch and the transport.
    std::shared_ptr<TestConnection> connection;
    std::shared_ptr<TestTransport> transport;
    std::shared_ptr<LifeTimeWatch> watch;
};

std::shared_ptr<ReadRequest> readRequest() { return std::make_shared<ReadRequest>(NodeId(2255, 0)); }

} // namespace

// Checks what initializeRequestHeader fills in: the id comes from a running counter, the handle
// falls back to the id, and the time-out depends on the kind of request.
TEST(ConnectionRequestsTest, RequestHeaders)
{
    Fixture fixture;
    TestConnection& connection = *fixture.connection;
    {
        // The scope ends before the calls below, which leaves the mutex free for them to take.
        std::lock_guard lock(connection.stateMutex);
        connection.nextRequestId = 40;
    }
    RequestHeader kept;
    // A handle set by the caller survives, but the id is still drawn from the counter: handle 7,
    // id 40.
    kept.requestHandle = 7;
    connection.initializeRequestHeader(RequestResponseTypeId::ReadRequest, kept);
    EXPECT_EQ(kept.requestHandle, 7u);
    EXPECT_EQ(kept.requestId, 40u);
    // With no handle given, the handle takes the value of the id, here 41 for both.
    RequestHeader fresh;
    connection.initializeRequestHeader(RequestResponseTypeId::ReadRequest, fresh);
    EXPECT_EQ(fresh.requestHandle, 41u);
    EXPECT_EQ(fresh.requestId, 41u);
    {
        std::lock_guard lock(connection.stateMutex);
        // The largest 32-bit value. The next draw wraps to 0, which is used as an id like any
        // other rather than skipped.
        connection.nextRequestId = 4294967295u;
    }
    RequestHeader last;
    RequestHeader wrapped;
    connection.initializeRequestHeader(RequestResponseTypeId::ReadRequest, last);
    connection.initializeRequestHeader(RequestResponseTypeId::ReadRequest, wrapped);
    EXPECT_EQ(last.requestId, 4294967295u);
    EXPECT_EQ(wrapped.requestId, 0u);

    struct Case {
        RequestResponseTypeId kind;
        uint32_t given;
        uint32_t expected;
    };
    const ConnectionSettings defaults;
    // An unset time-out is replaced by the default for the kind, except for Publish, which stays
    // unset. CloseSecureChannel gets a fixed 1000. An explicit value is kept, and that includes 0,
    // which must not be mistaken for "not set".
    const std::vector<Case> cases{
        {RequestResponseTypeId::ReadRequest, RequestHeader::timeoutNotSet, defaults.timeoutRead},
        {RequestResponseTypeId::CallRequest, RequestHeader::timeoutNotSet, defaults.timeoutGeneral},
        {RequestResponseTypeId::PublishRequest, RequestHeader::timeoutNotSet, RequestHeader::timeoutNotSet},
        {RequestResponseTypeId::CloseSecureChannelRequest, RequestHeader::timeoutNotSet, 1000},
        {RequestResponseTypeId::GetEndpointsRequest, RequestHeader::timeoutNotSet, defaults.timeoutDiscovery},
        {RequestResponseTypeId::ReadRequest, 0, 0},
        {RequestResponseTypeId::ReadRequest, 1234, 1234},
    };
    for (const Case& c : cases) {
        RequestHeader header;
        header.timeoutHint = c.given;
        connection.initializeRequestHeader(c.kind, header);
        EXPECT_EQ(header.timeoutHint, c.expected) << static_cast<int>(c.kind);
    }
}

// The deadline lies later than the time-out by a margin of one tenth, held between 1000 and 5000
// ms. For 30000 that gives 33000; for 5000 a tenth is 500, so 1000 is added; for 100000 a tenth is
// 10000, so 5000 is added.
TEST(ConnectionRequestsTest, DeadlinesOnTheSteadyClock)
{
    struct Case {
        uint32_t timeout;
        std::chrono::milliseconds ahead;
    };
    // The last two values sit just beyond the limits of the margin: a tenth of 9999 is below 1000
    // and a tenth of 50010 is 5001, so 1000 and 5000 are added.
    for (const Case c : {Case{5000, 6000ms}, Case{30000, 33000ms}, Case{100000, 105000ms}, Case{9999, 10999ms},
                         Case{50010, 55010ms}}) {
        ClientContext record;
        // Taken before setTimeout, so the measured distance cannot come out shorter than the
        // expected one; the 100 ms above it allow for a slow run.
        const auto before = std::chrono::steady_clock::now();
        record.setTimeout(c.timeout);
        const auto ahead = record.getDeadline() - before;
        EXPECT_GE(ahead, c.ahead) << c.timeout;
        EXPECT_LT(ahead, c.ahead + 100ms) << c.timeout;
    }
    ClientContext never;
    // A time-out of 0 means no deadline. It is stored as the largest time point, so the comparison
    // with the current time needs no special case.
    never.setTimeout(0);
    EXPECT_FALSE(never.isTimedOut());
    EXPECT_EQ(never.getDeadline(), ClientContext::Clock::time_point::max());
}

// The table holds one record per id: a second record under a used id is refused and the first
// stays, and a null record is refused too. The last argument of getRequestContext says whether the
// found record is taken out.
TEST(ConnectionRequestsTest, TableOperations)
{
    Fixture fixture;
    TestConnection& connection = *fixture.connection;
    auto first = ClientContext::forRequest<ReadRequest, ReadResponse>(5, readRequest());
    auto second = ClientContext::forRequest<ReadRequest, ReadResponse>(5, readRequest());
    std::shared_ptr<ClientContext> none;
    EXPECT_TRUE(connection.addRequestContext(5, first));
    EXPECT_FALSE(connection.addRequestContext(5, second));
    EXPECT_FALSE(connection.addRequestContext(6, none));
    std::shared_ptr<ClientContext> found;
    EXPECT_TRUE(connection.getRequestContext(5, found, false));
    EXPECT_EQ(found, first);
    // This call removes the record, so the same lookup right after it must fail.
    EXPECT_TRUE(connection.getRequestContext(5, found, true));
    EXPECT_FALSE(connection.getRequestContext(5, found, true));
    EXPECT_EQ(connection.getNumberOfPendingRequests(), 0u);
}

// A refused send reports twice: the future is ready with BadInternalError when send returns, and
// the callback later gets the transport's own reason, BadNotConnected. Both must hold with and
// without a life-time watch.
TEST(ConnectionRequestsTest, RefusedSendGivesReadyFutureAndTheReasonToTheCallback)
{
    for (const bool withWatch : {true, false}) {
        Fixture fixture;
        if (!withWatch) {
            fixture.connection->setLifeTimeWatch(nullptr);
        }
        fixture.transport->mode = TestTransport::Mode::Refuse;
        // Carries the code from the callback's thread to the test. A promise takes one value, so a
        // second call of the callback would throw here.
        std::promise<StatusCode> reason;
        auto request = readRequest();
        auto future = fixture.connection->send(
            request, [&reason](std::shared_ptr<ReadRequest>&, std::shared_ptr<ReadResponse>& response) {
                reason.set_value(response->header.serviceResult);
                return true;
            });
        // A wait of zero proves that the future was ready on return, without help from another
        // thread.
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(future.get()->header.serviceResult, StatusCode::BadInternalError);
        auto callbackReason = reason.get_future();
        ASSERT_EQ(callbackReason.wait_for(5s), std::future_status::ready) << "watch " << withWatch;
        EXPECT_EQ(callbackReason.get(), StatusCode::BadNotConnected);
        // Polled, because the record may leave the table shortly after the callback has delivered
        // its reason.
        EXPECT_TRUE(waitUntil([&] { return fixture.connection->getNumberOfPendingRequests() == 0; }));
    }
}

TEST(ConnectionRequestsTest, ResponseBeforeSendReturnsReachesTheFutureAfterTheCallback)
{
    Fixture fixture;
    fixture.transport->mode = TestTransport::Mode::AnswerBeforeReturning;
    auto request = readRequest();
    auto future = fixture.connection->send(
        request, [&fixture](std::shared_ptr<ReadRequest>&, std::shared_ptr<ReadResponse>& response) {
            EXPECT_EQ(response->header.serviceResult, StatusCode::Good);
            // Releases the sending thread, which is waiting in handle for this flag.
            fixture.transport->callbackRan = true;
            // The future is expected to get the response even though the callback returns false.
            return false;
        });
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fixture.transport->callbackRan.load());
    EXPECT_EQ(future.get()->header.requestId, request->header.requestId);
    // Read without polling: the record has to be out of the table before the future becomes ready.
    EXPECT_EQ(fixture.connection->getNumberOfPendingRequests(), 0u);
}

// A fault names no request type. The pending record, found by the request id, decides that the
// caller gets a ReadResponse, with the fault's header and no results.
TEST(ConnectionRequestsTest, ServiceFaultAnswersThePendingReadWithItsHeader)
{
    Fixture fixture;
    auto request = readRequest();
    auto future = fixture.connection->send(request);
    auto fault = std::make_shared<ServiceFaultResponse>();
    fault->header.requestId = request->header.requestId;
    // The handle and the string table are set so that the checks can tell a header taken over from
    // the fault from one built out of the request.
    fault->header.requestHandle = 99;
    fault->header.serviceResult = StatusCode::BadTooManyOperations;
    fault->header.stringTable = {"too many"};
    fixture.connection->onServiceFault(fault);
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const std::shared_ptr<ReadResponse> response = future.get();
    EXPECT_EQ(response->header.serviceResult, StatusCode::BadTooManyOperations);
    EXPECT_EQ(response->header.requestHandle, 99u);
    EXPECT_EQ(response->header.stringTable, fault->header.stringTable);
    EXPECT_TRUE(response->results.empty());

    // The first fault used up the record, so the same id now matches nothing and a warning is the
    // expected outcome.
    quarvo::test::LogCapture capture;
    fixture.connection->onServiceFault(fault);
    EXPECT_TRUE(waitUntil([&] { return !capture.texts(spdlog::level::warn).empty(); }));
}

// A response must match the pending record in kind as well as in id. The browse answer is turned
// down with a warning and the read stays pending until its real response arrives.
TEST(ConnectionRequestsTest, ResponseOfAnotherKindLeavesTheRecord)
{
    Fixture fixture;
    quarvo::test::LogCapture capture;
    auto request = readRequest();
    std::atomic<int> calls{0};
    auto future =
        fixture.connection->send(request, [&calls](std::shared_ptr<ReadRequest>&, std::shared_ptr<ReadResponse>&) {
            // The condition holds on each call; it keeps the return below formally reachable. The
            // thrown int is not a std::exception, which is why the log speaks of an unknown
            // exception.
            if (++calls > 0) {
                throw 17; // anything thrown is logged; the future still gets the response
            }
            return true;
        });
    auto browse = std::make_shared<BrowseResponse>();
    browse->header.requestId = request->header.requestId;
    browse->header.serviceResult = StatusCode::Good;
    fixture.connection->enqueueResponse(browse);
    // The warning shows that the browse response has been handled. Without this wait the next two
    // checks could pass merely because nothing had happened yet.
    ASSERT_TRUE(waitUntil([&] { return !capture.texts(spdlog::level::warn).empty(); }));
    EXPECT_EQ(fixture.connection->getNumberOfPendingRequests(), 1u);
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);

    auto read = std::make_shared<ReadResponse>();
    read->header.requestId = request->header.requestId;
    read->header.serviceResult = StatusCode::Good;
    fixture.connection->enqueueResponse(read);
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), read);
    EXPECT_EQ(calls.load(), 1);
    // Polled, since the future may become ready before the line about the exception is captured.
    EXPECT_TRUE(waitUntil([&] { return capture.texts(spdlog::level::err).size() == 1; }));
    for (const auto& line : capture.texts(spdlog::level::err)) {
        EXPECT_NE(line.find("failed with an unknown exception"), std::string::npos) << line;
    }
}

TEST(ConnectionRequestsTest, SweepIntervals)
{
    struct Case {
        uint32_t interval;
        uint32_t expected;
    };
    // The configured interval is held between 10 and 5000 ms: 0 is raised to 10, 60000 is cut to
    // 5000 and 250 passes unchanged.
    for (const Case c : {Case{0, 10}, Case{60000, 5000}, Case{250, 250}}) {
        ClientConfiguration configuration = Fixture::quiet();
        configuration.connectionSettings.pendingRequestsProcessingInterval = c.interval;
        Fixture fixture(configuration);
        quarvo::test::LogCapture capture;
        fixture.connection->scheduleProcessingOfPendingRequests();
        // The second call must find the timer of the first still pending and start no other, or
        // sweeps would pile up.
        fixture.connection->scheduleProcessingOfPendingRequests();
        // Log lines name the connection by its address with the separators turned into
        // underscores.
        EXPECT_EQ(capture.count("opc.tcp_127.0.0.1_4840, Pending requests handler: next clean-up should be in " +
                                std::to_string(c.expected) + " ms."),
                  1u);
        EXPECT_EQ(capture.count("opc.tcp_127.0.0.1_4840, Pending requests handler: skipping scheduling of the next "
                                "clean-up, there is in-progress one."),
                  1u);
        std::lock_guard lock(fixture.connection->stateMutex);
        EXPECT_EQ(fixture.connection->pendingSweepTimers, 1);
    }
}

TEST(ConnectionRequestsTest, UnansweredReadTimesOut)
{
    ClientConfiguration configuration = Fixture::quiet();
    configuration.connectionSettings.pendingRequestsProcessingInterval = 100;
    Fixture fixture(configuration);
    fixture.connection->setStates(ConnectionState::Connected, ConnectionState::Connected);
    quarvo::test::LogCapture capture;
    fixture.connection->scheduleProcessingOfPendingRequests();
    auto request = readRequest();
    // With the margin of at least 1000 ms the deadline falls at 3000 ms. The sweep runs at steps
    // of 100 ms, so the answer is due between 3000 and about 3100 ms.
    request->header.timeoutHint = 2000;
    const auto sent = std::chrono::steady_clock::now();
    auto future = fixture.connection->send(request);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - sent;
    const std::shared_ptr<ReadResponse> response = future.get();
    EXPECT_EQ(response->header.serviceResult, StatusCode::BadTimeout);
    // The response is made on the client's side, so id and handle must come from the request for
    // the caller to match them.
    EXPECT_EQ(response->header.requestId, request->header.requestId);
    EXPECT_EQ(response->header.requestHandle, request->header.requestHandle);
    EXPECT_GE(waited, 3000ms);
    EXPECT_LT(waited, 3000ms + 100ms + 400ms) << "one interval, with room for a loaded machine";
    EXPECT_EQ(capture.count("[opc.tcp_127.0.0.1_4840]: Request with id " + std::to_string(request->header.requestId) +
                            " timed out"),
              1u);
}

// Completes all records regardless of their deadlines with the code given, as on a disconnection.
TEST(ConnectionRequestsTest, CompleteAllTakesEveryRecordOutAtOnce)
{
    Fixture fixture;
    auto first = readRequest();
    auto second = std::make_shared<CallRequest>();
    auto futureRead = fixture.connection->send(first);
    auto futureCall = fixture.connection->send(second);
    auto handshake = std::make_shared<OpenSecureChannelRequest>();
    auto record = ClientContext::forRequest<OpenSecureChannelRequest, OpenSecureChannelResponse>(1000, handshake);
    // Put into the table directly, because the fake transport has no sendRequest for this kind.
    // The id must differ from those drawn by the two sends, or the record would be refused.
    ASSERT_TRUE(fixture.connection->addRequestContext(1000, record));
    ASSERT_EQ(fixture.connection->getNumberOfPendingRequests(), 3u);

    quarvo::test::LogCapture capture;
    fixture.connection->processPendingRequests(true, StatusCode::BadDisconnect, true);
    // Checked at once: the table is empty when the call returns, although the futures may become
    // ready a little later.
    EXPECT_EQ(fixture.connection->getNumberOfPendingRequests(), 0u);
    ASSERT_EQ(futureRead.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(futureCall.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(futureRead.get()->header.serviceResult, StatusCode::BadDisconnect);
    EXPECT_EQ(futureCall.get()->header.serviceResult, StatusCode::BadDisconnect);
    EXPECT_TRUE(capture.texts(spdlog::level::warn).empty()) << "no time-out lines";
}

// HistoryUpdate answers come back through the connection's handler like those of the other data
// services: the callback runs, the future gets the response, the record leaves the table.
TEST(ConnectionRequestsTest, HistoryUpdateResponseReachesCallbackAndFuture)
{
    Fixture fixture;
    auto request = std::make_shared<HistoryUpdateRequest>();
    std::atomic<bool> called{false};
    auto future = fixture.connection->send(
        request, [&](std::shared_ptr<HistoryUpdateRequest>&, std::shared_ptr<HistoryUpdateResponse>&) {
            called = true;
            return true;
        });
    EXPECT_EQ(fixture.connection->getNumberOfPendingRequests(), 1u);
    auto response = std::make_shared<HistoryUpdateResponse>();
    response->header.requestId = request->header.requestId;
    response->header.serviceResult = StatusCode::Good;
    // The request is still pending at this point because the default mode, Accept, answers nothing
    // by itself.
    ASSERT_TRUE(fixture.connection->enqueueResponse(response));
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // Compares pointers: the future hands over the same response object, not a copy.
    EXPECT_EQ(future.get(), response);
    EXPECT_TRUE(called.load());
    EXPECT_EQ(fixture.connection->getNumberOfPendingRequests(), 0u);
}
