// Request messages as the codec writes them: bodies against node-opcua's encodings of the same
// requests, the framing around them, the sequence counter and the failures.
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
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/messages/TcpMessages.h>
#include <opcua/types/MonitoringFilter.h>

#include "support/ChunkRecordingTransport.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace TEV::OpcUa;
using quarvo::test::ChunkRecordingTransport;
using quarvo::test::fromHex;
using quarvo::test::toHex;

namespace {

// The four bytes differ from each other, so a wrong byte order or offset cannot go unnoticed.
constexpr uint32_t channelId = 0x0A0B0C0D;
constexpr uint32_t tokenId = 7;
// The 24 bytes are 4 for type and chunk flag, 4 for the size, 4 for the channel id, 4 for the
// token id, 4 for the sequence number and 4 for the request id. The fixed offsets 4, 8, 12, 16 and
// 20 used in the tests follow from this, and the body starts at 24.
constexpr size_t symmetricHeadersSize = 24; // message header, channel and token ids, sequence header

// The security mode is none, so bodies stay in plain form and can be compared byte by byte, with
// nothing appended behind them.
std::shared_ptr<SymmetricCryptoContext> makeContext(uint32_t secureChannelId = channelId, uint32_t token = tokenId)
{
    ChannelSecurityToken channelToken;
    channelToken.SecureChannelId = secureChannelId;
    channelToken.TokenId = token;
    return std::make_shared<SymmetricCryptoContext>(channelToken, SecurityMode::noneSecureMode());
}

DateTime utc(std::chrono::sys_time<std::chrono::milliseconds> time)
{
    // Ticks of 100 ns since 1601-01-01.
    constexpr int64_t unixEpochTicks = 116444736000000000;
    // One millisecond is 10,000 ticks, so 1 ms after the start of 1970 becomes 116444736000010000.
    return DateTime(unixEpochTicks + time.time_since_epoch().count() * 10000);
}

std::chrono::sys_time<std::chrono::milliseconds> at(int year, unsigned month, unsigned day, int hours = 0,
                                                    int minutes = 0, int seconds = 0, int millis = 0)
{
    using namespace std::chrono;
    // Goes through sys_days, so the result is UTC and does not depend on the time zone of the
    // machine that runs the tests.
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours * 1h +
           minutes * 1min + seconds * 1s + millis * 1ms;
}

// Reads one encoding per line, a name and its bytes in hex separated by white space. Lines with
// fewer than two words are skipped, and a repeated name keeps the last bytes. If the file cannot
// be opened the map is empty, which the caller notices by comparing sizes.
std::map<std::string, std::vector<uint8_t>> loadReferenceEncodings()
{
    std::ifstream file(std::string(QUARVO_TESTS_DIR) + "/fixtures/requests/request-encodings.txt");
    std::map<std::string, std::vector<uint8_t>> encodings;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string hex;
        if (fields >> name >> hex) {
            encodings[name] = fromHex(hex);
        }
    }
    return encodings;
}

// The header every reference request carries.
RequestHeader referenceHeader()
{
    RequestHeader header;
    header.sessionAuthenticationToken = NodeId(ByteString{1, 2, 3, 4, 5, 6, 7, 8}, 0);
    header.utcTime = utc(at(2024, 1, 2, 3, 4, 5, 678));
    header.requestHandle = 42;
    header.timeoutHint = 10000;
    // The request id is not part of the encoded request header; it travels in the sequence header,
    // which encodeBody() cuts off. Its value therefore does not affect the comparison with the
    // reference bodies.
    header.requestId = 99;
    return header;
}

// Gives each test a codec of its own with the counter at 1, so sequence numbers do not depend on
// the order of the tests. Tests about the counter set their own start value after SetUp().
class RequestEncodingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        codec.setSequenceNumber(1);
        // This is 2^32 - 1025, or 0xFFFFFBFF, and is still handed out itself; the number after it
        // is the starting number set below.
        codec.setMaxUseableSequenceNumber(4294966271u);
        codec.setStartingSequenceNumberAfterMaxUsed(1);
    }

    // Encodes a request into a plain buffer, as a transport does before any chunking.
    template <typename Request>
    std::shared_ptr<DataBuffer> encodeMessage(Request& request)
    {
        auto buffer = std::make_shared<DataBuffer>();
        // Set before encoding, because the id belongs in the sequence header, which precedes the
        // body.
        buffer->setSecurityRequestId(request.header.requestId);
        codec.encode(buffer, request, context);
        return buffer;
    }

    // Returns what follows the 24 header bytes, beginning with the type id of the request. It can
    // be used only for requests that the codec does write: for one without an encoder the buffer
    // stays empty and the range below would start behind its end.
    template <typename Request>
    std::vector<uint8_t> encodeBody(Request& request)
    {
        const auto buffer = encodeMessage(request);
        return std::vector<uint8_t>(buffer->data() + symmetricHeadersSize, buffer->data() + buffer->size());
    }

    // Members are initialized in the order of their declaration, so the cryptor has to stand
    // before the codec that is built from it.
    std::shared_ptr<Cryptor> cryptor = std::make_shared<Cryptor>();
    BinaryCodec codec{cryptor};
    std::shared_ptr<SymmetricCryptoContext> context = makeContext();
};

