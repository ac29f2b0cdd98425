/*
 * Declares the interface through which the transport turns messages into bytes and back on one
 * secure channel. A receiver first decodes the message header, then the security header that fits
 * the message type, then the type id of the body, which tells it which body decoder to call. For a
 * service message the sender passes the message together with the channel's crypto context to the
 * encoder. Overloading on the message type picks the operation, so a decoding caller's shared
 * pointer must have the exact message type. The interface holds no data itself; sequence numbers
 * and their limits reach the implementation through setters.
 */
#pragma once

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/CallMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/HistoryMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/messages/SessionMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/messages/TcpMessages.h>
#include <opcua/messages/TcpReadContext.h>
#include <opcua/types/DataBuffer.h>

#include <cstdint>
#include <memory>

namespace TEV::OpcUa {

class ExpandedNodeId;
// A declaration is enough here, because the signatures only pass references to shared pointers of
// this type; code that uses the context needs its definition.
class SymmetricCryptoContext;

// The codec of one secure channel as the transport sees it. The operations stand in the order
// of the channel's conversation: sequence numbering and the connection messages first, then one
// group per service (request encoder, response encoder, request decoder, response decoder), then
// the type-id decoder, the chunk header encoder and the history and call helpers. The transport
// and derived codecs rely on this order; add new operations at the end.
class Codec {
public:
    virtual ~Codec() = default;

