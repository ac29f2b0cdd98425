// The request half of the binary codec: the chunk header, Hello, OpenSecureChannel and the service
// requests the client sends, with the request structures and the library's own extension-object
// bodies they carry.
//
// A request encoder that fails rethrows the failure. If chunks of the message have already gone
// to the transport by then, it first turns the buffer into a finalised abort chunk ('A', the
// error and its reason after the sequence header): the transport sends that chunk, so the server
// never waits for the rest of a half message. A buffer without sent chunks is simply dropped.
#include <opcua/messages/BinaryCodec.h>

#include "messages/BinaryCodecPrimitives.h"

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/messages/TcpMessages.h>
#include <opcua/types/MonitoringFilter.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>

namespace TEV::OpcUa {

namespace {

using BinaryCodecPrimitives::put;
using BinaryCodecPrimitives::standardNumericId;

// Fills the four size bytes of a message header, which is written before the body and so before
// the length of the message is known.
constexpr uint32_t placeholderMessageSize = 8;
// A sequence header is two 32-bit fields, the sequence number and the request id: 4 + 4 = 8 bytes.
constexpr uint32_t sequenceHeaderSize = 8;

// Builds the eight header bytes locally and writes them with one sputn. The enumerator is the
// index into TcpMessageTypes, so the two must keep the same order, and each name needs at least
// three characters. For MSG on a little-endian host the bytes are 'M' 'S' 'G' 'F' 08 00 00 00,
// where 'F' marks a final chunk.
void putMessageHeader(DataBufferPtr& buffer, TcpMessageType type)
{
    const std::string& name = MessageHeader::TcpMessageTypes[static_cast<size_t>(type)];
    uint8_t header[8] = {static_cast<uint8_t>(name[0]), static_cast<uint8_t>(name[1]), static_cast<uint8_t>(name[2]),
                         'F'};
    std::memcpy(header + 4, &placeholderMessageSize, 4);
    buffer->sputn(header, sizeof header);
}

const ChannelSecurityToken& tokenOf(const SymmetricCryptoContext& context) { return context.getSecurityToken(); }

SecurityPolicyId policyOf(const SymmetricCryptoContext& context) { return context.getSecurityPolicyId(); }

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing std::bad_cast, so
// a wrong class is reported as an OperationResult like the codec's other encoding errors. A null
// text gives an error with the status code alone. The reference returned is the object itself and
// lives only as long as it does.
template <typename Expected>
const Expected& castBody(const ExtensionObject& object, const char* text)
{
    const auto* body = dynamic_cast<const Expected*>(&object);
    if (!body) {
        if (text) {
            throw OperationResult(StatusCode::BadEncodingError, text);
        }
        throw OperationResult(StatusCode::BadEncodingError);
    }
    return *body;
}

// Checks that an object whose type id names one of the library's bodies is of the class that
// writes that body; the cast errors name the class that was expected.
void checkBodyClass(const ExtensionObject& object, uint32_t typeId)
{
    // These labels have to match the ones in encodeExtensionObjectBody, which uses static_cast on
    // the strength of this check. A body added there without a case here would be cast with
    // nothing having verified its class. The cast results are dropped, as only the throw matters.
    switch (typeId) {
    case AnonymousIdentityToken::dataTypeId:
        castBody<AnonymousIdentityToken>(object, "Failed to cast extension object to Anonymous Identity Token");
        break;
    case UserNameIdentityToken::dataTypeId:
        castBody<UserNameIdentityToken>(object, "Failed to cast extension object to UserName Identity Token");
        break;
    case X509IdentityToken::dataTypeId:
        castBody<X509IdentityToken>(object, "Failed to cast extension object to X509 Certificate Identity Token");
        break;
    case ReadRawModifiedDetails::binaryEncodingId:
        castBody<ReadRawModifiedDetails>(object, "Failed to cast extension object to ReadRawModifiedDetailsDetails");
        break;
    case ReadProcessedDetails::binaryEncodingId:
        castBody<ReadProcessedDetails>(object, "Failed to cast extension object to ReadProcessedDetails");
        break;
    case UpdateDataDetails::dataTypeId:
        castBody<UpdateDataDetails>(object, "Failed to cast extension object to UpdateDataDetails");
        break;
    case DataChangeFilter::dataTypeId:
        castBody<DataChangeFilter>(object, "Failed to cast extension object to DataChangeFilter");
        break;
    case EventFilter::binaryEncodingId:
        castBody<EventFilter>(object, nullptr);
        break;
    case IssuedIdentityToken::dataTypeId:
        castBody<IssuedIdentityToken>(object, "Failed to cast extension object to Issued Identity Token");
        break;
    // An id that is not one of the library's bodies is no error here: the object passes, and
    // extensionObjectEncodingId goes on to choose its id.
    default:
        break;
    }
}

// Turns the id of a data type into the id of its binary encoding, which is what has to stand in
// front of an encoded body. A DataChangeFilter with 722 is announced as 724. An id outside the
// table comes back unchanged, so 724 stays 724, and extensionObjectEncodingId reads "unchanged" as
// leave to send the object's own type id.
uint32_t binaryEncodingIdOf(uint32_t typeId)
{
    switch (typeId) {
    case 319:
        return 321; // AnonymousIdentityToken
    case 322:
        return 324; // UserNameIdentityToken
    case 325:
        return 327; // X509IdentityToken
    case 680:
        return 682; // UpdateDataDetails
    case 722:
        return 724; // DataChangeFilter
    case 938:
        return 940; // IssuedIdentityToken
    default:
        return typeId;
    }
}

// The DataChangeFilter enumerations go on the wire as the standard's numbers, whatever the
// fields hold.
uint32_t wireTrigger(DataChangeFilter::DataChangeTrigger trigger)
{
    switch (trigger) {
    case DataChangeFilter::STATUS_0:
        return 0;
    case DataChangeFilter::STATUS_VALUE_TIMESTAMP_2:
        return 2;
    // Every value other than the two above, including a number outside the enumeration, is sent as
    // 1, so the server cannot receive a trigger the standard does not define.
    default:
        return 1;
    }
}

uint32_t wireDeadbandType(DataChangeFilter::DeadbandType type)
{
    switch (type) {
    case DataChangeFilter::DadbandType_Absolute_1:
        return 1;
    case DataChangeFilter::DadbandType_Percent_2:
        return 2;
    // An unlisted value falls back to 0, which means no deadband; deadbandValue is still written
    // after it.
    default:
        return 0;
    }
}

// Shared by the encoders that need a server subscription id and have none. Both call it before
// encodeServiceRequest, so the failure uses up no sequence number and leaves the buffer untouched.
[[noreturn]] void throwUnknownServerId(uint32_t clientId)
{
    throw OperationResult(StatusCode::BadSubscriptionIdInvalid,
                          fmt::format("Failed to convert client id {} to server id.", clientId));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Sequence numbers and framing

uint32_t BinaryCodec::takeSequenceNumber()
{
    // Returns the current number and advances the member for the next chunk. The number equal to
    // maxUseableSequenceNumber is still handed out; the one after it is
    // startingSequenceNumberAfterMaxUsed. Each call consumes a number, so call it once for each
    // sequence header written.
    const uint32_t number = sequenceNumber;
    sequenceNumber = number < maxUseableSequenceNumber ? number + 1 : startingSequenceNumberAfterMaxUsed;
    return number;
}

// Writes the headers of a symmetrically secured chunk: 8 bytes of message header, the channel id,
// the token id, then the sequence header. In an empty buffer the sequence header therefore starts
// at byte 8 + 4 + 4 = 16 and the body at byte 24. The type is MSG for each caller;
// CloseSecureChannel patches it afterwards.
void BinaryCodec::encodeHeader(DataBufferPtr& buffer, ChannelSecurityToken& token, uint32_t& sequenceHeaderPosition)
{
    putMessageHeader(buffer, TcpMessageType::MSG);
    put<uint32_t>(buffer, token.SecureChannelId);
    put<uint32_t>(buffer, token.TokenId);
    // Has to stand between the token id and the sequence number, because the buffer's current end
    // is what gets remembered. finalizeMessage and abortMessage are later given or read this
    // position, and a shift of one field would make them split the chunk in the wrong place.
    buffer->setSequenceHeaderPosition();
    sequenceHeaderPosition = buffer->getSequenceHeaderPosition();
    put<uint32_t>(buffer, takeSequenceNumber());
    // The request id comes from the buffer, not from the request header, so it must have been set
    // on the buffer before the request is encoded.
    put<uint32_t>(buffer, buffer->getSecurityRequestId());
}

// Hello opens the connection before there is a channel, so it has neither security nor sequence
// header: the fields follow the 8-byte message header directly, and no sequence number is taken.
// The order of the fields is the wire format.
void BinaryCodec::encode(DataBufferPtr& buffer, HelloMessage& message)
{
    requireCryptor();
    if (!buffer) {
        buffer = std::make_shared<DataBuffer>();
    }
    putMessageHeader(buffer, TcpMessageType::HEL);
    put<uint32_t>(buffer, message.ProtocolVersion);
    put<uint32_t>(buffer, message.ReceiveBufferSize);
    put<uint32_t>(buffer, message.SendBufferSize);
    put<uint32_t>(buffer, message.MaxMessageSize);
    put<uint32_t>(buffer, message.MaxChunkCount);
    encode(buffer, message.EndpointUrl);
    // With no channel yet, finalizeMessage gets an empty context and 0 as the sequence header
    // position.
    std::shared_ptr<SymmetricCryptoContext> noContext;
    cryptor->finalizeMessage(buffer, 0, RequestResponseTypeId::Connect, noContext);
}

// Encoders of whole messages call this before they write anything, so a codec built without a
// Cryptor fails with a clear status, an untouched buffer and no sequence number spent, rather than
// on a null pointer when the message is finalised.
void BinaryCodec::requireCryptor() const
{
    if (!cryptor) {
        throw OperationResult(StatusCode::BadInternalError, "A codec without a Cryptor cannot encode messages.");
    }
}

// Runs inside the catch blocks of encodeServiceRequest, which rethrow the original error
// afterwards. That is why failures in here are logged and not thrown: they would replace the error
// the caller needs to see. The method relies on requireCryptor having passed, since it uses
// cryptor without a test.
void BinaryCodec::abortMessage(DataBufferPtr& buffer, RequestResponseTypeId typeId,
                               std::shared_ptr<SymmetricCryptoContext>& context, StatusCode status,
                               const std::string& reason) noexcept
{
    // Nothing of the message has left yet: the caller drops the buffer and the server never
    // sees a thing. A message the transport has aborted itself needs no second abort chunk.
    if (!buffer || buffer->getNumberOfChunks() == 0 || buffer->getFlag() == 'A') {
        return;
    }
    try {
        // Raised while the chunk is rebuilt in place. It is lowered again before finalizeMessage
        // and in both handlers below, so no return from this method after this point leaves it
        // set.
        buffer->setSendInProgress(true);
        const uint32_t headerEnd = buffer->getSequenceHeaderPosition() + sequenceHeaderSize;
        if (buffer->getSequenceHeaderPosition() == 0 || buffer->size() < headerEnd) {
            // The failure cut the next chunk's headers short; they are written again in full.
            buffer->clear();
            buffer->setSendInProgress(false);
            uint32_t position = 0;
            ChannelSecurityToken token = context ? tokenOf(*context) : ChannelSecurityToken();
            encodeHeader(buffer, token, position);
            buffer->setSendInProgress(true);
        }
        // An abort chunk keeps its message, security and sequence headers and carries the error
        // and its reason as the body.
        std::vector<uint8_t> headers(buffer->data(), buffer->data() + headerEnd);
        // The flag also guards against repetition: a later call for the same buffer sees 'A' in
        // the test at the top and returns at once.
        buffer->setFlag('A');
        // Swapping in the copied bytes throws away the partly written body, so the error that
        // follows is appended directly behind the headers. The chunk type in byte 3 is patched
        // after the swap, since only then does the buffer hold the copied headers, whose type
        // putMessageHeader wrote as 'F'.
        buffer->swap(headers);
        (*buffer)[3] = 'A';
        // The body of an abort chunk is the 32-bit status code followed by the reason as a string,
        // with no type id or request header in front.
        put<uint32_t>(buffer, static_cast<uint32_t>(status));
        encode(buffer, reason);
        buffer->setSendInProgress(false);
        cryptor->finalizeMessage(buffer, buffer->getSequenceHeaderPosition(), typeId, context);
    } catch (const std::exception& error) {
        // Two handlers are needed because the codec's own errors are thrown as OperationResult and
        // the library's as std::exception. Since the method is noexcept, an exception of any other
        // type would end the program.
        buffer->setSendInProgress(false);
        spdlog::error("Failed to end an interrupted message with an abort chunk: {}", error.what());
    } catch (const OperationResult& error) {
        buffer->setSendInProgress(false);
        spdlog::error("Failed to end an interrupted message with an abort chunk: {}", error.text.text);
    }
}

// The common path of the service requests: headers, type id, request header, the body from
// writeBody, then finalizeMessage. The callback runs before this returns, so the encoders may
// capture their locals by reference. The buffer must already exist, as it is not created here as
// it is for Hello and OpenSecureChannel. An exception from the body or from finalising is passed
// to abortMessage and then rethrown unchanged.
template <typename WriteBody>
void BinaryCodec::encodeServiceRequest(DataBufferPtr& buffer, RequestHeader& header, RequestResponseTypeId typeId,
                                       std::shared_ptr<SymmetricCryptoContext>& context, WriteBody&& writeBody)
{
    requireCryptor();
    if (!context) {
        throw OperationResult(StatusCode::BadInternalError, "A request cannot be encoded without a security token.");
    }
    // encodeHeader takes its token by non-const reference while tokenOf returns a const one, so a
    // local copy is passed.
    ChannelSecurityToken token = tokenOf(*context);
    uint32_t sequenceHeaderPosition = 0;
    // Saved before encodeHeader advances the member. If sequenceNumber is 51, the header carries
    // 51 and the member becomes 52; the request has to remember 51, the number of its first chunk.
    const uint32_t firstSequenceNumber = sequenceNumber;
    encodeHeader(buffer, token, sequenceHeaderPosition);
    header.sequenceNumber = firstSequenceNumber;
    try {
        // The type id comes before everything else in the body, because the receiver needs it to
        // know which request structure to decode.
        encode(buffer, ExpandedNodeId::getId(typeId));
        encode(buffer, static_cast<const RequestHeader&>(header));
        writeBody();
        // The position is read from the buffer again rather than taken from the local variable,
        // which only describes the headers as they were first written.
        cryptor->finalizeMessage(buffer, buffer->getSequenceHeaderPosition(), typeId, context);
    } catch (const OperationResult& error) {
        // An error thrown with a good status would tell the server that nothing went wrong, so it
        // is replaced by BadEncodingError. The caller still receives the original result.
        abortMessage(buffer, typeId, context, error.isGood() ? StatusCode::BadEncodingError : error.code,
                     error.text.text);
        // Rethrows the same exception object. By now the buffer may hold an abort chunk instead of
        // the request, so the caller must not go on writing to it.
        throw;
    } catch (const std::exception& error) {
        abortMessage(buffer, typeId, context, StatusCode::BadEncodingError, error.what());
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// OpenSecureChannel

void BinaryCodec::encode(DataBufferPtr& buffer, OpenSecureChannelRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    // OpenSecureChannel cannot use encodeServiceRequest: in place of a token id its header names
    // the security policy, the client certificate and the receiver's thumbprint. There is no abort
    // handling either, so an error goes straight to the caller.
    requireCryptor();
    if (!buffer) {
        buffer = std::make_shared<DataBuffer>();
    }
    constexpr RequestResponseTypeId typeId = RequestResponseTypeId::OpenSecureChannelRequest;
    putMessageHeader(buffer, TcpMessageType::OPN);
    // Without a context there is no channel yet, and id 0 asks the server for a new one. With a
    // context the existing channel's id is sent.
    put<uint32_t>(buffer, context ? tokenOf(*context).SecureChannelId : 0u);
    encode(buffer, request.securityPolicyUri);
    encode(buffer, request.clientCertificate);
    encode(buffer, request.receiverCertificateThumbPrint);
    // The fields before it vary in length, so the position is measured and not fixed. With a
    // 10-byte policy URI and two absent byte strings, each a length of 4 bytes, it is 8 + 4 + 14 +
    // 4 + 4 = 34. This counts from the start of the buffer, which must be empty on entry.
    const uint32_t sequenceHeaderPosition = buffer->size();
    request.header.sequenceNumber = takeSequenceNumber();
    put<uint32_t>(buffer, request.header.sequenceNumber);
    // Here the request id is taken from the request's own header, unlike encodeHeader, which asks
    // the buffer.
    put<uint32_t>(buffer, request.header.getRequestId());
    encode(buffer, ExpandedNodeId::getId(typeId));
    encode(buffer, static_cast<const RequestHeader&>(request.header));
    put<uint32_t>(buffer, 0u); // client protocol version
    put<uint32_t>(buffer, static_cast<uint32_t>(request.requestType));
    put<uint32_t>(buffer, static_cast<uint32_t>(request.securityMode));
    encode(buffer, request.clientNonce);
    put<uint32_t>(buffer, request.requestedLifeTime);
    cryptor->finalizeMessage(buffer, sequenceHeaderPosition, typeId, context);
}

// ---------------------------------------------------------------------------------------------
// Service requests

void BinaryCodec::encode(DataBufferPtr& buffer, CloseSecureChannelRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        // Secured like a service request, but sent as a CLO message: the header written for
        // every request says MSG.
        const std::string& type = MessageHeader::TcpMessageTypes[static_cast<size_t>(TcpMessageType::CLO)];
        // Only the three type letters are replaced; the 'F' in byte 3 and the size bytes stay.
        // This works because the message header is still at the very start of the buffer, so it
        // has to be done before the body is written.
        for (size_t i = 0; i < 3; ++i) {
            (*buffer)[i] = static_cast<uint8_t>(type[i]);
        }
        encode(buffer, request.secureChannelId);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, FindServersRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.endpointUrl);
        encode(buffer, request.localeIds, false);
        encode(buffer, request.serverUris, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, GetEndpointsRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.endpointUrl);
        encode(buffer, request.localeIds, false);
        encode(buffer, request.profileUris, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, CreateSessionRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    // The nonce is stored in the request, not just encoded, so the caller still has it after the
    // call; one that is already set is kept. If the cryptor or the context is missing this step is
    // skipped, and encodeServiceRequest then reports the missing part with its own error.
    if (request.clientNonce.empty() && cryptor && context) {
        request.clientNonce =
            cryptor->generateClientNonceForCreateSessionRequest(SecurityPolicy::getUriForId(policyOf(*context)));
    }
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.clientDescription);
        encode(buffer, request.serverUri);
        encode(buffer, request.endpointUrl);
        encode(buffer, request.sessionName);
        encode(buffer, request.clientNonce);
        encode(buffer, request.clientCertificate);
        encode(buffer, request.requestedSessionTimeout);
        put<uint32_t>(buffer, request.maxResponseMessageSize);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, ActivateSessionRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.clientSignature);
        encode(buffer, request.clientSoftwareCertificates, false);
        encode(buffer, request.localeIds, false);
        encode(buffer, request.userIdentityToken);
        encode(buffer, request.userTokenSignature);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, CloseSessionRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context,
                         [&] { encode(buffer, request.deleteSubscriptions); });
}

void BinaryCodec::encode(DataBufferPtr& buffer, BrowseRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.view);
        put<uint32_t>(buffer, request.requestedMaxReferencesPerNode);
        encode(buffer, request.nodesToBrowse, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, BrowseNextRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.releaseContinuationPoints);
        encode(buffer, request.continuationPoints, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, ReadRequest& request, std::shared_ptr<SymmetricCryptoContext>& context)
{
    // Only logs; encoding goes on. The test for context comes first because tokenOf dereferences
    // it, and a null context is left for encodeServiceRequest to refuse.
    if (context && (tokenOf(*context).SecureChannelId == 0 || tokenOf(*context).TokenId == 0)) {
        spdlog::critical("Internal error: channel id or token id is 0");
    }
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.maxAge);
        encode(buffer, request.timestampsToReturn);
        encode(buffer, request.nodesToRead, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, WriteRequest& request, std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context,
                         [&] { encode(buffer, request.nodesToWrite, false); });
}

void BinaryCodec::encode(DataBufferPtr& buffer, HistoryReadRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.historyReadDetails);
        encode(buffer, request.timestampsToReturn);
        encode(buffer, request.releaseContinuationPoints);
        encode(buffer, request.nodesToRead, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, HistoryUpdateRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context,
                         [&] { encode(buffer, request.historyUpdateDetails, false); });
}

