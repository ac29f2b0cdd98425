// Response decoding checked against responses encoded by node-opcua's service packages
// (tests/fixtures/messages, made by the script there; the field values below are the ones the
// script puts in).
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/types/OperationResult.h>

#include <support/HexBytes.h>

#include "messages/ServiceStructureScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace TEV::OpcUa;
using quarvo::test::fromHex;

// 2024-01-02T03:04:05.678Z and 2024-01-02T03:04:05Z in 100 ns ticks since 1601.
constexpr int64_t responseTime = 133486382456780000;
// The two times differ by 6,780,000 ticks, which is 678 ms, so a decoder that mixes up the source
// and server timestamps fails the checks below.
constexpr int64_t sourceTime = 133486382450000000;

// Reads the fixture file once, on the first call, and keeps it in a static map, so references and
// iterators taken from it stay valid for the rest of the run. A file that cannot be opened gives
// an empty map without an error here; the failure then shows up at the first lookup, in fixture()
// or in at().
const std::map<std::string, std::vector<uint8_t>>& fixtures()
{
    static const std::map<std::string, std::vector<uint8_t>> cases = [] {
        std::map<std::string, std::vector<uint8_t>> loaded;
        std::ifstream file(std::string(QUARVO_TESTS_DIR) + "/fixtures/messages/response-encodings.txt");
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream fields(line);
            std::string name;
            std::string hex;
            // The extraction stops at white space, so the hex digits of a fixture must be one
            // unbroken word. Whatever follows them on the line is ignored.
            fields >> name >> hex;
            // A name that occurs twice keeps the bytes of its last line.
            loaded[name] = fromHex(hex);
        }
        return loaded;
    }();
    return cases;
}

// Gives each caller a buffer of its own, so reading or damaging it leaves the bytes in fixtures()
// as loaded. An unknown name throws with the name in the text, which fails the test that asked for
// it.
DataBufferPtr fixture(const std::string& name)
{
    const auto found = fixtures().find(name);
    if (found == fixtures().end()) {
        throw std::runtime_error("no fixture " + name);
    }
    auto buffer = std::make_shared<DataBuffer>();
    *buffer = found->second;
    return buffer;
}

// Hands the decoder a null pointer, so the decoder has to create the response itself. The position
// check makes each test that uses this helper also prove that the whole body was consumed, even
// where the test looks at a few fields only. It is an EXPECT because the ASSERT macros return
// without a value and cannot be used in a function that returns one.
template <typename Response>
std::shared_ptr<Response> decodeFixture(const std::string& name)
{
    BinaryCodec codec;
    DataBufferPtr buffer = fixture(name);
    std::shared_ptr<Response> response;
    codec.decode(buffer, response);
    EXPECT_EQ(buffer->getPosition(), buffer->size()) << name << " not read to its end";
    return response;
}

// Builds the nonces the session and channel tests expect: 32 equal bytes, with a different byte
// value in each response.
ByteString repeated(size_t count, uint8_t byte)
{
    ByteString bytes;
    bytes = std::vector<uint8_t>(count, byte);
    return bytes;
}

// Checks the header fields that the fixtures have in common; requestHandle and result are what
// varies. The requestId must still be 0 after decoding, and no additional header object may
// appear. A failure is reported at a line in here, so the running test's name tells which response
// was wrong.
void expectHeader(const ResponseHeader& header, uint32_t requestHandle, StatusCode result = StatusCode::Good)
{
    EXPECT_EQ(header.timestamp.value, responseTime);
    EXPECT_EQ(header.requestHandle, requestHandle);
    EXPECT_EQ(header.serviceResult, result);
    EXPECT_EQ(header.requestId, 0u);
    EXPECT_FALSE(header.additionalHeader);
}

