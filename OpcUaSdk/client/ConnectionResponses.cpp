/*
 * Defines what the queued task of a response does, chosen by overload on the response type. Data
 * service answers go straight to dispatchToRecord, which takes the pending record out of the table
 * and completes its callback and future. Discovery answers first look at connectionState, read
 * when the task runs and not when the response arrived: while connecting they go to the handshake,
 * otherwise to the pending record. The lock is held only for that look, so handlers start without
 * it.
 */
#include "ConnectionRequests.h"

namespace TEV::OpcUa {

// The data services: their task completes the pending request the response answers.
#define TEV_OPCUA_DISPATCHED_RESPONSE(Request, Response)                                                               \
    void Connection::processResponse(std::shared_ptr<Response>& response)                                              \
    {                                                                                                                  \
        dispatchToRecord<Request, Response>(response);                                                                 \
    }
// Each line ties a response class to the request class it answers, and dispatchToRecord checks
// that pair against the record. If id 12 belongs to a pending browse, a ReadResponse with id 12 is
// logged and dropped, and the browse keeps waiting for its own answer. A wrong pair here would
// therefore make callers wait although the server had answered. A response whose id is no longer
// in the table is dropped without a log entry.
TEV_OPCUA_DISPATCHED_RESPONSE(BrowseRequest, BrowseResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(BrowseNextRequest, BrowseNextResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(ReadRequest, ReadResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(HistoryReadRequest, HistoryReadResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(HistoryUpdateRequest, HistoryUpdateResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(CallRequest, CallResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(WriteRequest, WriteResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(DeleteSubscriptionsRequest, DeleteSubscriptionsResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse)
TEV_OPCUA_DISPATCHED_RESPONSE(PublishRequest, PublishResponse)
#undef TEV_OPCUA_DISPATCHED_RESPONSE

// Discovery answers belong to the connection's own steps while it connects; otherwise they answer
// a caller's request.
#define TEV_OPCUA_DISCOVERY_RESPONSE(Request, Response)                                                                \
    void Connection::processResponse(std::shared_ptr<Response>& response)                                              \
    {                                                                                                                  \
        bool connecting = false;                                                                                       \
        {                                                                                                              \
            std::lock_guard lock(stateMutex);                                                                          \
            connecting = connectionState == ConnectionState::Connecting;                                               \
        }                                                                                                              \
        if (!connecting) {                                                                                             \
            dispatchToRecord<Request, Response>(response);                                                             \
            return;                                                                                                    \
        }                                                                                                              \
        processHandshakeResponse(response);                                                                            \
    }
TEV_OPCUA_DISCOVERY_RESPONSE(FindServersRequest, FindServersResponse)
TEV_OPCUA_DISCOVERY_RESPONSE(GetEndpointsRequest, GetEndpointsResponse)
#undef TEV_OPCUA_DISCOVERY_RESPONSE

} // namespace TEV::OpcUa