void BinaryCodec::encode(DataBufferPtr& buffer, CreateSubscriptionRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        encode(buffer, request.requestedPublishingInterval);
        put<uint32_t>(buffer, request.requestedLifetimeCount);
        put<uint32_t>(buffer, request.requestedMaxKeepAliveCount);
        put<uint32_t>(buffer, request.maxNotificationsPerPublish);
        encode(buffer, request.publishingEnabled);
        // The priority is a single byte on the wire, while the three counts above take four bytes
        // each.
        put<uint8_t>(buffer, request.priority);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, DeleteSubscriptionsRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    // Only the server's ids may go out: a client id sent in their place could name another of
    // the session's subscriptions on the server and delete it.
    if (request.internalds.size() != request.subscriptionIds.size()) {
        // The two lists run in parallel, so the first position without a partner names the
        // culprit. With three client ids and two server ids, firstUnknown is 2 and
        // subscriptionIds[2] is reported. If there are more server ids than client ids, no client
        // id can be named and 0xFFFFFFFF stands in.
        const size_t firstUnknown = std::min(request.internalds.size(), request.subscriptionIds.size());
        throwUnknownServerId(firstUnknown < request.subscriptionIds.size() ? request.subscriptionIds[firstUnknown]
                                                                           : 0xFFFFFFFFu);
    }
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context,
                         [&] { encode(buffer, request.internalds, false); });
}

