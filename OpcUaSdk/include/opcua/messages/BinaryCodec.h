#pragma once

#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/messages/Codec.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/UnsupportedVariantValue.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/DiagnosticInfo.h>
#include <opcua/types/ExpandedNodeId.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Guid.h>
#include <opcua/types/LocalizedText.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/QualifiedName.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>
#include <opcua/types/XmlElement.h>

#include <cstdint>
#include <memory>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

namespace TEV::OpcUa {

class Cryptor;
namespace BinaryCodecPrimitives {
class FieldWriter;
}

// OPC UA binary encoding (little-endian) into and out of a DataBuffer. The built-in overloads
// keep no state in the codec, so one codec may serve several threads, each with its own buffer.
// Every failure is thrown as an OperationResult; bytes already written stay in the buffer.
//
// Decoding treats its input as hostile: every length and count is checked against the bytes
// left before anything is allocated, Variants, DiagnosticInfos and ExtensionObjects nest at
// most maxDecodingDepth levels deep, and encoding bytes the standard does not define are
// refused rather than skipped.
class BinaryCodec : public Codec {
public:
    static constexpr int maxDecodingDepth = 100;

    BinaryCodec();
    explicit BinaryCodec(std::shared_ptr<Cryptor>& cryptor);
    ~BinaryCodec() override;

    void setSequenceNumber(uint32_t sequenceNumber) override;
    void setStartingSequenceNumberAfterMaxUsed(uint32_t sequenceNumber) override;
    void setMaxUseableSequenceNumber(uint32_t sequenceNumber) override;

    // --- connection messages and security headers ---
    void encode(DataBufferPtr& buffer, HelloMessage& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<MessageHeader>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<HelloMessage>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<AchnowledgeMessage>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ErrorMessage>& value) override;
    // With an expectation set (setExpectedChannelSecurity) the header is checked against it, and
    // a chunk that fails decryption or verification is refused with BadSecurityChecksFailed.
    void decode(std::shared_ptr<TcpReadContext>& context,
                std::shared_ptr<AssymmetricAlgortrithmSecurityHeader>& value) override;
    void decode(std::shared_ptr<TcpReadContext>& context,
                std::shared_ptr<SymmetricAlgorithmSecurityHeader>& value) override;
    void decode(std::shared_ptr<TcpReadContext>& context, std::shared_ptr<SymmetricCryptoContext>& crypto,
                std::shared_ptr<SymmetricAlgorithmSecurityHeader>& value) override;

    // What the OpenSecureChannel responses of this channel must match; empty checks nothing. Set
    // it before the OpenSecureChannel request goes out: the decoders read it without a lock.
    void setExpectedChannelSecurity(std::shared_ptr<const ExpectedChannelSecurity> expected);

