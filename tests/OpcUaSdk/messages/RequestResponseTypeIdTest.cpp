/*
 * Pins the mapping between message kinds and the numeric node ids of their binary encodings, in
 * both directions. ExpandedNodeId::getId looks a kind up in the table dataTypeIds, and getTypeId
 * turns an id back into a kind. The other tests cover kinds without a row, ids that match no
 * message, and the URL scheme strings.
 */
#include <opcua/messages/MessageTypes.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/types/ExpandedNodeId.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using TEV::OpcUa::ExpandedNodeId;
using TEV::OpcUa::NodeId;
using Kind = TEV::OpcUa::RequestResponseTypeId;

TEST(RequestResponseTypeIdTest, EncodingIdsOfTheTable)
{
    const std::vector<std::pair<Kind, uint32_t>> rows = {
        {Kind::ServiceFault, 397},
        {Kind::FindServersRequest, 422},
        {Kind::GetEndpointsResponse, 431},
        {Kind::OpenSecureChannelRequest, 446},
        {Kind::CloseSecureChannelResponse, 455},
        {Kind::ReadRequest, 631},
        {Kind::ReadResponse, 634},
        {Kind::HistoryReadRequest, 664},
        {Kind::CallRequest, 712},
        {Kind::PublishResponse, 829},
        {Kind::DeleteSubscriptionsResponse, 850},
    };
    for (const auto& [kind, id] : rows) {
        SCOPED_TRACE(id);
        const ExpandedNodeId encoding = ExpandedNodeId::getId(kind);
        EXPECT_EQ(encoding.serverIndex, 0u);
        EXPECT_TRUE(encoding.namespaceURI.empty());
        EXPECT_EQ(encoding.nodeId, NodeId(id, 0));
        EXPECT_EQ(encoding.getTypeId(), kind);
    }
    EXPECT_EQ(ExpandedNodeId::dataTypeIds.size(), 36u);
    EXPECT_EQ(TEV::OpcUa::initTypes().size(), 36u);
    for (const auto& [kind, encoding] : ExpandedNodeId::dataTypeIds) {
        EXPECT_EQ(encoding, ExpandedNodeId(kind));
    }
}

TEST(RequestResponseTypeIdTest, KindsWithoutARowGiveADefaultId)
{
    for (const Kind kind : {Kind::ModifySubscriptionRequest, Kind::Connect, Kind::HistoryReadResponse,
                            Kind::HistoryUpdateResponse, Kind::CallResponse}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(ExpandedNodeId::getId(kind), ExpandedNodeId());
    }
    // The lookups above must not add rows, as operator[] on a map would do.
    EXPECT_EQ(ExpandedNodeId::dataTypeIds.size(), 36u);
    EXPECT_EQ(ExpandedNodeId::getId(Kind::ReadRequest).nodeId, NodeId(631, 0));

    // The constructor needs no table row.
    EXPECT_EQ(ExpandedNodeId(Kind::ModifySubscriptionRequest).nodeId, NodeId(793, 0));
    EXPECT_EQ(ExpandedNodeId(Kind::OpenSecureChannelResponse), ExpandedNodeId::getId(Kind::OpenSecureChannelResponse));
}

TEST(RequestResponseTypeIdTest, TypeIdOfReceivedIds)
{
    ExpandedNodeId id(NodeId(5, 2));
    // The namespace plays no part: i=5 in namespace 2 still gives 5.
    EXPECT_EQ(static_cast<uint16_t>(id.getTypeId()), 5);
    id.serverIndex = 1;
    // A server index other than 0 gives Connect, and so does the string identifier below, since
    // neither can name a kind.
    EXPECT_EQ(id.getTypeId(), Kind::Connect);
    EXPECT_EQ(ExpandedNodeId(NodeId("Read", 0)).getTypeId(), Kind::Connect);
    // The identifier is cut to 16 bits: 70000 - 65536 = 4464. A large id can therefore land on the
    // number of an unrelated kind.
    EXPECT_EQ(static_cast<uint16_t>(ExpandedNodeId(NodeId(70000, 0)).getTypeId()), 4464);
}

TEST(RequestResponseTypeIdTest, ProtocolSchemes)
{
    EXPECT_EQ(TEV::OpcUa::Protocol::tcp, "opc.tcp");
    EXPECT_EQ(TEV::OpcUa::Protocol::https, "opc.https");
    EXPECT_EQ(TEV::OpcUa::Protocol::amqp, "opc.amqp");
}

} // namespace
