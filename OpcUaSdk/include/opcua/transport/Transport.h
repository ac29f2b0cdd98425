/*
 * Declares the interface through which a client connection drives its secure transport. The two
 * lists are macros that apply their argument to each message type, so the class gets one virtual
 * setCallback per response and one virtual sendRequest per request from a single place. Requests
 * go down through sendRequest, while answers and state changes come back through the registered
 * callbacks. Only the three operations inherited from ChunkSink stay pure, so a subclass must
 * supply those, and anything else it leaves out falls back to a default that does nothing or
 * reports failure.
 */
#pragma once

#include <opcua/runtime/ConnectionState.h>
#include <opcua/transport/LifeTimeWatch.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/transport/TransportSettings.h>
#include <opcua/types/ChunkSink.h>
#include <opcua/types/OperationResult.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The response types with a callback slot, in the order of the slots.
#define TEV_OPCUA_TRANSPORT_RESPONSES(X)                                                                               \
    X(OpenSecureChannelResponse)                                                                                       \
    X(CloseSecureChannelResponse)                                                                                      \
    X(ServiceFaultResponse)                                                                                            \
    X(FindServersResponse)                                                                                             \
    X(GetEndpointsResponse)                                                                                            \
    X(CreateSessionResponse)                                                                                           \
    X(ActivateSessionResponse)                                                                                         \
    X(CloseSessionResponse)                                                                                            \
    X(BrowseResponse)                                                                                                  \
    X(BrowseNextResponse)                                                                                              \
    X(TranslateBrowsePathsToNodeIdsResponse)                                                                           \
    X(ReadResponse)                                                                                                    \
    X(WriteResponse)                                                                                                   \
    X(HistoryReadResponse)                                                                                             \
    X(HistoryUpdateResponse)                                                                                           \
    X(CreateSubscriptionResponse)                                                                                      \
    X(ModifySubscriptionResponse)                                                                                      \
    X(DeleteSubscriptionsResponse)                                                                                     \
    X(TransferSubscriptionsResponse)                                                                                   \
    X(SetPublishingModeResponse)                                                                                       \
    X(PublishResponse)                                                                                                 \
    X(RepublishResponse)                                                                                               \
    X(CreateMonitoredItemsResponse)                                                                                    \
    X(ModifyMonitoredItemsResponse)                                                                                    \
    X(DeleteMonitoredItemsResponse)                                                                                    \
    X(SetTriggeringResponse)                                                                                           \
    X(SetMonitoringModeResponse)                                                                                       \
    X(CallResponse)

// The request types a transport sends, in the order of its sendRequest operations. Note that
// SetMonitoringMode and SetTriggering stand the other way round than among the responses.
#define TEV_OPCUA_TRANSPORT_REQUESTS(X)                                                                                \
    X(OpenSecureChannelRequest)                                                                                        \
    X(CloseSecureChannelRequest)                                                                                       \
    X(FindServersRequest)                                                                                              \
    X(GetEndpointsRequest)                                                                                             \
    X(CreateSessionRequest)                                                                                            \
    X(ActivateSessionRequest)                                                                                          \
    X(CloseSessionRequest)                                                                                             \
    X(BrowseRequest)                                                                                                   \
    X(BrowseNextRequest)                                                                                               \
    X(TranslateBrowsePathsToNodeIdsRequest)                                                                            \
    X(ReadRequest)                                                                                                     \
    X(WriteRequest)                                                                                                    \
    X(HistoryReadRequest)                                                                                              \
    X(HistoryUpdateRequest)                                                                                            \
    X(CreateSubscriptionRequest)                                                                                       \
    X(ModifySubscriptionRequest)                                                                                       \
    X(DeleteSubscriptionsRequest)                                                                                      \
    X(TransferSubscriptionsRequest)                                                                                    \
    X(SetPublishingModeRequest)                                                                                        \
    X(PublishRequest)                                                                                                  \
    X(RepublishRequest)                                                                                                \
    X(CreateMonitoredItemsRequest)                                                                                     \
    X(ModifyMonitoredItemsRequest)                                                                                     \
    X(DeleteMonitoredItemsRequest)                                                                                     \
    X(SetMonitoringModeRequest)                                                                                        \
    X(SetTriggeringRequest)                                                                                            \
    X(CallRequest)

namespace TEV::OpcUa {

// An incomplete type is enough, because the inherited sendChunkIfFull takes the buffer only as a
// reference to a shared pointer. Code that looks inside the buffer needs DataBuffer.h.
class DataBuffer;
// connect takes this by const reference, so the declaration is enough here; callers that build one
// and overrides that read it need the full definition.
class ResolveResultType;

using StateCallback = std::function<void(const std::string& endpointUrl, ConnectionState, const OperationResult&)>;
// The alias gives each response type its own function type, which is what keeps the setCallback
// overloads apart. The response pointer is passed as a non-const reference, so a callback can move
// from it or reset it; code that invokes one must not count on the pointer still being set
// afterwards.
template <typename Response>
using ResponseCallback = std::function<bool(std::shared_ptr<Response>&)>;

// The secure transport of one connection as the client connection sees it: callbacks for state
// changes and for every response type, one sendRequest per request type, connect and disconnect.
// The message buffer uses the three chunking operations while an outgoing message is written; the
// buffer and the codec sit below the transport, so they only ever see this interface.
//
// Operations that only a connecting transport implements have harmless defaults, so that a test
// double for the chunking operations needs to provide nothing else.
class Transport : public std::enable_shared_from_this<Transport>, public ChunkSink {
public:
    virtual ~Transport() = default;