void BinaryCodec::encode(DataBufferPtr& buffer, PublishRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context,
                         [&] { encode(buffer, request.subscriptionAcknowledgements, false); });
}

void BinaryCodec::encode(DataBufferPtr& buffer, CreateMonitoredItemsRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    // The items would otherwise land in whichever server subscription happens to carry the
    // client's number.
    if (request.actualServerSideSubscriptionId == CreateMonitoredItemsRequest::serverIdNotKnown) {
        // Thrown before any header is written, so no chunk has to be aborted.
        throwUnknownServerId(request.subscriptionId);
    }
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        put<uint32_t>(buffer, request.actualServerSideSubscriptionId);
        encode(buffer, request.timestamsToReturn);
        encode(buffer, request.itemsToCreate, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, DeleteMonitoredItemsRequest& request,
                         std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context, [&] {
        put<uint32_t>(buffer, request.internalData1);
        encode(buffer, request.internalData2, false);
    });
}

void BinaryCodec::encode(DataBufferPtr& buffer, CallRequest& request, std::shared_ptr<SymmetricCryptoContext>& context)
{
    encodeServiceRequest(buffer, request.header, request.getTypeId(), context,
                         [&] { encode(buffer, request.methodsToCall, false); });
}

// ---------------------------------------------------------------------------------------------
// Request structures