    // --- one group per service: request encoder, response encoder, request decoder, response
    // decoder. Decoders of responses other than OpenSecureChannel, FindServers, GetEndpoints,
    // CloseSecureChannel and ServiceFault put their failures into the header's serviceResult.
    void encode(DataBufferPtr& buffer, OpenSecureChannelRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, OpenSecureChannelResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, OpenSecureChannelRequest& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<OpenSecureChannelResponse>& value) override;
    void encode(DataBufferPtr& buffer, FindServersRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, FindServersResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<FindServersRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<FindServersResponse>& value) override;
    void encode(DataBufferPtr& buffer, GetEndpointsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, GetEndpointsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<GetEndpointsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<GetEndpointsResponse>& value) override;
    void encode(DataBufferPtr& buffer, CloseSecureChannelRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, CloseSecureChannelResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSecureChannelRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSecureChannelResponse>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ServiceFaultResponse>& value) override;
    void encode(DataBufferPtr& buffer, CreateSessionRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, CreateSessionResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSessionRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSessionResponse>& value) override;
    void encode(DataBufferPtr& buffer, ActivateSessionRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, ActivateSessionResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ActivateSessionRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ActivateSessionResponse>& value) override;
    void encode(DataBufferPtr& buffer, CloseSessionRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, CloseSessionResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSessionRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CloseSessionResponse>& value) override;
    void encode(DataBufferPtr& buffer, BrowseRequest& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, BrowseResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseResponse>& value) override;
    void encode(DataBufferPtr& buffer, BrowseNextRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, BrowseNextResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseNextRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<BrowseNextResponse>& value) override;
    void encode(DataBufferPtr& buffer, TranslateBrowsePathsToNodeIdsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, TranslateBrowsePathsToNodeIdsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<TranslateBrowsePathsToNodeIdsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<TranslateBrowsePathsToNodeIdsResponse>& value) override;
    void encode(DataBufferPtr& buffer, ReadRequest& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, ReadResponse& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ReadRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ReadResponse>& value) override;
    void encode(DataBufferPtr& buffer, WriteRequest& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, WriteResponse& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<WriteRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<WriteResponse>& value) override;
    void encode(DataBufferPtr& buffer, HistoryReadRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, HistoryReadResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryReadRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryReadResponse>& value) override;
    void encode(DataBufferPtr& buffer, HistoryUpdateRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, HistoryUpdateResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryUpdateRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<HistoryUpdateResponse>& value) override;
    void encode(DataBufferPtr& buffer, CreateSubscriptionRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, CreateSubscriptionResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSubscriptionRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CreateSubscriptionResponse>& value) override;
    void encode(DataBufferPtr& buffer, ModifySubscriptionRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, ModifySubscriptionResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ModifySubscriptionRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ModifySubscriptionResponse>& value) override;
    void encode(DataBufferPtr& buffer, DeleteSubscriptionsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, DeleteSubscriptionsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteSubscriptionsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteSubscriptionsResponse>& value) override;
    void encode(DataBufferPtr& buffer, TransferSubscriptionsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, TransferSubscriptionsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<TransferSubscriptionsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<TransferSubscriptionsResponse>& value) override;
    void encode(DataBufferPtr& buffer, SetPublishingModeRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, SetPublishingModeResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<SetPublishingModeRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<SetPublishingModeResponse>& value) override;
    void encode(DataBufferPtr& buffer, PublishRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, PublishResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<PublishRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<PublishResponse>& value) override;
    void encode(DataBufferPtr& buffer, RepublishRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, RepublishResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<RepublishRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<RepublishResponse>& value) override;
    void encode(DataBufferPtr& buffer, CreateMonitoredItemsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, CreateMonitoredItemsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CreateMonitoredItemsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CreateMonitoredItemsResponse>& value) override;
    void encode(DataBufferPtr& buffer, DeleteMonitoredItemsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, DeleteMonitoredItemsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteMonitoredItemsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<DeleteMonitoredItemsResponse>& value) override;
    void encode(DataBufferPtr& buffer, ModifyMonitoredItemsRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, ModifyMonitoredItemsResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ModifyMonitoredItemsRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<ModifyMonitoredItemsResponse>& value) override;
    void encode(DataBufferPtr& buffer, SetMonitoringModeRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, SetMonitoringModeResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<SetMonitoringModeRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<SetMonitoringModeResponse>& value) override;
    void encode(DataBufferPtr& buffer, SetTriggeringRequest& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, SetTriggeringResponse& value,
                std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<SetTriggeringRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<SetTriggeringResponse>& value) override;
    void encode(DataBufferPtr& buffer, CallRequest& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void encode(DataBufferPtr& buffer, CallResponse& value, std::shared_ptr<SymmetricCryptoContext>& context) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CallRequest>& value) override;
    void decode(DataBufferPtr& buffer, std::shared_ptr<CallResponse>& value) override;

    void encodeHeader(DataBufferPtr& buffer, ChannelSecurityToken& token, uint32_t& requestId) override;
    void decode(DataBufferPtr& buffer, HistoryReadResult& value) override;
    void decode(DataBufferPtr& buffer, HistoryData& value) override;
    void encode(DataBufferPtr& buffer, UpdateDataDetails& value) override;
    void decode(DataBufferPtr& buffer, HistoryUpdateResult& value) override;
    void encode(DataBufferPtr& buffer, const CallMethodRequest& value) override;
    void encode(DataBufferPtr& buffer, const WriteValue& value) override;
    void decode(DataBufferPtr& buffer, CallMethodResult& value) override;