uint32_t readUInt32(const DataBuffer& buffer, size_t offset)
{
    // memcpy avoids an unaligned read. The bytes are taken in the order of the host, so this gives
    // the wire value on a little-endian machine. The caller must make sure that four bytes exist
    // at the offset.
    uint32_t value = 0;
    std::memcpy(&value, buffer.data() + offset, 4);
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Bodies against node-opcua

TEST_F(RequestEncodingTest, BodiesEqualNodeOpcuaEncodings)
{
    const auto reference = loadReferenceEncodings();
    const std::map<std::string, std::function<std::vector<uint8_t>()>> cases = {
        {"read",
         [&] {
             ReadRequest request;
             request.header = referenceHeader();
             request.nodesToRead.emplace_back(NodeId("Demo.Dynamic.Scalar.Double", 2), 13);
             request.nodesToRead.emplace_back(NodeId(2258u, 0), 13);
             // 70000 does not fit into 16 bits, so this id needs the long numeric form, while the
             // ids before it use the string form and a short numeric form. This is also the one
             // entry with an index range and a data encoding; the other two leave them unset.
             ReadValueId third(NodeId(70000u, 3), 4);
             third.indexRange = "1:2";
             third.dataEncoding = QualifiedName("Default Binary", 0);
             request.nodesToRead.push_back(third);
             return encodeBody(request);
         }},
        {"browse",
         [&] {
             BrowseRequest request;
             request.header = referenceHeader();
             request.requestedMaxReferencesPerNode = 1000;
             request.nodesToBrowse.emplace_back(NodeId(85u, 0));
             // The first description keeps the defaults and this one sets each option, so both the
             // default values and the order of the fields are compared.
             BrowseDescription second(NodeId("Demo", 2));
             second.browseDirection = BrowseDirection::both;
             second.referenceTypeId = NodeId(31u, 0);
             second.includeSubtypes = false;
             second.nodeClassMask.value = 3;
             second.resultMask.value = 5;
             request.nodesToBrowse.push_back(second);
             return encodeBody(request);
         }},
        {"browse_next",
         [&] {
             BrowseNextRequest request;
             request.header = referenceHeader();
             request.releaseContinuationPoints = true;
             // Two continuation points of different length, 3 and 1, show that each has its own
             // length prefix.
             request.continuationPoints = {ByteString{0xa1, 0xb2, 0xc3}, ByteString{0xd4}};
             return encodeBody(request);
         }},
        {"write",
         [&] {
             WriteRequest request;
             request.header = referenceHeader();
             // The three values differ in which parts they carry: a source timestamp, nothing but
             // the value, and a status code. Each part that is present has its bit in the mask in
             // front of the value, so the three masks differ.
             DataValue first(Variant(3.25));
             first.sourceTimestamp = utc(at(2024, 6, 1, 12));
             request.nodesToWrite.emplace_back(NodeId("Demo.Static.Scalar.Double", 2), first);
             request.nodesToWrite.emplace_back(NodeId(1001u, 2), DataValue(Variant(std::string("text"))));
             DataValue third(Variant(int32_t{-7}));
             third.statusCode = StatusCode::UncertainLastUsableValue;
             WriteValue thirdValue(NodeId(1002u, 2), third);
             thirdValue.indexRange = "0:1";
             request.nodesToWrite.push_back(thirdValue);
             return encodeBody(request);
         }},
        {"call",
         [&] {
             // The constructor fills the first method call from object, method and arguments; the
             // one added below has an empty argument list.
             CallRequest request(NodeId("Demo.Methods", 2), NodeId("Demo.Methods.Multiply", 2),
                                 {Variant(2.5), Variant(uint32_t{4})});
             request.header = referenceHeader();
             request.methodsToCall.emplace_back(NodeId(2253u, 0), NodeId(11492u, 0), std::vector<Variant>{});
             return encodeBody(request);
         }},
        {"create_subscription",
         [&] {
             CreateSubscriptionRequest request;
             request.header = referenceHeader();
             request.requestedPublishingInterval = 500;
             request.maxNotificationsPerPublish = 1000;
             request.priority = 7;
             request.clientHandle = 12345; // the library's own id never goes on the wire
             return encodeBody(request);
         }},
        {"create_monitored_items",
         [&] {
             CreateMonitoredItemsRequest request;
             request.header = referenceHeader();
             request.subscriptionId = 3;
             // This id is the one that goes on the wire. subscriptionId is the client's own
             // number, and the two differ so that a mix-up changes the bytes.
             request.actualServerSideSubscriptionId = 17;
             MonitoredItemCreateRequest first(NodeId("Demo.Dynamic.Scalar.Double", 2), 250, 10);
             first.monitoringParameters.clientHandle = 5;
             auto filter = std::make_shared<DataChangeFilter>();
             filter->trigger = DataChangeFilter::STATUS_VALUE_TIMESTAMP_2;
             filter->deadbandType = DataChangeFilter::DadbandType_Absolute_1;
             filter->deadbandValue = 0.5;
             filter->euRange = 100.0; // not part of the wire form
             first.monitoringParameters.filter = filter;
             // The second item has no filter and changes the monitoring mode and the discard flag,
             // while the first keeps both defaults. The list therefore covers a present and an
             // absent filter body.
             MonitoredItemCreateRequest second(NodeId(2258u, 0), -1.0, 2);
             second.monitoringMode = MonitoringMode::sampling;
             second.monitoringParameters.clientHandle = 6;
             second.monitoringParameters.discurdOldest = false;
             request.itemsToCreate = {first, second};
             return encodeBody(request);
         }},
        {"delete_subscriptions",
         [&] {
             DeleteSubscriptionsRequest request;
             request.header = referenceHeader();
             request.subscriptionIds = {1, 2, 3};
             // These server ids are sent in place of the client ids 1, 2 and 3. 4000000000 is
             // above 2147483647 and would stand out if ids were handled as signed numbers.
             request.internalds = {17, 18, 4000000000u};
             return encodeBody(request);
         }},
        {"history_read",
         [&] {
             HistoryReadRequest request;
             request.header = referenceHeader();
             // The details are a separate object behind a pointer and are written as an extension
             // object with its own type id and length.
             auto details = std::make_shared<ReadRawModifiedDetails>();
             details->startTime = utc(at(2024, 1, 1));
             details->endTime = utc(at(2024, 1, 2));
             details->numValuesPerNode = 500;
             request.historyReadDetails = details;
             request.nodesToRead.emplace_back(NodeId("Demo.History.DoubleWithHistory", 2));
             // This node continues an earlier read and carries a continuation point; the first
             // node has none.
             HistoryReadValueId second(NodeId(7u, 2));
             second.continuationPoint = ByteString{0x0b, 0xad, 0xca, 0xfe};
             request.nodesToRead.push_back(second);
             return encodeBody(request);
         }},
        {"history_read_processed",
         [&] {
             HistoryReadRequest request;
             request.header = referenceHeader();
             // Same request as in the raw case but with another details class, which shows that
             // the type id of the details follows the object held by the pointer.
             auto details = std::make_shared<ReadProcessedDetails>();
             details->startTime = utc(at(2024, 1, 1));
             details->endTime = utc(at(2024, 1, 2));
             details->processingInterval = 3600000;
             details->aggregateTypes = {NodeId(2342u, 0), NodeId(2346u, 0)};
             // The members below are written whatever this flag says, so each of them gets a fixed
             // value instead of relying on a default.
             details->aggregateConfiguration.useSeverCapabilitiesDefaults = false;
             details->aggregateConfiguration.percentDataBad = 100;
             details->aggregateConfiguration.percentDataGood = 100;
             details->aggregateConfiguration.useSlopedExtrapolation = false;
             request.historyReadDetails = details;
             request.timestampsToReturn = TimestampsToReturn::Both;
             request.releaseContinuationPoints = true;
             request.nodesToRead.emplace_back(NodeId(7u, 2));
             return encodeBody(request);
         }},
        {"history_update",
         [&] {
             HistoryUpdateRequest request;
             request.header = referenceHeader();
             auto details = std::make_shared<UpdateDataDetails>();
             details->nodeId = NodeId(7u, 2);
             details->performInsertReplace = 1;
             DataValue first(Variant(1.5));
             first.sourceTimestamp = utc(at(2024, 1, 1));
             DataValue second(Variant(2.5));
             second.sourceTimestamp = utc(at(2024, 1, 2));
             // Both values have a source timestamp and no server timestamp, so the masks in front
             // of them are equal and just value and time differ.
             details->updateValues = {first, second};
             request.historyUpdateDetails.push_back(details);
             return encodeBody(request);
         }},
        {"create_monitored_items_event_filter",
         [&] {
             CreateMonitoredItemsRequest request;
             request.header = referenceHeader();
             // subscriptionId stays at its default here; the server's id alone is enough for
             // encoding.
             request.actualServerSideSubscriptionId = 17;
             request.timestamsToReturn = TimestampsToReturn::Neither;
             MonitoredItemCreateRequest item(NodeId(2253u, 0), 0.0, 100);
             item.itemToMonitor.attributeId = 12; // EventNotifier
             item.monitoringParameters.clientHandle = 9;
             auto filter = std::make_shared<EventFilter>();
             // Two operands with paths of one and two elements, the second with a name outside
             // namespace 0, so that nested list lengths and namespace indexes are both checked.
             SimpleAttributeOperand message;
             message.typeDefinitionId = NodeId(2041u, 0);
             message.browsePath = {QualifiedName("Message", 0)};
             SimpleAttributeOperand severity;
             severity.typeDefinitionId = NodeId(2041u, 0);
             severity.browsePath = {QualifiedName("Severity", 0), QualifiedName("Raw", 2)};
             filter->selectClauses = {message, severity};
             item.monitoringParameters.filter = filter;
             request.itemsToCreate.push_back(item);
             return encodeBody(request);
         }},
        {"create_session",
         [&] {
             CreateSessionRequest request;
             request.header = referenceHeader();
             request.clientDescription.applicationUri = "urn:quarvo:logger";
             request.clientDescription.productUri = "urn:quarvo:tallyscope";
             request.clientDescription.applicationName = LocalizedText("en", "quarvo Tallyscope");
             request.clientDescription.applicationType = ApplicationType::CLIENT_1;
             request.serverUri = "urn:demo:server";
             request.endpointUrl = "opc.tcp://localhost:4840/UA/Demo";
             request.sessionName = "quarvo session";
             // A fixed nonce is needed, because the codec generates one when the field is empty
             // and the bytes would then no longer match the reference.
             request.clientNonce = fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
             // Two bytes are enough, as the request carries the certificate as a byte string with
             // a length.
             request.clientCertificate = ByteString{0x30, 0x82};
             return encodeBody(request);
         }},
        {"activate_session_anonymous",
         [&] {
             ActivateSessionRequest request;
             request.header = referenceHeader();
             // The cast relies on a new ActivateSessionRequest already holding an anonymous token.
             // If that default changed, the static cast would write into an object of another
             // class.
             std::static_pointer_cast<AnonymousIdentityToken>(request.userIdentityToken)->policyId = "anonymous";
             return encodeBody(request);
         }},
        {"activate_session_user_name",
         [&] {
             ActivateSessionRequest request;
             request.header = referenceHeader();
             request.clientSignature.algorithm = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
             request.clientSignature.signature = ByteString{0x51, 0x51};
             request.localeIds = {"en", "de-DE"};
             // Replaces the default anonymous token, so the type id in front of the token body
             // changes with it.
             auto token = std::make_shared<UserNameIdentityToken>();
             token->policyId = "username_basic256Sha256";
             token->userName = "operator";
             token->password = ByteString{0x0a, 0x0b, 0x0c, 0x0d};
             token->encryptionAlgorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
             token->securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"; // not sent
             request.userIdentityToken = token;
             return encodeBody(request);
         }},
    };

    // Equal sizes together with the lookup of each name below mean that the two sets of names
    // match, so neither a reference without a case nor a case without a reference goes unnoticed.
    ASSERT_EQ(reference.size(), cases.size()) << "every reference encoding needs its case";
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        const auto expected = reference.find(name);
        ASSERT_NE(expected, reference.end());
        // Compared as hex text, so that a failure prints the bytes in readable form.
        EXPECT_EQ(toHex(encode()), toHex(expected->second));
    }
}

