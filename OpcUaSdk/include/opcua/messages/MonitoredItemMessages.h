/*
 * Holds the data of the OPC UA monitored-item services: what to watch, how the server samples,
 * filters and queues it, and what it answered per item. A create request carries a list of items,
 * each pairing a node and attribute with its monitoring parameters, and an event filter hangs on
 * those parameters by pointer. Create and delete requests start with the library's own
 * subscription id, and a second field stays at a sentinel until the connection fills in the
 * server's id, which has to happen before encoding. The create and delete responses report the
 * service as a whole in the header and the single items in results.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/MonitoringFilter.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/QualifiedName.h>

namespace TEV::OpcUa {

// The numbers are the standard's wire values and must not change. OPC UA encodes an enumeration as
// a 32-bit integer, wider than the type used here. A sampling item fills its queue without sending
// notifications.
enum class MonitoringMode : uint8_t {
    disabled = 0,
    sampling = 1,
    reporting = 2,
};

// Operand of a content-filter element. Held by value in a filter, so an operand keeps only this
// base part and its type id.
class FilterOperand : public ExtensionObject {
public:
    static constexpr uint32_t binaryEncodingId = 591;

    FilterOperand();
    ~FilterOperand() override;

protected:
    // Lets a derived operand give the base part its own type id, which is what still identifies it
    // once it is held by value.
    explicit FilterOperand(uint32_t typeId);
};

class ElementOperand : public FilterOperand {
public:
    static constexpr uint32_t binaryEncodingId = 594;

    ElementOperand();
    ~ElementOperand() override;

    // Zero-based position in ContentFilter::elements of the element whose result serves as the
    // operand.
    uint32_t index = 0;
};

// Names one event field by a path of browse names that starts at a type definition, so no node id
// of a concrete event is needed.
struct SimpleAttributeOperand {
    NodeId typeDefinitionId;
    std::vector<QualifiedName> browsePath;
    uint32_t attributeId = valueAttributeId;
    std::string indexRange;
};

struct ContentFilterElement {
    // OPC UA FilterOperator number.
    uint32_t filterOperator = 0;
    std::vector<FilterOperand> filterOperands;
};

struct ContentFilter {
    std::vector<ContentFilterElement> elements;
};

class EventFilter : public MonitoringFilter {
public:
    static constexpr uint32_t binaryEncodingId = 727;

    EventFilter();
    ~EventFilter() override;

    // The order matters: the server returns the event fields of a notification in the order of
    // these clauses.
    std::vector<SimpleAttributeOperand> selectClauses;
    ContentFilter whereClause;
};

struct MonitoringParameters {
    // A clientHandle that the connection replaces by the next number of its own counter.
    static constexpr uint32_t clientHandleNotSet = 0xFFFFFFFFu;

    // samplingInterval and queueSize have no default initializer, so this constructor makes every
    // creator supply both.
    MonitoringParameters(Duration samplingInterval, uint32_t queueSize)
        : samplingInterval(samplingInterval), queueSize(queueSize)
    {}

    uint32_t clientHandle = clientHandleNotSet;
    Duration samplingInterval;
    // A pointer keeps the derived part, so an EventFilter set here retains its clauses.
    ExtensionObject::Ptr filter;
    uint32_t queueSize;
    // Decides which value a full queue loses. With queueSize 2 and the values 1, 2, 3 arriving
    // between two publishes, true delivers 2 and 3, while false overwrites the newest entry and
    // delivers 1 and 3.
    bool discurdOldest = true;
};

struct MonitoredItemCreateRequest {
    // Asks the server to sample at the subscription's publishing interval.
    static constexpr Duration samplingAtPublishingInterval = -1.0;
    static constexpr uint32_t defaultQueueSize = 2;

    // Leaves itemToMonitor at its own defaults, so the caller has to set the node before sending.
    MonitoredItemCreateRequest() : monitoringParameters(samplingAtPublishingInterval, defaultQueueSize) {}
    // Selects the Value attribute, which suits data changes; an item for events must have the
    // attribute in itemToMonitor changed afterwards.
    MonitoredItemCreateRequest(const NodeId& nodeId, Duration samplingInterval, uint32_t queueSize)
        : itemToMonitor(nodeId, valueAttributeId), monitoringParameters(samplingInterval, queueSize)
    {}

    ReadValueId itemToMonitor;
    MonitoringMode monitoringMode = MonitoringMode::reporting;
    MonitoringParameters monitoringParameters;
};

struct MonitoredItemCreateResult {
    // Starts as a bad code, so an entry that was never filled cannot pass for a created item.
    StatusCode statusCode = StatusCode::BadInternalError;
    uint32_t monitoredItemId = 0;
    // The server may grant other values than requested; timing and queue assumptions should rest
    // on the revised ones.
    Duration revisedSamplingInterval = 0.0;
    uint32_t revisedQueueSize = 0;
    ExtensionObject::Ptr filterResult;
};

class CreateMonitoredItemsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CreateMonitoredItemsRequest; }
    static constexpr uint32_t serverIdNotKnown = 0xFFFFFFFFu;

    RequestHeader header;
    // The library's own subscription id; the connection finds the server's id for it.
    uint32_t subscriptionId = 0;
    uint32_t actualServerSideSubscriptionId = serverIdNotKnown;
    TimestampsToReturn timestamsToReturn = TimestampsToReturn::Both;
    std::vector<MonitoredItemCreateRequest> itemsToCreate;
    RequestContext context;
};

class CreateMonitoredItemsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CreateMonitoredItemsResponse; }

    // Tells nothing about single items: with a Good header and a bad results[1].statusCode it
    // still returns true, so callers must check results as well.
    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    // One entry per element of itemsToCreate, in the same order; the index is the link back to the
    // request.
    std::vector<MonitoredItemCreateResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

class DeleteMonitoredItemsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::DeleteMonitoredItemsRequest; }
    static constexpr uint32_t serverIdNotKnown = 0xFFFFFFFFu;

    RequestHeader header;
    // The library's own ids; the connection puts the server's subscription id into internalData1
    // and the server's item ids into internalData2.
    uint32_t subscriptionId = 0;
    std::vector<uint32_t> monitoredItemIds;
    uint32_t internalData1 = serverIdNotKnown;
    std::vector<uint32_t> internalData2;
    RequestContext context;
};

class DeleteMonitoredItemsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::DeleteMonitoredItemsResponse; }

    bool isGood() const { return isGoodServiceResult(header); }

    ResponseHeader header;
    // Matches the item ids of the request by position.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

// The services below have no encoder: their requests hold a header and a context, their responses
// only the header.

class ModifyMonitoredItemsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ModifyMonitoredItemsRequest; }

    RequestHeader header;
    RequestContext context;
};

// Has no isGood(); pass the header to isGoodServiceResult() instead.
class ModifyMonitoredItemsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ModifyMonitoredItemsResponse; }

    ResponseHeader header;
};

class SetMonitoringModeRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::SetMonitoringModeRequest; }

    RequestHeader header;
    RequestContext context;
};

class SetMonitoringModeResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::SetMonitoringModeResponse; }

    ResponseHeader header;
};

class SetTriggeringRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::SetTriggeringRequest; }

    RequestHeader header;
    RequestContext context;
};

class SetTriggeringResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::SetTriggeringResponse; }

    ResponseHeader header;
};

} // namespace TEV::OpcUa
