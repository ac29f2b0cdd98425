#pragma once

#include <any>
#include <cstdint>
#include <string>

#include <opcua/types/DateTime.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/StatusCode.h>

namespace TEV::OpcUa {

// Whatever the caller of a service needs to find its own state again; the library copies it with
// the request and never looks inside.
using RequestContext = std::any;

using Duration = double;
using IntegerId = uint32_t;
using Counter = uint32_t;
using NumericRange = std::string;
using SecureByteString = ByteString;

// Header of every request. The connection fills handle, id, time-out, session token and time just
// before sending; requestId, sendResult and sequenceNumber are the library's own bookkeeping and
// never go on the wire as header fields.
class RequestHeader {
public:
    // A time-out hint that the connection replaces by the configured time-out of the service.
    static constexpr uint32_t timeoutNotSet = 0xFFFFFFFFu;

    RequestHeader() = default;

    uint32_t getRequestId() const { return requestId; }

    NodeId sessionAuthenticationToken;
    DateTime utcTime;
    uint32_t requestHandle = 0;
    uint32_t returnDiagnostics = 0;
    std::string auditEntryId;
    uint32_t timeoutHint = timeoutNotSet;
    ExtensionObject::Ptr additionalHeader;

    uint32_t requestId = 0;
    StatusCode sendResult = StatusCode::Good;
    uint32_t sequenceNumber = 0;
};

} // namespace TEV::OpcUa