TEST(ResponseDecodingTest, ReadResponse)
{
    const auto response = decodeFixture<ReadResponse>("ReadResponse");
    expectHeader(response->header, 42);
    EXPECT_EQ(response->header.stringTable, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(response->results.size(), 3u);
    const DataValue& first = response->results[0];
    EXPECT_EQ(first.value, Variant(3.5));
    EXPECT_EQ(first.statusCode, StatusCode::Good);
    EXPECT_EQ(first.sourceTimestamp.value, sourceTime);
    // The wire counts in units of 10 ps; node-opcua was given 10 ps.
    EXPECT_EQ(first.sourcePicoSeconds, 1);
    EXPECT_EQ(first.serverTimestamp.value, responseTime);
    EXPECT_EQ(response->results[1].value, Variant(std::string("abc")));
    // The third result is a status without a value. It keeps its place in the list, so results can
    // still be matched to the nodes of the request by index.
    EXPECT_EQ(response->results[2].statusCode, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(response->results[2].value.type, Variant::T_Empty);
    EXPECT_TRUE(response->diagnosticInfos.empty());
    // isGood() speaks for the service call as a whole: it is true here although the third result
    // is bad. Callers have to look at the status of each result as well.
    EXPECT_TRUE(response->isGood());
}

// A DataValue inside the second result's Variant costs that one result only.
TEST(ResponseDecodingTest, ReadResponseWithADataValueInsideAVariant)
{
    const auto response = decodeFixture<ReadResponse>("ReadResponseWithDataValueVariant");
    expectHeader(response->header, 55);
    EXPECT_TRUE(response->isGood());
    ASSERT_EQ(response->results.size(), 3u);
    EXPECT_EQ(response->results[0].value, Variant(3.5));
    EXPECT_EQ(response->results[0].statusCode, StatusCode::Good);
    EXPECT_EQ(response->results[0].sourceTimestamp.value, sourceTime);

    // Only the value is lost: it becomes empty and the status is replaced. Both timestamps follow
    // the value in the encoding, so they can only be right if the decoder read past the nested
    // DataValue to its exact end.
    const DataValue& unsupported = response->results[1];
    EXPECT_EQ(unsupported.statusCode, StatusCode::BadDataTypeIdUnknown);
    EXPECT_EQ(unsupported.value.type, Variant::T_Empty);
    EXPECT_EQ(unsupported.sourceTimestamp.value, sourceTime);
    EXPECT_EQ(unsupported.serverTimestamp.value, responseTime);

    // The result after the unsupported one shows again that the read position was still correct.
    EXPECT_EQ(response->results[2].value, Variant(std::string("abc")));
    EXPECT_EQ(response->results[2].statusCode, StatusCode::Good);
}

// An event field that our Variant cannot hold becomes the status a server gives a field it
// cannot deliver; the fields around it and the rest of the publish stay.
TEST(ResponseDecodingTest, EventFieldHoldingADataValue)
{
    const auto response = decodeFixture<PublishResponse>("PublishResponseWithDataValueEventField");
    expectHeader(response->header, 56);
    EXPECT_TRUE(response->isGood());
    EXPECT_EQ(response->notificationMessage.sequenceNumber, 5u);
    ASSERT_EQ(response->notificationMessage.notificationData.size(), 1u);
    // The cast gives null if the decoder built some other class, and the ASSERT after it then ends
    // the test before the pointer is used.
    auto events = std::dynamic_pointer_cast<EventNotificationList>(response->notificationMessage.notificationData[0]);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].clientHandle, 10u);
    // The replaced field stays in the list as a Variant holding a status code. Event fields are
    // matched to the select clauses by position, so dropping it would move 500 from the third
    // place to the second.
    EXPECT_EQ(events->events[0].eventFields,
              (std::vector<Variant>{Variant(std::string("before")), Variant(StatusCode::BadDataTypeIdUnknown),
                                    Variant(uint16_t(500))}));
}

// With a bad service result the two empty lists after the header are still read, as decodeFixture
// insists on reaching the end of the body.
TEST(ResponseDecodingTest, ReadResponseWithABadServiceResult)
{
    const auto response = decodeFixture<ReadResponse>("ReadResponseBadHeader");
    expectHeader(response->header, 54, StatusCode::BadTooManyOperations);
    EXPECT_FALSE(response->isGood());
    EXPECT_TRUE(response->results.empty());
}

// One publish carries three notifications of different types, and the decoder picks the class for
// each from its type id. Their order must be kept, because the checks below address them by index.
TEST(ResponseDecodingTest, PublishResponseWithDataChangeEventAndStatusChange)
{
    const auto response = decodeFixture<PublishResponse>("PublishResponse");
    expectHeader(response->header, 43);
    EXPECT_EQ(response->subscriptionId, 7u);
    EXPECT_EQ(response->availableSequenceNumbers, (std::vector<uint32_t>{3, 4}));
    EXPECT_TRUE(response->moreNotifications);
    EXPECT_EQ(response->notificationMessage.sequenceNumber, 4u);
    EXPECT_EQ(response->notificationMessage.publishTime.value, responseTime);
    ASSERT_EQ(response->notificationMessage.notificationData.size(), 3u);

    auto dataChange =
        std::dynamic_pointer_cast<DataChangeNotification>(response->notificationMessage.notificationData[0]);
    ASSERT_TRUE(dataChange);
    ASSERT_EQ(dataChange->monitoredItems.size(), 2u);
    EXPECT_EQ(dataChange->monitoredItems[0].clientHandle, 1u);
    EXPECT_EQ(dataChange->monitoredItems[0].dataValue.value, Variant(int32_t(5)));
    EXPECT_EQ(dataChange->monitoredItems[0].dataValue.sourceTimestamp.value, sourceTime);
    EXPECT_EQ(dataChange->monitoredItems[1].clientHandle, 2u);
    EXPECT_EQ(dataChange->monitoredItems[1].dataValue.value, Variant(-1.25));
    // An uncertain status does not empty the value: -1.25 and its status both arrive.
    EXPECT_EQ(dataChange->monitoredItems[1].dataValue.statusCode, StatusCode::UncertainLastUsableValue);

    auto events = std::dynamic_pointer_cast<EventNotificationList>(response->notificationMessage.notificationData[1]);
    ASSERT_TRUE(events);
    // The type id is kept as it was on the wire, so it is the id of the binary encoding.
    EXPECT_EQ(events->typeId, ExpandedNodeId(NodeId(916, 0)));
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].clientHandle, 9u);
    ASSERT_EQ(events->events[0].eventFields.size(), 2u);
    EXPECT_EQ(events->events[0].eventFields[0], Variant(std::string("event")));
    EXPECT_EQ(events->events[0].eventFields[1], Variant(uint16_t(500)));

    // A status change stays undecoded, with its body as the server sent it.
    auto statusChange =
        std::dynamic_pointer_cast<EncodedExtensionObject>(response->notificationMessage.notificationData[2]);
    ASSERT_TRUE(statusChange);
    EXPECT_EQ(statusChange->typeId, ExpandedNodeId(NodeId(820, 0)));
    EXPECT_EQ(statusChange->bodyType, ExtensibleParameterBodyType::ByteString);
    // Guards the four index accesses that follow.
    ASSERT_GE(statusChange->body.size(), 4u);
    // Puts the status code together from its little-endian bytes. The highest byte of a bad status
    // is 0x80 or more, and 0x80 << 24 does not fit into an int, so that byte is widened to
    // uint32_t before the shift. The lower three bytes fit without a cast.
    EXPECT_EQ(statusChange->body[0] | statusChange->body[1] << 8 | statusChange->body[2] << 16 |
                  static_cast<uint32_t>(statusChange->body[3]) << 24,
              static_cast<uint32_t>(StatusCode::BadTimeout));

    EXPECT_EQ(response->results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSequenceNumberUnknown}));
}

