// Constructors and destructors of the message structures that carry type ids or own shared
// bodies; everything else of the message classes lives in their headers.
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SubscriptionMessages.h>

namespace TEV::OpcUa {

namespace {
// The number becomes a numeric identifier in namespace 0, wrapped as the ExpandedNodeId that the
// base class constructors below take.
ExpandedNodeId standardId(uint32_t value) { return ExpandedNodeId(NodeId(value, 0)); }
} // namespace

// Defaulted here and not in the class, so the code that destroys the members is generated here,
// where their types have to be complete.
ReadRequest::~ReadRequest() = default;

CallMethodResult::~CallMethodResult() = default;

ReadRawModifiedDetails::ReadRawModifiedDetails() : ExtensionObject(standardId(binaryEncodingId)) {}
ReadRawModifiedDetails::~ReadRawModifiedDetails() = default;

ReadProcessedDetails::ReadProcessedDetails() : ExtensionObject(standardId(binaryEncodingId)) {}
ReadProcessedDetails::~ReadProcessedDetails() = default;

UpdateDataDetails::UpdateDataDetails() : ExtensionObject(standardId(dataTypeId)) {}
UpdateDataDetails::~UpdateDataDetails() = default;

HistoryData::HistoryData() : ExtensionObject(standardId(binaryEncodingId)) {}
HistoryData::~HistoryData() = default;

HistoryReadResult::~HistoryReadResult() = default;

DataChangeNotification::DataChangeNotification() : ExtensionObject(standardId(binaryEncodingId)) {}
DataChangeNotification::~DataChangeNotification() = default;

EventNotificationList::EventNotificationList() : ExtensionObject(standardId(binaryEncodingId)) {}
EventNotificationList::~EventNotificationList() = default;

FilterOperand::FilterOperand() : ExtensionObject(standardId(binaryEncodingId)) {}
// Lets a derived operand hand its own type id down to the ExtensionObject base, as ElementOperand
// does below.
FilterOperand::FilterOperand(uint32_t typeId) : ExtensionObject(standardId(typeId)) {}
FilterOperand::~FilterOperand() = default;

// The unqualified name is looked up in ElementOperand first and only then in its bases.
ElementOperand::ElementOperand() : FilterOperand(binaryEncodingId) {}
ElementOperand::~ElementOperand() = default;

// MonitoringFilter is given a finished ExpandedNodeId, unlike FilterOperand, which is given the
// number and converts it itself.
EventFilter::EventFilter() : MonitoringFilter(standardId(binaryEncodingId)) {}
EventFilter::~EventFilter() = default;

} // namespace TEV::OpcUa
