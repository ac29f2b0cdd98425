/*
 * Pins what callers find in OPC UA service messages that were just constructed: their type ids,
 * default field values and shortcut constructors, along with copying, isGood() and the short
 * policy name. Each test builds its own objects and compares their fields with literal values;
 * nothing is encoded or sent, and no state is shared between tests. The defaults are what a
 * request holds wherever the caller sets nothing, so changing one changes what is asked for.
 */
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/types/ExpandedNodeId.h>

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace {

using namespace TEV::OpcUa;
using Kind = RequestResponseTypeId;

// hasTableRow tells whether ExpandedNodeId::getId() knows an id for the kind. Where it is false,
// the lookup is expected to give an empty id and not an error.
struct KindRow {
    Kind kind;
    uint32_t encodingId;
    bool hasTableRow;
};

// For each class two things are checked: its kind has the expected number, and the lookup gives
// that number in namespace 0. OpenSecureChannelRequest gives 446 and NodeId(446, 0);
// TranslateBrowsePathsToNodeIdsRequest has 554 but an empty id. Adding a kind to the lookup means
// changing its flag here to true.
TEST(ServiceMessagesTest, EveryMessageClassNamesItsEncodingId)
{
    const std::vector<KindRow> rows = {
        {OpenSecureChannelRequest::getTypeId(), 446, true},
        {OpenSecureChannelResponse::getTypeId(), 449, true},
        {CloseSecureChannelRequest::getTypeId(), 452, true},
        {CloseSecureChannelResponse::getTypeId(), 455, true},
        {ServiceFaultResponse::getTypeId(), 397, true},
        {FindServersRequest::getTypeId(), 422, true},
        {FindServersResponse::getTypeId(), 425, true},
        {GetEndpointsRequest::getTypeId(), 428, true},
        {GetEndpointsResponse::getTypeId(), 431, true},
        {CreateSessionRequest::getTypeId(), 461, true},
        {CreateSessionResponse::getTypeId(), 464, true},
        {ActivateSessionRequest::getTypeId(), 467, true},
        {ActivateSessionResponse::getTypeId(), 470, true},
        {CloseSessionRequest::getTypeId(), 473, true},
        {CloseSessionResponse::getTypeId(), 476, true},
        {BrowseRequest::getTypeId(), 527, true},
        {BrowseResponse::getTypeId(), 530, true},
        {BrowseNextRequest::getTypeId(), 533, true},
        {BrowseNextResponse::getTypeId(), 536, true},
        {TranslateBrowsePathsToNodeIdsRequest::getTypeId(), 554, false},
        {TranslateBrowsePathsToNodeIdsResponse::getTypeId(), 557, false},
        {ReadRequest::getTypeId(), 631, true},
        {ReadResponse::getTypeId(), 634, true},
        {WriteRequest::getTypeId(), 673, true},
        {WriteResponse::getTypeId(), 676, true},
        {HistoryReadRequest::getTypeId(), 664, true},
        {HistoryReadResponse::getTypeId(), 667, false},
        {HistoryUpdateRequest::getTypeId(), 700, true},
        {HistoryUpdateResponse::getTypeId(), 703, false},
        {CallRequest::getTypeId(), 712, true},
        {CallResponse::getTypeId(), 715, false},
        {CreateSubscriptionRequest::getTypeId(), 787, true},
        {CreateSubscriptionResponse::getTypeId(), 790, true},
        {ModifySubscriptionRequest::getTypeId(), 793, false},
        {ModifySubscriptionResponse::getTypeId(), 796, false},
        {SetPublishingModeRequest::getTypeId(), 799, false},
        {SetPublishingModeResponse::getTypeId(), 802, false},
        {PublishRequest::getTypeId(), 826, true},
        {PublishResponse::getTypeId(), 829, true},
        {RepublishRequest::getTypeId(), 832, false},
        {RepublishResponse::getTypeId(), 835, false},
        {TransferSubscriptionsRequest::getTypeId(), 841, false},
        {TransferSubscriptionsResponse::getTypeId(), 844, false},
        {DeleteSubscriptionsRequest::getTypeId(), 847, true},
        {DeleteSubscriptionsResponse::getTypeId(), 850, true},
        {CreateMonitoredItemsRequest::getTypeId(), 751, true},
        {CreateMonitoredItemsResponse::getTypeId(), 754, true},
        {ModifyMonitoredItemsRequest::getTypeId(), 763, false},
        {ModifyMonitoredItemsResponse::getTypeId(), 766, false},
        {SetMonitoringModeRequest::getTypeId(), 769, false},
        {SetMonitoringModeResponse::getTypeId(), 772, false},
        {SetTriggeringRequest::getTypeId(), 775, false},
        {SetTriggeringResponse::getTypeId(), 778, false},
        {DeleteMonitoredItemsRequest::getTypeId(), 781, true},
        {DeleteMonitoredItemsResponse::getTypeId(), 784, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.encodingId);
        EXPECT_EQ(static_cast<uint32_t>(row.kind), row.encodingId);
        const ExpandedNodeId id = ExpandedNodeId::getId(row.kind);
        if (row.hasTableRow) {
            EXPECT_EQ(id.nodeId, NodeId(row.encodingId, 0));
            EXPECT_EQ(id.serverIndex, 0u);
            EXPECT_TRUE(id.namespaceURI.empty());
        } else {
            EXPECT_EQ(id, ExpandedNodeId());
        }
    }
}

// A header that nobody filled in has the largest 32-bit timeout hint, zero ids and a Good send
// result, so sendResult alone doesn't show that anything was sent.
TEST(ServiceMessagesTest, RequestHeaderDefaults)
{
    const RequestHeader header;
    EXPECT_EQ(header.timeoutHint, 0xFFFFFFFFu);
    EXPECT_EQ(header.requestId, 0u);
    EXPECT_EQ(header.requestHandle, 0u);
    EXPECT_EQ(header.sendResult, StatusCode::Good);
    EXPECT_EQ(header.sequenceNumber, 0u);
    EXPECT_EQ(header.utcTime.value, 0);
    EXPECT_FALSE(header.additionalHeader);
}

TEST(ServiceMessagesTest, ReadRequestDefaults)
{
    const ReadRequest empty;
    EXPECT_EQ(empty.maxAge, 0.0);
    EXPECT_EQ(empty.timestampsToReturn, TimestampsToReturn::Both);
    EXPECT_TRUE(empty.nodesToRead.empty());

    // The shortcut constructor wraps one node id in a single read entry and fills in attribute id
    // 13, no index range and no data encoding. Maximum age and time stamps stay as in the empty
    // request.
    const ReadRequest single(NodeId("Pump.Speed", 3));
    ASSERT_EQ(single.nodesToRead.size(), 1u);
    EXPECT_EQ(single.nodesToRead[0].nodeId, NodeId("Pump.Speed", 3));
    EXPECT_EQ(single.nodesToRead[0].attributeId, 13u);
    EXPECT_TRUE(single.nodesToRead[0].indexRange.empty());
    EXPECT_EQ(single.nodesToRead[0].dataEncoding, QualifiedName());
    EXPECT_EQ(single.timestampsToReturn, TimestampsToReturn::Both);
    EXPECT_EQ(single.maxAge, 0.0);
}

TEST(ServiceMessagesTest, HistoryReadRequestDefaults)
{
    const HistoryReadRequest request;
    // Unlike Read and CreateMonitoredItems, history asks for source time stamps only.
    EXPECT_EQ(request.timestampsToReturn, TimestampsToReturn::Source);
    // No details are attached, so a new request doesn't choose a kind of history read. The raw and
    // processed details below are separate types, told apart by type ids 649 and 652.
    EXPECT_FALSE(request.historyReadDetails);
    EXPECT_FALSE(request.releaseContinuationPoints);

    const ReadRawModifiedDetails raw;
    EXPECT_EQ(raw.typeId, ExpandedNodeId(NodeId(649, 0)));
    EXPECT_FALSE(raw.isReadModified);
    EXPECT_TRUE(raw.returnBounds);
    EXPECT_EQ(raw.numValuesPerNode, 0u);

    const ReadProcessedDetails processed;
    EXPECT_EQ(processed.typeId, ExpandedNodeId(NodeId(652, 0)));
    EXPECT_EQ(processed.processingInterval, 1000.0);
    EXPECT_TRUE(processed.aggregateConfiguration.useSeverCapabilitiesDefaults);
    EXPECT_TRUE(processed.aggregateConfiguration.treatUncertainAsBad);
    EXPECT_TRUE(processed.aggregateConfiguration.useSlopedExtrapolation);
    EXPECT_EQ(processed.aggregateConfiguration.percentDataBad, 0);
    EXPECT_EQ(processed.aggregateConfiguration.percentDataGood, 0);

    const UpdateDataDetails update;
    EXPECT_EQ(update.typeId, ExpandedNodeId(NodeId(680, 0)));
    EXPECT_EQ(update.performInsertReplace, 3u);
}

// At an interval of 1000 ms, 60 keep-alive counts make 60 seconds and 180 lifetime counts make 180
// seconds. OPC UA wants the lifetime count to be at least three times the keep-alive count, and
// 180 is exactly 3 times 60, so raising the keep-alive count means raising the lifetime count too.
TEST(ServiceMessagesTest, SubscriptionRequestDefaults)
{
    const CreateSubscriptionRequest subscription;
    EXPECT_EQ(subscription.requestedPublishingInterval, 1000.0);
    EXPECT_EQ(subscription.requestedMaxKeepAliveCount, 60u);
    EXPECT_EQ(subscription.requestedLifetimeCount, 180u);
    EXPECT_EQ(subscription.maxNotificationsPerPublish, 0u);
    EXPECT_TRUE(subscription.publishingEnabled);
    EXPECT_EQ(subscription.priority, 0);
    EXPECT_EQ(subscription.clientHandle, 0xFFFFFFFFu);

    const CreateMonitoredItemsRequest create;
    EXPECT_EQ(create.subscriptionId, 0u);
    // The two subscription ids start differently, one at 0 and the other at 0xFFFFFFFF, so a check
    // for an untouched field must use the right value for each.
    EXPECT_EQ(create.actualServerSideSubscriptionId, 0xFFFFFFFFu);
    EXPECT_EQ(create.timestamsToReturn, TimestampsToReturn::Both);

    const DeleteMonitoredItemsRequest remove;
    EXPECT_EQ(remove.internalData1, 0xFFFFFFFFu);
}

TEST(ServiceMessagesTest, MonitoredItemCreateRequestDefaults)
{
    const MonitoredItemCreateRequest item;
    EXPECT_EQ(item.itemToMonitor.nodeId, NodeId());
    EXPECT_EQ(item.itemToMonitor.attributeId, 13u);
    EXPECT_EQ(item.monitoringMode, MonitoringMode::reporting);
    EXPECT_EQ(item.monitoringParameters.clientHandle, 0xFFFFFFFFu);
    // A negative interval can't be a real one, so a request left at its default stays
    // distinguishable from one that asks for 0.
    EXPECT_EQ(item.monitoringParameters.samplingInterval, -1.0);
    EXPECT_FALSE(item.monitoringParameters.filter);
    EXPECT_EQ(item.monitoringParameters.queueSize, 2u);
    EXPECT_TRUE(item.monitoringParameters.discurdOldest);

    // The constructor takes node, sampling interval and queue size, in that order. The fields it
    // doesn't take must equal those of the default item above, such as attribute id 13 and client
    // handle 0xFFFFFFFF.
    const MonitoredItemCreateRequest given(NodeId(2258, 0), 250.0, 10);
    EXPECT_EQ(given.itemToMonitor.nodeId, NodeId(2258, 0));
    EXPECT_EQ(given.itemToMonitor.attributeId, 13u);
    EXPECT_EQ(given.monitoringParameters.samplingInterval, 250.0);
    EXPECT_EQ(given.monitoringParameters.queueSize, 10u);
    EXPECT_EQ(given.monitoringParameters.clientHandle, 0xFFFFFFFFu);
    EXPECT_TRUE(given.monitoringParameters.discurdOldest);
}

TEST(ServiceMessagesTest, SessionAndChannelRequestDefaults)
{
    const ActivateSessionRequest activate;
    ASSERT_EQ(activate.localeIds, std::vector<std::string>{"en"});
    // The token is held through a base class pointer, so the cast is what proves that the default
    // is an anonymous one. A null result ends the test before the pointer is used.
    auto token = std::dynamic_pointer_cast<AnonymousIdentityToken>(activate.userIdentityToken);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->typeId, ExpandedNodeId(NodeId(319, 0)));
    EXPECT_EQ(token->type, UserIdentityTokenType::ANONYMOUS_0);
    EXPECT_TRUE(token->policyId.empty());

    const UserNameIdentityToken userName;
    EXPECT_EQ(userName.typeId, ExpandedNodeId(NodeId(322, 0)));
    EXPECT_EQ(userName.type, UserIdentityTokenType::USERNAME_1);
    EXPECT_EQ(X509IdentityToken().type, UserIdentityTokenType::CERTIFICATE_2);
    EXPECT_EQ(IssuedIdentityToken().typeId, ExpandedNodeId(NodeId(938, 0)));

    const CreateSessionRequest session;
    // The timeout of 1200000 ms is 20 minutes, and the size limit of 4194304 bytes is 4 * 1024 *
    // 1024, so 4 MiB.
    EXPECT_EQ(session.requestedSessionTimeout, 1200000.0);
    EXPECT_EQ(session.maxResponseMessageSize, 4194304u);
    EXPECT_EQ(session.clientDescription.applicationType, ApplicationType::SERVER_0);

    // A default channel request asks for a new token without protection. Mode and policy are
    // separate fields that both say None, so a caller who wants a secured channel has to change
    // both. The life time of 36000000 ms is 10 hours.
    const OpenSecureChannelRequest channel;
    EXPECT_EQ(channel.requestType, SecurityTokenRequestType::Issue);
    EXPECT_EQ(channel.securityMode, MessageSecurityMode::None);
    EXPECT_EQ(channel.securityPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#None");
    EXPECT_EQ(channel.requestedLifeTime, 36000000u);

    EXPECT_TRUE(CloseSessionRequest(true).deleteSubscriptions);
    EXPECT_EQ(GetEndpointsRequest("opc.tcp://demo:4840").endpointUrl, "opc.tcp://demo:4840");
}

// The context is a std::any that belongs to the caller. Copying an entry must carry it along; if
// it were lost, any_cast would throw std::bad_any_cast.
TEST(ServiceMessagesTest, BrowseAndCallStructuresCopyTheirContext)
{
    BrowseDescription browse(NodeId(85, 0));
    EXPECT_EQ(browse.referenceTypeId, NodeId(33, 0));
    EXPECT_TRUE(browse.includeSubtypes);
    EXPECT_EQ(browse.nodeClassMask.value, 255u);
    EXPECT_EQ(browse.resultMask.value, 63u);
    // The explicit std::string matters: a bare literal would be stored as const char*, and the
    // any_cast below would throw.
    browse.context = std::string("row 7");
    const BrowseDescription browseCopy = browse;
    EXPECT_EQ(std::any_cast<std::string>(browseCopy.context), "row 7");

    const CallRequest call(NodeId(1, 2), NodeId(3, 2), {Variant(int32_t(5))});
    ASSERT_EQ(call.methodsToCall.size(), 1u);
    EXPECT_EQ(call.methodsToCall[0].objectId, NodeId(1, 2));
    EXPECT_EQ(call.methodsToCall[0].methoddId, NodeId(3, 2));
    ASSERT_EQ(call.methodsToCall[0].inputArguments.size(), 1u);
    EXPECT_FALSE(call.methodsToCall[0].context.has_value());

    CallMethodRequest method = call.methodsToCall[0];
    method.context = 42;
    const CallMethodRequest methodCopy = method;
    EXPECT_EQ(std::any_cast<int>(methodCopy.context), 42);
}

// Each field gets a different number, so a copy that mixes up source, server and client times or
// leaves one at its default fails on that field. Attribute id 13 and the empty index range come
// from the WriteValue constructor.
TEST(ServiceMessagesTest, WriteValueCopiesEveryFieldOfTheDataValue)
{
    DataValue value(Variant(2.5));
    value.statusCode = StatusCode::UncertainLastUsableValue;
    value.sourceTimestamp = DateTime(int64_t(100));
    value.sourcePicoSeconds = 7;
    value.serverTimestamp = DateTime(int64_t(200));
    value.serverPicoSeconds = 8;
    value.clientTimestamp = DateTime(int64_t(300));
    const WriteRequest request(WriteValue(NodeId(5, 1), value));
    ASSERT_EQ(request.nodesToWrite.size(), 1u);
    const WriteValue& written = request.nodesToWrite[0];
    EXPECT_EQ(written.attributeId, 13u);
    EXPECT_TRUE(written.indexRange.empty());
    EXPECT_EQ(written.value.value, Variant(2.5));
    EXPECT_EQ(written.value.statusCode, StatusCode::UncertainLastUsableValue);
    EXPECT_EQ(written.value.sourceTimestamp.value, 100);
    EXPECT_EQ(written.value.sourcePicoSeconds, 7);
    EXPECT_EQ(written.value.serverTimestamp.value, 200);
    EXPECT_EQ(written.value.serverPicoSeconds, 8);
    EXPECT_EQ(written.value.clientTimestamp.value, 300);
}

TEST(ServiceMessagesTest, ResponseIsGoodFollowsTheBadBitOfTheServiceResult)
{
    // A new response starts as BadInternalError, so one that was never filled in isn't taken for a
    // success.
    ReadResponse fresh;
    EXPECT_EQ(fresh.header.serviceResult, StatusCode::BadInternalError);
    EXPECT_FALSE(fresh.isGood());

    struct Row {
        uint32_t serviceResult;
        bool good;
    };
    // Only the top bit counts. 0x40000000 has it clear and is good although the code isn't zero;
    // 0x80070000 has it set and is bad; 0x00A80000 has it clear, so its other bits make no
    // difference.
    for (const Row row : {Row{0x00000000, true}, Row{0x40000000, true}, Row{0x80000000, false}, Row{0x80070000, false},
                          Row{0x00A80000, true}}) {
        SCOPED_TRACE(row.serviceResult);
        const auto code = static_cast<StatusCode>(row.serviceResult);
        ReadResponse read;
        read.header.serviceResult = code;
        EXPECT_EQ(read.isGood(), row.good);
        PublishResponse publish;
        publish.header.serviceResult = code;
        EXPECT_EQ(publish.isGood(), row.good);
        CreateMonitoredItemsResponse items;
        items.header.serviceResult = code;
        EXPECT_EQ(items.isGood(), row.good);
    }

    // Bad per-operation results do not make a good service result bad.
    ReadResponse allBad;
    allBad.header.serviceResult = StatusCode::Good;
    allBad.results.resize(2);
    allBad.results[0].statusCode = StatusCode::BadNodeIdUnknown;
    allBad.results[1].statusCode = StatusCode::BadNodeIdUnknown;
    // A caller therefore has to look at the single results as well: here isGood() is true though
    // both entries are BadNodeIdUnknown.
    EXPECT_TRUE(allBad.isGood());
}

TEST(ServiceMessagesTest, ShortSecurityPolicy)
{
    struct Row {
        std::string uri;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256"},
        {"http://opcfoundation.org/UA/SecurityPolicy#None", "None"},
        {"", ""},
        {"urn:no-hash", "urn:no-hash"},
        {"http://a#b#c", "http://a#b#c"},
        {"http://a'#'b", "http://a'#'b"},
        {"http://a#", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uri);
        EndpointDescription endpoint;
        endpoint.securityPolicyUri = row.uri;
        EXPECT_EQ(endpoint.getShortSecurityPolicy(), row.expected);
    }
}

TEST(ServiceMessagesTest, CopiesShareOrDuplicateAsTheirFieldsSay)
{
    EndpointDescription endpoint;
    endpoint.userIdentityTokens.push_back(UserTokenPolicy{"user", UserIdentityTokenType::USERNAME_1, "", "", ""});
    const EndpointDescription copy = endpoint;
    ASSERT_EQ(copy.userIdentityTokens.size(), 1u);
    EXPECT_EQ(copy.userIdentityTokens[0].tokenType, UserIdentityTokenType::USERNAME_1);
    EXPECT_EQ(copy.userIdentityTokens[0].policyId, "user");

    ResponseHeader source;
    source.additionalHeader = std::make_shared<ExtensionObject>(ExpandedNodeId(NodeId(5, 0)));
    ResponseHeader target;
    // Assignment copies the pointer and not the object, so both headers refer to one
    // ExtensionObject, and a change through one is seen through the other.
    target = source;
    EXPECT_EQ(target.additionalHeader.get(), source.additionalHeader.get());
}

// In OPC UA the type id tells a receiver how to read the body of an extension object. Each class
// here must therefore have its id right after default construction, with no step by the caller.
// Filters and operands are covered too, not just notifications.
TEST(ServiceMessagesTest, NotificationBodiesCarryTheirEncodingIds)
{
    const DataChangeNotification dataChange;
    EXPECT_EQ(dataChange.typeId, ExpandedNodeId(NodeId(811, 0)));
    EXPECT_TRUE(dataChange.monitoredItems.empty());
    EXPECT_EQ(HistoryData().typeId, ExpandedNodeId(NodeId(658, 0)));
    EXPECT_EQ(EventNotificationList().typeId, ExpandedNodeId(NodeId(916, 0)));
    EXPECT_EQ(EventFilter().typeId, ExpandedNodeId(NodeId(727, 0)));
    EXPECT_EQ(ElementOperand().typeId, ExpandedNodeId(NodeId(594, 0)));
    EXPECT_EQ(FilterOperand().typeId, ExpandedNodeId(NodeId(591, 0)));
}

} // namespace
