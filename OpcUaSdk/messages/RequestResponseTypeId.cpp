/*
 * Converts between the kinds of service message and the node ids that name them. An enumerator's
 * number is itself the numeric identifier in namespace 0, so the constructor and getTypeId convert
 * by casting, without a lookup. getId instead answers from dataTypeIds, a constant map that
 * initTypes fills once during static initialisation.
 */
#include <opcua/messages/MessageTypes.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/types/ExpandedNodeId.h>

namespace TEV::OpcUa {

std::map<RequestResponseTypeId, ExpandedNodeId> initTypes()
{
    using Kind = RequestResponseTypeId;
    std::map<RequestResponseTypeId, ExpandedNodeId> table;
    // A kind left out of this list still converts through the constructor, but getId then returns
    // a default ExpandedNodeId for it. A new message kind therefore has to be added here as well
    // as to the enumeration.
    for (const Kind kind : {
             Kind::ServiceFault,
             Kind::FindServersRequest,
             Kind::FindServersResponse,
             Kind::GetEndpointsRequest,
             Kind::GetEndpointsResponse,
             Kind::OpenSecureChannelRequest,
             Kind::OpenSecureChannelResponse,
             Kind::CloseSecureChannelRequest,
             Kind::CloseSecureChannelResponse,
             Kind::CreateSessionRequest,
             Kind::CreateSessionResponse,
             Kind::ActivateSessionRequest,
             Kind::ActivateSessionResponse,
             Kind::CloseSessionRequest,
             Kind::CloseSessionResponse,
             Kind::BrowseRequest,
             Kind::BrowseResponse,
             Kind::BrowseNextRequest,
             Kind::BrowseNextResponse,
             Kind::ReadRequest,
             Kind::ReadResponse,
             Kind::HistoryReadRequest,
             Kind::WriteRequest,
             Kind::WriteResponse,
             Kind::HistoryUpdateRequest,
             Kind::CallRequest,
             Kind::CreateMonitoredItemsRequest,
             Kind::CreateMonitoredItemsResponse,
             Kind::DeleteMonitoredItemsRequest,
             Kind::DeleteMonitoredItemsResponse,
             Kind::CreateSubscriptionRequest,
             Kind::CreateSubscriptionResponse,
             Kind::PublishRequest,
             Kind::PublishResponse,
             Kind::DeleteSubscriptionsRequest,
             Kind::DeleteSubscriptionsResponse,
         }) {
        table.emplace(kind, ExpandedNodeId(kind));
    }
    return table;
}

// Filled during dynamic initialisation, so static initialisers in other source files cannot count
// on getId finding anything yet.
const std::map<RequestResponseTypeId, ExpandedNodeId> ExpandedNodeId::dataTypeIds = initTypes();

ExpandedNodeId::ExpandedNodeId(RequestResponseTypeId kind) : nodeId(static_cast<uint32_t>(kind), 0) {}

ExpandedNodeId ExpandedNodeId::getId(RequestResponseTypeId kind)
{
    const auto found = dataTypeIds.find(kind);
    return found == dataTypeIds.end() ? ExpandedNodeId() : found->second;
}

RequestResponseTypeId ExpandedNodeId::getTypeId() const
{
    // The identifier is read as a number below, which only holds for a numeric id; other ids, and
    // ids on another server, give Connect.
    if (serverIndex != 0 || nodeId.getIdentifierType() != IdentifierType::Numeric) {
        return RequestResponseTypeId::Connect;
    }
    // The number is not checked against dataTypeIds, so the result may match no enumerator.
    return static_cast<RequestResponseTypeId>(nodeId.getIdentifier().numericValue & 0xFFFFu);
}

} // namespace TEV::OpcUa