// The endpoints in the GetEndpoints and CreateSession fixtures describe the same demo server and
// differ only in mode, policy and level, which are the parameters. The ASSERT on the token count
// returns from this helper alone; the calling test goes on with its next statement.
void expectDemoEndpoint(const EndpointDescription& endpoint, MessageSecurityMode mode, const std::string& policy,
                        uint8_t level)
{
    EXPECT_EQ(endpoint.endpointUrl, "opc.tcp://demo:4840");
    EXPECT_EQ(endpoint.server.applicationUri, "urn:demo:server");
    EXPECT_EQ(endpoint.server.productUri, "urn:demo:product");
    EXPECT_EQ(endpoint.server.applicationName, LocalizedText("en", "Demo Server"));
    EXPECT_EQ(endpoint.server.applicationType, ApplicationType::SERVER_0);
    EXPECT_TRUE(endpoint.server.gatewayServerUri.empty());
    EXPECT_EQ(endpoint.server.discoveryUrls, std::vector<std::string>{"opc.tcp://demo:4840"});
    EXPECT_EQ(endpoint.serverCertificate,
              ByteString({0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc0, 0xff, 0xee}));
    EXPECT_EQ(endpoint.securityMode, mode);
    EXPECT_EQ(endpoint.securityPolicyUri, policy);
    ASSERT_EQ(endpoint.userIdentityTokens.size(), 2u);
    EXPECT_EQ(endpoint.userIdentityTokens[0].policyId, "anonymous");
    EXPECT_EQ(endpoint.userIdentityTokens[0].tokenType, UserIdentityTokenType::ANONYMOUS_0);
    EXPECT_EQ(endpoint.userIdentityTokens[1].policyId, "username");
    EXPECT_EQ(endpoint.userIdentityTokens[1].tokenType, UserIdentityTokenType::USERNAME_1);
    EXPECT_EQ(endpoint.userIdentityTokens[1].securityPolicyUri,
              "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    EXPECT_EQ(endpoint.transportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    EXPECT_EQ(endpoint.securityLevel, level);
}

TEST(ResponseDecodingTest, GetEndpointsResponse)
{
    const auto response = decodeFixture<GetEndpointsResponse>("GetEndpointsResponse");
    expectHeader(response->header, 44);
    ASSERT_EQ(response->endpoints.size(), 2u);
    expectDemoEndpoint(response->endpoints[0], MessageSecurityMode::None,
                       "http://opcfoundation.org/UA/SecurityPolicy#None", 0);
    expectDemoEndpoint(response->endpoints[1], MessageSecurityMode::SignAndEncrypt,
                       "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", 110);
    // The short form is the part of the policy URI after the '#'.
    EXPECT_EQ(response->endpoints[1].getShortSecurityPolicy(), "Basic256Sha256");
}

TEST(ResponseDecodingTest, CreateSessionResponse)
{
    const auto response = decodeFixture<CreateSessionResponse>("CreateSessionResponse");
    expectHeader(response->header, 45);
    EXPECT_EQ(response->sessionId, NodeId(1234, 1));
    // The token is a node id whose identifier is a byte string, unlike the numeric session id
    // above it.
    EXPECT_EQ(response->authenticationToken, NodeId(ByteString({0xde, 0xad, 0xbe, 0xef}), 0));
    EXPECT_EQ(response->revisedSessionTimeout, 60000.0);
    EXPECT_EQ(response->serverNonce, repeated(32, 0x5a));
    // Twelve is the length of the certificate that expectDemoEndpoint compares byte by byte.
    EXPECT_EQ(response->serverCertificate.size(), 12u);
    ASSERT_EQ(response->serverEndpoints.size(), 1u);
    expectDemoEndpoint(response->serverEndpoints[0], MessageSecurityMode::None,
                       "http://opcfoundation.org/UA/SecurityPolicy#None", 0);
    EXPECT_TRUE(response->serverSoftwareCertificates.empty());
    EXPECT_EQ(response->signatureData.algorithm, "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
    EXPECT_EQ(response->signatureData.signature, ByteString({1, 2, 3}));
    EXPECT_EQ(response->maxRequestMessageSize, 65536u);
}

TEST(ResponseDecodingTest, ActivateSessionResponse)
{
    const auto response = decodeFixture<ActivateSessionResponse>("ActivateSessionResponse");
    expectHeader(response->header, 46);
    EXPECT_EQ(response->serverNonce, repeated(32, 0xa5));
    // These statuses belong to single entries. A bad one among them leaves the service result in
    // the header Good, as expectHeader has just checked.
    EXPECT_EQ(response->results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadUserAccessDenied}));
}

