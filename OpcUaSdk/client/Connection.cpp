/*
 * Builds a client connection, wires it to its transport and takes it down again. The factories
 * pass a configuration to the constructor, and init() creates the cryptor, the codec and the
 * transport from it; setConfiguration() runs init() again, after a disconnect if the connection is
 * up. Transport events are not handled on the thread that reports them but go through
 * enqueueTask() to a thread pool. Each such task enters a lifetime watch, and the destructor waits
 * until the watches are gone before the members are destroyed. stateMutex is recursive and guards
 * the connection state, while accessMutex guards short reads such as the name.
 */
#include <opcua/client/Connection.h>

#include "ConnectionRequests.h"
#include "FailedAttemptLog.h"

#include <opcua/messages/BinaryCodec.h>
#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/runtime/ThreadPool.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/OpcUaCertificateStore.h>
#include <opcua/transport/TcpTransport.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <type_traits>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace {

// The destructor waits until no task of the connection holds its lifetime watch: the last
// reference dropped inside such a task (a Publish answer delivered while the application lets go
// of the connection) must not run it on that thread.
std::shared_ptr<Connection> ownedConnection(Connection* created)
{
    return std::shared_ptr<Connection>(
        created, Utils::ReleaseWhereWaitingIsSafe<Connection>{"Connection " + created->GetName()});
}

} // namespace

void Connection::ignoreStateChange(std::weak_ptr<Connection>, ConnectionState, const OperationResult&) {}

// Holds the connection weakly, so a late report does not prolong its life; if the connection is
// gone, the URL is logged as empty. Nothing is logged unless a logger named "console" has been
// registered.
void Connection::defaultStateChangeCallback(std::weak_ptr<Connection> connection, ConnectionState state,
                                            const OperationResult& result)
{
    std::string url;
    if (const std::shared_ptr<Connection> locked = connection.lock()) {
        url = locked->getEndpointUrl();
    }
    if (const std::shared_ptr<spdlog::logger> console = spdlog::get("console")) {
        console->info("Default state change callback handler: url = {}, state = {}, , result = {}", url,
                      Utils::toString(state, "en"), result.toString());
    }
}

// ---- factories

std::shared_ptr<Connection> Connection::create()
{
    // A connection made without configuration or callback reports its state changes to nobody; the
    // factories that take a configuration or a URL but no callback log them instead.
    StateChangeCallback callback = &Connection::ignoreStateChange;
    return ownedConnection(new Connection(ClientConfiguration(), callback));
}

std::shared_ptr<Connection> Connection::create(StateChangeCallback& callback)
{
    return ownedConnection(new Connection(ClientConfiguration(), callback));
}

std::shared_ptr<Connection> Connection::create(const ClientConfiguration& configuration)
{
    StateChangeCallback callback = &Connection::defaultStateChangeCallback;
    return ownedConnection(new Connection(configuration, callback));
}

std::shared_ptr<Connection> Connection::create(const ClientConfiguration& configuration, StateChangeCallback callback)
{
    return ownedConnection(new Connection(configuration, callback));
}

std::shared_ptr<Connection> Connection::create(const std::string& endpointUrl, bool createSession)
{
    StateChangeCallback callback = &Connection::defaultStateChangeCallback;
    return ownedConnection(new Connection(ClientConfiguration(endpointUrl, createSession), callback));
}

// ---- construction and set-up

Connection::Connection(const ClientConfiguration& newConfiguration, StateChangeCallback& callback)
{
    // The configuration must be in place before init(), which reads the name and the transport
    // settings from it.
    configuration = newConfiguration;
    stateChangeCallback = callback;
    failedAttempts = std::make_unique<FailedAttemptLog>();
    nextRequestId = configuration.connectionSettings.transportSettings.newChannelRequestId;
    touchActivity();
    init();
}

std::string Connection::sourceLocation(int line) const { return fmt::format("OpcUaSdk/Connection:{}", line); }

