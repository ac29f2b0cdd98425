#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opcua/client/ClientConfiguration.h>
#include <opcua/client/ClientContext.h>
#include <opcua/transport/ConnectDisconnectContext.h>
#include <opcua/runtime/ConnectionState.h>
#include <opcua/transport/LifeTimeWatch.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/runtime/HostNameResolution.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/transport/Transport.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>

namespace Botan {
class X509_Certificate;
}

// The responses a connection takes from its transport.
#define TEV_OPCUA_CONNECTION_RESPONSES(X)                                                                              \
    X(OpenSecureChannelResponse)                                                                                       \
    X(FindServersResponse)                                                                                             \
    X(GetEndpointsResponse)                                                                                            \
    X(CloseSecureChannelResponse)                                                                                      \
    X(ServiceFaultResponse)                                                                                            \
    X(CreateSessionResponse)                                                                                           \
    X(ActivateSessionResponse)                                                                                         \
    X(CloseSessionResponse)                                                                                            \
    X(BrowseResponse)                                                                                                  \
    X(BrowseNextResponse)                                                                                              \
    X(ReadResponse)                                                                                                    \
    X(HistoryReadResponse)                                                                                             \
    X(HistoryUpdateResponse)                                                                                           \
    X(CallResponse)                                                                                                    \
    X(WriteResponse)                                                                                                   \
    X(CreateSubscriptionResponse)                                                                                      \
    X(DeleteSubscriptionsResponse)                                                                                     \
    X(CreateMonitoredItemsResponse)                                                                                    \
    X(DeleteMonitoredItemsResponse)                                                                                    \
    X(PublishResponse)

// Every request kind a pending record can carry, with its response class.
#define TEV_OPCUA_SERVICE_KINDS(X)                                                                                     \
    X(FindServersRequest, FindServersResponse)                                                                         \
    X(GetEndpointsRequest, GetEndpointsResponse)                                                                       \
    X(OpenSecureChannelRequest, OpenSecureChannelResponse)                                                             \
    X(CloseSecureChannelRequest, CloseSecureChannelResponse)                                                           \
    X(CreateSessionRequest, CreateSessionResponse)                                                                     \
    X(ActivateSessionRequest, ActivateSessionResponse)                                                                 \
    X(CloseSessionRequest, CloseSessionResponse)                                                                       \
    X(BrowseRequest, BrowseResponse)                                                                                   \
    X(BrowseNextRequest, BrowseNextResponse)                                                                           \
    X(TranslateBrowsePathsToNodeIdsRequest, TranslateBrowsePathsToNodeIdsResponse)                                     \
    X(ReadRequest, ReadResponse)                                                                                       \
    X(HistoryReadRequest, HistoryReadResponse)                                                                         \
    X(WriteRequest, WriteResponse)                                                                                     \
    X(HistoryUpdateRequest, HistoryUpdateResponse)                                                                     \
    X(CallRequest, CallResponse)                                                                                       \
    X(CreateMonitoredItemsRequest, CreateMonitoredItemsResponse)                                                       \
    X(ModifyMonitoredItemsRequest, ModifyMonitoredItemsResponse)                                                       \
    X(SetMonitoringModeRequest, SetMonitoringModeResponse)                                                             \
    X(SetTriggeringRequest, SetTriggeringResponse)                                                                     \
    X(DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse)                                                       \
    X(CreateSubscriptionRequest, CreateSubscriptionResponse)                                                           \
    X(ModifySubscriptionRequest, ModifySubscriptionResponse)                                                           \
    X(SetPublishingModeRequest, SetPublishingModeResponse)                                                             \
    X(PublishRequest, PublishResponse)                                                                                 \
    X(RepublishRequest, RepublishResponse)                                                                             \
    X(TransferSubscriptionsRequest, TransferSubscriptionsResponse)                                                     \
    X(DeleteSubscriptionsRequest, DeleteSubscriptionsResponse)

// The services callers send through Connection::send.
#define TEV_OPCUA_SENDABLE_SERVICES(X)                                                                                 \
    X(FindServersRequest, FindServersResponse)                                                                         \
    X(GetEndpointsRequest, GetEndpointsResponse)                                                                       \
    X(ReadRequest, ReadResponse)                                                                                       \
    X(HistoryReadRequest, HistoryReadResponse)                                                                         \
    X(HistoryUpdateRequest, HistoryUpdateResponse)                                                                     \
    X(WriteRequest, WriteResponse)                                                                                     \
    X(CallRequest, CallResponse)                                                                                       \
    X(BrowseRequest, BrowseResponse)                                                                                   \
    X(BrowseNextRequest, BrowseNextResponse)                                                                           \
    X(PublishRequest, PublishResponse)                                                                                 \
    X(DeleteSubscriptionsRequest, DeleteSubscriptionsResponse)                                                         \
    X(DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse)

