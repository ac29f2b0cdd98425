#pragma once
// The templates of the request path of Connection, shared by the files that instantiate them.

#include <opcua/client/Connection.h>
#include <opcua/runtime/TextUtils.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace ConnectionDetail {

inline bool isBad(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

// Requests on monitored items this many at a time are on their way to the server: it works
// through them in turn, so more would only wait there until their time-outs pass.
constexpr size_t itemRequestsInFlight = 2;

// The time-out hint of a request on that many monitored items. A server's work grows with the
// items: the configured time-out covers the first thousand, every further thousand adds half of it,
// up to twenty times the configured time-out.
inline uint32_t itemsTimeoutHint(uint32_t configured, size_t items)
{
    constexpr uint64_t itemsCovered = 1000;
    constexpr uint64_t largestFactor = 20;
    const uint64_t base = configured;
    const uint64_t further = items > itemsCovered ? (items - itemsCovered + itemsCovered - 1) / itemsCovered : 0;
    const uint64_t hint = std::min(base + further * base / 2, base * largestFactor);
    return static_cast<uint32_t>(std::min<uint64_t>(hint, 0xFFFFFFFEu));
}

// Whether the connection has a response task of its own for the response class.
template <typename Response>
constexpr bool hasResponseTask()
{
#define TEV_OPCUA_IS_CONNECTION_RESPONSE(R) std::is_same_v<Response, R> ||
    return TEV_OPCUA_CONNECTION_RESPONSES(TEV_OPCUA_IS_CONNECTION_RESPONSE) false;
#undef TEV_OPCUA_IS_CONNECTION_RESPONSE
}

// Runs the caller's callback, then fulfils its future. The callback runs only while the connection
// is still owned; whatever it throws is logged and the future still gets the response.
template <typename Request, typename Response>
void completeTyped(TypedPendingRequest<Request, Response>& typed, std::shared_ptr<Response>& response,
                   const std::weak_ptr<Connection>& connection, const std::string& connectionName)
{
    std::shared_ptr<Request> request = typed.request;
    if (typed.callback && request && !connection.expired()) {
        try {
            typed.callback(request, response);
        } catch (const OperationResult& error) {
            spdlog::error("{}: callback of {} failed: {}", connectionName, Utils::getName(Request::getTypeId()),
                          error.toString());
        } catch (const std::exception& error) {
            spdlog::error("{}: callback of {} failed: {}", connectionName, Utils::getName(Request::getTypeId()),
                          error.what());
        } catch (...) {
            spdlog::error("{}: callback of {} failed with an unknown exception", connectionName,
                          Utils::getName(Request::getTypeId()));
        }
    }
    if (typed.promise) {
        try {
            typed.promise->set_value(response);
        } catch (const std::future_error&) {
        }
    }
}

// The service responses that go through the generic response path; they count as received responses.
template <typename Response>
constexpr bool countsAsServiceResponse()
{
    return std::is_same_v<Response, BrowseResponse> || std::is_same_v<Response, BrowseNextResponse> ||
           std::is_same_v<Response, ReadResponse> || std::is_same_v<Response, WriteResponse> ||
           std::is_same_v<Response, HistoryReadResponse> || std::is_same_v<Response, HistoryUpdateResponse> ||
           std::is_same_v<Response, CallResponse> || std::is_same_v<Response, DeleteSubscriptionsResponse> ||
           std::is_same_v<Response, DeleteMonitoredItemsResponse> || std::is_same_v<Response, PublishResponse> ||
           std::is_same_v<Response, CreateSubscriptionResponse> ||
           std::is_same_v<Response, CreateMonitoredItemsResponse>;
}

template <typename Request>
struct ResponseOf;
#define TEV_OPCUA_RESPONSE_OF(Request, Response)                                                                       \
    template <>                                                                                                        \
    struct ResponseOf<Request> {                                                                                       \
        using type = Response;                                                                                         \
    };
TEV_OPCUA_SERVICE_KINDS(TEV_OPCUA_RESPONSE_OF)
#undef TEV_OPCUA_RESPONSE_OF

} // namespace ConnectionDetail

template <typename Response>
bool Connection::enqueueResponse(std::shared_ptr<Response>& response)
{
    if constexpr (ConnectionDetail::countsAsServiceResponse<Response>()) {
        ++receivedResponses;
    }
    std::shared_ptr<Response> held = response;
    return enqueueTask([this, held]() mutable { processResponse(held); }, "a response");
}

