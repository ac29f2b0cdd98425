// Decoders of the service responses and of the structures they are made of.
#include <opcua/messages/BinaryCodec.h>

#include "messages/BinaryCodecPrimitives.h"
#include "messages/ServiceStructureScope.h"

#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

namespace {

// The counted-list rule of every structure list in a response: a count of 0 or less is an empty
// list, a count larger than the bytes left is refused before anything is reserved, and an element
// joins the list only once it has been read completely.
template <typename T, typename ReadElement>
void decodeCountedList(DataBufferPtr& buffer, std::vector<T>& list, ReadElement&& readElement)
{
    // An object that is decoded into a second time must not keep elements of the earlier message,
    // so the list is emptied before its count is read. A refused count therefore leaves an empty
    // list behind.
    list.clear();
    // The 1 is the fewest bytes an element can take on the wire. It is a loose bound that fits
    // every structure: a count of 1000 with 10 bytes left is refused, a count of 8 passes here and
    // fails later if the elements need more.
    const uint32_t count = BinaryCodec::decodeArrayLength(buffer, 1);
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The element is built inside the list and filled there, which spares a copy of a
        // structure with many strings. It is part of the list before it is complete, hence the
        // clean-up in the catch block.
        list.emplace_back();
        try {
            readElement(list.back());
        } catch (...) {
            // The half-read element is taken out again and the failure passed on. When the third
            // of three elements is cut short, a response decoded by decodeReportingFailure keeps
            // the first two next to its bad service result.
            list.pop_back();
            throw;
        }
    }
}

// Lets a caller hand in an empty pointer or an object of its own. An existing object is reused, so
// fields that the decoder does not reach keep what they held before.
template <typename Response>
Response& responseIn(std::shared_ptr<Response>& response)
{
    if (!response) {
        response = std::make_shared<Response>();
    }
    return *response;
}

// Decoders of responses that report their own failure: the status of what went wrong becomes the
// service result and the fields read so far stay. A body cut short therefore never reads as good.
template <typename Response, typename ReadFields>
void decodeReportingFailure(BinaryCodec& codec, DataBufferPtr& buffer, std::shared_ptr<Response>& target,
                            ReadFields&& readFields)
{
    // The response is obtained before the try block because the catch block writes into it. A
    // caller that handed in an empty pointer thus gets an object with a status even if the very
    // first header field cannot be read.
    Response& response = responseIn(target);
    try {
        // The header is read under the same protection as the fields. Whatever service result it
        // delivered is replaced when something after it fails, so a Good from the server does not
        // outlive a broken body.
        codec.decode(buffer, response.header);
        readFields(response);
    } catch (const OperationResult& failure) {
        // A failure may carry a code that is not bad, and storing that would make the response
        // look usable; BadDecodingError takes its place. Exceptions of types other than
        // OperationResult are not turned into a status here and reach the caller.
        response.header.serviceResult =
            StatusCodeUtil::isBad(failure.code) ? failure.code : StatusCode::BadDecodingError;
    }
}

// The counterpart of decodeReportingFailure for messages whose caller must learn of a failure by
// exception. The target is already set when the exception leaves, so after a throw it can point to
// a response that is filled in part.
template <typename Response, typename ReadFields>
void decodeThrowing(BinaryCodec& codec, DataBufferPtr& buffer, std::shared_ptr<Response>& target,
                    ReadFields&& readFields)
{
    Response& response = responseIn(target);
    codec.decode(buffer, response.header);
    readFields(response);
}

// Of some responses the library keeps only the header. Their remaining fields are still walked,
// so that a body too short for them is refused instead of passing as a good response.
void skipStatusCodes(DataBufferPtr& buffer)
{
    // With four bytes demanded for each element, an accepted count times 4 is no more than the
    // bytes left. The multiplication below therefore cannot overflow, and the new position stays
    // within the buffer: a count of 3 moves it by 12, a count of 0 leaves it alone.
    const uint32_t count = BinaryCodec::decodeArrayLength(buffer, 4);
    buffer->setPosition(buffer->getPosition() + count * 4);
}