namespace TEV::OpcUa {
class Codec;
class Cryptor;
class FailedAttemptLog;
class IpAddressResolver;
class OpcUaCertificateStore;
struct TypeDiscoveryServices;

// One client connection to an OPC UA server: its own configuration, the secure transport with
// codec and cryptor, the connection, channel and session states, the timers it armed and the
// lifetime tokens it hands to its asynchronous callbacks.
//
// Connections are owned by shared pointers made by the create factories. Transport handlers, pool
// tasks and timer tasks hold the connection by plain pointer together with a weak pointer to one of
// its LifeTimeWatch tokens and do nothing once that token is gone; the destructor invalidates the
// tokens and waits until no task holds one.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using StateChangeCallback = std::function<void(std::weak_ptr<Connection>, ConnectionState, const OperationResult&)>;

    // The steps of a connect attempt.
    enum class Action : uint8_t {
        SecureChannelOnly = 0,
        ResolveFindServersHost = 1,
        CallFindServers = 3,
        ResolveGetEndpointsHost = 4,
        CallGetEndpoints = 5,
        ResolveCreateSessionHost = 6,
        CallCreateSession = 7,
        CallActivateSession = 8,
        RecreateSubscriptions = 9,
        RecreateMonitoredItems = 10,
    };

    static std::shared_ptr<Connection> create();
    static std::shared_ptr<Connection> create(StateChangeCallback& callback);
    static std::shared_ptr<Connection> create(const ClientConfiguration& configuration);
    static std::shared_ptr<Connection> create(const ClientConfiguration& configuration, StateChangeCallback callback);
    static std::shared_ptr<Connection> create(const std::string& endpointUrl, bool createSession);

    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual std::shared_future<OperationResult> connect(generalCallback callback);
    virtual std::shared_future<OperationResult> disconnect(bool reconnect, bool deleteSubscriptions,
                                                           generalCallback callback);
    // Waits at most limit for a disconnection of this connection to complete; true once it has.
    // The same as the future's own bounded wait.
    bool waitForDisconnection(const std::shared_future<OperationResult>& disconnection,
                              std::chrono::milliseconds limit) const;
    // A client does not listen: both give a future whose promise was abandoned.
    virtual std::shared_future<OperationResult> listen(const std::any& context, const std::string& url);
    virtual std::shared_future<OperationResult> stopListen(const std::any& context);

    // The state-change callbacks of the factories: the first logs each reported change on the
    // "console" logger, when there is one; the second ignores them.
    static void defaultStateChangeCallback(std::weak_ptr<Connection> connection, ConnectionState state,
                                           const OperationResult& result);
    static void ignoreStateChange(std::weak_ptr<Connection> connection, ConnectionState state,
                                  const OperationResult& result);

    // Logs the result of a connect or disconnect on the "console" logger, when there is one.
    static void handleConnectDisconnect(std::weak_ptr<Connection> connection, const OperationResult& result);

    void setConfiguration(const ClientConfiguration& newConfiguration);
    ClientConfiguration getConfiguration();

    std::string GetName() const;
    std::string getEndpointUrl();
    bool isConnected();
    bool isDisconnected();
    bool isConnecting();
    ConnectionState getSessionState();
    void setContext(std::any& value);
    std::any getContext() const;
    std::weak_ptr<LifeTimeWatch> getLifeTimeWatch() const;
    std::weak_ptr<Connection> getWeakPtrFromThis();
    std::shared_ptr<Connection> getSelfReference();
    ChannelSecurityToken getSecureChannelToken();

    void SetStateChangeCallback(StateChangeCallback callback);
    void SetNamespaceManagerUpdatedCallback(std::function<void(std::shared_ptr<NamespaceManager>)> callback);
    // The namespace manager of the last successful server-information run (empty before it).
    std::shared_ptr<NamespaceManager> getNamespaceManager();
    void setNamespaceManager(std::shared_ptr<NamespaceManager> manager);

    // Service requests. The future is given the response after the callback has run; a request the
    // transport refuses gives a ready future with BadInternalError while the callback learns the reason.
#define TEV_OPCUA_DECLARE_SEND(Request, Response)                                                                      \
    std::future<std::shared_ptr<Response>> send(std::shared_ptr<Request>& request,                                     \
                                                ServiceCallback<Request, Response> callback = nullptr);
    TEV_OPCUA_SENDABLE_SERVICES(TEV_OPCUA_DECLARE_SEND)
#undef TEV_OPCUA_DECLARE_SEND
    uint32_t getNumberOfPendingRequests();

