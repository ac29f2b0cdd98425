/*
 * Carries client requests from header to completion. Sending gives a request a fresh id and a
 * time-out, stores a record under that id in pendingRequests, and hands the request to the
 * transport. An answer or fault is matched by id, and the record's callback and future are then
 * completed from a pool task. Faults become a response of the kind the caller waits for, so
 * callers handle one response type for both outcomes. The table and the id counter are guarded by
 * stateMutex.
 */
#include "ConnectionRequests.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/ThreadPool.h>

namespace TEV::OpcUa {

// Called for each sending, also when the same request object is sent again. The id, session token
// and time are then renewed, while a handle or time-out hint already set is kept.
void Connection::initializeRequestHeader(RequestResponseTypeId kind, RequestHeader& header)
{
    std::lock_guard lock(stateMutex);
    // With nextRequestId at 7, a new request gets handle 7 and id 7. Sent again when the counter
    // stands at 12, it keeps handle 7 but gets id 12, so its new record cannot collide with the
    // old one.
    if (header.requestHandle == 0) {
        header.requestHandle = nextRequestId;
    }
    header.requestId = nextRequestId++;
    if (header.timeoutHint == RequestHeader::timeoutNotSet) {
        const ConnectionSettings& settings = configuration.connectionSettings;
        switch (kind) {
        case RequestResponseTypeId::Connect:
            header.timeoutHint = settings.timeoutConnection;
            break;
        case RequestResponseTypeId::FindServersRequest:
        case RequestResponseTypeId::GetEndpointsRequest:
            header.timeoutHint = settings.timeoutDiscovery;
            break;
        case RequestResponseTypeId::OpenSecureChannelRequest:
            header.timeoutHint = settings.timeoutChannel;
            break;
        case RequestResponseTypeId::CloseSecureChannelRequest:
            header.timeoutHint = 1000;
            break;
        case RequestResponseTypeId::CreateSessionRequest:
            header.timeoutHint = settings.timeoutCreateSession;
            break;
        case RequestResponseTypeId::ActivateSessionRequest:
            header.timeoutHint = settings.timeoutActivateSession;
            break;
        case RequestResponseTypeId::CloseSessionRequest:
            header.timeoutHint = settings.timeoutCloseSession;
            break;
        case RequestResponseTypeId::BrowseRequest:
        case RequestResponseTypeId::BrowseNextRequest:
        case RequestResponseTypeId::TranslateNodeIdsRequest:
            header.timeoutHint = settings.timeoutBrowse;
            break;
        case RequestResponseTypeId::ReadRequest:
            header.timeoutHint = settings.timeoutRead;
            break;
        case RequestResponseTypeId::WriteRequest:
            header.timeoutHint = settings.timeoutWrite;
            break;
        case RequestResponseTypeId::CreateMonitoredItemsRequest:
            header.timeoutHint = settings.timeoutCreateMonitoredItems;
            break;
        case RequestResponseTypeId::CreateSubscriptionRequest:
            header.timeoutHint = settings.timeoutCreateSubscription;
            break;
        // These two leave the hint at timeoutNotSet. For a publish request, sendRequest passes
        // that value on to the record's setTimeout.
        case RequestResponseTypeId::PublishRequest:
        case RequestResponseTypeId::RepublishRequest:
            break;
        // Kinds without a case of their own, such as history reads and method calls, use the
        // general time-out.
        default:
            header.timeoutHint = settings.timeoutGeneral;
            break;
        }
    }
    header.sessionAuthenticationToken = authenticationToken;
    header.utcTime.now();
}

bool Connection::addRequestContext(uint32_t requestId, std::shared_ptr<ClientContext>& record)
{
    std::lock_guard lock(stateMutex);
    if (!record) {
        spdlog::critical("{}: Invalid state detected at location {}.", GetName(), __LINE__);
        return false;
    }
    // An id already in the table keeps its first record and the result is false. sendRequest
    // answers that with an exception, while addToRequestQueue returns it to its caller.
    return pendingRequests.emplace(requestId, record).second;
}

// Finding and removing happen under one lock, so if two threads try to remove the same id, only
// one gets true and may complete the record. When the id is unknown, the caller's pointer is left
// unchanged.
bool Connection::getRequestContext(uint32_t requestId, std::shared_ptr<ClientContext>& record, bool remove)
{
    std::lock_guard lock(stateMutex);
    const auto found = pendingRequests.find(requestId);
    if (found == pendingRequests.end()) {
        return false;
    }
    record = found->second;
    if (remove) {
        if (spdlog::should_log(spdlog::level::trace)) {
            spdlog::trace("{}: Removing request of type {} with id {} from the queue", GetName(),
                          Utils::getName(record->typeId), record->requestId);
        }
        pendingRequests.erase(found);
    }
    return true;
}

// Drops the record without completing it: no callback runs and no response is made. False means
// that the id was not in the table, which does no harm after a failed send.
bool Connection::removeRequestContext(uint32_t requestId)
{
    std::shared_ptr<ClientContext> record;
    return getRequestContext(requestId, record, true);
}

uint32_t Connection::getNumberOfPendingRequests()
{
    std::lock_guard lock(stateMutex);
    return static_cast<uint32_t>(pendingRequests.size());
}

// Browse is not in this list because its overload has to fill in a reference limit first.
#define TEV_OPCUA_DEFINE_SEND(Request, Response)                                                                       \
    std::future<std::shared_ptr<Response>> Connection::send(std::shared_ptr<Request>& request,                         \
                                                            ServiceCallback<Request, Response> callback)               \
    {                                                                                                                  \
        return sendRequest<Request, Response>(request, std::move(callback));                                           \
    }
TEV_OPCUA_DEFINE_SEND(FindServersRequest, FindServersResponse)
TEV_OPCUA_DEFINE_SEND(GetEndpointsRequest, GetEndpointsResponse)
TEV_OPCUA_DEFINE_SEND(ReadRequest, ReadResponse)
TEV_OPCUA_DEFINE_SEND(HistoryReadRequest, HistoryReadResponse)
TEV_OPCUA_DEFINE_SEND(HistoryUpdateRequest, HistoryUpdateResponse)
TEV_OPCUA_DEFINE_SEND(WriteRequest, WriteResponse)
TEV_OPCUA_DEFINE_SEND(CallRequest, CallResponse)
TEV_OPCUA_DEFINE_SEND(BrowseNextRequest, BrowseNextResponse)
TEV_OPCUA_DEFINE_SEND(PublishRequest, PublishResponse)
#undef TEV_OPCUA_DEFINE_SEND

std::future<std::shared_ptr<BrowseResponse>> Connection::send(std::shared_ptr<BrowseRequest>& request,
                                                              ServiceCallback<BrowseRequest, BrowseResponse> callback)
{
    // Only this value means that the caller set no limit. With a configured 500 it becomes 500,
    // while 100 or 0 goes out unchanged. The caller's own request object is altered, so a repeated
    // send carries 500 as well.
    if (request->requestedMaxReferencesPerNode == 0xFFFFFFFFu) {
        std::lock_guard lock(stateMutex);
        request->requestedMaxReferencesPerNode = configuration.connectionSettings.maxReferencesPerNode;
    }
    return sendRequest<BrowseRequest, BrowseResponse>(request, std::move(callback));
}

// Takes faults from the server as well as those sendRequest makes for requests that were not sent.
// Both are only queued here; the fault task below does the work.
bool Connection::onServiceFault(std::shared_ptr<ServiceFaultResponse>& fault) { return enqueueResponse(fault); }

// The fault task: the pending request it answers gets a response of its own kind carrying the
// fault's header, through the handler of that kind.
void Connection::processResponse(std::shared_ptr<ServiceFaultResponse>& fault)
{
    std::shared_ptr<ClientContext> record;
    // The record is looked up but left in the table, because the handler of its own kind finds it
    // there by the same id. Removing it here would leave the callback and future without a
    // response.
    if (!getRequestContext(fault->header.requestId, record, false)) {
        ConnectionState state;
        {
            std::lock_guard lock(stateMutex);
            state = connectionState;
        }
        spdlog::warn("{}, state {}: Matching request for response with id = {} not found) at {}/{}. Can be ignored if "
                     "the response is for CloseSecureChannel request.",
                     GetName(), Utils::toString(state, "en"), fault->header.requestId, "OpcUaSdk/Connection", __LINE__);
        return;
    }
    deliverMadeUpResponse(record, fault->header);
}

// Expands to one test per service kind, and the first match queues the response as a further task.
// The header is copied whole, since its requestId leads the handler to the record and its
// serviceResult carries the failure. False means that no kind matched and nothing was queued.
bool Connection::deliverMadeUpResponse(const std::shared_ptr<ClientContext>& record, const ResponseHeader& header)
{
#define TEV_OPCUA_DELIVER_KIND(Request, Response)                                                                      \
    if (record->typeId == Request::getTypeId() && record->typed<Request, Response>()) {                                \
        auto response = std::make_shared<Response>();                                                                  \
        response->header = header;                                                                                     \
        deliverToHandler<Request, Response>(response);                                                                 \
        return true;                                                                                                   \
    }
    TEV_OPCUA_SERVICE_KINDS(TEV_OPCUA_DELIVER_KIND)
#undef TEV_OPCUA_DELIVER_KIND
    return false;
}

// The record must already be out of the table, as sendRequest ensures, or a late answer could
// complete it a second time. Work goes to the callback pool, so the caller's callback does not run
// inside its own call to send.
void Connection::completeRecordDirectly(const std::shared_ptr<ClientContext>& record, StatusCode status)
{
    const std::shared_ptr<ThreadPool> pool = Utils::getCallbackThreadPool();
    if (!pool) {
        throw CriticalErrorException("enqueue on stopped ThreadPool");
    }
    ResponseHeader header;
    header.serviceResult = status;
    header.requestId = record->requestId;
    // Without a pending request or its header, the response keeps the default handle and is
    // matched by requestId alone.
    if (record->pending) {
        if (const RequestHeader* requestHeader = record->pending->requestHeader()) {
            header.requestHandle = requestHeader->requestHandle;
        }
    }
    // The task holds the record, not the connection: it may run after the connection is gone.
    pool->enqueue([record, header, connection = getWeakPtrFromThis(), connectionName = GetName()]() {
// typed gives null for a kind that does not fit, so one branch at most runs. If the connection is
// gone by then, completeTyped skips the callback but still fulfils the future.
#define TEV_OPCUA_COMPLETE_KIND(Request, Response)                                                                     \
    if (auto* typed = record->typed<Request, Response>()) {                                                            \
        auto response = std::make_shared<Response>();                                                                  \
        response->header = header;                                                                                     \
        ConnectionDetail::completeTyped(*typed, response, connection, connectionName);                                 \
        return;                                                                                                        \
    }
        TEV_OPCUA_SERVICE_KINDS(TEV_OPCUA_COMPLETE_KIND)
#undef TEV_OPCUA_COMPLETE_KIND
    });
}

} // namespace TEV::OpcUa