void BinaryCodec::encode(DataBufferPtr& buffer, const RequestHeader& value)
{
    // Written for each service request and for OpenSecureChannel, right after the type id. The
    // header's sequenceNumber is not among these fields: it travels in the sequence header of the
    // chunk.
    encode(buffer, value.sessionAuthenticationToken);
    encode(buffer, value.utcTime);
    put<uint32_t>(buffer, value.requestHandle);
    put<uint32_t>(buffer, value.returnDiagnostics);
    encode(buffer, value.auditEntryId);
    put<uint32_t>(buffer, value.timeoutHint);
    encode(buffer, value.additionalHeader);
}

void BinaryCodec::encode(DataBufferPtr& buffer, TimestampsToReturn value)
{
    // Enumerations are 32-bit integers on the wire, so the value is widened explicitly and does
    // not depend on the enum's underlying type.
    put<uint32_t>(buffer, static_cast<uint32_t>(value));
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ApplicationDescription& value)
{
    encode(buffer, value.applicationUri);
    encode(buffer, value.productUri);
    encode(buffer, value.applicationName);
    put<uint32_t>(buffer, static_cast<uint32_t>(value.applicationType));
    encode(buffer, value.gatewayServerUri);
    encode(buffer, value.discoveryProfileUri);
    encode(buffer, value.discoveryUrls, false);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const SignatureData& value)
{
    encode(buffer, value.algorithm);
    encode(buffer, value.signature);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ViewDescription& value)
{
    encode(buffer, value.id);
    encode(buffer, value.timestamp);
    put<uint32_t>(buffer, value.version);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const BrowseDescription& value)
{
    encode(buffer, value.nodeId);
    put<uint32_t>(buffer, static_cast<uint32_t>(value.browseDirection));
    encode(buffer, value.referenceTypeId);
    encode(buffer, value.includeSubtypes);
    // Both masks are sent as plain 32-bit sets of bits, taken from the raw value of their
    // wrappers.
    put<uint32_t>(buffer, value.nodeClassMask.value);
    put<uint32_t>(buffer, value.resultMask.value);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ReadValueId& value)
{
    encode(buffer, value.nodeId);
    put<uint32_t>(buffer, value.attributeId);
    encode(buffer, value.indexRange);
    encode(buffer, value.dataEncoding);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const WriteValue& value)
{
    encode(buffer, value.nodeId);
    put<uint32_t>(buffer, value.attributeId);
    encode(buffer, value.indexRange);
    encode(buffer, value.value);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const HistoryReadValueId& value)
{
    // Unlike ReadValueId there is no attribute id here, and the continuation point comes last.
    encode(buffer, value.nodeId);
    encode(buffer, value.indexRange);
    encode(buffer, value.dataEncoding);
    encode(buffer, value.continuationPoint);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const SubscriptionAcknowledgement& value)
{
    put<uint32_t>(buffer, value.subscriptionId);
    put<uint32_t>(buffer, value.sequenceNumber);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const MonitoringParameters& value)
{
    put<uint32_t>(buffer, value.clientHandle);
    encode(buffer, value.samplingInterval);
    encode(buffer, value.filter);
    put<uint32_t>(buffer, value.queueSize);
    encode(buffer, value.discurdOldest);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const MonitoredItemCreateRequest& value)
{
    encode(buffer, value.itemToMonitor);
    put<uint32_t>(buffer, static_cast<uint32_t>(value.monitoringMode));
    encode(buffer, value.monitoringParameters);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const CallMethodRequest& value)
{
    encode(buffer, value.objectId);
    encode(buffer, value.methoddId);
    encode(buffer, value.inputArguments, false);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const AggregateConfiguration& value)
{
    encode(buffer, value.useSeverCapabilitiesDefaults);
    encode(buffer, value.treatUncertainAsBad);
    // The two percentages are one byte each, so 50 goes out as the single byte 0x32; a wider put
    // would shift the flag behind them.
    put<uint8_t>(buffer, value.percentDataBad);
    put<uint8_t>(buffer, value.percentDataGood);
    encode(buffer, value.useSlopedExtrapolation);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ReadRawModifiedDetails& value)
{
    encode(buffer, value.isReadModified);
    encode(buffer, value.startTime);
    encode(buffer, value.endTime);
    put<uint32_t>(buffer, value.numValuesPerNode);
    encode(buffer, value.returnBounds);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const ReadProcessedDetails& value)
{
    encode(buffer, value.startTime);
    encode(buffer, value.endTime);
    encode(buffer, value.processingInterval);
    encode(buffer, value.aggregateTypes, false);
    encode(buffer, value.aggregateConfiguration);
}