    // ---- Subscriptions and monitored items
    // Callers address subscriptions and items only by client handles: a request's clientHandle
    // (subscriptions) or monitoringParameters.clientHandle (items) left at 0xFFFFFFFF gets the next
    // number of the connection's counter (each counter starts at 1). The connection remembers every
    // subscription and item it created and creates them again after each reconnect; the values keep
    // arriving under the same client handles.
    using NotificationCallback = std::function<void(NotificationMessage&)>;

    // Creates a subscription. Its response carries the client handle in subscriptionId. The
    // notification callback gets every notification message of the subscription (on a callback-pool
    // thread, without any connection lock held), the bad-status values of items the server refused
    // and, when the connection is lost after values arrived, one BadDisconnect value per item. With
    // allowOffline while the session is not up, the request is remembered, created by the next
    // connect, and the call completes at once with GoodCompletesAsynchronously (the callback has run
    // when send returns).
    std::future<std::shared_ptr<CreateSubscriptionResponse>>
    send(std::shared_ptr<CreateSubscriptionRequest>& request, const NotificationCallback& notificationCallback,
         bool allowOffline, ServiceCallback<CreateSubscriptionRequest, CreateSubscriptionResponse> callback = nullptr);
    // Creates monitored items in the subscription whose client handle is request->subscriptionId.
    // Each result's monitoredItemId is the item's client handle. Off-line (see above) the items are
    // remembered with the callback, which is then called again with the answer of every later
    // (re-)creation; a second off-line call for the same subscription adds its items to the first.
    // Requests with more items than the server takes in one call are sent in parts; the caller gets
    // one response with a result per item, in request order.
    std::future<std::shared_ptr<CreateMonitoredItemsResponse>>
    send(std::shared_ptr<CreateMonitoredItemsRequest>& request, bool allowOffline,
         ServiceCallback<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse> callback = nullptr);
    // The number of subscriptions and monitored items the connection remembers.
    size_t getNumberOfSubscriptions();
    size_t getNumberOfMonitoredItems();

    // Callbacks for callers that only wait on the future.
    bool onFindServersResponse(std::shared_ptr<FindServersRequest>&, std::shared_ptr<FindServersResponse>&)
    {
        return true;
    }
    bool onGetEndpointsResponse(std::shared_ptr<GetEndpointsRequest>&, std::shared_ptr<GetEndpointsResponse>&)
    {
        return true;
    }
    bool onReadResponse(std::shared_ptr<ReadRequest>&, std::shared_ptr<ReadResponse>&) { return true; }
    bool onHistoryReadResponse(std::shared_ptr<HistoryReadRequest>&, std::shared_ptr<HistoryReadResponse>&)
    {
        return true;
    }
    bool onWriteResponse(std::shared_ptr<WriteRequest>&, std::shared_ptr<WriteResponse>&) { return true; }
    bool onCallResponse(std::shared_ptr<CallRequest>&, std::shared_ptr<CallResponse>&) { return true; }
    bool onBrowseResponse(std::shared_ptr<BrowseRequest>&, std::shared_ptr<BrowseResponse>&) { return true; }
    bool onBrowseNextResponse(std::shared_ptr<BrowseNextRequest>&, std::shared_ptr<BrowseNextResponse>&)
    {
        return true;
    }
    bool onCreateSubscriptionResponse(std::shared_ptr<CreateSubscriptionRequest>&,
                                      std::shared_ptr<CreateSubscriptionResponse>&)
    {
        return true;
    }
    bool onCreateMonitoredItemsResponse(std::shared_ptr<CreateMonitoredItemsRequest>&,
                                        std::shared_ptr<CreateMonitoredItemsResponse>&)
    {
        return true;
    }
    bool onDeleteSubscriptionsResponse(std::shared_ptr<DeleteSubscriptionsRequest>&,
                                       std::shared_ptr<DeleteSubscriptionsResponse>&)
    {
        return true;
    }
    bool onDeleteMonitoredItemsResponse(std::shared_ptr<DeleteMonitoredItemsRequest>&,
                                        std::shared_ptr<DeleteMonitoredItemsResponse>&)
    {
        return true;
    }

    // Type discovery: walks through the server's data-type hierarchy that register what they find
    // in the given namespace manager, level by level from the given nodes (level 0 for a start).
    // They wait for no answer on the calling thread; done is called once at the end.
    void readPrimitiveSubtypes(std::shared_ptr<const ClientConfiguration> configuration,
                               std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes,
                               std::vector<QualifiedName> names, int32_t level,
                               std::function<void(OperationResult)> done);
    void readEnumerations(std::shared_ptr<const ClientConfiguration> configuration,
                          std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                          std::function<void(OperationResult)> done);
    void readDataTypeDefinitions(std::shared_ptr<const ClientConfiguration> configuration,
                                 std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                                 std::function<void(OperationResult)> done);

