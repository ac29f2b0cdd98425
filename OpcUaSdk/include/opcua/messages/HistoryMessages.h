/*
 * Holds the data of the HistoryRead and HistoryUpdate services, which read and change the stored
 * past values of nodes. The ExtensionObject subclass put into a request chooses the kind of
 * operation, such as raw or processed reading, while the request class stays the same. Results
 * come back in request order, one per node read or per update. A long read is continued by copying
 * the continuation point of a HistoryReadResult into the HistoryReadValueId of the same node and
 * sending the request again.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>

namespace TEV::OpcUa {

struct HistoryReadValueId {
    HistoryReadValueId() = default;
    explicit HistoryReadValueId(const NodeId& nodeId) : nodeId(nodeId) {}

    NodeId nodeId;
    NumericRange indexRange;
    QualifiedName dataEncoding;
    ByteString continuationPoint;
};

struct AggregateConfiguration {
    // While this is true the server applies its own defaults and the four settings below have no
    // effect.
    bool useSeverCapabilitiesDefaults = true;
    bool treatUncertainAsBad = true;
    uint8_t percentDataBad = 0;
    uint8_t percentDataGood = 0;
    bool useSlopedExtrapolation = true;
};

class ReadRawModifiedDetails : public ExtensionObject {
public:
    // The id of the binary encoding, which differs from the id of the data type; UpdateDataDetails
    // holds a dataTypeId instead, so the two kinds must not be mixed.
    static constexpr uint32_t binaryEncodingId = 649;

    ReadRawModifiedDetails();
    ~ReadRawModifiedDetails() override;

    bool isReadModified = false;
    DateTime startTime;
    DateTime endTime;
    // 0 means no limit from the client, in which case both startTime and endTime must be set.
    Counter numValuesPerNode = 0;
    bool returnBounds = true;
};

class ReadProcessedDetails : public ExtensionObject {
public:
    static constexpr uint32_t binaryEncodingId = 652;

    ReadProcessedDetails();
    ~ReadProcessedDetails() override;

    DateTime startTime;
    DateTime endTime;
    // In milliseconds: 1000.0 makes intervals of one second, so a range of one minute is split
    // into 60 of them.
    Duration processingInterval = 1000.0;
    // Holds one aggregate per entry of nodesToRead, matched by position.
    std::vector<NodeId> aggregateTypes;
    AggregateConfiguration aggregateConfiguration;
};

class UpdateDataDetails : public ExtensionObject {
public:
    static constexpr uint32_t dataTypeId = 680;

    UpdateDataDetails();
    ~UpdateDataDetails() override;

    NodeId nodeId;
    // OPC UA PerformUpdateType: 1 insert, 2 replace, 3 update, 4 remove.
    uint32_t performInsertReplace = 3;
    std::vector<DataValue> updateValues;
};

// The data values of one node's history, as the body of a HistoryReadResult.
class HistoryData : public ExtensionObject {
public:
    static constexpr uint32_t binaryEncodingId = 658;

    HistoryData();
    ~HistoryData() override;

    std::vector<DataValue> dataValues;
};

struct HistoryReadResult {
    HistoryReadResult() = default;
    ~HistoryReadResult();

    StatusCode statusCode = StatusCode::Good;
    ByteString continuationPoint;
    // Normally a HistoryData after decoding.
    ExtensionObject::Ptr historyData;
};

struct HistoryUpdateResult {
    StatusCode statusCode = StatusCode::BadInternalError;
    // One status per entry of updateValues, so part of an update can fail.
    std::vector<StatusCode> operationResults;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class HistoryReadRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::HistoryReadRequest; }

    RequestHeader header;
    RequestContext context;
    ExtensionObject::Ptr historyReadDetails;
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Source;
    bool releaseContinuationPoints = false;
    std::vector<HistoryReadValueId> nodesToRead;
};

class HistoryReadResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::HistoryReadResponse; }

    // Looks at the header only; a single node's failure shows in the statusCode of its result.
    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    std::vector<HistoryReadResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class HistoryUpdateRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::HistoryUpdateRequest; }

    RequestHeader header;
    RequestContext context;
    std::vector<ExtensionObject::Ptr> historyUpdateDetails;
};

class HistoryUpdateResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::HistoryUpdateResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    std::vector<HistoryUpdateResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

} // namespace TEV::OpcUa