// Checks each header field at its offset. The request id 0x01020304 and the sequence number 51
// differ from the channel and token ids, so swapped fields would be noticed.
TEST_F(RequestEncodingTest, MessageFramingCarriesTokenSequenceAndRequestId)
{
    ReadRequest request(NodeId(2258u, 0));
    request.header.requestId = 0x01020304;
    codec.setSequenceNumber(51);
    const auto buffer = encodeMessage(request);

    EXPECT_EQ(toHex(buffer->data(), 4), "4d 53 47 46"); // "MSG" 'F'
    // The size counts the whole message, including the eight bytes that hold the type and the size
    // itself.
    EXPECT_EQ(readUInt32(*buffer, 4), buffer->size());
    EXPECT_EQ(readUInt32(*buffer, 8), channelId);
    EXPECT_EQ(readUInt32(*buffer, 12), tokenId);
    EXPECT_EQ(readUInt32(*buffer, 16), 51u);
    EXPECT_EQ(readUInt32(*buffer, 20), 0x01020304u);
    // The type id in its four-byte form: 01 for the form, 00 for the namespace and 77 02 for
    // 0x0277, which is 631.
    EXPECT_EQ(toHex(buffer->data() + 24, 4), "01 00 77 02"); // 631
    // The codec writes the number it used back into the request, so the caller can tell which
    // number the message took.
    EXPECT_EQ(request.header.sequenceNumber, 51u);
}