    // --- structures of responses ---
    void decode(DataBufferPtr& buffer, ResponseHeader& value);
    void decode(DataBufferPtr& buffer, ReferenceDesciption& value);
    void decode(DataBufferPtr& buffer, BrowseResult& value);
    void decode(DataBufferPtr& buffer, ApplicationDescription& value);
    void decode(DataBufferPtr& buffer, UserTokenPolicy& value);
    void decode(DataBufferPtr& buffer, EndpointDescription& value);
    void decode(DataBufferPtr& buffer, SignatureData& value);
    void decode(DataBufferPtr& buffer, SequenceHeader& value);
    void decode(DataBufferPtr& buffer, NotificationMessage& value);
    // Also reads the records of the store-and-forward buffer.
    void decode(DataBufferPtr& buffer, MonitoredItemNotification& value);
    void decode(DataBufferPtr& buffer, EventFieldList& value);
    void decode(DataBufferPtr& buffer, MonitoredItemCreateResult& value);

    void encode(DataBufferPtr& buffer, bool value);
    void decode(DataBufferPtr& buffer, bool& value);
    void encode(DataBufferPtr& buffer, int8_t value);
    void decode(DataBufferPtr& buffer, int8_t& value);
    void encode(DataBufferPtr& buffer, uint8_t value);
    void decode(DataBufferPtr& buffer, uint8_t& value);
    void encode(DataBufferPtr& buffer, int16_t value);
    void decode(DataBufferPtr& buffer, int16_t& value);
    void encode(DataBufferPtr& buffer, uint16_t value);
    void decode(DataBufferPtr& buffer, uint16_t& value);
    void encode(DataBufferPtr& buffer, int32_t value);
    void decode(DataBufferPtr& buffer, int32_t& value);
    void encode(DataBufferPtr& buffer, uint32_t value);
    void decode(DataBufferPtr& buffer, uint32_t& value);
    void encode(DataBufferPtr& buffer, int64_t value);
    void decode(DataBufferPtr& buffer, int64_t& value);
    void encode(DataBufferPtr& buffer, uint64_t value);
    void decode(DataBufferPtr& buffer, uint64_t& value);
    void encode(DataBufferPtr& buffer, float value);
    void decode(DataBufferPtr& buffer, float& value);
    void encode(DataBufferPtr& buffer, double value);
    void decode(DataBufferPtr& buffer, double& value);
    void encode(DataBufferPtr& buffer, const DateTime& value);
    void decode(DataBufferPtr& buffer, DateTime& value);
    void encode(DataBufferPtr& buffer, StatusCode value);
    void decode(DataBufferPtr& buffer, StatusCode& value);

    void encode(DataBufferPtr& buffer, const std::string& value);
    // Without this a string literal would pick the bool overload.
    void encode(DataBufferPtr& buffer, const char* value) { encode(buffer, std::string(value ? value : "")); }
    void decode(DataBufferPtr& buffer, std::string& value);
    void encode(DataBufferPtr& buffer, const ByteString& value);
    void decode(DataBufferPtr& buffer, ByteString& value);
    void encode(DataBufferPtr& buffer, const XmlElement& value);
    void decode(DataBufferPtr& buffer, XmlElement& value);
    void encode(DataBufferPtr& buffer, const Guid& value);
    void decode(DataBufferPtr& buffer, Guid& value);

    // flags carries the ExpandedNodeId bits (0x80 namespace URI, 0x40 server index).
    void encode(DataBufferPtr& buffer, const NodeId& value, uint8_t flags);
    void encode(DataBufferPtr& buffer, const NodeId& value) { encode(buffer, value, 0); }
    // Returns the encoding byte read. A plain NodeId carries no ExpandedNodeId flags.
    uint8_t decode(DataBufferPtr& buffer, NodeId& value);
    void encode(DataBufferPtr& buffer, const ExpandedNodeId& value);
    void decode(DataBufferPtr& buffer, ExpandedNodeId& value) override;