// The two references of the first result cover both forms of a target id: a plain local one, and
// one with a namespace URI and a server index. The second result stands for a node that could not
// be browsed.
TEST(ResponseDecodingTest, BrowseResponse)
{
    const auto response = decodeFixture<BrowseResponse>("BrowseResponse");
    expectHeader(response->header, 47);
    ASSERT_EQ(response->results.size(), 2u);
    const BrowseResult& found = response->results[0];
    EXPECT_EQ(found.statusCode, StatusCode::Good);
    EXPECT_EQ(found.continuationPoint, ByteString({0x01, 0x02}));
    ASSERT_EQ(found.references.size(), 2u);

    const ReferenceDesciption& speed = found.references[0];
    EXPECT_EQ(speed.referenceTypeId, NodeId(35, 0));
    EXPECT_TRUE(speed.isForward);
    // Built from a NodeId alone, the expected value has no namespace URI and server index 0, so
    // the comparison also checks that the decoder left both unset.
    EXPECT_EQ(speed.nodeId, ExpandedNodeId(NodeId("Pump.Speed", 3)));
    EXPECT_EQ(speed.browseName, QualifiedName("Speed", 3));
    EXPECT_EQ(speed.displayName, LocalizedText("de", "Drehzahl"));
    EXPECT_EQ(speed.nodeClass, NodeClass::variable);
    EXPECT_EQ(speed.typeDefiniton, ExpandedNodeId(NodeId(63, 0)));

    const ReferenceDesciption& objects = found.references[1];
    EXPECT_FALSE(objects.isForward);
    EXPECT_EQ(objects.nodeId.nodeId, NodeId(85, 0));
    // The namespace URI and the server index are optional parts, announced by flags in the encoded
    // id. If the decoder missed one of them, the fields after it would be read from the wrong
    // place.
    EXPECT_EQ(objects.nodeId.namespaceURI, "urn:other");
    EXPECT_EQ(objects.nodeId.serverIndex, 1u);
    EXPECT_EQ(objects.displayName.text, "Objects");
    // A LocalizedText may come without a locale; the text is then filled and the locale stays
    // empty.
    EXPECT_TRUE(objects.displayName.locale.empty());
    EXPECT_EQ(objects.nodeClass, NodeClass::object);

    // The failed node keeps its entry, with an empty continuation point and no references.
    EXPECT_EQ(response->results[1].statusCode, StatusCode::BadNodeIdUnknown);
    EXPECT_TRUE(response->results[1].continuationPoint.empty());
    EXPECT_TRUE(response->results[1].references.empty());
}

TEST(ResponseDecodingTest, CallResponse)
{
    const auto response = decodeFixture<CallResponse>("CallResponse");
    expectHeader(response->header, 48);
    ASSERT_EQ(response->results.size(), 1u);
    const CallMethodResult& result = response->results[0];
    EXPECT_EQ(result.statusCode, StatusCode::Good);
    // The decoder passes the statuses on as sent: the method result is Good although one argument
    // result is bad, and nothing is reconciled between the two.
    EXPECT_EQ(result.inputArgumentResults, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadTypeMismatch}));
    EXPECT_TRUE(result.inputArgumentDiagnosticInfos.empty());
    EXPECT_EQ(result.outputArguments, (std::vector<Variant>{Variant(int32_t(99)), Variant(std::string("done"))}));
}

TEST(ResponseDecodingTest, HistoryReadResponse)
{
    const auto response = decodeFixture<HistoryReadResponse>("HistoryReadResponse");
    expectHeader(response->header, 49);
    ASSERT_EQ(response->results.size(), 1u);
    EXPECT_EQ(response->results[0].statusCode, StatusCode::Good);
    EXPECT_EQ(response->results[0].continuationPoint, ByteString({0x0c, 0x0d}));
    // The history arrives as an extension object, so the values can be reached only after the cast
    // to HistoryData has succeeded.
    auto history = std::dynamic_pointer_cast<HistoryData>(response->results[0].historyData);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->dataValues.size(), 2u);
    EXPECT_EQ(history->dataValues[0].value, Variant(1.5f));
    EXPECT_EQ(history->dataValues[0].sourceTimestamp.value, sourceTime);
    EXPECT_EQ(history->dataValues[1].value, Variant(2.5f));
    // The second sample uses the other time constant, so a decoder that repeated the first
    // timestamp would be noticed.
    EXPECT_EQ(history->dataValues[1].sourceTimestamp.value, responseTime);
}

TEST(ResponseDecodingTest, HistoryUpdateAndDeleteSubscriptionsResponses)
{
    const auto update = decodeFixture<HistoryUpdateResponse>("HistoryUpdateResponse");
    expectHeader(update->header, 55);
    ASSERT_EQ(update->results.size(), 2u);
    EXPECT_EQ(update->results[0].statusCode, StatusCode::Good);
    // Each update result has a status list of its own inside it. The second result's list is
    // empty, which must not disturb the reading of what follows.
    EXPECT_EQ(update->results[0].operationResults,
              (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadEntryExists}));
    EXPECT_EQ(update->results[1].statusCode, StatusCode::BadHistoryOperationUnsupported);
    EXPECT_TRUE(update->results[1].operationResults.empty());

    const auto deleted = decodeFixture<DeleteSubscriptionsResponse>("DeleteSubscriptionsResponse");
    expectHeader(deleted->header, 56);
    EXPECT_EQ(deleted->results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid}));
    // Two results but one diagnostic entry: the two lists have separate counts on the wire, so
    // code must not index one by the size of the other.
    ASSERT_EQ(deleted->diagnosticInfos.size(), 1u);
    EXPECT_EQ(deleted->diagnosticInfos[0].additionalInfo, "gone");
}