// The message type depends on the request class, not on the context: closing the channel uses
// "CLO", while another request through the same context uses "MSG". Both end in "F", as each fits
// into a single chunk.
TEST_F(RequestEncodingTest, CloseSecureChannelTravelsInACloMessage)
{
    CloseSecureChannelRequest close;
    const auto closeMessage = encodeMessage(close);
    EXPECT_EQ(std::string(closeMessage->data(), closeMessage->data() + 4), "CLOF");
    ReadRequest read;
    const auto readMessage = encodeMessage(read);
    EXPECT_EQ(std::string(readMessage->data(), readMessage->data() + 4), "MSGF");
}

TEST_F(RequestEncodingTest, DefaultRequestHeaderIs29Bytes)
{
    auto buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, RequestHeader());
    // The 29 bytes are 2 for a null token id, 8 for the time, 4 for the handle, 4 for the
    // diagnostics mask, 4 for a null audit string, 4 for the timeout hint and 3 for an empty
    // additional header.
    EXPECT_EQ(toHex(*buffer), quarvo::test::hex("0000 0000000000000000 00000000 00000000 ffffffff ffffffff 000000"));
}

// Fixes small bodies by hand, without the reference file. Each starts with a type id in four-byte
// form, where the last two bytes are the number in little-endian order: d9 01 is 0x01D9, or 473. A
// list or string that is empty is written as ffffffff, that is length -1, not as length 0.
TEST_F(RequestEncodingTest, BodiesOfSmallRequests)
{
    // Request header as a default one encodes: 29 bytes.
    const std::string header = "0000 0000000000000000 00000000 00000000 ffffffff ffffffff 000000";
    struct Case {
        std::string name;
        std::function<std::vector<uint8_t>()> encode;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"close session",
         [&] {
             // The flag given to the constructor is the single byte 01 behind the header.
             CloseSessionRequest r(true);
             return encodeBody(r);
         },
         "0100d901" + header + "01"},
        {"close secure channel without id",
         [&] {
             CloseSecureChannelRequest r;
             return encodeBody(r);
         },
         "0100c401" + header + "ffffffff"},
        {"get endpoints",
         [&] {
             // The URL has 16 characters, hence the length 10000000. The two ffffffff after it are
             // the empty lists of locales and profiles.
             GetEndpointsRequest r("opc.tcp://h:4840");
             return encodeBody(r);
         },
         "0100ac01" + header + "10000000 6f70632e7463703a2f2f683a34383430 ffffffff ffffffff"},
        {"find servers",
         [&] {
             FindServersRequest r;
             return encodeBody(r);
         },
         "0100a601" + header + "ffffffff ffffffff ffffffff"},
        {"read of nothing",
         [&] {
             // Eight zero bytes for a maximum age of 0.0, then 2 for the timestamps to return and
             // an empty node list.
             ReadRequest r;
             return encodeBody(r);
         },
         "01007702" + header + "0000000000000000 02000000 ffffffff"},
        {"publish",
         [&] {
             PublishRequest r;
             // One acknowledgement: the count 1, then 5 and 9 in the order given to the
             // constructor.
             r.subscriptionAcknowledgements.emplace_back(5, 9);
             return encodeBody(r);
         },
         "01003a03" + header + "01000000 05000000 09000000"},
        {"delete monitored items sends the server ids",
         [&] {
             // Both kinds of id are replaced: 17, 100 and 101 appear as 11, 64 and 65 in hex,
             // while the client's 1 and its item ids 1 and 2 do not appear.
             DeleteMonitoredItemsRequest r;
             r.subscriptionId = 1;
             r.monitoredItemIds = {1, 2};
             r.internalData1 = 17;
             r.internalData2 = {100, 101};
             return encodeBody(r);
         },
         "01000d03" + header + "11000000 02000000 64000000 65000000"},
        {"delete subscriptions of nothing",
         [&] {
             // With no client ids there is nothing to convert, so an empty list is encoded and not
             // refused.
             DeleteSubscriptionsRequest r;
             return encodeBody(r);
         },
         "01004f03" + header + "ffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // hex() brings the loosely grouped expected text into the form that toHex() prints, so the
        // spaces in the cases are there for reading only.
        EXPECT_EQ(toHex(c.encode()), quarvo::test::hex(c.body));
    }
}

// ---------------------------------------------------------------------------------------------
// Sequence numbers