    void encode(DataBufferPtr& buffer, const QualifiedName& value);
    void decode(DataBufferPtr& buffer, QualifiedName& value);
    void encode(DataBufferPtr& buffer, const LocalizedText& value);
    void decode(DataBufferPtr& buffer, LocalizedText& value);
    void encode(DataBufferPtr& buffer, const DiagnosticInfo& value);
    void decode(DataBufferPtr& buffer, DiagnosticInfo& value);
    void encode(DataBufferPtr& buffer, const Variant& value);
    void decode(DataBufferPtr& buffer, Variant& value);
    void encode(DataBufferPtr& buffer, const DataValue& value);
    void decode(DataBufferPtr& buffer, DataValue& value);
    void encode(DataBufferPtr& buffer, const ExtensionObject::Ptr& value);
    void decode(DataBufferPtr& buffer, ExtensionObject::Ptr& value);

    // A set of namespace indices: UInt16 count, then the members in ascending order.
    void encode(DataBufferPtr& buffer, const std::set<uint16_t>& value);
    void decode(DataBufferPtr& buffer, std::set<uint16_t>& value);

    // Int32 count, then the elements; an empty vector as -1 (0 with emptyAsZero).
    template <typename T>
    void encode(DataBufferPtr& buffer, const std::vector<T>& values, bool emptyAsZero)
    {
        if (values.empty()) {
            encode(buffer, static_cast<int32_t>(emptyAsZero ? 0 : -1));
            return;
        }
        encode(buffer, static_cast<int32_t>(values.size()));
        for (const T& element : values) {
            encode(buffer, element);
        }
    }

    // The same for data values, the bulk of read results and history: the list goes into a plain
    // buffer as a few large writes.
    void encode(DataBufferPtr& buffer, const std::vector<DataValue>& values, bool emptyAsZero);

    // Int32 count, then the elements; a count of 0 or less gives an empty vector.
    template <typename T>
    void decode(DataBufferPtr& buffer, std::vector<T>& values)
    {
        values.clear();
        const uint32_t count = decodeArrayLength(buffer, minimumEncodedSize<T>());
        values.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            values.emplace_back();
            decode(buffer, values.back());
        }
    }

    // Bytes between the read position and the end of the buffer.
    static uint32_t bytesLeft(const DataBufferPtr& buffer)
    {
        const uint32_t size = buffer->size();
        const uint32_t position = buffer->getPosition();
        return position < size ? size - position : 0;
    }

    // Reads an Int32 array count; 0 or less gives 0. A count that cannot fit in the bytes left,
    // at minimumElementSize bytes per element, throws BadDecodingError "Invalid array length.".
    static uint32_t decodeArrayLength(DataBufferPtr& buffer, uint32_t minimumElementSize);

    // The fewest bytes one encoded element of T takes; array counts are checked with it.
    template <typename T>
    static constexpr uint32_t minimumEncodedSize()
    {
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            return sizeof(T);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, ByteString> ||
                             std::is_same_v<T, XmlElement>) {
            return 4;
        } else if constexpr (std::is_same_v<T, DateTime>) {
            return 8;
        } else if constexpr (std::is_same_v<T, Guid>) {
            return 16;
        } else if constexpr (std::is_same_v<T, QualifiedName>) {
            return 6;
        } else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) {
            return 2;
        } else if constexpr (std::is_same_v<T, ExtensionObject::Ptr>) {
            return 3;
        } else {
            return 1;
        }
    }

    // Request structures, written as the request encoders write them inside a message.
    void encode(DataBufferPtr& buffer, const RequestHeader& value);
    void encode(DataBufferPtr& buffer, TimestampsToReturn value);
    void encode(DataBufferPtr& buffer, const ApplicationDescription& value);
    void encode(DataBufferPtr& buffer, const SignatureData& value);
    void encode(DataBufferPtr& buffer, const ViewDescription& value);
    void encode(DataBufferPtr& buffer, const BrowseDescription& value);
    void encode(DataBufferPtr& buffer, const ReadValueId& value);
    void encode(DataBufferPtr& buffer, const HistoryReadValueId& value);
    void encode(DataBufferPtr& buffer, const SubscriptionAcknowledgement& value);
    void encode(DataBufferPtr& buffer, const MonitoringParameters& value);
    void encode(DataBufferPtr& buffer, const MonitoredItemCreateRequest& value);
    void encode(DataBufferPtr& buffer, const AggregateConfiguration& value);
    void encode(DataBufferPtr& buffer, const ReadRawModifiedDetails& value);
    void encode(DataBufferPtr& buffer, const ReadProcessedDetails& value);
    void encode(DataBufferPtr& buffer, const DataChangeFilter& value);
    void encode(DataBufferPtr& buffer, const EventFilter& value);
    void encode(DataBufferPtr& buffer, const SimpleAttributeOperand& value);
    void encode(DataBufferPtr& buffer, const ContentFilter& value);
    void encode(DataBufferPtr& buffer, const ContentFilterElement& value);
    void encode(DataBufferPtr& buffer, const FilterOperand& value);
    void encode(DataBufferPtr& buffer, const AnonymousIdentityToken& value);
    void encode(DataBufferPtr& buffer, const UserNameIdentityToken& value);
    void encode(DataBufferPtr& buffer, const X509IdentityToken& value);
    void encode(DataBufferPtr& buffer, const IssuedIdentityToken& value);