    // Certificates.
    void setCertificateStore(std::shared_ptr<OpcUaCertificateStore> store);
    std::shared_ptr<OpcUaCertificateStore> getCertificateStore();
    ByteString getMyCertificate(uint8_t maxChainLength);
    OperationResult validateRemoteCertificate(std::string endpointUrl);
    std::shared_ptr<Botan::X509_Certificate> getServerCertificate();
    std::vector<std::shared_ptr<Botan::X509_Certificate>> getServerCertificates();
    ByteString getDerEncodedServerCertificate();

protected:
    Connection(const ClientConfiguration& configuration, StateChangeCallback& callback);

    void init();
    void setCallbacksFromTransport();

    // The operation gate: passes when no other long operation runs (waiting at most
    // operationWaitTimeout) and the connection is not shutting down; the caller holds the lock.
    // Whoever then sets operationInProgress clears it on each of its ways out and notifies
    // operationFinished after letting go of the lock.
    bool passOperationGate(std::unique_lock<std::recursive_mutex>& lock);

    // State-change notification.
    void callStateChangeCallback(std::unique_lock<std::recursive_mutex>& lock, ConnectionState state,
                                 const OperationResult& result);
    void callStateChangeCallback(const std::string& url, ConnectionState state, const OperationResult& result);
    StateChangeCallback currentStateChangeCallback() const;
    std::shared_ptr<LifeTimeWatch> currentLifeTimeWatch() const;
    void setLifeTimeWatch(std::shared_ptr<LifeTimeWatch> watch);

    // Timers and the reconnect status monitor.
    bool scheduleReconnect();
    void onTimerCalled(uint32_t timerId);
    void cancelTimers(std::unique_lock<std::recursive_mutex>& lock);
    void checkConnectionStatus(uint32_t timerId);
    // The steps of one status check, with the state mutex held. Judges the connection's state and
    // ends a hung transaction; false when a reconnect must wait (connected and heard from, or a
    // connect in progress).
    bool judgeConnectionState(std::unique_lock<std::recursive_mutex>& lock, uint32_t silence, uint32_t limit,
                              const std::string& connectionName);
    // Ends the running transaction with BadTimeout (the lock is let go meanwhile, as its callbacks
    // take it); `forget` drops it afterwards.
    void cancelStaleTransaction(std::unique_lock<std::recursive_mutex>& lock, bool overwrite, bool forget,
                                const std::string& connectionName);
    // Drops a completed transaction, completes one older than its state's limit.
    void reviewTransaction(std::unique_lock<std::recursive_mutex>& lock, uint32_t limit,
                           const std::string& connectionName);
    // Connects again, or first disconnects (waiting a second at most) and connects from the
    // disconnect's callback; the lock is let go meanwhile.
    void reconnectFromMonitor(std::unique_lock<std::recursive_mutex>& lock, uint32_t timerId,
                              ConnectionState reviewedState, const std::string& connectionName);
    void disconnectToReconnect(const std::string& connectionName);
    uint32_t silenceLimit() const;
    uint32_t staleConnectLimit() const;
    uint32_t staleDisconnectLimit() const;

    // The server-status watchdog: a chain of single reads of a server variable while a session is
    // up; a read that fails reports Disconnecting and drops the transport.
    void startConnectionCheck();
    void readServerStatus(uint32_t timerId, const std::weak_ptr<LifeTimeWatch>& watch,
                          const std::string& connectionName,
                          const ServiceCallback<ReadRequest, ReadResponse>& onResponse);
    bool onServerStatusResponse(const std::weak_ptr<LifeTimeWatch>& watch, const std::string& connectionName,
                                std::shared_ptr<ReadRequest>& request, std::shared_ptr<ReadResponse>& response);
    // The secure-channel renewal: an OpenSecureChannel Renew at three quarters of the granted lifetime.
    void scheduleSecureChannelRenewal();
    void renewSecureChannel(uint32_t timerId);
    std::shared_ptr<OpenSecureChannelRequest> createRenewalRequest();
    // A channel that can no longer be used (its renewal refused or impossible) is a lost connection:
    // the transport is closed without a report of its own, pending requests end with the result and
    // the loss is reported once; a running connect attempt ends with it instead.
    void onSecureChannelLost(std::unique_lock<std::recursive_mutex>& lock, const OperationResult& result);