void skipDiagnosticInfos(BinaryCodec& codec, DataBufferPtr& buffer)
{
    // A DiagnosticInfo has no fixed size, since its mask decides which fields follow and it can
    // nest. The list has to be decoded to find its end, unlike the status codes above, which are
    // jumped over.
    std::vector<DiagnosticInfo> ignored;
    codec.decode(buffer, ignored);
}

// Event fields and method output arguments have no status of their own. One that is read past
// (a Variant cannot hold it, or its content cannot be read) becomes its status, such as
// BadDataTypeIdUnknown, the form in which a server itself reports a field it cannot deliver, and
// the fields after it are read as usual.
void decodeVariantList(BinaryCodec& codec, DataBufferPtr& buffer, std::vector<Variant>& values)
{
    values.clear();
    // One byte is the least a Variant takes: the mask of an empty one. This keeps the reservation
    // below in proportion to the bytes received.
    const uint32_t count = BinaryCodec::decodeArrayLength(buffer, 1);
    values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The place in the list is taken before the value is read, so the position of a field
        // stays the same whether or not it could be held. The third event field remains the third
        // even if the second became a status.
        values.emplace_back();
        try {
            codec.decode(buffer, values.back());
        } catch (const UnsupportedVariantValue& readPast) {
            // Continuing is possible because UnsupportedVariantValue is thrown after the Variant
            // was read to its end. Other failures leave the position unknown and are not caught;
            // the enclosing event or method result is then dropped by decodeCountedList.
            values.back() = Variant(readPast.code);
        }
    }
}

// Moves past a field by decoding it into a temporary, so the same length checks apply as for a
// field that is kept. T must be a type that has a decode overload, since that overload determines
// how many bytes are consumed.
template <typename T>
void skip(BinaryCodec& codec, DataBufferPtr& buffer)
{
    T ignored{};
    codec.decode(buffer, ignored);
}

} // namespace

// --- structures ---

void BinaryCodec::decode(DataBufferPtr& buffer, ResponseHeader& value)
{
    // The order of these calls is the order of the fields on the wire; nothing in the message
    // names them, so swapping two would misread everything that follows. The same holds for the
    // other structure decoders below.
    decode(buffer, value.timestamp);
    decode(buffer, value.requestHandle);
    decode(buffer, value.serviceResult);
    decode(buffer, value.serviceDiagnostics);
    decode(buffer, value.stringTable);
    decode(buffer, value.additionalHeader);
}

void BinaryCodec::decode(DataBufferPtr& buffer, SequenceHeader& value)
{
    decode(buffer, value.SequenceNumber);
    decode(buffer, value.RequestId);
}

void BinaryCodec::decode(DataBufferPtr& buffer, ReferenceDesciption& value)
{
    decode(buffer, value.referenceTypeId);
    decode(buffer, value.isForward);
    decode(buffer, value.nodeId);
    decode(buffer, value.browseName);
    decode(buffer, value.displayName);
    // An enumeration takes four bytes on the wire whatever the size of the C++ enum, so it is read
    // through a uint32_t. Reading straight into the enum member would tie the number of bytes
    // consumed to that type.
    uint32_t nodeClass = 0;
    decode(buffer, nodeClass);
    // Only the low byte is used for the node class: 0x00000002 gives 2, and 0x00000102 gives 2 as
    // well.
    value.nodeClass = static_cast<NodeClass>(nodeClass & 0xFFu);
    decode(buffer, value.typeDefiniton);
}

void BinaryCodec::decode(DataBufferPtr& buffer, BrowseResult& value)
{
    decode(buffer, value.statusCode);
    decode(buffer, value.continuationPoint);
    // The list goes through the ReferenceDesciption specialization further down, so a result cut
    // short within its references throws from here, and the list of browse results then drops this
    // result as a whole.
    decode(buffer, value.references);
}

void BinaryCodec::decode(DataBufferPtr& buffer, ApplicationDescription& value)
{
    decode(buffer, value.applicationUri);
    decode(buffer, value.productUri);
    decode(buffer, value.applicationName);
    // Four bytes on the wire, as for the node class above. The number is not checked against the
    // known application types, so a switch over this field needs a default branch.
    uint32_t applicationType = 0;
    decode(buffer, applicationType);
    value.applicationType = static_cast<ApplicationType>(applicationType);
    decode(buffer, value.gatewayServerUri);
    decode(buffer, value.discoveryProfileUri);
    decode(buffer, value.discoveryUrls);
}