TEST(ResponseDecodingTest, CreateSubscriptionResponse)
{
    const auto response = decodeFixture<CreateSubscriptionResponse>("CreateSubscriptionResponse");
    expectHeader(response->header, 50);
    // Both id fields must come out with the same number.
    EXPECT_EQ(response->subscriptionId, 17u);
    EXPECT_EQ(response->serverSubscriptionId, 17u);
    EXPECT_EQ(response->revisedPublishingInterval, 500.0);
    EXPECT_EQ(response->revisedLifetimeCount, 300u);
    EXPECT_EQ(response->revisedMaxKeepAliveCount, 10u);
}

TEST(ResponseDecodingTest, CreateMonitoredItemsResponse)
{
    const auto response = decodeFixture<CreateMonitoredItemsResponse>("CreateMonitoredItemsResponse");
    expectHeader(response->header, 51);
    ASSERT_EQ(response->results.size(), 2u);
    EXPECT_EQ(response->results[0].statusCode, StatusCode::Good);
    EXPECT_EQ(response->results[0].monitoredItemId, 100u);
    EXPECT_EQ(response->results[0].revisedSamplingInterval, 250.0);
    EXPECT_EQ(response->results[0].revisedQueueSize, 5u);
    // An item without a filter result gives a null pointer, so callers have to test it before use.
    EXPECT_FALSE(response->results[0].filterResult);
    EXPECT_EQ(response->results[1].statusCode, StatusCode::BadNodeIdUnknown);
}

TEST(ResponseDecodingTest, OpenSecureChannelResponseAndServiceFault)
{
    const auto channel = decodeFixture<OpenSecureChannelResponse>("OpenSecureChannelResponse");
    expectHeader(channel->header, 52);
    EXPECT_EQ(channel->serverProtocolVersion, 0u);
    EXPECT_EQ(channel->securityToken.SecureChannelId, 11u);
    EXPECT_EQ(channel->securityToken.TokenId, 2u);
    EXPECT_EQ(channel->securityToken.CreatedAt.value, responseTime);
    // The lifetime is in milliseconds: 600000 is ten minutes.
    EXPECT_EQ(channel->securityToken.RevisedLifetime, 600000);
    EXPECT_EQ(channel->serverNonce, repeated(32, 0x33));

    // A service fault consists of the header alone, so the bad service result is all there is to
    // check.
    const auto fault = decodeFixture<ServiceFaultResponse>("ServiceFault");
    expectHeader(fault->header, 53, StatusCode::BadSessionIdInvalid);
}

// These two belong to the connection protocol below the services and have no response header, so
// expectHeader does not apply and the fields are compared directly.
TEST(ResponseDecodingTest, AcknowledgeAndErrorMessages)
{
    BinaryCodec codec;
    DataBufferPtr buffer = fixture("AcknowledgeMessage");
    std::shared_ptr<AchnowledgeMessage> acknowledge;
    codec.decode(buffer, acknowledge);
    ASSERT_TRUE(acknowledge);
    EXPECT_EQ(acknowledge->ProtocolVersion, 0u);
    // The receive and send sizes differ by one, so swapping the two fields would fail.
    EXPECT_EQ(acknowledge->ReceiveBufferSize, 65535u);
    EXPECT_EQ(acknowledge->SendBufferSize, 65536u);
    EXPECT_EQ(acknowledge->MaxMessageSize, 16777216u);
    EXPECT_EQ(acknowledge->MaxChunkCount, 5000u);

    buffer = fixture("ErrorMessage");
    std::shared_ptr<ErrorMessage> error;
    codec.decode(buffer, error);
    ASSERT_TRUE(error);
    // The error field is a plain number rather than a StatusCode, hence the cast.
    EXPECT_EQ(error->Error, static_cast<uint32_t>(StatusCode::BadTcpEndpointUrlInvalid));
    EXPECT_EQ(error->Reason, "Endpoint unknown");
}

// --- damaged bodies ---

// Decodes a body and returns the service result; throws what the decoder throws.
using Decoder = std::function<StatusCode(BinaryCodec&, DataBufferPtr&)>;

// Gives the typed decode calls one common signature, so that different responses can sit in one
// table. The decoder gets a null pointer and must create the response before it reports a failure,
// because the header is read right afterwards. The caller keeps the buffer and can look at its
// position after a failure.
template <typename Response>
Decoder decoderOf()
{
    return [](BinaryCodec& codec, DataBufferPtr& buffer) {
        std::shared_ptr<Response> response;
        codec.decode(buffer, response);
        return response->header.serviceResult;
    };
}

// Pairs a fixture name with the decoder of the matching response type. The name must exist in
// fixtures(), since the tests look it up with at(), which throws for an unknown key.
struct DamageCase {
    std::string fixture;
    Decoder decode;
    // Whether the decoder reports its failures in the service result instead of throwing.
    bool reportsFailure;
};