    // Queues the work of one transport callback on the callback pool under the current watch; the
    // task does nothing once that watch is gone and always ends the watch's callback.
    bool enqueueTask(std::function<void()> work, const char* what, bool onlyWhileValid = false);
    template <typename Response>
    bool enqueueResponse(std::shared_ptr<Response>& response);
    // The work of each response task, on a callback-pool thread.
#define TEV_OPCUA_DECLARE_PROCESS_RESPONSE(Response) void processResponse(std::shared_ptr<Response>& response);
    TEV_OPCUA_CONNECTION_RESPONSES(TEV_OPCUA_DECLARE_PROCESS_RESPONSE)
#undef TEV_OPCUA_DECLARE_PROCESS_RESPONSE
    void processHandshakeResponse(std::shared_ptr<FindServersResponse>& response);
    void processHandshakeResponse(std::shared_ptr<GetEndpointsResponse>& response);
    void onTransportStateChange(const std::string& transportName, ConnectionState state, const OperationResult& result);
    void processTransportStateChange(const std::string& transportName, ConnectionState state,
                                     const OperationResult& result);

    // Pending requests.
    void initializeRequestHeader(RequestResponseTypeId kind, RequestHeader& header);
    bool addRequestContext(uint32_t requestId, std::shared_ptr<ClientContext>& record);
    bool getRequestContext(uint32_t requestId, std::shared_ptr<ClientContext>& record, bool remove);
    bool removeRequestContext(uint32_t requestId);
    template <typename Request, typename Response>
    std::future<std::shared_ptr<Response>> sendRequest(std::shared_ptr<Request>& request,
                                                       ServiceCallback<Request, Response> callback);
    // Completes the pending record a response answers: the caller's callback, then its future.
    template <typename Request, typename Response>
    void dispatchToRecord(std::shared_ptr<Response>& response);
    // Hands a response to the handler of its kind on the callback pool.
    template <typename Request, typename Response>
    void deliverToHandler(std::shared_ptr<Response>& response);
    // Builds the typed response of the record's kind with the given header and hands it to its
    // handler; false for a kind that has none.
    bool deliverMadeUpResponse(const std::shared_ptr<ClientContext>& record, const ResponseHeader& header);
    // Completes a record taken out of the table directly with a made-up response of the status.
    void completeRecordDirectly(const std::shared_ptr<ClientContext>& record, StatusCode status);
    bool onServiceFault(std::shared_ptr<ServiceFaultResponse>& fault);
    void scheduleProcessingOfPendingRequests();
    void processPendingRequests(bool completeAll, StatusCode statusCode, bool skipWait);

    // Connect and disconnect transactions and the connection steps.
    OperationResult initializeConnectionActions();
    void addConnectionAction(Action action, bool atFront);
    Action getNextConnectionAction(bool take);
    void startResolution(Action step, ResolveResultType& record);
    OperationResult moveToNextConnectionAction(std::unique_lock<std::recursive_mutex>& lock);
    std::shared_future<OperationResult> finishConnectionAttempt(std::unique_lock<std::recursive_mutex>& lock,
                                                                ConnectionState state, const OperationResult& result);
    std::shared_future<OperationResult> finishConnectionAttempt(ConnectionState state, const OperationResult& result);
    std::shared_future<OperationResult> completeConnectionImpl(ConnectionState state, OperationResult result);
    OperationResult connectTransport(Action step, const ClientConfiguration& copy);
    void onHostNameResolved(const ResolveResultType& resolved, Action step, std::weak_ptr<LifeTimeWatch> watch);
    template <typename Request>
    bool addToRequestQueue(std::shared_ptr<Request>& request);
    void openFirstSecureChannel(std::unique_lock<std::recursive_mutex>& lock);
    // A server that refuses the CreateSession connection as busy is tried once more on the host
    // discovery reported; true when that retry has been queued (the caller holds the lock).
    bool retryCreateSessionOnFallbackHost(const OperationResult& result);
    void runCreateSessionRetry();
    void connectCreateSessionRetry(const ResolveResultType& resolved);
    void disconnectTransport(bool reconnect, std::unique_lock<std::recursive_mutex>& lock, bool report,
                             const OperationResult& result);
    // The steps of a disconnect call. A transaction already running is joined or refused (the
    // call's future is given) or, while shutting down, ended (nothing is given: the call goes on).
    std::optional<std::shared_future<OperationResult>>
    meetRunningTransaction(std::unique_lock<std::recursive_mutex>& lock,
                           const std::shared_ptr<ConnectionDisconnectContext>& created, const generalCallback& callback,
                           const std::string& connectionName);
    // Makes the call's transaction the running one, ending with the disconnection.
    void startDisconnection(std::unique_lock<std::recursive_mutex>& lock,
                            const std::shared_ptr<ConnectionDisconnectContext>& created,
                            const generalCallback& callback, bool reconnect);
    // Closes the session, the channel and the transport; true when a CloseSession request went
    // out, whose answer then ends the transaction.
    bool runDisconnection(std::unique_lock<std::recursive_mutex>& lock,
                          const std::shared_ptr<ConnectionDisconnectContext>& created, bool reconnect,
                          bool deleteSubscriptions, const std::string& connectionName);
    // Leaves a disconnect call: frees the operation gate when `clearBusy` and ends the callback of
    // the running watch, or completes a transaction that no watch will end.
    std::shared_future<OperationResult> endDisconnectCall(std::unique_lock<std::recursive_mutex>& lock, bool clearBusy,
                                                          const std::shared_future<OperationResult>& future);
    std::shared_future<OperationResult> completeDisconnectionImpl(const OperationResult& result);
    std::shared_future<OperationResult> finishDisconnectionAttempt(std::unique_lock<std::recursive_mutex>& lock,
                                                                   const OperationResult& result);
    bool lifeTimeWatchSet() const;
    // A task that failed ends a running connect attempt with its error and frees the operation gate.
    void onTaskFailure(const OperationResult& failure);