void BinaryCodec::decode(DataBufferPtr& buffer, UserTokenPolicy& value)
{
    decode(buffer, value.policyId);
    uint32_t tokenType = 0;
    decode(buffer, tokenType);
    value.tokenType = static_cast<UserIdentityTokenType>(tokenType);
    decode(buffer, value.issuedTokenType);
    decode(buffer, value.issuerEndpointUrl);
    decode(buffer, value.securityPolicyUri);
}

void BinaryCodec::decode(DataBufferPtr& buffer, EndpointDescription& value)
{
    decode(buffer, value.endpointUrl);
    decode(buffer, value.server);
    decode(buffer, value.serverCertificate);
    // Read as a number and converted without a range check. Code that picks an endpoint by its
    // mode has to expect values outside the enumeration.
    uint32_t securityMode = 0;
    decode(buffer, securityMode);
    value.securityMode = static_cast<MessageSecurityMode>(securityMode);
    decode(buffer, value.securityPolicyUri);
    // The policies come from the same buffer as the fields around them, so they must be read
    // completely before the transport profile can be found. A policy that fails ends the decoding
    // of the whole endpoint.
    decodeCountedList(buffer, value.userIdentityTokens, [&](UserTokenPolicy& policy) { decode(buffer, policy); });
    decode(buffer, value.transportProfileUri);
    decode(buffer, value.securityLevel);
}

void BinaryCodec::decode(DataBufferPtr& buffer, SignatureData& value)
{
    decode(buffer, value.algorithm);
    decode(buffer, value.signature);
}

void BinaryCodec::decode(DataBufferPtr& buffer, NotificationMessage& value)
{
    decode(buffer, value.sequenceNumber);
    decode(buffer, value.publishTime);
    // From here to the end of the function extension objects with standard ids are decoded into
    // notification structures. The Variant decoder switches this off again for its own content, so
    // a structure carried as a monitored value still stays encoded.
    ServiceStructureScope structures(true);
    decode(buffer, value.notificationData);
}

void BinaryCodec::decode(DataBufferPtr& buffer, MonitoredItemNotification& value)
{
    decode(buffer, value.clientHandle);
    decode(buffer, value.dataValue);
}

void BinaryCodec::decode(DataBufferPtr& buffer, EventFieldList& value)
{
    decode(buffer, value.clientHandle);
    // Uses the tolerant list instead of the plain Variant decoder: one field that cannot be held
    // must not cost the client the other fields of the event.
    decodeVariantList(*this, buffer, value.eventFields);
}

void BinaryCodec::decode(DataBufferPtr& buffer, MonitoredItemCreateResult& value)
{
    decode(buffer, value.statusCode);
    decode(buffer, value.monitoredItemId);
    decode(buffer, value.revisedSamplingInterval);
    decode(buffer, value.revisedQueueSize);
    decode(buffer, value.filterResult);
}

void BinaryCodec::decode(DataBufferPtr& buffer, HistoryReadResult& value)
{
    decode(buffer, value.statusCode);
    decode(buffer, value.continuationPoint);
    // The history body is an extension object that has to become a HistoryData, which happens
    // while this scope is active. It is opened for one result at a time and ends with it.
    ServiceStructureScope structures(true);
    decode(buffer, value.historyData);
}

void BinaryCodec::decode(DataBufferPtr& buffer, HistoryData& value) { decode(buffer, value.dataValues); }

void BinaryCodec::decode(DataBufferPtr& buffer, HistoryUpdateResult& value)
{
    decode(buffer, value.statusCode);
    decode(buffer, value.operationResults);
    decode(buffer, value.diagnosticInfos);
}

void BinaryCodec::decode(DataBufferPtr& buffer, CallMethodResult& value)
{
    decode(buffer, value.statusCode);
    decode(buffer, value.inputArgumentResults);
    decode(buffer, value.inputArgumentDiagnosticInfos);
    // Output arguments are handled like event fields: an argument that cannot be held appears as a
    // status in its own position, and the arguments after it keep their index.
    decodeVariantList(*this, buffer, value.outputArguments);
}

