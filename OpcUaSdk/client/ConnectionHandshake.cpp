#include "ConnectionRequests.h"

namespace TEV::OpcUa {

// The handshake responses of the connection's own steps. Until a step acts on its answer, the
// answer only takes its record out of the table.
#define TEV_OPCUA_HANDSHAKE_RESPONSE(Response)                                                                     \
    void Connection::processHandshakeResponse(std::shared_ptr<Response>& response) {                               \
        spdlog::trace("{}: " #Response " for request {} not processed", GetName(), response->header.requestId);     \
        removeRequestContext(response->header.requestId);                                                          \
    }
TEV_OPCUA_HANDSHAKE_RESPONSE(FindServersResponse)
TEV_OPCUA_HANDSHAKE_RESPONSE(GetEndpointsResponse)
#undef TEV_OPCUA_HANDSHAKE_RESPONSE

#define TEV_OPCUA_HANDSHAKE_ONLY(Response)                                                                         \
    void Connection::processResponse(std::shared_ptr<Response>& response) {                                       \
        spdlog::trace("{}: " #Response " for request {} not processed", GetName(), response->header.requestId);     \
        removeRequestContext(response->header.requestId);                                                          \
    }
TEV_OPCUA_HANDSHAKE_ONLY(CreateSessionResponse)
TEV_OPCUA_HANDSHAKE_ONLY(ActivateSessionResponse)
TEV_OPCUA_HANDSHAKE_ONLY(CloseSessionResponse)
#undef TEV_OPCUA_HANDSHAKE_ONLY

} // namespace TEV::OpcUa