    void touchActivity();
    uint32_t millisecondsSinceActivity() const;
    void shutDownTransport(std::shared_ptr<Transport>& old);

    std::string sourceLocation(int line) const;

    // Discovery, sessions and the server-information run of a connect attempt.
    struct ServerInfoRun;
    void reportDirectly(ConnectionState state, const OperationResult& result);
    template <typename Request>
    bool sendConnectStepRequest(std::unique_lock<std::recursive_mutex>& lock, std::shared_ptr<Request>& request);
    void sendNextStepRequest(std::unique_lock<std::recursive_mutex>& lock);
    void continueWithSecureChannel(std::unique_lock<std::recursive_mutex>& lock);
    void continueWithCreateSession(std::unique_lock<std::recursive_mutex>& lock);
    static std::string signatureAlgorithmUri(SecurityPolicyId policy);
    std::shared_ptr<CreateSessionRequest> createCreateSessionReqeust();
    void sendCreateSession(std::unique_lock<std::recursive_mutex>& lock);
    OperationResult checkServerProof(const CreateSessionRequest& request, const CreateSessionResponse& response);
    SignatureData signForServer(const ByteString& serverNonce);
    ExtensionObject::Ptr makeIdentityToken(const ByteString& serverNonce);
    void closeSessionAndFail(std::unique_lock<std::recursive_mutex>& lock, const OperationResult& failure);
    bool closeSessionOnDisconnect(std::unique_lock<std::recursive_mutex>& lock, bool deleteSubscriptions);
    OperationResult startGettingServerInfo();
    void onNamespaceArray(const std::shared_ptr<ServerInfoRun>& run, std::shared_ptr<ReadRequest>& request,
                          std::shared_ptr<ReadResponse>& response);
    void readOperationLimit(const std::shared_ptr<ServerInfoRun>& run, bool maxNodesPerRead);
    void callOnConnectionMethods(const std::shared_ptr<ServerInfoRun>& run);
    void readTypeDefinitions(const std::shared_ptr<ServerInfoRun>& run);
    void discoverServerTypes(const std::shared_ptr<ServerInfoRun>& run);
    void linkTypeDefinitions(const std::shared_ptr<ServerInfoRun>& run);
    void linkEncodingNodes(const std::shared_ptr<ServerInfoRun>& run);
    void endServerInfoRun(const std::shared_ptr<ServerInfoRun>& run);
    // The services the type walks send through; with a watch, answers that arrive after that
    // transaction ended are dropped.
    std::shared_ptr<const TypeDiscoveryServices>
    typeDiscoveryServices(std::optional<std::weak_ptr<LifeTimeWatch>> watch);
    bool onGetServerInfoComplete(OperationResult result);
    void completeServerInfo(const OperationResult& result);
    // Subscriptions, monitored items and the publish loop.
    void setClientHandles(std::shared_ptr<CreateMonitoredItemsRequest>& request);
    // Sends a CreateMonitoredItems request, in parts of at most the server's per-call limit.
    std::future<std::shared_ptr<CreateMonitoredItemsResponse>>
    sendMonitoredItemsInParts(std::shared_ptr<CreateMonitoredItemsRequest>& request,
                              ServiceCallback<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse> callback);
    // The number of requests sendMonitoredItemsInParts makes of a request of that many items.
    size_t numberOfParts(size_t items);
    void forgetSubscription(std::unique_lock<std::recursive_mutex>& lock, uint32_t handle);
    void recreateSubscriptions(
        std::vector<std::pair<std::shared_ptr<CreateSubscriptionRequest>, NotificationCallback>>& requests);
    void recreateMonitoredItems();
    // Sends the next waiting request of the monitored-item re-creation while the attempt of that
    // generation still runs.
    void sendNextRecreatedMonitoredItems(uint64_t generation);
    // Items of subscriptions the server refused go into the created subscription of the nearest
    // publishing interval when it refused them for their number; the others hear why.
    std::shared_ptr<CreateMonitoredItemsRequest> hostForRefusedSubscription(uint32_t handle, StatusCode refusal);
    // Creates again, on the session as it is, the subscriptions the server no longer has, with
    // their items.
    void recreateLostSubscriptions(const std::vector<uint32_t>& handles, const OperationResult& reason);
    // The subscriptions that answered nothing for longer than their lifetime; a status report and
    // their re-creation follow.
    void checkSubscriptionsAlive(std::unique_lock<std::recursive_mutex>& lock);
    // Delivers the status to every remembered item of the subscription.
    void notifyItemsOfSubscription(uint32_t handle, StatusCode status);
    void callPublishRequestsAfterCreateSubscription(uint32_t keepAliveTimeout);
    bool handlePublishResponse(std::shared_ptr<PublishRequest>& request, std::shared_ptr<PublishResponse>& response);
    bool sendPublishRequest(uint32_t timeoutHint, std::vector<SubscriptionAcknowledgement> acknowledgements,
                            uint64_t generation);
    // Tells every subscription that its items went bad with the lost connection.
    void notifyItemsDisconnected(StatusCode status);