// This list form serves both GetEndpointsResponse and CreateSessionResponse, so a change in how
// endpoints are read affects discovery and session creation alike.
template <>
void BinaryCodec::decode<EndpointDescription>(DataBufferPtr& buffer, std::vector<EndpointDescription>& values)
{
    decodeCountedList(buffer, values, [&](EndpointDescription& value) { decode(buffer, value); });
}

template <>
void BinaryCodec::decode<ReferenceDesciption>(DataBufferPtr& buffer, std::vector<ReferenceDesciption>& values)
{
    decodeCountedList(buffer, values, [&](ReferenceDesciption& value) { decode(buffer, value); });
}

// Shared by BrowseResponse and BrowseNextResponse. Each result brings its own list of references,
// so the counted-list rule applies at two levels.
template <>
void BinaryCodec::decode<BrowseResult>(DataBufferPtr& buffer, std::vector<BrowseResult>& values)
{
    decodeCountedList(buffer, values, [&](BrowseResult& value) { decode(buffer, value); });
}

// Used for the body of an EventNotificationList. There the buffer is the body of the extension
// object, so the count is measured against that body and not against the rest of the message.
template <>
void BinaryCodec::decode<EventFieldList>(DataBufferPtr& buffer, std::vector<EventFieldList>& values)
{
    decodeCountedList(buffer, values, [&](EventFieldList& value) { decode(buffer, value); });
}

// --- extension-object bodies of the service structures ---

ExtensionObject::Ptr BinaryCodec::decodeExtensionObjectBody(const ExpandedNodeId& typeId, DataBufferPtr& body)
{
    // Only the standard's own encodings are decoded here. A server's type that happens to carry
    // one of these numbers in its own namespace is kept as it came, to be written back unchanged.
    uint32_t numericId = 0;
    // Both conditions must hold: the scope is active and the type id is a standard one. Otherwise
    // the number is put back to 0, which selects the default branch, even if the lookup had left
    // something in it.
    if (!ServiceStructureScope::active() || !BinaryCodecPrimitives::standardNumericId(typeId, numericId)) {
        numericId = 0;
    }
    switch (numericId) {
    case 319: // bodies the client has no use for: they are consumed and dropped
    case 324:
    case 812:
    case 813:
        // Nothing has to be read here, because the caller already copied the body out of the
        // message. The result is a null pointer, the same as for an extension object without a
        // body, so users of notificationData and historyData must expect null.
        return {};
    case HistoryData::binaryEncodingId: {
        auto history = std::make_shared<HistoryData>();
        decode(body, *history);
        return history;
    }
    case DataChangeNotification::binaryEncodingId: {
        auto dataChange = std::make_shared<DataChangeNotification>();
        // The count is checked against the bytes of this body alone. A body that claims more items
        // than it has fails, even if the message goes on behind it, and the failure ends the
        // decoding of the notification.
        decodeCountedList(body, dataChange->monitoredItems,
                          [&](MonitoredItemNotification& item) { decode(body, item); });
        decode(body, dataChange->diagnosticInfos);
        return dataChange;
    }
    case EventNotificationList::binaryEncodingId: {
        auto events = std::make_shared<EventNotificationList>();
        decode(body, events->events);
        return events;
    }
    default:
        // The body has not been touched on the way to this branch, so the copy is complete.
        // Together with the type id it is all that encode needs to write the object back.
        return std::make_shared<EncodedExtensionObject>(typeId, ExtensibleParameterBodyType::ByteString, *body);
    }
}

