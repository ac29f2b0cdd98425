#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opcua/types/DateTime.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/StatusCode.h>

namespace TEV::OpcUa {

// Header of every response. serviceResult stays BadInternalError until a header has been decoded
// into it, so a response that was never filled is never good.
class ResponseHeader {
public:
    ResponseHeader() : timestamp(true) {}
    ResponseHeader(const ResponseHeader&) = default;
    ResponseHeader(ResponseHeader&&) noexcept = default;
    ResponseHeader& operator=(const ResponseHeader&) = default;
    ResponseHeader& operator=(ResponseHeader&&) noexcept = default;
    ~ResponseHeader() = default;

    DateTime timestamp;
    uint32_t requestHandle = 0;
    StatusCode serviceResult = StatusCode::BadInternalError;
    DiagnosticInfo serviceDiagnostics;
    std::vector<std::string> stringTable;
    ExtensionObject::Ptr additionalHeader;
    // Request id of the secure-conversation message that carried the response; set by the
    // transport from the sequence header, never read from the body.
    uint32_t requestId = 0;
};

// Good and Uncertain service results both count as good; per-operation results are not consulted.
inline bool isGoodServiceResult(const ResponseHeader& header)
{
    return (static_cast<uint32_t>(header.serviceResult) & 0x80000000u) == 0;
}

} // namespace TEV::OpcUa