    // ---- Members
    // Unless a group says otherwise, a member is read and written with stateMutex held (a
    // recursive mutex: the connection's functions call each other with it held, and let go of it
    // around calls into callbacks, the transport and transactions, which take it again). The
    // atomics are read without a lock by the status monitor and the response tasks.
    mutable std::recursive_mutex stateMutex;

    // Read without stateMutex by other threads, so under accessMutex: the name, the caller's
    // context, the state-change callback (called on any thread) and the namespace manager.
    // lifeTimeWatch, the watch of the running transaction, is written with both mutexes held
    // (setLifeTimeWatch from connect; the destructor clears it under accessMutex alone) and read
    // under either; the transport's thread copies it through currentLifeTimeWatch.
    mutable std::mutex accessMutex;
    std::string name;
    std::any context;
    StateChangeCallback stateChangeCallback;
    std::shared_ptr<NamespaceManager> namespaceManager;
    std::shared_ptr<LifeTimeWatch> lifeTimeWatch;

    // Configuration and the state of the connection as a whole (stateMutex).
    ClientConfiguration configuration;
    std::shared_ptr<OpcUaCertificateStore> certificateStore;
    ConnectionState connectionState = ConnectionState::Disconnected;
    ConnectionState requestedState = ConnectionState::Disconnected;
    std::weak_ptr<Connection> weakSelf;
    // The last state and result reported, so that a repeated report is not passed on.
    OperationResult lastReportedResult{StatusCode::BadInvalidState, "Initial result"};
    ConnectionState lastReportedState = ConnectionState::Invalid;
    std::function<void(std::shared_ptr<NamespaceManager>)> namespaceManagerUpdatedCallback;
    // Set by the destructor before anything else; every wait and gate gives up on it.
    std::atomic<bool> shuttingDown{false};

    // The operation gate (stateMutex): one connect, disconnect or configuration change at a time.
    // operationFinished is notified after the lock is let go.
    int32_t operationWaitTimeout = 60000;
    bool operationInProgress = false;
    std::condition_variable_any operationFinished;

    // The running connect or disconnect and the steps of a connect attempt (stateMutex).
    std::shared_ptr<ConnectionDisconnectContext> transaction;
    std::deque<Action> connectionActions;
    std::string currentUrl;
    ResolveResultType discoveryResolveResult;
    ResolveResultType endpointResolveResult;
    ResolveResultType serverResolveResult;
    std::shared_ptr<IpAddressResolver> resolver;
    uint32_t failedConnectAttempts = 0;
    // The log of failed attempts to connect, summarised while the server stays away.
    std::unique_ptr<FailedAttemptLog> failedAttempts;
    std::string findServersHostName;
    std::string getEndpointsHostName;
    bool createSessionRetried = false;