void BinaryCodec::encode(DataBufferPtr& buffer, UpdateDataDetails& value)
{
    encode(buffer, value.nodeId);
    put<uint32_t>(buffer, value.performInsertReplace);
    encode(buffer, value.updateValues, false);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const DataChangeFilter& value)
{
    // The first two fields pass through the wire functions: STATUS_0 with a percent deadband gives
    // 0 and 2. The deadband value is written even when the type is 0, because the structure has no
    // optional fields.
    put<uint32_t>(buffer, wireTrigger(value.trigger));
    put<uint32_t>(buffer, wireDeadbandType(value.deadbandType));
    encode(buffer, value.deadbandValue);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const EventFilter& value)
{
    encode(buffer, value.selectClauses, false);
    encode(buffer, value.whereClause);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const SimpleAttributeOperand& value)
{
    encode(buffer, value.typeDefinitionId);
    encode(buffer, value.browsePath, false);
    put<uint32_t>(buffer, value.attributeId);
    encode(buffer, value.indexRange);
}

// The filter is only its array of elements. An element that is refused below throws through this
// call up to encodeServiceRequest, which fails the whole request.
void BinaryCodec::encode(DataBufferPtr& buffer, const ContentFilter& value) { encode(buffer, value.elements, false); }

void BinaryCodec::encode(DataBufferPtr& buffer, const ContentFilterElement& value)
{
    // The operands are held without their bodies: a count without them would make the whole
    // message unreadable for the server, so such an element is refused here.
    if (!value.filterOperands.empty()) {
        throw OperationResult(StatusCode::BadEncodingError,
                              "Filter operands of event filter where clauses cannot be encoded.");
    }
    put<uint32_t>(buffer, value.filterOperator);
    // A length of -1 is the binary encoding's null array, the bytes FF FF FF FF. It tells the
    // server that no operands follow.
    put<int32_t>(buffer, -1);
}

