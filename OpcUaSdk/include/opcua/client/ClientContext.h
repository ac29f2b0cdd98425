#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>

namespace TEV::OpcUa {

// The caller's callback of one service request: the request and its response.
template <typename Request, typename Response>
using ServiceCallback = std::function<bool(std::shared_ptr<Request>&, std::shared_ptr<Response>&)>;

// What a pending request keeps of its caller, typed by its request and response classes.
class PendingRequest {
public:
    virtual ~PendingRequest() = default;
    // The header of the request, for the ids of a made-up response; null when no request is held.
    virtual const RequestHeader* requestHeader() const = 0;
};

template <typename Request, typename Response>
class TypedPendingRequest : public PendingRequest {
public:
    const RequestHeader* requestHeader() const override { return request ? &request->header : nullptr; }

    std::shared_ptr<Request> request;
    // Absent for the connection's own handshake requests, which their handlers complete alone.
    std::optional<std::promise<std::shared_ptr<Response>>> promise;
    ServiceCallback<Request, Response> callback;
};

// One pending request of a connection: kept in its table from sending until the response, a service
// fault or the sweep of timed-out requests completes it.
class ClientContext {
public:
    using Clock = std::chrono::steady_clock;

    ClientContext() = default;
    ClientContext(uint32_t requestId, RequestResponseTypeId typeId, std::unique_ptr<PendingRequest> pending)
        : requestId(requestId), typeId(typeId), pending(std::move(pending))
    {}

    // A record that holds only the request (the connection's handshake steps).
    template <typename Request, typename Response>
    static std::shared_ptr<ClientContext> forRequest(uint32_t requestId, std::shared_ptr<Request> request)
    {
        auto typed = std::make_unique<TypedPendingRequest<Request, Response>>();
        typed->request = std::move(request);
        return std::make_shared<ClientContext>(requestId, Request::getTypeId(), std::move(typed));
    }

    // The deadline is the time-out plus a margin: 1000 ms up to 9999 ms, a tenth up to 50009 ms, else
    // 5000 ms; 0 means never. Deadlines follow the steady clock: a change of the system time does not
    // time requests out or keep them waiting.
    void setTimeout(uint32_t timeoutMs);
    bool isTimedOut() const { return Clock::now() > deadline; }
    bool isTimedOut(Clock::time_point now) const { return now > deadline; }
    Clock::time_point getDeadline() const { return deadline; }

    template <typename Request, typename Response>
    TypedPendingRequest<Request, Response>* typed() const
    {
        return dynamic_cast<TypedPendingRequest<Request, Response>*>(pending.get());
    }

    uint32_t requestId = 0;
    RequestResponseTypeId typeId = RequestResponseTypeId::Connect;
    std::unique_ptr<PendingRequest> pending;

private:
    Clock::time_point deadline = Clock::time_point::max();
};

} // namespace TEV::OpcUa