private:
    // Request framing.
    uint32_t takeSequenceNumber();
    void requireCryptor() const;
    template <typename WriteBody>
    void encodeServiceRequest(DataBufferPtr& buffer, RequestHeader& header, RequestResponseTypeId typeId,
                              std::shared_ptr<SymmetricCryptoContext>& context, WriteBody&& writeBody);
    // Ends a message that failed after some of its chunks went out: leaves an abort chunk in the
    // buffer for the transport to send. Does nothing while no chunk has gone out.
    void abortMessage(DataBufferPtr& buffer, RequestResponseTypeId typeId,
                      std::shared_ptr<SymmetricCryptoContext>& context, StatusCode status,
                      const std::string& reason) noexcept;
    // The type id written in front of an extension object: the data type id of one of the
    // library's own structures becomes the id of its binary encoding. Throws the cast error when
    // the object is not of the class its type id names.
    static ExpandedNodeId extensionObjectEncodingId(const ExtensionObject& object);

    // The body of an extension object that is not an EncodedExtensionObject, written into a
    // buffer of its own so that its length is known before it goes into the message. The
    // library's own structures add their bodies here.
    void encodeExtensionObjectBody(DataBufferPtr& body, const ExtensionObject& object);
    // Turns a binary body into an object; an EncodedExtensionObject for every type the library
    // does not decode itself. May return an empty pointer for bodies that carry no object.
    ExtensionObject::Ptr decodeExtensionObjectBody(const ExpandedNodeId& typeId, DataBufferPtr& body);

    // Composite values gathered through the writer of the value that holds them (see FieldWriter).
    void writeDataValue(BinaryCodecPrimitives::FieldWriter& out, DataBufferPtr& buffer, const DataValue& value);
    void writeVariant(BinaryCodecPrimitives::FieldWriter& out, DataBufferPtr& buffer, const Variant& value);
    void writeVariantArray(BinaryCodecPrimitives::FieldWriter& out, DataBufferPtr& buffer, const Variant& value);
    // Both return false for a value that was read past because a Variant cannot hold it.
    bool decodeVariantArray(DataBufferPtr& buffer, Variant& value, uint8_t typeId);
    bool decodeVariantScalar(DataBufferPtr& buffer, Variant& value, uint8_t typeId);

    std::shared_ptr<Cryptor> cryptor;
    uint32_t sequenceNumber = 0;
    uint32_t startingSequenceNumberAfterMaxUsed = 0;
    uint32_t maxUseableSequenceNumber = 0xFFFFFFFFu;
    std::shared_ptr<const ExpectedChannelSecurity> expectedChannelSecurity;
};

// Lists of these structures join an element only once it has been read completely.
template <>
void BinaryCodec::decode<EndpointDescription>(DataBufferPtr& buffer, std::vector<EndpointDescription>& values);
template <>
void BinaryCodec::decode<ReferenceDesciption>(DataBufferPtr& buffer, std::vector<ReferenceDesciption>& values);
template <>
void BinaryCodec::decode<BrowseResult>(DataBufferPtr& buffer, std::vector<BrowseResult>& values);
template <>
void BinaryCodec::decode<EventFieldList>(DataBufferPtr& buffer, std::vector<EventFieldList>& values);

} // namespace TEV::OpcUa
