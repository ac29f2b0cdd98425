/*
 * Gives the client tests a connection whose inner members are republished as public and whose
 * connect and disconnect can be diverted. While the replace flag is off, both overrides forward to
 * the base class; while it is on, they count the call, append a letter to a shared string and
 * return an operation that is completed on the spot. The helpers that touch connection states or
 * the watch take stateMutex first, and the string has a mutex of its own. Destruction first turns
 * the diversion off, then invalidates the monitor's watch and waits until other holders have let
 * go of it.
 */
#pragma once

#include <opcua/client/Connection.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quarvo::test {

// A connection whose inner state the tests reach, and whose connect and disconnect can be replaced
// by counting stand-ins (the monitor tests).
class TestConnection : public TEV::OpcUa::Connection {
public:
    using Connection::StateChangeCallback;

    TestConnection(const TEV::OpcUa::ClientConfiguration& configuration, StateChangeCallback callback)
        : Connection(configuration, callback)
    {}

    // Stops the status monitor and waits for a check still running, before the stand-ins go.
    ~TestConnection() override
    {
        // Cleared before the wait, so a connect or disconnect that starts from here on takes the
        // base class path and leaves the counters and the string alone.
        replaceConnectDisconnect = false;
        std::shared_ptr<TEV::OpcUa::LifeTimeWatch> monitor;
        {
            // The lock covers just the copying of the pointer. Held during the wait below, it
            // would block a running check that needs stateMutex, and the wait would not end.
            std::lock_guard lock(stateMutex);
            monitor = reconnectLifeTimeWatch;
        }
        if (monitor) {
            monitor->setValid(false);
            // Two owners are expected: the local copy and the connection's own member. A count of
            // 3 means someone else, such as a running check, still holds the watch, so the loop
            // sleeps 1 ms and looks again, without a time limit.
            while (monitor.use_count() > 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Creates the object under shared ownership, since completed() passes a weak pointer to this
    // connection on to its transaction.
    static std::shared_ptr<TestConnection> make(const TEV::OpcUa::ClientConfiguration& configuration,
                                                StateChangeCallback callback = nullptr)
    {
        return std::make_shared<TestConnection>(configuration, callback);
    }

    using Connection::addRequestContext;
    using Connection::callPublishRequestsAfterCreateSubscription;
    using Connection::callStateChangeCallback;
    using Connection::cancelTimers;
    using Connection::checkServerProof;
    using Connection::configuration;
    using Connection::connectionState;
    using Connection::cryptor;
    using Connection::enqueueResponse;
    using Connection::enqueueTask;
    using Connection::getRequestContext;
    using Connection::handlePublishResponse;
    using Connection::initializeRequestHeader;
    using Connection::lastActivitySteady;
    using Connection::makeIdentityToken;
    using Connection::monitoredItemRequests;
    using Connection::nextRequestId;
    using Connection::notificationCallbacks;
    using Connection::onServiceFault;
    using Connection::onTimerCalled;
    using Connection::pendingAcknowledgements;
    using Connection::pendingRequests;
    using Connection::pendingSweepTimers;
    using Connection::processPendingRequests;
    using Connection::publishRequestsOutstanding;
    using Connection::renewSecureChannelCounter;
    using Connection::requestedState;
    using Connection::scheduleProcessingOfPendingRequests;
    using Connection::secureChannelState;
    using Connection::securityMode;
    using Connection::serverCertificate;
    using Connection::serverCertificateDer;
    using Connection::serverMonitoredItemIds;
    using Connection::serverSubscriptionIds;
    using Connection::sessionState;
    using Connection::setLifeTimeWatch;
    using Connection::signForServer;
    using Connection::silenceLimit;
    using Connection::staleConnectLimit;
    using Connection::staleDisconnectLimit;
    using Connection::stateMutex;
    using Connection::subscriptionHandles;
    using Connection::subscriptionRequests;
    using Connection::subscriptionsBeingRecreated;
    using Connection::timers;
    using Connection::touchActivity;
    using Connection::transaction;
    using Connection::transport;

    // Installs a fresh valid watch, as a connect does.
    std::shared_ptr<TEV::OpcUa::LifeTimeWatch> installWatch()
    {
        auto watch = std::make_shared<TEV::OpcUa::LifeTimeWatch>();
        std::lock_guard lock(stateMutex);
        setLifeTimeWatch(watch);
        // The caller shares the watch with the connection, so a test can invalidate it later and
        // observe how the connection reacts.
        return watch;
    }

    void report(TEV::OpcUa::ConnectionState state, const TEV::OpcUa::OperationResult& result)
    {
        // A unique_lock, because the callee receives the lock object itself and can therefore
        // release and retake it, which a lock_guard does not allow.
        std::unique_lock lock(stateMutex);
        callStateChangeCallback(lock, state, result);
    }

    void setStates(TEV::OpcUa::ConnectionState state, TEV::OpcUa::ConnectionState requested)
    {
        // Both states change under one lock, so a thread that reads them under stateMutex cannot
        // see a new state beside an old request.
        std::lock_guard lock(stateMutex);
        connectionState = state;
        requestedState = requested;
    }

    // Makes the last activity lie the given number of milliseconds back.
    void setSilence(uint32_t milliseconds)
    {
        const auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(milliseconds);
        // Stored as the raw tick count of steady_clock, so it compares only with times of that
        // clock. setSilence(5000) stores the moment five seconds ago.
        lastActivitySteady.store(past.time_since_epoch().count());
    }

    // ---- stand-ins for connect and disconnect
    std::atomic<bool> replaceConnectDisconnect{false};
    // Counts diverted calls only; calls forwarded to the base class leave it unchanged. Atomic, so
    // a test can poll it while another thread connects.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // Guards the string below, which unlike the counters is not atomic.
    std::mutex orderMutex;
    // One letter for each diverted call in order of arrival: a disconnect followed by a connect
    // gives "DC".
    std::string order;

    std::shared_future<TEV::OpcUa::OperationResult> connect(TEV::OpcUa::generalCallback callback) override
    {
        if (!replaceConnectDisconnect) {
            return Connection::connect(std::move(callback));
        }
        ++connects;
        {
            std::lock_guard lock(orderMutex);
            order += "C";
        }
        return completed(std::move(callback), TEV::OpcUa::ConnectionState::Connected);
    }

    std::shared_future<TEV::OpcUa::OperationResult> disconnect(bool reconnect, bool deleteSubscriptions,
                                                               TEV::OpcUa::generalCallback callback) override
    {
        if (!replaceConnectDisconnect) {
            return Connection::disconnect(reconnect, deleteSubscriptions, std::move(callback));
        }
        ++disconnects;
        {
            std::lock_guard lock(orderMutex);
            order += "D";
        }
        return completed(std::move(callback), TEV::OpcUa::ConnectionState::Disconnected);
    }

private:
    std::shared_future<TEV::OpcUa::OperationResult> completed(TEV::OpcUa::generalCallback callback,
                                                              TEV::OpcUa::ConnectionState state)
    {
        // The local name hides the base class member that is republished above, so this operation
        // does not replace a transaction the connection holds. The result is set before
        // complete(), which hands back the future for the caller.
        auto transaction =
            std::make_shared<TEV::OpcUa::ConnectionDisconnectContext>(getWeakPtrFromThis(), std::move(callback), state);
        transaction->setResult(TEV::OpcUa::OperationResult(), false);
        return transaction->complete();
    }
};

} // namespace quarvo::test
