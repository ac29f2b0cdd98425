#include <opcua/client/Connection.h>

#include <opcua/runtime/TextUtils.h>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

// Responses this connection does not act on yet are only traced; their task still ends the
// watch's callback.
#define TEV_OPCUA_DEFINE_PROCESS_RESPONSE(Response)                                                                \
    void Connection::processResponse(std::shared_ptr<Response>& response) {                                        \
        spdlog::trace("{}: " #Response " for request {} not processed", GetName(),                                 \
                      response ? response->header.requestId : 0u);                                                 \
    }
TEV_OPCUA_CONNECTION_RESPONSES(TEV_OPCUA_DEFINE_PROCESS_RESPONSE)
#undef TEV_OPCUA_DEFINE_PROCESS_RESPONSE

void Connection::processTransportStateChange(const std::string& transportName, ConnectionState state,
                                             const OperationResult& result) {
    spdlog::trace("{}: transport {} reports {} ({})", GetName(), transportName, Utils::toString(state, "en"),
                  result.toString());
}

} // namespace TEV::OpcUa