TEST_F(RequestEncodingTest, SequenceNumbersWrapAfterTheLastUsableNumber)
{
    struct Case {
        uint32_t start;
        uint32_t maxUseable;
        uint32_t afterMax;
        std::vector<uint32_t> expected;
    };
    // In the last case 9 and 10 are handed out, then the counter restarts at 3 and goes on with 4.
    // The middle case starts above the limit: the number that was set is still used once and the
    // next is 1, so the counter does not run over to 0.
    const std::vector<Case> cases = {
        {4294966270u, 4294966271u, 1, {4294966270u, 4294966271u, 1}},
        {4294967295u, 4294966271u, 1, {4294967295u, 1, 2}}, // set above the last usable number
        {9, 10, 3, {9, 10, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // The three setters run in each round, as the same codec carries its counter on from the
        // case before.
        codec.setSequenceNumber(c.start);
        codec.setMaxUseableSequenceNumber(c.maxUseable);
        codec.setStartingSequenceNumberAfterMaxUsed(c.afterMax);
        for (const uint32_t expected : c.expected) {
            ReadRequest request(NodeId(2258u, 0));
            const auto buffer = encodeMessage(request);
            EXPECT_EQ(readUInt32(*buffer, 16), expected);
            EXPECT_EQ(request.header.sequenceNumber, expected);
        }
    }
}

// Opening the channel happens before there is a symmetric context, so the message is encoded with
// a null one and carries a policy header in place of a token id. It still draws from the common
// counter: it takes the last usable number, and the read that follows gets the wrapped number 1.
TEST_F(RequestEncodingTest, OpenSecureChannelTakesItsNumberFromTheSameCounter)
{
    codec.setSequenceNumber(4294966271u);
    OpenSecureChannelRequest open;
    open.header.requestId = 1;
    std::shared_ptr<SymmetricCryptoContext> noContext;
    auto buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, open, noContext);

    // The policy URI in hex. It has 47 characters, which is the length 2f000000 in the expected
    // text.
    const std::string policy =
        "687474703a2f2f6f7063666f756e646174696f6e2e6f72672f55412f5365637572697479506f6c696379234e6f6e65";
    // ff fb ff ff is 4294966271 in little-endian order and be 01 is 446. The last four bytes 00 51
    // 25 02 are 0x02255100, or 36000000, the default lifetime in milliseconds, which is ten hours.
    const std::string expected = "4f504e46 00000000" // "OPN" 'F', the size is checked below
                                 "00000000"          // no channel yet
                                 "2f000000" +
                                 policy +
                                 "ffffffff ffffffff" // security header
                                 "fffbffff 01000000" // sequence header
                                 "0100be01"          // 446
                                 "0000 0000000000000000 00000000 00000000 ffffffff ffffffff 000000"
                                 "00000000 00000000 01000000 ffffffff 00512502";
    std::vector<uint8_t> bytes(buffer->data(), buffer->data() + buffer->size());
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(readUInt32(*buffer, 4), buffer->size());
    // The size was compared with the buffer just before, so it is set to zero here to match the
    // placeholder in the expected text.
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    EXPECT_EQ(toHex(bytes), quarvo::test::hex(expected));
    EXPECT_EQ(open.header.sequenceNumber, 4294966271u);

    ReadRequest next(NodeId(2258u, 0));
    encodeMessage(next);
    EXPECT_EQ(next.header.sequenceNumber, 1u);
}

// The hello message has no channel, token or sequence header, as it is sent before a channel
// exists. Its size is 8 for the message header, 20 for five numbers, 4 for the length of the URL
// and 16 for the URL, together 48 or 0x30. 5000 appears as 88 13 because it is 0x1388.
TEST_F(RequestEncodingTest, HelloMessage)
{
    HelloMessage hello;
    hello.ReceiveBufferSize = 65536;
    hello.SendBufferSize = 65536;
    hello.MaxMessageSize = 16777216;
    hello.MaxChunkCount = 5000;
    hello.EndpointUrl = "opc.tcp://h:4840";
    // Left null on purpose: this overload of encode() creates the buffer, unlike the ones for
    // requests, which get an existing buffer.
    std::shared_ptr<DataBuffer> buffer;
    codec.encode(buffer, hello);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(toHex(*buffer), quarvo::test::hex("48454c46 30000000 00000000 00000100 00000100 00000001 88130000"
                                                "10000000 6f70632e7463703a2f2f683a34383430"));
}

// For these two request classes encode() returns without an error and without output, so a caller
// can notice it only by the empty buffer. The counter must stay where it is, because a number that
// is taken but never sent would leave a gap in the channel's sequence.
TEST_F(RequestEncodingTest, RequestsWithoutEncoderWriteNothingAndKeepTheCounter)
{
    codec.setSequenceNumber(77);
    auto buffer = std::make_shared<DataBuffer>();
    ModifySubscriptionRequest modify;
    codec.encode(buffer, modify, context);
    SetTriggeringRequest triggering;
    codec.encode(buffer, triggering, context);
    EXPECT_EQ(buffer->size(), 0u);

    ReadRequest read(NodeId(2258u, 0));
    encodeMessage(read);
    EXPECT_EQ(read.header.sequenceNumber, 77u);
}

// ---------------------------------------------------------------------------------------------
// Fields the connection fills in

TEST_F(RequestEncodingTest, ClientSubscriptionIdsAreNeverSentAsServerIds)
{
    // A known start value, so that the read at the end can show that none of the refused requests
    // advanced the counter.
    codec.setSequenceNumber(5);
    struct Case {
        std::string name;
        std::function<void(std::shared_ptr<DataBuffer>&)> encode;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"monitored items for a subscription without server id",
         [&](std::shared_ptr<DataBuffer>& buffer) {
             CreateMonitoredItemsRequest request;
             // Only the client's id is set. Sending 4 in place of the missing server id could
             // address some other subscription, so the request is refused and the error names the
             // client id.
             request.subscriptionId = 4;
             request.itemsToCreate.emplace_back(NodeId(2258u, 0), 100.0, 1);
             codec.encode(buffer, request, context);
         },
         "Failed to convert client id 4 to server id."},
        {"delete subscriptions with a server id missing",
         [&](std::shared_ptr<DataBuffer>& buffer) {
             DeleteSubscriptionsRequest request;
             request.subscriptionIds = {1, 2, 3};
             // Two server ids for three client ids: the first two have a partner and the third,
             // client id 3, is the one reported.
             request.internalds = {17, 18};
             codec.encode(buffer, request, context);
         },
         "Failed to convert client id 3 to server id."},
        {"delete subscriptions without any server id",
         [&](std::shared_ptr<DataBuffer>& buffer) {
             // With no server ids at all, the first client id is already the one that fails.
             DeleteSubscriptionsRequest request;
             request.subscriptionIds = {8};
             codec.encode(buffer, request, context);
         },
         "Failed to convert client id 8 to server id."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = std::make_shared<DataBuffer>();
        try {
            c.encode(buffer);
            ADD_FAILURE() << "no error";
        } catch (const OperationResult& error) {
            EXPECT_EQ(error.code, StatusCode::BadSubscriptionIdInvalid);
            EXPECT_EQ(error.text.text, c.text);
        }
        // The ids are checked before the headers are written. Otherwise a half-written message
        // would be left in the buffer.
        EXPECT_EQ(buffer->size(), 0u) << "nothing of the refused request is written";
    }
    ReadRequest read(NodeId(2258u, 0));
    encodeMessage(read);
    EXPECT_EQ(read.header.sequenceNumber, 5u) << "refused requests take no sequence number";
}

namespace {

// Hands out a fixed nonce and remembers the policy it was asked for.
class NonceCryptor : public Cryptor {
public:
    // The returned bytes are fixed, so a test can search for them in the message, and the recorded
    // URI shows which policy the codec passed on.
    ByteString generateClientNonceForCreateSessionRequest(const std::string& securityPolicyUri) override
    {
        askedPolicyUri = securityPolicyUri;
        return ByteString{0xAA, 0xBB, 0xCC};
    }
    std::string askedPolicyUri;
};

} // namespace

// The codec changes the request that is passed in: a missing nonce is generated and stored in
// clientNonce, where the caller finds the value that was sent. A nonce that is already set is
// kept, as the second half shows.
TEST_F(RequestEncodingTest, CreateSessionGeneratesAMissingClientNonce)
{
    auto nonceCryptor = std::make_shared<NonceCryptor>();
    // The codec gets the pointer to the base class, while nonceCryptor stays available for reading
    // the recorded URI.
    std::shared_ptr<Cryptor> asCryptor = nonceCryptor;
    BinaryCodec nonceCodec(asCryptor);

    CreateSessionRequest withoutNonce;
    auto buffer = std::make_shared<DataBuffer>();
    nonceCodec.encode(buffer, withoutNonce, context);
    EXPECT_EQ(toHex(withoutNonce.clientNonce), "aa bb cc");
    EXPECT_EQ(nonceCryptor->askedPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#None");
    // The nonce has to be in the message as well, with its length 3 in front, and not just in the
    // request object.
    EXPECT_NE(toHex(*buffer).find("03 00 00 00 aa bb cc"), std::string::npos);

    CreateSessionRequest withNonce;
    withNonce.clientNonce = ByteString{1, 2};
    buffer = std::make_shared<DataBuffer>();
    nonceCodec.encode(buffer, withNonce, context);
    EXPECT_EQ(toHex(withNonce.clientNonce), "01 02");
}

// A token id of 0 is reported once at critical level but does not stop the encoding: the message
// still has headers and a body.
TEST_F(RequestEncodingTest, ReadWithoutChannelTokenIsLoggedAndStillEncoded)
{
    // Must exist before the request is encoded, since it collects what is logged during its
    // lifetime.
    quarvo::test::LogCapture log;
    context = makeContext(channelId, 0);
    ReadRequest request(NodeId(2258u, 0));
    const auto buffer = encodeMessage(request);
    EXPECT_GT(buffer->size(), symmetricHeadersSize);
    EXPECT_EQ(log.texts(spdlog::level::critical),
              std::vector<std::string>{"Internal error: channel id or token id is 0"});
}

// ---------------------------------------------------------------------------------------------
// Extension-object bodies

TEST_F(RequestEncodingTest, DataChangeFilterNumbersAreMappedToTheStandardOnes)
{
    struct Case {
        int trigger;
        int deadbandType;
        std::string expected;
    };
    // The numbers 0 to 2 pass through unchanged. Unknown ones fall back to fixed values, so
    // trigger 7 becomes 1 and deadband type 9 becomes 0. The enumeration values are set as plain
    // numbers here to reach that fallback.
    const std::vector<Case> cases = {
        {1, 0, "01000000 00000000"},
        {0, 1, "00000000 01000000"},
        {2, 2, "02000000 02000000"},
        {7, 9, "01000000 00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        auto filter = std::make_shared<DataChangeFilter>();
        filter->trigger = static_cast<DataChangeFilter::DataChangeTrigger>(c.trigger);
        filter->deadbandType = static_cast<DataChangeFilter::DeadbandType>(c.deadbandType);
        auto buffer = std::make_shared<DataBuffer>();
        codec.encode(buffer, ExtensionObject::Ptr(filter));
        // 724 is the binary encoding of the DataChangeFilter data type 722.
        EXPECT_EQ(toHex(*buffer), quarvo::test::hex("0100d402 01 10000000" + c.expected + "0000000000000000"));
    }
}

// The type id decides which class the codec expects. Each object here is a plain ExtensionObject
// that merely carries the id, so the cast to the concrete class fails and the codec has to throw
// instead of writing a body. Id 727 fails with the same code but without a text.
TEST_F(RequestEncodingTest, BodyOfTheWrongClassFailsWithTheCastError)
{
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {319, "Failed to cast extension object to Anonymous Identity Token"},
        {322, "Failed to cast extension object to UserName Identity Token"},
        {325, "Failed to cast extension object to X509 Certificate Identity Token"},
        {649, "Failed to cast extension object to ReadRawModifiedDetailsDetails"},
        {652, "Failed to cast extension object to ReadProcessedDetails"},
        {680, "Failed to cast extension object to UpdateDataDetails"},
        {722, "Failed to cast extension object to DataChangeFilter"},
        {727, ""},
        {938, "Failed to cast extension object to Issued Identity Token"},
    };
    for (const auto& [typeId, text] : cases) {
        SCOPED_TRACE(typeId);
        auto buffer = std::make_shared<DataBuffer>();
        const ExtensionObject::Ptr object = std::make_shared<ExtensionObject>(ExpandedNodeId(NodeId(typeId, 0)));
        try {
            codec.encode(buffer, object);
            ADD_FAILURE() << "no error";
        } catch (const OperationResult& error) {
            EXPECT_EQ(error.code, StatusCode::BadEncodingError);
            EXPECT_EQ(error.text.text, text);
        }
    }
}

// An EncodedExtensionObject holds its body as finished bytes, so the codec writes them with the
// given id and does not look for a class. That is why id 727 works here while the plain object
// with the same id above is refused.
TEST_F(RequestEncodingTest, BodiesKeptAsBytesAreWrittenUnchanged)
{
    // Values decoded from a server carry encoding ids such as 727 (EventFilter) and must be
    // stored and forwarded as they came.
    const ExtensionObject::Ptr received = std::make_shared<EncodedExtensionObject>(
        ExpandedNodeId(NodeId(727u, 0)), ExtensibleParameterBodyType::ByteString,
        ByteString{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    auto buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, received);
    EXPECT_EQ(toHex(*buffer), quarvo::test::hex("0100d702 01 08000000 ffffffffffffffff"));
    ExtensionObject::Ptr decoded;
    // Reads from the buffer just written, so the round trip covers the id, the kind of body and
    // the bytes.
    codec.decode(buffer, decoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *received);
}

TEST_F(RequestEncodingTest, WhereClauseOperandsAreRefusedRatherThanHalfWritten)
{
    auto filter = std::make_shared<EventFilter>();
    ContentFilterElement element;
    element.filterOperator = 1; // Equals
    // Two operands without content. The codec cannot write them, and a filter that lacked them
    // would mean something else to the server, so it throws.
    element.filterOperands.resize(2);
    filter->whereClause.elements.push_back(element);
    auto buffer = std::make_shared<DataBuffer>();
    EXPECT_THROW(codec.encode(buffer, ExtensionObject::Ptr(filter)), OperationResult);

    filter->whereClause.elements.front().filterOperands.clear();
    // A new buffer, so that bytes of the failed attempt cannot be mistaken for output of this one.
    buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, ExtensionObject::Ptr(filter));
    // No select clauses, one element: operator 1 without operands.
    EXPECT_EQ(toHex(*buffer), quarvo::test::hex("0100d702 01 10000000 ffffffff 01000000 01000000 ffffffff"));
}

// Both bodies can be added up by hand. The X.509 token has 4 + 1 for the policy id and 4 + 1 for
// the certificate, together 0x0a. The issued token has 4 for a null policy id, 4 + 2 for the data
// and 4 for a null algorithm, together 0x0e.
TEST_F(RequestEncodingTest, CertificateAndIssuedTokenBodies)
{
    struct Case {
        std::string name;
        ExtensionObject::Ptr object;
        std::string expected;
    };
    auto x509 = std::make_shared<X509IdentityToken>();
    x509->policyId = "c";
    x509->certificateData = ByteString{0x30};
    auto issued = std::make_shared<IssuedIdentityToken>();
    issued->tokenData = ByteString{0x01, 0x02};
    const std::vector<Case> cases = {
        {"X.509 token", x509, "01004701 01 0a000000 01000000 63 01000000 30"},
        {"issued token", issued, "0100ac03 01 0e000000 ffffffff 02000000 0102 ffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = std::make_shared<DataBuffer>();
        codec.encode(buffer, c.object);
        EXPECT_EQ(toHex(*buffer), quarvo::test::hex(c.expected));
    }
}

// ---------------------------------------------------------------------------------------------
// Chunks

namespace {

std::shared_ptr<ChunkRecordingTransport> makeTransport(BinaryCodec& codec, std::shared_ptr<Cryptor> cryptor,
                                                       std::shared_ptr<SymmetricCryptoContext> context,
                                                       ChunkRecordingTransport::Limits limits)
{
    // The token is copied out first, because the context is moved away in the next statement.
    const ChannelSecurityToken token = context->getSecurityToken();
    return std::make_shared<ChunkRecordingTransport>(codec, std::move(cryptor), std::move(context), token, limits);
}

// A write of about 100 kB: one array of 12,500 doubles.
WriteRequest largeWrite()
{
    // 12,500 doubles of 8 bytes are 100,000 bytes, many times the chunk size of 8192 used below.
    std::vector<double> values(12500);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<double>(i) * 0.5;
    }
    WriteRequest request(WriteValue(NodeId("Demo.Static.Arrays.Double", 2), DataValue(Variant(values))));
    request.header.requestId = 300;
    return request;
}

} // namespace

// A chunk has room for at most 8192 - 24 = 8168 body bytes, so 100,000 bytes need at least 13
// chunks. Each chunk repeats the headers with its own size and sequence number and the same
// request id, and the bodies joined together must equal the body encoded in one piece.
TEST_F(RequestEncodingTest, LargeWriteIsCutIntoIntermediateChunksAndOneFinalChunk)
{
    WriteRequest request = largeWrite();
    // Encoded in one piece as the reference. This takes a sequence number too, so the counter is
    // set to 1000 only afterwards.
    const std::vector<uint8_t> plainBody = encodeBody(request);

    codec.setSequenceNumber(1000);
    // The first limit is the chunk size in bytes and the second the number of chunks, where 0
    // means no limit.
    auto transport = makeTransport(codec, cryptor, context, {8192, 0, 0});
    transport->send(request);

    const auto& chunks = transport->chunks;
    ASSERT_GT(chunks.size(), 12u);
    std::vector<uint8_t> body;
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& chunk = chunks[i];
        EXPECT_EQ(ChunkRecordingTransport::chunkType(chunk), i + 1 < chunks.size() ? 'C' : 'F');
        EXPECT_LE(chunk.size(), 8192u);
        EXPECT_EQ(ChunkRecordingTransport::readUInt32(chunk, 4), chunk.size());
        EXPECT_EQ(ChunkRecordingTransport::readUInt32(chunk, 8), channelId);
        EXPECT_EQ(ChunkRecordingTransport::readUInt32(chunk, 16), 1000 + i); // one number per chunk
        EXPECT_EQ(ChunkRecordingTransport::readUInt32(chunk, 20), 300u);
        // Removes the headers of each chunk, so that only the body parts are joined.
        body.insert(body.end(), chunk.begin() + symmetricHeadersSize, chunk.end());
    }
    EXPECT_EQ(body, plainBody);
    // The request keeps the number of its first chunk, although the counter has moved on by one
    // for each chunk.
    EXPECT_EQ(request.header.sequenceNumber, 1000u);
}

// With a limit of three chunks, two are sent as intermediate ones and the third place is used for
// the abort chunk, so the limit holds even for a message that fails. The receiver can then drop
// the parts it already has, and the caller still gets the exception.
TEST_F(RequestEncodingTest, ChunkLimitEndsTheMessageWithAnAbortChunk)
{
    WriteRequest request = largeWrite();
    auto transport = makeTransport(codec, cryptor, context, {8192, 3, 0});
    try {
        transport->send(request);
        ADD_FAILURE() << "no error";
    } catch (const OperationResult& error) {
        EXPECT_EQ(error.code, StatusCode::BadEncodingLimitsExceeded);
    }
    const auto& chunks = transport->chunks;
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(ChunkRecordingTransport::chunkType(chunks[0]), 'C');
    EXPECT_EQ(ChunkRecordingTransport::chunkType(chunks[1]), 'C');
    const auto& abort = chunks[2];
    EXPECT_EQ(ChunkRecordingTransport::chunkType(abort), 'A');
    EXPECT_EQ(ChunkRecordingTransport::readUInt32(abort, 4), abort.size());
    // Headers as in every chunk of the message, then the error and an empty reason.
    ASSERT_EQ(abort.size(), symmetricHeadersSize + 8);
    // The abort chunk takes the next number in the sequence; a repeated or skipped number would
    // break the sequence of the channel.
    EXPECT_EQ(ChunkRecordingTransport::readUInt32(abort, 16), ChunkRecordingTransport::readUInt32(chunks[1], 16) + 1);
    EXPECT_EQ(ChunkRecordingTransport::readUInt32(abort, 20), 300u);
    // The status code 0x80080000 in little-endian order, then length -1 for the missing reason.
    EXPECT_EQ(toHex(std::vector<uint8_t>(abort.end() - 8, abort.end())), "00 00 08 80 ff ff ff ff");
}

// The faulty value stands behind the large array, so many chunks have left when the encoder
// throws. They cannot be taken back, and an abort chunk with the error ends the message in place
// of a final one.
TEST_F(RequestEncodingTest, EncoderFailureAfterSentChunksEndsWithAnAbortChunk)
{
    WriteRequest request = largeWrite();
    // A value far behind the first chunk whose body cannot be written.
    const ExtensionObject::Ptr notAFilter = std::make_shared<ExtensionObject>(ExpandedNodeId(NodeId(722u, 0)));
    request.nodesToWrite.emplace_back(NodeId(1u, 2), DataValue(Variant(notAFilter)));
    codec.setSequenceNumber(20);
    auto transport = makeTransport(codec, cryptor, context, {8192, 0, 0});
    try {
        transport->send(request);
        ADD_FAILURE() << "no error";
    } catch (const OperationResult& error) {
        EXPECT_EQ(error.code, StatusCode::BadEncodingError);
    }

    const auto& chunks = transport->chunks;
    ASSERT_GT(chunks.size(), 12u);
    // The last chunk is left out of this loop, as it has to be the abort chunk checked below.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(ChunkRecordingTransport::chunkType(chunks[i]), 'C');
    }
    const auto& abort = chunks.back();
    EXPECT_EQ(ChunkRecordingTransport::chunkType(abort), 'A');
    EXPECT_EQ(ChunkRecordingTransport::readUInt32(abort, 4), abort.size());
    ASSERT_GT(abort.size(), symmetricHeadersSize);
    // The first chunk has number 20, so the last of n chunks has 20 + n - 1; with 13 chunks that
    // is 32.
    EXPECT_EQ(ChunkRecordingTransport::readUInt32(abort, 16), 20 + chunks.size() - 1)
        << "the abort chunk continues the message's sequence";
    EXPECT_EQ(ChunkRecordingTransport::readUInt32(abort, 20), 300u);
    const std::string reason = "Failed to cast extension object to DataChangeFilter";
    // The status code 0x80060000 in little-endian order. Unlike the abort at the chunk limit, this
    // one carries the text of the exception as its reason.
    std::vector<uint8_t> expectedBody = fromHex("00 00 06 80");
    const uint32_t length = static_cast<uint32_t>(reason.size());
    // Appends the length as it lies in memory, which gives the wire order on a little-endian
    // machine.
    expectedBody.insert(expectedBody.end(), reinterpret_cast<const uint8_t*>(&length),
                        reinterpret_cast<const uint8_t*>(&length) + 4);
    expectedBody.insert(expectedBody.end(), reason.begin(), reason.end());
    EXPECT_EQ(toHex(std::vector<uint8_t>(abort.begin() + symmetricHeadersSize, abort.end())), toHex(expectedBody));
}

// The same faulty value without the large array in front of it: the encoder throws before the
// first chunk is full. The server has seen nothing of the message, so no abort chunk is needed and
// only the exception reaches the caller.
TEST_F(RequestEncodingTest, EncoderFailureBeforeAnyChunkLeavesNothingToSend)
{
    WriteRequest request;
    const ExtensionObject::Ptr notAFilter = std::make_shared<ExtensionObject>(ExpandedNodeId(NodeId(722u, 0)));
    request.nodesToWrite.emplace_back(NodeId(1u, 2), DataValue(Variant(notAFilter)));
    auto transport = makeTransport(codec, cryptor, context, {8192, 0, 0});
    EXPECT_THROW(transport->send(request), OperationResult);
    EXPECT_TRUE(transport->chunks.empty());
}