// --- responses whose failures reach the caller ---

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<OpenSecureChannelResponse>& target)
{
    // A failure here must reach the caller as an exception, since no channel can be used without
    // its id and token. The response header comes first, then the fields in the order below.
    decodeThrowing(*this, buffer, target, [&](OpenSecureChannelResponse& response) {
        decode(buffer, response.serverProtocolVersion);
        decode(buffer, response.securityToken.SecureChannelId);
        decode(buffer, response.securityToken.TokenId);
        decode(buffer, response.securityToken.CreatedAt);
        // The lifetime is unsigned on the wire while the token keeps it in a signed field, hence
        // the separate variable and the cast. A lifetime of 3600000 comes out unchanged.
        uint32_t revisedLifetime = 0;
        decode(buffer, revisedLifetime);
        response.securityToken.RevisedLifetime = static_cast<int32_t>(revisedLifetime);
        decode(buffer, response.serverNonce);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<FindServersResponse>& target)
{
    decodeThrowing(*this, buffer, target, [&](FindServersResponse& response) {
        decodeCountedList(buffer, response.servers, [&](ApplicationDescription& server) { decode(buffer, server); });
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<GetEndpointsResponse>& target)
{
    decodeThrowing(*this, buffer, target, [&](GetEndpointsResponse& response) { decode(buffer, response.endpoints); });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<CloseSecureChannelResponse>& target)
{
    decodeThrowing(*this, buffer, target, [](CloseSecureChannelResponse&) {});
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<ServiceFaultResponse>& target)
{
    // A fault has nothing but its header. A decoded fault does not throw by itself: the error the
    // server reports is in serviceResult, and an exception means that the header could not be
    // read.
    decodeThrowing(*this, buffer, target, [](ServiceFaultResponse&) {});
}

// --- responses that report their failures in serviceResult ---

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<CreateSessionResponse>& target)
{
    // The session id and token are stored as soon as they are read and stay if a later field
    // fails. The caller has to look at serviceResult before using them.
    decodeReportingFailure(*this, buffer, target, [&](CreateSessionResponse& response) {
        decode(buffer, response.sessionId);
        decode(buffer, response.authenticationToken);
        decode(buffer, response.revisedSessionTimeout);
        decode(buffer, response.serverNonce);
        decode(buffer, response.serverCertificate);
        decode(buffer, response.serverEndpoints);
        // Each element is a SignedSoftwareCertificate; its certificate data is kept, its
        // signature read past.
        decodeCountedList(buffer, response.serverSoftwareCertificates, [&](ByteString& certificate) {
            decode(buffer, certificate);
            // Without this step the next element would start at the signature of this one. If the
            // signature is cut short the certificate goes too, since the element was not read
            // completely.
            skip<ByteString>(*this, buffer);
        });
        decode(buffer, response.signatureData);
        decode(buffer, response.maxRequestMessageSize);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<ActivateSessionResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](ActivateSessionResponse& response) {
        decode(buffer, response.serverNonce);
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<CloseSessionResponse>& target)
{
    // There are no fields behind the header, but the wrapper still matters: a header that is cut
    // short turns into a bad serviceResult instead of an exception.
    decodeReportingFailure(*this, buffer, target, [](CloseSessionResponse&) {});
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<BrowseResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](BrowseResponse& response) {
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<BrowseNextResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](BrowseNextResponse& response) {
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<TranslateBrowsePathsToNodeIdsResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](TranslateBrowsePathsToNodeIdsResponse&) {
        // BrowsePathResult: status code, then targets of (ExpandedNodeId, remaining path index).
        const uint32_t results = decodeArrayLength(buffer, 1);
        // Nothing is stored, so a caller learns from this response no more than its header. A
        // result with two targets is walked as one status, one count and two pairs of node id and
        // index.
        for (uint32_t i = 0; i < results; ++i) {
            skip<StatusCode>(*this, buffer);
            // The inner count is checked anew against what is left at this point, so a wrong count
            // in one result cannot make the loop run far beyond the data.
            const uint32_t targets = decodeArrayLength(buffer, 1);
            for (uint32_t j = 0; j < targets; ++j) {
                skip<ExpandedNodeId>(*this, buffer);
                skip<uint32_t>(*this, buffer);
            }
        }
        skipDiagnosticInfos(*this, buffer);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<ReadResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](ReadResponse& response) {
        // A value that a Variant cannot hold does not fail the whole response. The DataValue
        // decoder turns it into the status of that one result and reads on.
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<WriteResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](WriteResponse& response) {
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<HistoryReadResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](HistoryReadResponse& response) {
        // A result whose history body cannot be decoded is dropped and ends the list, because the
        // exception leaves decodeCountedList. Results before it stay available beside the bad
        // serviceResult.
        decodeCountedList(buffer, response.results, [&](HistoryReadResult& result) { decode(buffer, result); });
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<HistoryUpdateResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](HistoryUpdateResponse& response) {
        decodeCountedList(buffer, response.results, [&](HistoryUpdateResult& result) { decode(buffer, result); });
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<CreateSubscriptionResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](CreateSubscriptionResponse& response) {
        decode(buffer, response.subscriptionId);
        // Copied directly after the id is read, so the two fields agree even when one of the
        // revised values behind them is missing.
        response.serverSubscriptionId = response.subscriptionId;
        decode(buffer, response.revisedPublishingInterval);
        decode(buffer, response.revisedLifetimeCount);
        decode(buffer, response.revisedMaxKeepAliveCount);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<ModifySubscriptionResponse>& target)
{
    // The revised values are not kept, but 16 bytes, one double and two four-byte counts, must be
    // there. A shorter body gives a bad serviceResult.
    decodeReportingFailure(*this, buffer, target, [&](ModifySubscriptionResponse&) {
        skip<double>(*this, buffer);   // revised publishing interval
        skip<uint32_t>(*this, buffer); // revised lifetime count
        skip<uint32_t>(*this, buffer); // revised keep-alive count
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<DeleteSubscriptionsResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](DeleteSubscriptionsResponse& response) {
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<TransferSubscriptionsResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](TransferSubscriptionsResponse&) {
        // TransferResult: status code, then the available sequence numbers.
        const uint32_t results = decodeArrayLength(buffer, 1);
        for (uint32_t i = 0; i < results; ++i) {
            skip<StatusCode>(*this, buffer);
            // Sequence numbers are four-byte integers like status codes, so the same helper can
            // jump over them. It is the size that matters here, not the meaning.
            skipStatusCodes(buffer);
        }
        skipDiagnosticInfos(*this, buffer);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<SetPublishingModeResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](SetPublishingModeResponse&) {
        skipStatusCodes(buffer);
        skipDiagnosticInfos(*this, buffer);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<PublishResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](PublishResponse& response) {
        decode(buffer, response.subscriptionId);
        decode(buffer, response.availableSequenceNumbers);
        decode(buffer, response.moreNotifications);
        // The message opens the scope for service structures itself and closes it on return. If a
        // notification in it is broken, the subscription id and the available sequence numbers
        // read above stay in the response.
        decode(buffer, response.notificationMessage);
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<CreateMonitoredItemsResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](CreateMonitoredItemsResponse& response) {
        decodeCountedList(buffer, response.results, [&](MonitoredItemCreateResult& result) { decode(buffer, result); });
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<DeleteMonitoredItemsResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](DeleteMonitoredItemsResponse& response) {
        decode(buffer, response.results);
        decode(buffer, response.diagnosticInfos);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<ModifyMonitoredItemsResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](ModifyMonitoredItemsResponse&) {
        // MonitoredItemModifyResult: status, revised interval, revised queue size, filter result.
        const uint32_t results = decodeArrayLength(buffer, 1);
        for (uint32_t i = 0; i < results; ++i) {
            skip<StatusCode>(*this, buffer);
            skip<double>(*this, buffer);
            skip<uint32_t>(*this, buffer);
            // The filter result is an extension object of any length. Decoding it and letting the
            // pointer go is what moves the buffer to the next result.
            skip<ExtensionObject::Ptr>(*this, buffer);
        }
        skipDiagnosticInfos(*this, buffer);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<SetMonitoringModeResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](SetMonitoringModeResponse&) {
        skipStatusCodes(buffer);
        skipDiagnosticInfos(*this, buffer);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<SetTriggeringResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](SetTriggeringResponse&) {
        // The two groups have the same layout, each a list of status codes followed by its
        // diagnostics. Both have to be walked in turn, because the second cannot be found without
        // the end of the first.
        skipStatusCodes(buffer); // add results
        skipDiagnosticInfos(*this, buffer);
        skipStatusCodes(buffer); // remove results
        skipDiagnosticInfos(*this, buffer);
    });
}

void BinaryCodec::decode(DataBufferPtr& buffer, std::shared_ptr<CallResponse>& target)
{
    decodeReportingFailure(*this, buffer, target, [&](CallResponse& response) {
        // A bad status of one method is part of its result and does not fail the response. Only a
        // result that cannot be read ends the list.
        decodeCountedList(buffer, response.results, [&](CallMethodResult& result) { decode(buffer, result); });
        decode(buffer, response.diagnosticInfos);
    });
}

} // namespace TEV::OpcUa