// Shared by the truncation and corruption tests, so a response added here gets both. The flag has
// to match the decoder: the last three entries throw an OperationResult, while the others catch
// the failure and put it into the service result.
const std::vector<DamageCase>& damageCases()
{
    static const std::vector<DamageCase> cases = {
        {"ReadResponse", decoderOf<ReadResponse>(), true},
        {"ReadResponseWithDataValueVariant", decoderOf<ReadResponse>(), true},
        {"PublishResponse", decoderOf<PublishResponse>(), true},
        {"PublishResponseWithDataValueEventField", decoderOf<PublishResponse>(), true},
        {"CreateSessionResponse", decoderOf<CreateSessionResponse>(), true},
        {"ActivateSessionResponse", decoderOf<ActivateSessionResponse>(), true},
        {"BrowseResponse", decoderOf<BrowseResponse>(), true},
        {"CallResponse", decoderOf<CallResponse>(), true},
        {"HistoryReadResponse", decoderOf<HistoryReadResponse>(), true},
        {"CreateSubscriptionResponse", decoderOf<CreateSubscriptionResponse>(), true},
        {"HistoryUpdateResponse", decoderOf<HistoryUpdateResponse>(), true},
        {"DeleteSubscriptionsResponse", decoderOf<DeleteSubscriptionsResponse>(), true},
        {"CreateMonitoredItemsResponse", decoderOf<CreateMonitoredItemsResponse>(), true},
        {"GetEndpointsResponse", decoderOf<GetEndpointsResponse>(), false},
        {"OpenSecureChannelResponse", decoderOf<OpenSecureChannelResponse>(), false},
        {"ServiceFault", decoderOf<ServiceFaultResponse>(), false},
    };
    return cases;
}

// Tries each length from 0 up to one byte less than the whole. The full length is left out because
// it is valid. Since these bodies are read to their last byte, any cut takes away something the
// decoder needs, and the outcome must be BadDecodingError rather than a partly filled good
// response.
TEST(ResponseDecodingTest, EveryTruncatedBodyIsBad)
{
    BinaryCodec codec;
    for (const auto& damage : damageCases()) {
        const std::vector<uint8_t>& whole = fixtures().at(damage.fixture);
        for (size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(damage.fixture + " cut to " + std::to_string(length) + " bytes");
            auto buffer = std::make_shared<DataBuffer>();
            *buffer = std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            if (damage.reportsFailure) {
                // Starting from Good makes the second check fail too if the decoder throws, as the
                // assignment then never happens.
                StatusCode result = StatusCode::Good;
                EXPECT_NO_THROW(result = damage.decode(codec, buffer));
                EXPECT_EQ(result, StatusCode::BadDecodingError);
            } else {
                try {
                    damage.decode(codec, buffer);
                    // Reached only if the decoder did not throw, which for these responses would
                    // mean that the cut went unnoticed.
                    ADD_FAILURE() << "a cut body was accepted";
                } catch (const OperationResult& failure) {
                    EXPECT_EQ(failure.code, StatusCode::BadDecodingError);
                }
            }
        }
    }
}

// Replaces one byte at a time and decodes the result. Many replacements give a body that is still
// well formed, or are equal to the byte they replace, so a good outcome is allowed and the
// returned status is ignored. What must hold is how failures are delivered and that reading stays
// inside the buffer.
TEST(ResponseDecodingTest, CorruptedBodiesNeverCrash)
{
    BinaryCodec codec;
    for (const auto& damage : damageCases()) {
        const std::vector<uint8_t>& whole = fixtures().at(damage.fixture);
        for (size_t position = 0; position < whole.size(); ++position) {
            // As the highest byte of a little-endian count, 0xFF makes it negative, 0x7F makes it
            // at least 2,130,706,432, and 0x00 clears the byte. Counts and lengths are where a
            // damaged byte could cause the largest allocations or reads.
            for (const uint8_t replacement : {uint8_t(0xFF), uint8_t(0x7F), uint8_t(0x00)}) {
                SCOPED_TRACE(damage.fixture + " byte " + std::to_string(position));
                std::vector<uint8_t> corrupted = whole;
                corrupted[position] = replacement;
                auto buffer = std::make_shared<DataBuffer>();
                *buffer = corrupted;
                try {
                    damage.decode(codec, buffer);
                } catch (const OperationResult& failure) {
                    // A decoder that reports failures in the service result must not let an
                    // exception out for any damaged byte; the others may throw, but only with a
                    // bad code.
                    EXPECT_FALSE(damage.reportsFailure) << failure.toString();
                    EXPECT_TRUE(StatusCodeUtil::isBad(failure.code));
                }
                // Checked after success and failure alike: the position may reach the end but not
                // pass it.
                EXPECT_LE(buffer->getPosition(), buffer->size());
            }
        }
    }
}

