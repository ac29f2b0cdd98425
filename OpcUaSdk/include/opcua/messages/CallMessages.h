/*
 * Carries OPC UA method calls. A CallRequest lists calls, each naming an object, a method of it
 * and the input arguments, and the CallResponse returns one CallMethodResult per call in the same
 * order. The response header covers the service as a whole, so the status of each result must be
 * checked too.
 */
#pragma once

#include <vector>

#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/Variant.h>

namespace TEV::OpcUa {

struct CallMethodRequest {
    CallMethodRequest() = default;
    CallMethodRequest(const NodeId& objectId, const NodeId& methodId, const std::vector<Variant>& inputArguments)
        : objectId(objectId), methoddId(methodId), inputArguments(inputArguments)
    {}

    NodeId objectId;
    NodeId methoddId;
    std::vector<Variant> inputArguments;
    RequestContext context;
};

struct CallMethodResult {
    CallMethodResult() = default;
    // Declaring a destructor leaves the struct without implicit move operations, so moving a
    // result copies its vectors.
    ~CallMethodResult();

    StatusCode statusCode = StatusCode::BadInternalError;
    std::vector<StatusCode> inputArgumentResults;
    std::vector<DiagnosticInfo> inputArgumentDiagnosticInfos;
    std::vector<Variant> outputArguments;
};

class CallRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CallRequest; }

    CallRequest() = default;
    CallRequest(const NodeId& objectId, const NodeId& methodId, const std::vector<Variant>& inputArguments)
    {
        // Makes a request with a single call; further ones can be appended to methodsToCall.
        methodsToCall.emplace_back(objectId, methodId, inputArguments);
    }

    RequestHeader header;
    RequestContext context;
    std::vector<CallMethodRequest> methodsToCall;
};

class CallResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CallResponse; }

    ResponseHeader header;
    std::vector<CallMethodResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

} // namespace TEV::OpcUa
