#include <opcua/messages/BinaryCodec.h>
#include <opcua/security/Cryptor.h>
#include <opcua/transport/TcpTransport.h>

#include "support/InProcessUaPeer.h"
#include "support/LogCapture.h"
#include "support/TcpTransportTestAccess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::InProcessUaPeer;
using quarvo::test::waitUntil;

namespace {

std::shared_ptr<TcpTransport> makeTransport() {
    auto cryptor = std::make_shared<Cryptor>();
    auto codec = std::make_shared<BinaryCodec>(cryptor);
    return std::make_shared<TcpTransport>(codec, cryptor);
}

struct Report {
    ConnectionState state;
    OperationResult result;
};

// Collects the state reports of a transport.
struct StateRecorder {
    std::mutex mutex;
    std::vector<Report> reports;
    std::shared_ptr<StateCallback> callback = std::make_shared<StateCallback>(
        [this](const std::string&, ConnectionState state, const OperationResult& result) {
            std::lock_guard lock(mutex);
            reports.push_back({state, result});
        });
    std::vector<Report> snapshot() {
        std::lock_guard lock(mutex);
        return reports;
    }
};

} // namespace

TEST(TcpTransportLifeCycle, NewTransportReportsNothingAndKeepsDefaultLimitsUntilAcknowledged) {
    auto transport = makeTransport();
    StateRecorder states;
    transport->setCallback(states.callback);
    TransportSettings configured;
    configured.sendBufferSize = 8192;
    transport->setConfiguration(configured);
    EXPECT_EQ(transport->getConfiguration(), TransportSettings());
    EXPECT_TRUE(transport->stopped());
    EXPECT_TRUE(states.snapshot().empty());
}

TEST(TcpTransportLifeCycle, DisconnectReportsWhileTheConnectionWatchIsValid) {
    struct Case {
        const char* name;
        OperationResult reason;
        OperationResult reported;
    };
    const Case cases[] = {
        {"good reason gives the stop result", OperationResult(StatusCode::Good, "as asked"),
         OperationResult(StatusCode::Good, "Already disconnected")},
        {"bad reason is reported as it is", OperationResult(StatusCode::BadTimeout, "gone"),
         OperationResult(StatusCode::BadTimeout, "gone")},
    };
    for (const Case& c : cases) {
        auto transport = makeTransport();
        auto watch = std::make_shared<LifeTimeWatch>();
        TcpTransportTestAccess::setParentWatch(*transport, watch);
        StateRecorder states;
        transport->setCallback(states.callback);

        transport->disconnect(true, c.reason, false);
        auto reports = states.snapshot();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].state, ConnectionState::Disconnected) << c.name;
        EXPECT_EQ(reports[0].result, c.reported) << c.name;

        watch->setValid(false);
        transport->disconnect(true);
        EXPECT_EQ(states.snapshot().size(), 1u) << c.name << ": no report once the watch is invalid";
    }
}

TEST(TcpTransportLifeCycle, StateIsReportedOnceAndShutdownOnlyRecordsIt) {
    auto transport = makeTransport();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    StateRecorder states;
    transport->setCallback(states.callback);

    transport->changeAndReportState(ConnectionState::Connected, OperationResult(), false);
    transport->changeAndReportState(ConnectionState::Connected, OperationResult(), false);
    EXPECT_EQ(states.snapshot().size(), 1u);

    transport->setShutdownFlag(true);
    transport->changeAndReportState(ConnectionState::Connecting, OperationResult(), false);
    transport->setShutdownFlag(false);
    transport->changeAndReportState(ConnectionState::Connecting, OperationResult(), false);
    EXPECT_EQ(states.snapshot().size(), 1u) << "a state passed during shutdown is not repeated";
}

TEST(TcpTransportLifeCycle, WeakSelfOfUnownedTransportIsEmpty) {
    auto cryptor = std::make_shared<Cryptor>();
    TcpTransport transport(std::make_shared<BinaryCodec>(cryptor), cryptor);
    EXPECT_TRUE(transport.getWeakPtrFromThis().expired());
}

// The owner lets go of the transport inside the state callback that one of the transport's own
// I/O handlers triggers: the transport must be destroyed once the handler is done, on the I/O
// thread, without the destructor waiting for the handler it runs in.
TEST(TcpTransportLifeCycle, ReleasedInsideItsOwnHandlerIsDestroyedPromptly) {
    InProcessUaPeer peer;
    auto watch = std::make_shared<LifeTimeWatch>();
    auto owner = makeTransport();
    std::weak_ptr<TcpTransport> observer = owner;
    TransportSettings limits;
    TcpTransportTestAccess::attachConnectedSocket(*owner, peer.port(), limits, watch);

    std::atomic<bool> released{false};
    auto onState = std::make_shared<StateCallback>(
        [&](const std::string&, ConnectionState state, const OperationResult&) {
            if (state == ConnectionState::Disconnected && !released.exchange(true)) {
                owner.reset();
            }
        });
    owner->setCallback(onState);

    const auto start = std::chrono::steady_clock::now();
    TcpTransportTestAccess::postGuarded(*owner, [](TcpTransport& transport) {
        TcpTransportTestAccess::reportDisconnected(transport,
                                                   OperationResult(StatusCode::BadCommunicationError, "peer gone"));
    });
    ASSERT_TRUE(waitUntil([&] { return observer.expired(); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(released);
    EXPECT_TRUE(peer.waitForDisconnect());
}