    // The default drops the settings, and the default getConfiguration does not hand them back:
    // after setting a sendBufferSize of 8192 it still reports 1048576. A subclass that needs its
    // limits must override both.
    virtual void setConfiguration(const TransportSettings&) {}
    // Returned by value, so changing the result does not touch the transport; a change takes
    // effect only by passing it back through setConfiguration.
    virtual TransportSettings getConfiguration() const { return {}; }

    // The non-const reference does not bind to a temporary, so the caller needs a named shared
    // pointer of exactly this type; this holds for the response overloads as well.
    virtual void setCallback(std::shared_ptr<StateCallback>&) {}
// For ReadResponse this gives a setCallback taking a shared pointer to
// ResponseCallback<ReadResponse>. A subclass that declares even one setCallback hides the other
// overloads when called through its own type, unless it adds a using-declaration; sendRequest
// behaves the same way.
#define TEV_OPCUA_DECLARE_SET_CALLBACK(Response)                                                                       \
    virtual void setCallback(std::shared_ptr<ResponseCallback<Response>>&) {}
    // Expands without separators, since each generated function ends with its own body.
    // ServiceFaultResponse is the one entry without a matching request. The list order is also the
    // declaration order of the virtual functions, so after changing it, everything built against
    // this class must be rebuilt together.
    TEV_OPCUA_TRANSPORT_RESPONSES(TEV_OPCUA_DECLARE_SET_CALLBACK)
#undef TEV_OPCUA_DECLARE_SET_CALLBACK

#define TEV_OPCUA_DECLARE_SEND_REQUEST(Request)                                                                        \
    virtual bool sendRequest(std::shared_ptr<Request>&) { return false; }
    TEV_OPCUA_TRANSPORT_REQUESTS(TEV_OPCUA_DECLARE_SEND_REQUEST)
#undef TEV_OPCUA_DECLARE_SEND_REQUEST

    // Starts a connection attempt and returns at once; the outcome arrives through the state
    // callback. The time-out bounds one TCP connect and the Hello, in milliseconds.
    virtual OperationResult connect(const ResolveResultType&, std::weak_ptr<LifeTimeWatch>, uint32_t)
    {
        // The refusal is given only as the return value: no state callback follows, so a caller
        // has to check the result before it waits for one.
        return OperationResult(StatusCode::BadNotSupported);
    }
    // The default calls no state callback either, so nothing signals completion.
    virtual void disconnect(bool) {}
    // std::any keeps the concrete argument type out of this interface. An override has to any_cast
    // to exactly the type the caller stored; a mismatch throws for a value cast and gives null for
    // a pointer cast.
    virtual void listen(const std::any&, const std::string&) {}
    virtual void stopListen(const std::any&) {}

    virtual ChannelSecurityToken getSecureChannelToken() { return {}; }
    // Returns a reference, so an override must return a string that outlives the call, such as a
    // member, and not a local.
    virtual const std::string& getName() const
    {
        // One static string serves every transport without a name of its own; returning a
        // temporary here would leave the caller with a dangling reference.
        static const std::string noName;
        return noName;
    }
    // The default discards the name, so getName keeps returning the shared string until both are
    // overridden.
    virtual void setName(const std::string&) {}
    // Ignored by default, so getShutdownFlag still answers false after a call with true.
    virtual void setShutdownFlag(bool) {}
    virtual bool getShutdownFlag() { return false; }

    // Empty when no shared pointer owns this transport.
    std::weak_ptr<Transport> getWeakPtrFromThis()
    {
        // shared_from_this throws when no shared pointer owns the object, as for one on the stack
        // or one still in its constructor; catching that lets such objects call this too.
        try {
            // The temporary shared pointer is gone once the function returns, so the result does
            // not keep the transport alive and must be locked before each use.
            return shared_from_this();
        } catch (const std::bad_weak_ptr&) {
            // An empty pointer counts as expired. A DataBuffer given it as transport appends
            // straight to its own memory and sends no chunks, so a transport meant to receive
            // chunks must be owned by a shared pointer first.
            return {};
        }
    }

protected:
    // The watch of the client connection's running connect transaction: the state callback and
    // every response callback are only called while it can be locked.
    std::weak_ptr<LifeTimeWatch> parentLifeTimeWatch;
};

} // namespace TEV::OpcUa