template <typename Request, typename Response>
std::future<std::shared_ptr<Response>> Connection::sendRequest(std::shared_ptr<Request>& request,
                                                               ServiceCallback<Request, Response> callback)
{
    const RequestResponseTypeId kind = Request::getTypeId();
    auto typed = std::make_unique<TypedPendingRequest<Request, Response>>();
    typed->promise.emplace();
    typed->callback = std::move(callback);
    initializeRequestHeader(kind, request->header);
    // A request sent again (the remembered ones are) starts without the failure of its last sending.
    request->header.sendResult = StatusCode::Good;
    typed->request = request;
    // Taken before the record is in the table: a response may complete it before send returns.
    std::future<std::shared_ptr<Response>> future = typed->promise->get_future();
    auto record = std::make_shared<ClientContext>(request->header.requestId, kind, std::move(typed));
    record->setTimeout(request->header.timeoutHint);
    if (!addRequestContext(request->header.requestId, record)) {
        throw CriticalErrorException("Failed to add request into the queue at " + sourceLocation(__LINE__));
    }

    std::shared_ptr<Transport> current;
    {
        std::lock_guard lock(stateMutex);
        current = transport;
    }
    StatusCode failure = StatusCode::Good;
    std::string reason;
    if (!current) {
        failure = StatusCode::BadInvalidState;
        reason = "Attempt to send on deleted transport";
    } else {
        try {
            if (!current->sendRequest(request)) {
                failure = ConnectionDetail::isBad(request->header.sendResult) ? request->header.sendResult
                                                                              : StatusCode::BadInternalError;
                reason = "Failed to send request.";
            }
        } catch (const OperationResult& error) {
            failure = ConnectionDetail::isBad(error.code) ? error.code : StatusCode::BadInternalError;
            reason = error.toString();
        }
    }
    if (failure == StatusCode::Good) {
        return future;
    }

    spdlog::debug("{}: {} with id {} not sent: {} ({})", GetName(), Utils::getName(kind), request->header.requestId,
                  reason, Utils::toString(failure, true));
    // The request's own record of the failure: its callback can tell a request that never went out.
    request->header.sendResult = failure;
    auto fault = std::make_shared<ServiceFaultResponse>();
    fault->header.timestamp = DateTime(true);
    fault->header.requestHandle = request->header.requestHandle;
    fault->header.requestId = request->header.requestId;
    fault->header.serviceResult = failure;
    if (currentLifeTimeWatch()) {
        onServiceFault(fault);
    } else {
        // Without a transaction no task would ever complete the record: complete it here.
        std::shared_ptr<ClientContext> taken;
        if (getRequestContext(request->header.requestId, taken, true)) {
            completeRecordDirectly(taken, failure);
        }
    }
    std::promise<std::shared_ptr<Response>> refused;
    auto placeholder = std::make_shared<Response>();
    placeholder->header.serviceResult = StatusCode::BadInternalError;
    refused.set_value(placeholder);
    return refused.get_future();
}

template <typename Request, typename Response>
void Connection::dispatchToRecord(std::shared_ptr<Response>& response)
{
    const uint32_t requestId = response->header.requestId;
    std::shared_ptr<ClientContext> record;
    {
        std::lock_guard lock(stateMutex);
        const auto found = pendingRequests.find(requestId);
        if (found == pendingRequests.end()) {
            return;
        }
        if (found->second->typeId != Request::getTypeId() || !found->second->template typed<Request, Response>()) {
            // Not this record's answer: the record stays for its own response or the sweep.
            spdlog::warn("{}: {} for request id {} does not answer the pending {}; dropped", GetName(),
                         Utils::getName(Response::getTypeId()), requestId, Utils::getName(found->second->typeId));
            return;
        }
        record = found->second;
        pendingRequests.erase(found);
    }
    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace("{}: Removing request of type {} with id {} from the queue", GetName(),
                      Utils::getName(record->typeId), requestId);
    }
    if (!ConnectionDetail::isBad(response->header.serviceResult)) {
        touchActivity();
    }
    ConnectionDetail::completeTyped(*record->template typed<Request, Response>(), response, getWeakPtrFromThis(),
                                    GetName());
}

template <typename Request, typename Response>
void Connection::deliverToHandler(std::shared_ptr<Response>& response)
{
    if constexpr (ConnectionDetail::hasResponseTask<Response>()) {
        enqueueResponse(response);
    } else {
        std::shared_ptr<Response> held = response;
        enqueueTask([this, held]() mutable { dispatchToRecord<Request, Response>(held); }, "a response");
    }
}

template <typename Request>
bool Connection::addToRequestQueue(std::shared_ptr<Request>& request)
{
    using Response = typename ConnectionDetail::ResponseOf<Request>::type;
    std::shared_ptr<ClientContext> record =
        ClientContext::forRequest<Request, Response>(request->header.requestId, request);
    record->setTimeout(request->header.timeoutHint);
    return addRequestContext(request->header.requestId, record);
}

} // namespace TEV::OpcUa

namespace TEV::OpcUa {

// Sends a request of a connection step that is already in the request queue; the state lock is
// released while the transport sends. False when there is no transport or it refused the request
// (the record is then taken out of the queue).
template <typename Request>
bool Connection::sendConnectStepRequest(std::unique_lock<std::recursive_mutex>& lock, std::shared_ptr<Request>& request)
{
    if (!lock.owns_lock()) {
        lock.lock();
    }
    std::shared_ptr<Transport> current = transport;
    lock.unlock();
    bool sent = false;
    if (current && !current->getShutdownFlag()) {
        try {
            sent = current->sendRequest(request) && !ConnectionDetail::isBad(request->header.sendResult);
        } catch (const OperationResult& error) {
            spdlog::error("{}: sending {} failed: {}", GetName(), Utils::getName(Request::getTypeId()),
                          error.toString());
            sent = false;
        }
    }
    lock.lock();
    if (!sent) {
        removeRequestContext(request->header.requestId);
    }
    return sent;
}

} // namespace TEV::OpcUa
