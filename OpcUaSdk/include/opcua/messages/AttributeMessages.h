/*
 * Message structures for reading and writing node attributes, held as plain data that the codec
 * turns into bytes and back. A request carries a list of nodes, and its response answers with a
 * list in the same order, so entries are paired by index. The static type ids tell the messages
 * apart on the wire.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>

namespace TEV::OpcUa {

// These numbers go onto the wire as OPC UA defines them, so they must not be renumbered.
enum class TimestampsToReturn : uint32_t {
    Source = 0,
    Server = 1,
    Both = 2,
    Neither = 3,
};

// The Value attribute, which reads and writes address unless told otherwise.
inline constexpr IntegerId valueAttributeId = 13;

struct ReadValueId {
    ReadValueId() = default;
    ReadValueId(const NodeId& nodeId, IntegerId attributeId) : nodeId(nodeId), attributeId(attributeId) {}

    NodeId nodeId;
    IntegerId attributeId = valueAttributeId;
    NumericRange indexRange;
    QualifiedName dataEncoding;
};

struct WriteValue {
    WriteValue() = default;
    // Leaves attributeId at 13; to write another attribute, set the field afterwards.
    WriteValue(const NodeId& nodeId, const DataValue& value) : nodeId(nodeId), value(value) {}

    NodeId nodeId;
    IntegerId attributeId = valueAttributeId;
    std::string indexRange;
    DataValue value;
};

class ReadRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ReadRequest; }

    ReadRequest() = default;
    explicit ReadRequest(const NodeId& nodeId) { nodesToRead.emplace_back(nodeId, valueAttributeId); }
    // The declared destructor suppresses the implicit moves; without these defaults, moving a
    // request would copy its node list.
    ReadRequest(const ReadRequest&) = default;
    ReadRequest(ReadRequest&&) = default;
    ReadRequest& operator=(const ReadRequest&) = default;
    ReadRequest& operator=(ReadRequest&&) = default;
    virtual ~ReadRequest();

    RequestHeader header;
    // Milliseconds; 0 asks the server for a fresh value rather than a cached one.
    Duration maxAge = 0.0;
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
    std::vector<ReadValueId> nodesToRead;
    RequestContext context;
};

class ReadResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ReadResponse; }

    // Judges the service call as a whole; a good call can still hold DataValues with bad status,
    // so check each result too.
    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    std::vector<DataValue> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class WriteRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::WriteRequest; }

    WriteRequest() = default;
    explicit WriteRequest(const WriteValue& value) : nodesToWrite{value} {}

    RequestHeader header;
    RequestContext context;
    std::vector<WriteValue> nodesToWrite;
};

class WriteResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::WriteResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    // One status per entry of nodesToWrite; a single write can be refused although isGood()
    // returns true.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

} // namespace TEV::OpcUa