TEST(ResponseDecodingTest, BodyEndingAfterTheHeader)
{
    BinaryCodec codec;
    const std::vector<uint8_t>& whole = fixtures().at("ReadResponseBadHeader");
    // The header of that fixture says BadTooManyOperations; cut it to the header alone and make
    // the header Good, so that only the missing results can make the response bad.
    std::vector<uint8_t> headerOnly(whole.begin(), whole.end() - 8);
    // The service result follows the 8-byte timestamp and the 4-byte request handle, so it
    // occupies bytes 12 to 15, and Good is 0. The 8 bytes cut off above are the two list counts of
    // 4 bytes each.
    headerOnly[12] = headerOnly[13] = headerOnly[14] = headerOnly[15] = 0;

    auto buffer = std::make_shared<DataBuffer>();
    *buffer = headerOnly;
    std::shared_ptr<ReadResponse> read;
    ASSERT_NO_THROW(codec.decode(buffer, read));
    EXPECT_EQ(read->header.serviceResult, StatusCode::BadDecodingError);
    // What was decoded before the failure is kept: the handle is still there to match the response
    // to its request, and only the service result has been overwritten.
    EXPECT_EQ(read->header.requestHandle, 54u);
    EXPECT_TRUE(read->results.empty());
    EXPECT_FALSE(read->isGood());

    // A results count that the bytes left cannot hold.
    std::vector<uint8_t> tooMany = headerOnly;
    // The first four bytes are the little-endian count 16 and the other four are all that is left
    // of the body. Sixteen results cannot fit into four bytes, so the count must be refused.
    for (const uint8_t byte : {0x10, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}) {
        tooMany.push_back(byte);
    }
    *buffer = tooMany;
    // Without the reset the decoder would fill the earlier object, and its leftovers could hide a
    // mistake.
    read.reset();
    codec.decode(buffer, read);
    EXPECT_EQ(read->header.serviceResult, StatusCode::BadDecodingError);
    EXPECT_TRUE(read->results.empty());

    *buffer = tooMany;
    // The same bytes read as a GetEndpointsResponse announce 16 endpoints. This decoder throws
    // instead of reporting in the header, so the error text can be checked as well.
    std::shared_ptr<GetEndpointsResponse> endpoints;
    try {
        codec.decode(buffer, endpoints);
        ADD_FAILURE() << "an endpoint count beyond the body was accepted";
    } catch (const OperationResult& failure) {
        EXPECT_EQ(failure.code, StatusCode::BadDecodingError);
        // The text shows that the count itself was rejected, before the decoder ran out of bytes
        // on some element.
        EXPECT_EQ(failure.text.text, "Invalid array length.");
    }

    // Counts of 0 and -1 are empty lists.
    for (const int32_t count : {0, -1}) {
        std::vector<uint8_t> empty = headerOnly;
        // Writes the count twice, once for the results and once for the diagnostic infos.
        for (int i = 0; i < 2; ++i) {
            for (int shift = 0; shift < 32; shift += 8) {
                // The lowest byte goes first. The cast to unsigned makes the shifts of -1 well
                // defined: it becomes 0xFFFFFFFF and gives four 0xFF bytes.
                empty.push_back(static_cast<uint8_t>(static_cast<uint32_t>(count) >> shift));
            }
        }
        *buffer = empty;
        read.reset();
        codec.decode(buffer, read);
        EXPECT_EQ(read->header.serviceResult, StatusCode::Good);
        EXPECT_TRUE(read->results.empty());
    }
}

TEST(ResponseDecodingTest, HeaderOnlyResponsesStillNeedTheirFields)
{
    BinaryCodec codec;
    // A good header with nothing after it: each of these responses has fields of its own that
    // are missing, so none of them may come out good.
    std::vector<uint8_t> headerOnly(fixtures().at("ReadResponseBadHeader").begin(),
                                    fixtures().at("ReadResponseBadHeader").end() - 8);
    // Sets the service result, bytes 12 to 15, to Good. Otherwise the bad code of the fixture
    // could hide whether the missing fields were noticed.
    headerOnly[12] = headerOnly[13] = headerOnly[14] = headerOnly[15] = 0;
    // The names are only labels for the trace output; these responses have no fixture of their own
    // and are decoded from the bytes built here.
    const std::vector<std::pair<std::string, Decoder>> cases = {
        {"TranslateBrowsePathsToNodeIds", decoderOf<TranslateBrowsePathsToNodeIdsResponse>()},
        {"ModifySubscription", decoderOf<ModifySubscriptionResponse>()},
        {"TransferSubscriptions", decoderOf<TransferSubscriptionsResponse>()},
        {"SetPublishingMode", decoderOf<SetPublishingModeResponse>()},
        {"ModifyMonitoredItems", decoderOf<ModifyMonitoredItemsResponse>()},
        {"SetMonitoringMode", decoderOf<SetMonitoringModeResponse>()},
        {"SetTriggering", decoderOf<SetTriggeringResponse>()},
    };
    for (const auto& [name, decode] : cases) {
        SCOPED_TRACE(name);
        auto buffer = std::make_shared<DataBuffer>();
        *buffer = headerOnly;
        EXPECT_EQ(decode(codec, buffer), StatusCode::BadDecodingError);
    }

    // With its fields present (empty lists, or the three numbers of ModifySubscription) each is good.
    std::vector<uint8_t> withEmptyLists = headerOnly;
    // Sixteen bytes cover the longest of these bodies. ModifySubscription takes them as a double
    // and two 32-bit numbers, 8 + 4 + 4, and does not object to the double being NaN. For the
    // others each group of four is a count of -1. Responses that need fewer bytes leave the rest
    // unread, and that does not make them bad.
    withEmptyLists.insert(withEmptyLists.end(), 16, 0xFF);
    for (const auto& [name, decode] : cases) {
        SCOPED_TRACE(name);
        auto buffer = std::make_shared<DataBuffer>();
        *buffer = withEmptyLists;
        EXPECT_EQ(decode(codec, buffer), StatusCode::Good);
    }

    // The close responses carry nothing but the header.
    auto buffer = std::make_shared<DataBuffer>();
    *buffer = headerOnly;
    std::shared_ptr<CloseSessionResponse> closeSession;
    // The same bytes that were too short for the responses above are a complete body here.
    codec.decode(buffer, closeSession);
    EXPECT_EQ(closeSession->header.serviceResult, StatusCode::Good);
}