    // Sequence numbers let the receiver on a channel detect lost or repeated chunks, so a changed
    // value must fit what the peer expects next.
    virtual void setSequenceNumber(uint32_t sequenceNumber) = 0;
    // Takes no crypto context because Hello is the first message on a connection, sent before a
    // secure channel exists.
    virtual void encode(DataBufferPtr& buffer, HelloMessage& value) = 0;
    // Comes before the other decoders: the header gives the message type and size, and the
    // receiver needs both to choose what to decode next.
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<MessageHeader>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<HelloMessage>& value) = 0;
    // Acknowledge and Error are the two possible answers to Hello. This interface has no encoder
    // for either, so it covers only the receiving side of those answers.
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<AchnowledgeMessage>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ErrorMessage>& value) = 0;
    // Used for OpenSecureChannel chunks, whose header names the policy and the certificates.
    // ChannelSecurityCheck::check takes this header type, so it has to be decoded before the check
    // can run.
    virtual void decode(std::shared_ptr<TcpReadContext>& context,
                        std::shared_ptr<AssymmetricAlgortrithmSecurityHeader>& value) = 0;
    // The symmetric header is not encrypted and names the security token, so it can be read before
    // the keys are chosen. This overload is given no crypto context as an argument, unlike the
    // next one.
    virtual void decode(std::shared_ptr<TcpReadContext>& context,
                        std::shared_ptr<SymmetricAlgorithmSecurityHeader>& value) = 0;
    // Decrypts and verifies a secure-conversation chunk, reads its sequence header and turns an
    // abort chunk into an exception.
    virtual void decode(std::shared_ptr<TcpReadContext>& context, std::shared_ptr<SymmetricCryptoContext>& crypto,
                        std::shared_ptr<SymmetricAlgorithmSecurityHeader>& value) = 0;

    // The same request opens a channel and renews its token before the lifetime runs out; the
    // request type in the message tells the two apart.
    virtual void encode(DataBufferPtr& buffer, OpenSecureChannelRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    // The response brings the token that later chunks have to name, so a client cannot send
    // service messages on a new channel before it has arrived.
    virtual void encode(DataBufferPtr& buffer, OpenSecureChannelResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    // Fills an object the caller owns. The other request decoders take a shared pointer by
    // reference, which lets the implementation put a new object into it.
    virtual void decode(DataBufferPtr& buffer, OpenSecureChannelRequest& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<OpenSecureChannelResponse>& value) = 0;
    // FindServers needs a secure channel but no session, so a client can use it before
    // CreateSession.
    virtual void encode(DataBufferPtr& buffer, FindServersRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, FindServersResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<FindServersRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<FindServersResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, GetEndpointsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, GetEndpointsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    // GetEndpointsRequest has no default constructor, so an implementation that creates the object
    // must pass it a string first and can then fill in the decoded URL.
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<GetEndpointsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<GetEndpointsResponse>& value) = 0;
    // An OPC UA server closes the connection without sending the response, so a client must not
    // wait for one.
    virtual void encode(DataBufferPtr& buffer, CloseSecureChannelRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, CloseSecureChannelResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSecureChannelRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSecureChannelResponse>& value) = 0;
    // A fault can arrive in place of the expected response to a service, so the type id must be
    // read before a response decoder is chosen. Faults can only be decoded here, as the interface
    // has no encoder for them.
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ServiceFaultResponse>& value) = 0;
    // A session created this way cannot be used for reads, browses or calls until ActivateSession
    // has succeeded.
    virtual void encode(DataBufferPtr& buffer, CreateSessionRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, CreateSessionResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSessionRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSessionResponse>& value) = 0;
    // Can be sent again on a live session, to change the user or to take the session over to a new
    // secure channel.
    virtual void encode(DataBufferPtr& buffer, ActivateSessionRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, ActivateSessionResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ActivateSessionRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ActivateSessionResponse>& value) = 0;
    // Travels on the secure channel, so it has to go out before CloseSecureChannel.
    virtual void encode(DataBufferPtr& buffer, CloseSessionRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, CloseSessionResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSessionRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSessionResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, BrowseRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, BrowseResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseResponse>& value) = 0;
    // Continuation points are opaque to the client: the bytes from a BrowseResult must go back
    // unchanged, in the session that received them.
    virtual void encode(DataBufferPtr& buffer, BrowseNextRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, BrowseNextResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseNextRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseNextResponse>& value) = 0;
    // These four operations are pure virtual, so a concrete codec has to define them although no
    // operation sends the request.
    virtual void encode(DataBufferPtr& buffer, TranslateBrowsePathsToNodeIdsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, TranslateBrowsePathsToNodeIdsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<TranslateBrowsePathsToNodeIdsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<TranslateBrowsePathsToNodeIdsResponse>& value) = 0;
    // Values come back by position, without their node ids, so the order of the request entries
    // must be kept until the response has been evaluated.
    virtual void encode(DataBufferPtr& buffer, ReadRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, ReadResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ReadRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ReadResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, WriteRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, WriteResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<WriteRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<WriteResponse>& value) = 0;
    // The details in the request are held as an ExtensionObject pointer, so the encoder has to
    // find out the concrete type, such as ReadRawModifiedDetails or ReadProcessedDetails, at run
    // time.
    virtual void encode(DataBufferPtr& buffer, HistoryReadRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, HistoryReadResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryReadRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryReadResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, HistoryUpdateRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, HistoryUpdateResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryUpdateRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryUpdateResponse>& value) = 0;
    // The server may revise the requested intervals and counts, so later timing must use the
    // values in the response.
    virtual void encode(DataBufferPtr& buffer, CreateSubscriptionRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, CreateSubscriptionResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSubscriptionRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSubscriptionResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, ModifySubscriptionRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, ModifySubscriptionResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ModifySubscriptionRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ModifySubscriptionResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, DeleteSubscriptionsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, DeleteSubscriptionsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteSubscriptionsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteSubscriptionsResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, TransferSubscriptionsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, TransferSubscriptionsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<TransferSubscriptionsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<TransferSubscriptionsResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, SetPublishingModeRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, SetPublishingModeResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<SetPublishingModeRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<SetPublishingModeResponse>& value) = 0;
    // The server holds a publish request until it has notifications or a keep-alive to send, so
    // its response can arrive long after the request and behind the responses to later requests of
    // other services.
    virtual void encode(DataBufferPtr& buffer, PublishRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, PublishResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<PublishRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<PublishResponse>& value) = 0;
    // Asks for one notification message again by its sequence number, which works only while the
    // server still keeps that message. This number belongs to the subscription and is unrelated to
    // the chunk numbering set through setSequenceNumber.
    virtual void encode(DataBufferPtr& buffer, RepublishRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, RepublishResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<RepublishRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<RepublishResponse>& value) = 0;
    // Each item gets its own status and a server-assigned id; the modify, delete and triggering
    // requests refer to items by that id.
    virtual void encode(DataBufferPtr& buffer, CreateMonitoredItemsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, CreateMonitoredItemsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CreateMonitoredItemsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CreateMonitoredItemsResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, DeleteMonitoredItemsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, DeleteMonitoredItemsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteMonitoredItemsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteMonitoredItemsResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, ModifyMonitoredItemsRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, ModifyMonitoredItemsResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ModifyMonitoredItemsRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<ModifyMonitoredItemsResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, SetMonitoringModeRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, SetMonitoringModeResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<SetMonitoringModeRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<SetMonitoringModeResponse>& value) = 0;
    // Links items so that a change of one triggers the reporting of others that are only being
    // sampled.
    virtual void encode(DataBufferPtr& buffer, SetTriggeringRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, SetTriggeringResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<SetTriggeringRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<SetTriggeringResponse>& value) = 0;
    virtual void encode(DataBufferPtr& buffer, CallRequest& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void encode(DataBufferPtr& buffer, CallResponse& value,
                        std::shared_ptr<SymmetricCryptoContext>& context) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CallRequest>& value) = 0;
    virtual void decode(DataBufferPtr& buffer, std::shared_ptr<CallResponse>& value) = 0;

    // Reads the type id in front of a message body.
    virtual void decode(DataBufferPtr& buffer, ExpandedNodeId& value) = 0;
    // Token and request id are non-const references, so the caller has to pass variables and may
    // find them changed.
    virtual void encodeHeader(DataBufferPtr& buffer, ChannelSecurityToken& token, uint32_t& requestId) = 0;
    // Takes the same argument type as setMaxUseableSequenceNumber and setSequenceNumber, so the
    // compiler does not notice if their values are swapped.
    virtual void setStartingSequenceNumberAfterMaxUsed(uint32_t sequenceNumber) = 0;
    virtual void setMaxUseableSequenceNumber(uint32_t sequenceNumber) = 0;
    // Reads a single result without the response around it. Its historyData is a pointer to the
    // base class, so a reader has to cast down to HistoryData to reach the values.
    virtual void decode(DataBufferPtr& buffer, HistoryReadResult& value) = 0;
    virtual void decode(DataBufferPtr& buffer, HistoryData& value) = 0;
    // Takes the concrete class, so a caller that holds an ExtensionObject::Ptr has to cast down
    // first. No crypto context is passed, as with the other helpers for single entries.
    virtual void encode(DataBufferPtr& buffer, UpdateDataDetails& value) = 0;
    virtual void decode(DataBufferPtr& buffer, HistoryUpdateResult& value) = 0;
    // The argument is const, unlike those of the message encoders, so a temporary or an element of
    // a const list can be passed.
    virtual void encode(DataBufferPtr& buffer, const CallMethodRequest& value) = 0;
    virtual void encode(DataBufferPtr& buffer, const WriteValue& value) = 0;
    virtual void decode(DataBufferPtr& buffer, CallMethodResult& value) = 0;
};

} // namespace TEV::OpcUa