    // The secure channel and its transport (stateMutex). The transport's handlers run on its own
    // thread and hold transportLifeTimeWatch, not the lock.
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Codec> codec;
    std::shared_ptr<Cryptor> cryptor;
    std::shared_ptr<LifeTimeWatch> transportLifeTimeWatch;
    ConnectionState secureChannelState = ConnectionState::Disconnected;
    SecurityMode securityMode{SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt};
    std::shared_ptr<Botan::X509_Certificate> serverCertificate;
    std::vector<std::shared_ptr<Botan::X509_Certificate>> serverCertificateChain;
    ByteString serverCertificateDer;
    uint16_t renewSecureChannelCounter = 0;

    // The session (stateMutex).
    ConnectionState sessionState = ConnectionState::Disconnected;
    NodeId authenticationToken;
    // The failure of an attempt whose session is being closed; the CloseSession answer ends it.
    std::optional<OperationResult> sessionFailure;

    // Pending requests (stateMutex), answered or timed out by the sweep timer.
    std::map<uint32_t, std::shared_ptr<ClientContext>> pendingRequests;
    uint32_t nextRequestId = 1;
    int32_t pendingSweepTimers = 0;

    // Subscriptions, monitored items and the publish loop (stateMutex). Notification callbacks are
    // copied out and called without the lock.
    uint32_t nextMonitoredItemHandle = 1;
    uint32_t nextSubscriptionHandle = 1;
    std::map<uint32_t, std::function<void(NotificationMessage&)>> notificationCallbacks;
    uint32_t publishRequestsOutstanding = 0;
    std::vector<SubscriptionAcknowledgement> pendingAcknowledgements;
    std::map<uint32_t, uint32_t> serverMonitoredItemIds;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> subscriptionMonitoredItems;
    std::map<uint32_t, std::shared_ptr<CreateSubscriptionRequest>> subscriptionRequests;
    std::map<uint32_t, uint32_t> serverSubscriptionIds;
    std::map<uint32_t, uint32_t> subscriptionHandles;
    std::map<uint32_t, std::shared_ptr<CreateMonitoredItemsRequest>> monitoredItemRequests;
    // Counters the response tasks change without the lock.
    std::atomic<bool> dataChangesReceived{false};
    std::atomic<uint64_t> monitoredItemsToRecreate{0};
    std::atomic<uint64_t> subscriptionsToRecreate{0};
    // The first bad answer of the monitored-item re-creation of the running connect.
    StatusCode monitoredItemsStepResult = StatusCode::Good;
    // The re-creation steps of the running connect: the subscriptions and item requests the server
    // took (a step fails only when it took none), the keep-alive time-out of the publish loop of the
    // subscriptions taken, and the item requests not yet sent (a few are on their way at a time, so
    // a slow server works through them within their time-outs).
    size_t subscriptionsTakenInStep = 0;
    size_t monitoredItemsTakenInStep = 0;
    uint32_t stepKeepAliveTimeout = 0;
    std::deque<std::shared_ptr<CreateMonitoredItemsRequest>> monitoredItemsToSend;
    // Per subscription handle: the lifetime the server granted (milliseconds), when the server
    // created it and when it last answered for it; a subscription silent for longer than its
    // lifetime is gone on the server.
    struct SubscriptionLiveness {
        uint64_t lifetime = 0;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point lastAnswer;
    };
    std::map<uint32_t, SubscriptionLiveness> subscriptionLiveness;
    // Handles of subscriptions being created again on the running session, and of those the
    // application is deleting (the server's answers about them are no loss to make good).
    std::set<uint32_t> subscriptionsBeingRecreated;
    std::set<uint32_t> subscriptionsBeingDeleted;
    // Counts connects: Publish answers of an earlier connect neither count nor get replaced.
    uint64_t publishGeneration = 0;

    // Timers, the reconnect status monitor and the server-status watchdog. The timer table, the
    // reconnect request and watch and the monitored state are under stateMutex; the atomics are
    // touched by response tasks and timer tasks without it (lastActivitySteady is the last answer
    // on the steady clock, from which the silence is measured; reconnectCheckBusy keeps two status
    // checks from overlapping).
    std::map<uint32_t, std::pair<std::string, std::chrono::steady_clock::time_point>> timers;
    bool reconnectRequested = false;
    std::shared_ptr<LifeTimeWatch> reconnectLifeTimeWatch;
    ConnectionState monitoredState = ConnectionState::Disconnected;
    std::atomic<bool> reconnectTimerScheduled{false};
    std::atomic<bool> reconnectCheckBusy{false};
    std::atomic<std::chrono::steady_clock::rep> lastActivitySteady{0};
    std::atomic<uint64_t> receivedResponses{0};
};

} // namespace TEV::OpcUa