TEST(ResponseDecodingTest, StructureBytesThatAreNotZeroOrOne)
{
    BinaryCodec codec;
    // referenceTypeId i=35, isForward 0x02, nodeId i=85, browseName ns 0 null, displayName without
    // fields, node class 2, type definition i=63.
    auto buffer = quarvo::test::bufferFromHex("0023 02 0055 0000ffffffff 00 02000000 003f");
    ReferenceDesciption reference;
    // Structures inside a message are decoded straight into an object, with no shared pointer. The
    // ids are in the two-byte form, a zero followed by the number: 0x23 is 35, 0x55 is 85 and 0x3f
    // is 63.
    codec.decode(buffer, reference);
    // Any byte other than 0 counts as true, so 0x02 must not come out as false or as an error.
    EXPECT_TRUE(reference.isForward);
    EXPECT_EQ(reference.nodeClass, NodeClass::variable);
    EXPECT_EQ(reference.typeDefiniton, ExpandedNodeId(NodeId(63, 0)));

    std::vector<uint8_t> publish = fixtures().at("PublishResponse");
    // moreNotifications follows the header (24 bytes), the subscription id and the two numbers.
    const size_t moreNotifications = 24 + 4 + 4 + 8;
    // The offset is 24 + 4 + 4 + 8 = 40. This makes sure it still points at the flag; if the
    // fixture changed its layout, the test would stop here instead of altering some other byte.
    ASSERT_EQ(publish[moreNotifications], 0x01);
    publish[moreNotifications] = 0xFF;
    buffer = std::make_shared<DataBuffer>();
    *buffer = publish;
    std::shared_ptr<PublishResponse> response;
    codec.decode(buffer, response);
    EXPECT_TRUE(response->isGood());
    EXPECT_TRUE(response->moreNotifications);
}

// A response passed in is reused instead of replaced, so other holders of the pointer see the
// decoded data. Its lists are overwritten: the five entries prepared here end up as the three of
// the fixture, neither appended to nor left over.
TEST(ResponseDecodingTest, FilledInPlaceWhenGivenAnObject)
{
    BinaryCodec codec;
    auto response = std::make_shared<ReadResponse>();
    response->results.resize(5);
    const ReadResponse* before = response.get();
    DataBufferPtr buffer = fixture("ReadResponse");
    codec.decode(buffer, response);
    EXPECT_EQ(response.get(), before);
    EXPECT_EQ(response->results.size(), 3u);
}

// Some overloads of the codec have no effect: the decode calls leave the pointer null, and
// encoding a response writes nothing. All of them work on the same buffer, so the position and
// size checks at the end cover the calls together. A caller has to test the pointer, since no
// error is raised.
TEST(ResponseDecodingTest, SlotsThatDoNothingConsumeNothing)
{
    BinaryCodec codec;
    DataBufferPtr buffer = fixture("ReadResponse");
    std::shared_ptr<RepublishResponse> republish;
    codec.decode(buffer, republish);
    EXPECT_FALSE(republish);
    std::shared_ptr<ReadRequest> readRequest;
    codec.decode(buffer, readRequest);
    EXPECT_FALSE(readRequest);
    std::shared_ptr<HelloMessage> hello;
    codec.decode(buffer, hello);
    EXPECT_FALSE(hello);
    ReadResponse response;
    std::shared_ptr<SymmetricCryptoContext> noContext;
    codec.encode(buffer, response, noContext);
    // Position 0 shows that no decode call read anything, and the unchanged size that the encode
    // call added nothing.
    EXPECT_EQ(buffer->getPosition(), 0u);
    EXPECT_EQ(buffer->size(), fixtures().at("ReadResponse").size());
}

// Among a response's notifications some bodies give no object; anywhere else (in a value) they
// are kept as they came.
TEST(ResponseDecodingTest, ExtensionObjectsThatGiveNoObject)
{
    BinaryCodec codec;
    for (const bool inResponse : {true, false}) {
        // The codec is not told the setting directly, yet the outcome of the decode call depends
        // on it. The object is declared inside the loop so that it is destroyed before the next
        // pass creates one with the other value.
        ServiceStructureScope structures(inResponse);
        // The ids are in the four-byte form: 01, the namespace 00, then the number with its low
        // byte first. 3f01 is therefore 0x013f, which is 319.
        for (const char* typeId : {"01003f01", "01004401", "01002c03", "01002d03"}) { // 319, 324, 812, 813
            SCOPED_TRACE(std::string(typeId) + (inResponse ? " in a response" : " in a value"));
            // After the id come 01 for a byte string body, the length 2 and the body abcd. The
            // final 07 is not part of the object and stands for whatever follows it in a message.
            auto buffer = quarvo::test::bufferFromHex(std::string(typeId) + "01 02000000 abcd 07");
            // Starts with an object so that a null pointer afterwards proves that the decoder
            // cleared it, and not merely that it did nothing.
            ExtensionObject::Ptr object = std::make_shared<ExtensionObject>();
            codec.decode(buffer, object);
            EXPECT_EQ(object == nullptr, inResponse);
            if (!inResponse) {
                EXPECT_NE(std::dynamic_pointer_cast<EncodedExtensionObject>(object), nullptr);
            }
            // In both settings reading stops just before the 07. A body that gives no object still
            // has to be skipped in full, or the next notification would be read from the wrong
            // place.
            EXPECT_EQ(buffer->getPosition(), buffer->size() - 1);
        }
    }

    // A data-change body whose item count exceeds the body.
    ServiceStructureScope structures(true);
    // 2b03 is 811. The body is 4 bytes long and holds only the item count 5, so there is nothing
    // left for even one item.
    auto buffer = quarvo::test::bufferFromHex("01002b03 01 04000000 05000000");
    ExtensionObject::Ptr object;
    try {
        codec.decode(buffer, object);
        ADD_FAILURE() << "an item count beyond the body was accepted";
    } catch (const OperationResult& failure) {
        EXPECT_EQ(failure.code, StatusCode::BadDecodingError);
        // The same text as for an oversized result list: the count is refused before any item is
        // read.
        EXPECT_EQ(failure.text.text, "Invalid array length.");
    }
}

} // namespace