// Stores the steady clock's raw tick count, so the time can be written and read without
// stateMutex, and a change of the wall clock does not distort the silence that
// millisecondsSinceActivity() measures.
void Connection::touchActivity()
{
    lastActivitySteady.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

uint32_t Connection::millisecondsSinceActivity() const
{
    const auto last =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastActivitySteady.load()));
    const auto silence = std::chrono::steady_clock::now() - last;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());
}

// Takes the caller's pointer by reference and leaves it null. The shutdown flag is set before the
// disconnect, and an exception from either is only logged, so that the release still happens and
// the destructor can call this too. A null pointer is accepted.
void Connection::shutDownTransport(std::shared_ptr<Transport>& old)
{
    if (!old) {
        return;
    }
    try {
        old->setShutdownFlag(true);
        old->disconnect(false);
    } catch (const std::exception& error) {
        spdlog::warn("{}: got error disconnecting transport: {} at {}", GetName(), error.what(),
                     sourceLocation(__LINE__));
    }
    old.reset();
}

// Brings the connection to its starting state, for the constructor and again whenever the
// configuration is replaced. setConfiguration() calls it with stateMutex held, which works because
// the mutex is recursive. The old transport is removed in every case, but a new one is built only
// if the operation gate was passed.
void Connection::init()
{
    {
        std::lock_guard access(accessMutex);
        name = configuration.getName();
    }
    // The default callback captures a copy of the name and not the connection, so it stays usable
    // without one.
    const std::string connectionName = GetName();
    namespaceManagerUpdatedCallback = [connectionName](std::shared_ptr<NamespaceManager>) {
        spdlog::trace("{}: using default callback handler for namespace manager change event.", connectionName);
    };

    std::unique_lock lock(stateMutex);
    // The outcome is kept for later because the old transport has to go whether or not the gate
    // was passed.
    const bool gatePassed = passOperationGate(lock);
    // The previous transport is shut down before it is released, so its socket and handlers end with it.
    std::shared_ptr<Transport> old = std::exchange(transport, nullptr);
    shutDownTransport(old);
    lastReportedState = ConnectionState::Invalid;
    lastReportedResult = OperationResult(StatusCode::BadInvalidState, "Initial result");

    // When this is skipped the transport stays null, a case that getConfiguration() and
    // getSecureChannelToken() allow for.
    if (gatePassed && !shuttingDown) {
        operationInProgress = true;
        touchActivity();
        monitoredState = ConnectionState::Disconnected;
        cancelTimers(lock);
        // The reconnect watch outlives a change of configuration, so reconnecting is set up here
        // once and not a second time when init() runs again.
        if (!reconnectLifeTimeWatch) {
            reconnectLifeTimeWatch = std::make_shared<LifeTimeWatch>();
            reconnectTimerScheduled = false;
            scheduleReconnect();
        }
        const TransportSettings& settings = configuration.connectionSettings.transportSettings;
        nextRequestId = settings.newChannelRequestId;
        nextMonitoredItemHandle = 1;
        nextSubscriptionHandle = 1;
        // A connection whose configuration is replaced keeps its subscriptions and items: handles
        // given from now on follow theirs, or a new subscription would take the place of an old one.
        const auto following = [](uint32_t highest) { return highest < 0xFFFFFFFEu ? highest + 1 : 1u; };
        // The last key is the highest handle, as the callbacks are ordered by handle. With none
        // left the counter stays at 1.
        if (!notificationCallbacks.empty()) {
            nextSubscriptionHandle = following(notificationCallbacks.rbegin()->first);
        }
        // Items can be known from their create requests, from the server's ids, or from both, so
        // the counter must pass the highest handle of either source. Requests with handles 3 and 7
        // and a highest server entry of 5 give 8.
        for (const auto& [subscription, items] : monitoredItemRequests) {
            for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
                nextMonitoredItemHandle =
                    std::max(nextMonitoredItemHandle, following(item.monitoringParameters.clientHandle));
            }
        }
        if (!serverMonitoredItemIds.empty()) {
            nextMonitoredItemHandle =
                std::max(nextMonitoredItemHandle, following(serverMonitoredItemIds.rbegin()->first));
        }
        // Codec and transport share this one cryptor, and getMyCertificate() asks it for the
        // application's certificate. A new configuration gets a new cryptor, so no key state is
        // carried over.
        cryptor = std::make_shared<Cryptor>();
        codec = std::make_shared<BinaryCodec>(cryptor);
        // The sequence number settings are applied before the transport receives the codec, so the
        // first message is already numbered by them.
        codec->setMaxUseableSequenceNumber(settings.maxUseableSequenceNumber);
        codec->setSequenceNumber(settings.newChannelStartingSequenceNumber);
        codec->setStartingSequenceNumberAfterMaxUsed(settings.startingSequenceNumberAfterMaxUsed);
        transport = std::make_shared<TcpTransport>(codec, cryptor);
        transport->setConfiguration(settings);
        transport->setName("Transport " + connectionName);
        setCallbacksFromTransport();
        operationInProgress = false;
    }
    lock.unlock();
    // Wakes the threads waiting in passOperationGate(), which then check the flags again for
    // themselves.
    operationFinished.notify_all();
    dataChangesReceived = false;
    receivedResponses = 0;
}