// Writes nothing. Elements that have operands are refused in the ContentFilterElement encoder, so
// giving this overload a body has no effect there until that refusal is lifted.
void BinaryCodec::encode(DataBufferPtr&, const FilterOperand&) {}

void BinaryCodec::encode(DataBufferPtr& buffer, const AnonymousIdentityToken& value) { encode(buffer, value.policyId); }

void BinaryCodec::encode(DataBufferPtr& buffer, const UserNameIdentityToken& value)
{
    // The password goes out exactly as the field holds it, and encryptionAlgorithm is the server's
    // only hint how to read it. Any encryption has to be finished, and both fields set to match,
    // before encoding.
    encode(buffer, value.policyId);
    encode(buffer, value.userName);
    encode(buffer, value.password);
    encode(buffer, value.encryptionAlgorithm);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const X509IdentityToken& value)
{
    encode(buffer, value.policyId);
    encode(buffer, value.certificateData);
}

void BinaryCodec::encode(DataBufferPtr& buffer, const IssuedIdentityToken& value)
{
    encode(buffer, value.policyId);
    encode(buffer, value.tokenData);
    encode(buffer, value.encryptionAlgorithm);
}

// ---------------------------------------------------------------------------------------------
// The library's own extension-object bodies

ExpandedNodeId BinaryCodec::extensionObjectEncodingId(const ExtensionObject& object)
{
    // Chooses the id that announces the body and checks the object's class on the way. The
    // object's own typeId is not changed: a filter with 722 is announced as 724, yet
    // encodeExtensionObjectBody still finds 722 in the object and matches it against its labels.
    uint32_t typeId = 0;
    // A body kept as bytes (received from a server, or read back from the local buffer) goes out
    // exactly as it came in, whatever its type id: refusing it would lose the value.
    if (dynamic_cast<const EncodedExtensionObject*>(&object) || !standardNumericId(object.typeId, typeId)) {
        return object.typeId;
    }
    // Checked before an id is returned, so that a mismatched class is reported as an encoding
    // error instead of reaching the unchecked casts of encodeExtensionObjectBody.
    checkBodyClass(object, typeId);
    const uint32_t encodingId = binaryEncodingIdOf(typeId);
    // The encoding ids in the table belong to the standard's namespace, so the new node id uses
    // index 0.
    return encodingId == typeId ? object.typeId : ExpandedNodeId(NodeId(encodingId, 0));
}

// The casts below are not verified here: checkBodyClass must have accepted the object first.
// extensionObjectEncodingId skips that check for an EncodedExtensionObject, so such an object must
// not be passed in, as its id may match a label although its class does not.
void BinaryCodec::encodeExtensionObjectBody(DataBufferPtr& body, const ExtensionObject& object)
{
    uint32_t typeId = 0;
    if (!standardNumericId(object.typeId, typeId)) {
        // An id outside the standard's namespace leaves the body empty without an error, even if
        // its number equals one of the labels.
        return;
    }
    switch (typeId) {
    case AnonymousIdentityToken::dataTypeId:
        encode(body, static_cast<const AnonymousIdentityToken&>(object));
        break;
    case UserNameIdentityToken::dataTypeId:
        encode(body, static_cast<const UserNameIdentityToken&>(object));
        break;
    case X509IdentityToken::dataTypeId:
        encode(body, static_cast<const X509IdentityToken&>(object));
        break;
    case ReadRawModifiedDetails::binaryEncodingId:
        encode(body, static_cast<const ReadRawModifiedDetails&>(object));
        break;
    case ReadProcessedDetails::binaryEncodingId:
        encode(body, static_cast<const ReadProcessedDetails&>(object));
        break;
    case UpdateDataDetails::dataTypeId:
        // The UpdateDataDetails encoder takes a non-const reference, unlike the others called
        // here, so the const has to be cast away.
        encode(body, const_cast<UpdateDataDetails&>(static_cast<const UpdateDataDetails&>(object)));
        break;
    case DataChangeFilter::dataTypeId:
        encode(body, static_cast<const DataChangeFilter&>(object));
        break;
    case EventFilter::binaryEncodingId:
        encode(body, static_cast<const EventFilter&>(object));
        break;
    case IssuedIdentityToken::dataTypeId:
        encode(body, static_cast<const IssuedIdentityToken&>(object));
        break;
    // A standard id without an encoder here adds no bytes and raises no error.
    default:
        break;
    }
}

} // namespace TEV::OpcUa