// Waits until no operation is in progress and tells whether the caller may start one. The caller
// must hold the lock and has to set operationInProgress itself before letting go of it, as nothing
// is reserved here.
bool Connection::passOperationGate(std::unique_lock<std::recursive_mutex>& lock)
{
    // The deadline is fixed before the loop, so repeated or spurious wake-ups do not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(operationWaitTimeout);
    while (operationInProgress && !shuttingDown) {
        if (operationFinished.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    // The flags decide, not the timeout: an operation that ended just as the time ran out still
    // lets the caller pass.
    return !operationInProgress && !shuttingDown;
}

// ---- configuration

void Connection::setConfiguration(const ClientConfiguration& newConfiguration)
{
    std::unique_lock lock(stateMutex);
    // A running connect or disconnect finishes first: its steps read the configuration and the
    // transport that init replaces.
    if ((connectionState == ConnectionState::Connecting || connectionState == ConnectionState::Disconnecting) &&
        transaction && !transaction->completed()) {
        // The future is copied under the lock and awaited without it, because the running
        // transaction needs stateMutex to come to its end.
        std::shared_future<OperationResult> running = transaction->getFuture();
        lock.unlock();
        if (running.wait_for(std::chrono::milliseconds(operationWaitTimeout)) != std::future_status::ready) {
            spdlog::warn(
                "{}: the running transaction did not end within {} ms, applying the configuration all the same",
                GetName(), operationWaitTimeout);
        }
        lock.lock();
    }
    // The state is read again after the wait, since the transaction may meanwhile have ended in a
    // connected state.
    if (connectionState != ConnectionState::Connected) {
        configuration = newConfiguration;
        init();
        return;
    }
    lock.unlock();
    // A live connection is closed first, and the new configuration is applied once the disconnect
    // reports back. It is captured by value because the caller's object may be gone by then.
    disconnect(false, true, [this, copy = newConfiguration](std::weak_ptr<Connection>, const OperationResult&) {
        // init() locks stateMutex again; holding it here keeps other threads from seeing the new
        // configuration together with the old transport.
        std::unique_lock relock(stateMutex);
        configuration = copy;
        init();
        connect(&Connection::handleConnectDisconnect);
    });
}

ClientConfiguration Connection::getConfiguration()
{
    std::lock_guard lock(stateMutex);
    ClientConfiguration copy = configuration;
    // While a transport exists, its settings replace the configured ones in the copy, so the
    // caller sees the values in use.
    if (transport) {
        copy.connectionSettings.transportSettings = transport->getConfiguration();
    }
    return copy;
}

// ---- accessors

std::string Connection::GetName() const
{
    // The name has its own mutex so that a log line need not wait for an operation that holds
    // stateMutex.
    std::lock_guard access(accessMutex);
    return name;
}

std::string Connection::getEndpointUrl()
{
    std::lock_guard lock(stateMutex);
    return configuration.serverInfo.endpointUrl;
}

bool Connection::isConnected()
{
    std::lock_guard lock(stateMutex);
    return connectionState == ConnectionState::Connected;
}

bool Connection::isDisconnected()
{
    std::lock_guard lock(stateMutex);
    return connectionState == ConnectionState::Disconnected;
}

bool Connection::isConnecting()
{
    std::lock_guard lock(stateMutex);
    return connectionState == ConnectionState::Connecting;
}

ConnectionState Connection::getSessionState()
{
    std::lock_guard lock(stateMutex);
    return sessionState;
}

void Connection::setContext(std::any& value)
{
    std::lock_guard access(accessMutex);
    context = value;
}

std::any Connection::getContext() const
{
    std::lock_guard access(accessMutex);
    return context;
}

std::weak_ptr<LifeTimeWatch> Connection::getLifeTimeWatch() const { return currentLifeTimeWatch(); }

std::shared_ptr<LifeTimeWatch> Connection::currentLifeTimeWatch() const
{
    std::lock_guard access(accessMutex);
    return lifeTimeWatch;
}

void Connection::setLifeTimeWatch(std::shared_ptr<LifeTimeWatch> watch)
{
    std::shared_ptr<LifeTimeWatch> previous;
    {
        std::lock_guard access(accessMutex);
        previous = std::exchange(lifeTimeWatch, std::move(watch));
    }
    // The previous watch may complete its transaction when released; never under accessMutex.
    previous.reset();
}

std::weak_ptr<Connection> Connection::getWeakPtrFromThis() { return weak_from_this(); }

// Gives an owning reference, or an empty pointer when the connection is already being destroyed,
// so callers must test the result. The check of weakSelf alone is not enough: the last owner may
// let go right after it, and shared_from_this() then throws, which is caught.
std::shared_ptr<Connection> Connection::getSelfReference()
{
    std::weak_ptr<Connection> self;
    {
        std::lock_guard lock(stateMutex);
        self = weakSelf;
    }
    if (self.expired()) {
        return {};
    }
    try {
        return shared_from_this();
    } catch (const std::exception& error) {
        spdlog::error("{}: failed to get a reference to the Connection object, might be being deleted. Error: {}",
                      GetName(), error.what());
        return {};
    }
}

ChannelSecurityToken Connection::getSecureChannelToken()
{
    std::shared_ptr<Transport> current;
    {
        std::lock_guard lock(stateMutex);
        // The copied pointer keeps the transport alive for the call below even if init() replaces
        // it meanwhile, and the call runs without stateMutex.
        current = transport;
    }
    if (!current) {
        // Without a transport the token has channel id 0 and token id 0.
        ChannelSecurityToken empty;
        empty.SecureChannelId = 0;
        empty.TokenId = 0;
        empty.CreatedAt = DateTime(true);
        empty.RevisedLifetime = 5000;
        return empty;
    }
    return current->getSecureChannelToken();
}

void Connection::SetNamespaceManagerUpdatedCallback(std::function<void(std::shared_ptr<NamespaceManager>)> callback)
{
    std::lock_guard lock(stateMutex);
    namespaceManagerUpdatedCallback = std::move(callback);
}

std::shared_future<OperationResult> Connection::listen(const std::any&, const std::string&)
{
    // The promise is destroyed on return, so the future is ready at once and its get() throws
    // std::future_error with broken_promise.
    std::promise<OperationResult> abandoned;
    return abandoned.get_future().share();
}

std::shared_future<OperationResult> Connection::stopListen(const std::any&)
{
    std::promise<OperationResult> abandoned;
    return abandoned.get_future().share();
}

// Serves as completion callback where the connection itself starts a connect or disconnect, as in
// setConfiguration() and the destructor.
void Connection::handleConnectDisconnect(std::weak_ptr<Connection>, const OperationResult& result)
{
    if (const std::shared_ptr<spdlog::logger> console = spdlog::get("console")) {
        console->info("Default per connect/disconnect call callback handler: result = {}", result.toString());
    }
}

// ---- transport wiring

void Connection::setCallbacksFromTransport()
{
    // The callback holds a plain pointer, so the transport does not keep alive the connection that
    // owns it.
    auto stateCallback = std::make_shared<StateCallback>(
        [this](const std::string& transportName, ConnectionState state, const OperationResult& result) {
            onTransportStateChange(transportName, state, result);
        });
    transport->setCallback(stateCallback);

// Registers a typed callback for one response type. The braces give each expansion its own scope,
// so the name callback can be used again by the next one.
#define TEV_OPCUA_WIRE_RESPONSE(Response)                                                                              \
    {                                                                                                                  \
        auto callback = std::make_shared<ResponseCallback<Response>>(                                                  \
            [this](std::shared_ptr<Response>& response) { return enqueueResponse(response); });                        \
        transport->setCallback(callback);                                                                              \
    }
    TEV_OPCUA_CONNECTION_RESPONSES(TEV_OPCUA_WIRE_RESPONSE)
#undef TEV_OPCUA_WIRE_RESPONSE
}

// Runs the work on the callback thread pool, provided that the lifetime watch current at the time
// of queueing still exists when its turn comes. With onlyWhileValid it must also still be valid. A
// queued task holds the watch weakly and so does not delay destruction. The text in what is kept
// as a plain pointer and must outlive the task, as a string literal does. A missing pool is
// reported by an exception, not by the return value.
bool Connection::enqueueTask(std::function<void()> work, const char* what, bool onlyWhileValid)
{
    const std::weak_ptr<LifeTimeWatch> weakWatch = currentLifeTimeWatch();
    const std::shared_ptr<ThreadPool> pool = Utils::getCallbackThreadPool();
    if (!pool) {
        throw CriticalErrorException("enqueue on stopped ThreadPool");
    }
    pool->enqueue([this, weakWatch, work = std::move(work), what, onlyWhileValid]() {
        // Held until the lambda ends, error handling included, so the destructor's wait covers
        // each use of this in here.
        const LifeTimeWatch::Handler watch = LifeTimeWatch::enter(weakWatch);
        if (!watch || (onlyWhileValid && !watch->isValid())) {
            return;
        }
        // An exception must not leave the task: its future is never read, and the watch must end.
        try {
            work();
        } catch (const OperationResult& error) {
            spdlog::error("{}: processing of {} failed: {}", GetName(), what, error.toString());
            onTaskFailure(error);
        } catch (const std::exception& error) {
            spdlog::error("{}: processing of {} failed: {}", GetName(), what, error.what());
            onTaskFailure(OperationResult(StatusCode::BadInternalError, error.what()));
        } catch (...) {
            spdlog::error("{}: processing of {} failed with an unknown exception", GetName(), what);
            onTaskFailure(OperationResult(StatusCode::BadInternalError, "unknown exception"));
        }
    });
    return true;
}

void Connection::onTransportStateChange(const std::string& transportName, ConnectionState state,
                                        const OperationResult& result)
{
    // A report that arrives under an invalidated watch belongs to a channel the connection has
    // already let go of (a disconnect, or a new connect after it): acting on it would end the
    // attempt that runs now.
    enqueueTask([this, transportName, state, result]() { processTransportStateChange(transportName, state, result); },
                "a transport state change", true);
}

// Ends a connection attempt whose task has thrown, since nothing else might complete its
// transaction. It acts only while connecting, with an open transaction that aims at the connected
// state; in other states the failure has just been logged.
void Connection::onTaskFailure(const OperationResult& failure)
{
    try {
        std::unique_lock lock(stateMutex);
        if (connectionState == ConnectionState::Connecting && transaction && !transaction->completed() &&
            transaction->getDesiredState() == ConnectionState::Connected) {
            OperationResult result = failure;
            // A thrown result may carry a good status, which would make the failed attempt look
            // successful; its text is kept under a bad status.
            if (result.isGood()) {
                result = OperationResult(StatusCode::BadInternalError, result.text);
            }
            finishConnectionAttempt(lock, ConnectionState::Disconnected, result);
        }
    } catch (const std::exception& error) {
        spdlog::error("{}: ending the attempt after a failed task failed: {}", GetName(), error.what());
    }
    // Placed after the try block, so waiting threads are woken even if ending the attempt failed,
    // and after stateMutex has been released.
    operationFinished.notify_all();
}

// ---- destruction

// The watch counts the handlers that run and the last one to end completes the disconnection, so
// the future alone tells when it has ended; this wait only bounds it.
bool Connection::waitForDisconnection(const std::shared_future<OperationResult>& disconnection,
                                      std::chrono::milliseconds limit) const
{
    // An invalid future means that there is no disconnection to wait for, which counts as
    // finished.
    if (!disconnection.valid()) {
        return true;
    }
    // A negative limit is raised to zero and so becomes a plain poll.
    return disconnection.wait_for(std::max(limit, std::chrono::milliseconds(0))) == std::future_status::ready;
}

// Takes the connection down in a fixed order: stop new work, disconnect, drop its own references
// to the watches, wait for the running tasks, and release the transport last. Both waits have no
// upper limit and log a critical message about every ten seconds, because going on earlier would
// destroy members that a task still uses.
Connection::~Connection()
{
    const std::string connectionName = GetName();
    spdlog::info("{}: deleting Connection.", connectionName);
    std::cout << "Deleting Connection object " << connectionName << std::endl;
    const auto started = std::chrono::steady_clock::now();

    {
        std::lock_guard lock(stateMutex);
        // Tasks queued with onlyWhileValid are dropped from here on, and shuttingDown makes
        // passOperationGate() refuse new operations.
        if (lifeTimeWatch) {
            lifeTimeWatch->setValid(false);
        }
        shuttingDown = true;
    }
    operationFinished.notify_all();

    // Weak references, because strong ones would keep the watches alive and the wait below would
    // not end.
    std::weak_ptr<LifeTimeWatch> transactionWatch;
    std::weak_ptr<LifeTimeWatch> transportWatch;
    std::weak_ptr<LifeTimeWatch> reconnectWatch;
    try {
        std::shared_future<OperationResult> last = disconnect(false, true, &Connection::handleConnectDisconnect);
        {
            std::lock_guard lock(stateMutex);
            transactionWatch = lifeTimeWatch;
            transportWatch = transportLifeTimeWatch;
        }
        while (!waitForDisconnection(last, std::chrono::seconds(10))) {
            spdlog::critical("{}: the last disconnection of the Connection object takes too long.", connectionName);
        }
    } catch (const std::exception& error) {
        spdlog::error("{}: final disconnect failed: {}", connectionName, error.what());
    }

    {
        std::lock_guard lock(stateMutex);
        if (transportLifeTimeWatch) {
            transportLifeTimeWatch->setValid(false);
        }
        // If the watch noted after the disconnect has already gone, the one held now, if there is
        // one, is waited for instead.
        if (!transactionWatch.lock()) {
            transactionWatch = lifeTimeWatch;
        }
        if (!transportWatch.lock()) {
            transportWatch = transportLifeTimeWatch;
        }
        reconnectWatch = reconnectLifeTimeWatch;
        // The connection's own references must go, or the watches would not expire in the loop
        // below.
        transportLifeTimeWatch.reset();
        reconnectLifeTimeWatch.reset();
    }
    // Called after the lock's scope has closed, because releasing the watch may complete a
    // transaction.
    setLifeTimeWatch(nullptr);

    // The members stay until no task holds a watch any more: a task still running uses them.
    const auto waitStarted = std::chrono::steady_clock::now();
    auto nextReport = waitStarted + std::chrono::seconds(10);
    while (!transactionWatch.expired() || !transportWatch.expired() || !reconnectWatch.expired()) {
        timespec pause{0, 1000000};
        // A signal can interrupt the pause of one millisecond; nanosleep then writes the remaining
        // time back, and the loop sleeps just that rest.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        if (std::chrono::steady_clock::now() >= nextReport) {
            spdlog::critical("{}: Connection object takes too long to delete.", connectionName);
            nextReport += std::chrono::seconds(10);
        }
    }

    // The transport goes after the last task, as a running task may still use it. It is taken out
    // under the lock but shut down without it.
    std::shared_ptr<Transport> old;
    {
        std::lock_guard lock(stateMutex);
        old = std::exchange(transport, nullptr);
    }
    shutDownTransport(old);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    spdlog::info("[{}]: Connection deleted in {} microseconds", connectionName, elapsed.count());
}

} // namespace TEV::OpcUa
