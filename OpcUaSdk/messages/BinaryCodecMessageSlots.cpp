// The codec slots that belong to requests or to messages the client never receives: the response
// encoders and request decoders do nothing, as do the encoders of requests the library never
// sends. The request encoders themselves are not part of this build yet and refuse to run.
#include <opcua/messages/BinaryCodec.h>

#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

namespace {
[[noreturn]] void throwNoEncoder(const char* what) {
    throw OperationResult(StatusCode::BadNotImplemented, std::string("No encoder for ") + what + ".");
}
} // namespace

void BinaryCodec::encode(DataBufferPtr&, HelloMessage&) {
    throwNoEncoder("HelloMessage");
}

void BinaryCodec::encode(DataBufferPtr&, OpenSecureChannelRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("OpenSecureChannelRequest");
}
void BinaryCodec::encode(DataBufferPtr&, OpenSecureChannelResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, OpenSecureChannelRequest&) {}

void BinaryCodec::encode(DataBufferPtr&, FindServersRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("FindServersRequest");
}
void BinaryCodec::encode(DataBufferPtr&, FindServersResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<FindServersRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, GetEndpointsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("GetEndpointsRequest");
}
void BinaryCodec::encode(DataBufferPtr&, GetEndpointsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<GetEndpointsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CloseSecureChannelRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("CloseSecureChannelRequest");
}
void BinaryCodec::encode(DataBufferPtr&, CloseSecureChannelResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CloseSecureChannelRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CreateSessionRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("CreateSessionRequest");
}
void BinaryCodec::encode(DataBufferPtr&, CreateSessionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CreateSessionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, ActivateSessionRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("ActivateSessionRequest");
}
void BinaryCodec::encode(DataBufferPtr&, ActivateSessionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ActivateSessionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CloseSessionRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("CloseSessionRequest");
}
void BinaryCodec::encode(DataBufferPtr&, CloseSessionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CloseSessionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, BrowseRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("BrowseRequest");
}
void BinaryCodec::encode(DataBufferPtr&, BrowseResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<BrowseRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, BrowseNextRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("BrowseNextRequest");
}
void BinaryCodec::encode(DataBufferPtr&, BrowseNextResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<BrowseNextRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, TranslateBrowsePathsToNodeIdsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, TranslateBrowsePathsToNodeIdsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<TranslateBrowsePathsToNodeIdsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, ReadRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("ReadRequest");
}
void BinaryCodec::encode(DataBufferPtr&, ReadResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ReadRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, WriteRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("WriteRequest");
}
void BinaryCodec::encode(DataBufferPtr&, WriteResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<WriteRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, HistoryReadRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("HistoryReadRequest");
}
void BinaryCodec::encode(DataBufferPtr&, HistoryReadResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<HistoryReadRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, HistoryUpdateRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("HistoryUpdateRequest");
}
void BinaryCodec::encode(DataBufferPtr&, HistoryUpdateResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<HistoryUpdateRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CreateSubscriptionRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("CreateSubscriptionRequest");
}
void BinaryCodec::encode(DataBufferPtr&, CreateSubscriptionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CreateSubscriptionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, ModifySubscriptionRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, ModifySubscriptionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ModifySubscriptionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, DeleteSubscriptionsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("DeleteSubscriptionsRequest");
}
void BinaryCodec::encode(DataBufferPtr&, DeleteSubscriptionsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<DeleteSubscriptionsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, TransferSubscriptionsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, TransferSubscriptionsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<TransferSubscriptionsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, SetPublishingModeRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, SetPublishingModeResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<SetPublishingModeRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, PublishRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("PublishRequest");
}
void BinaryCodec::encode(DataBufferPtr&, PublishResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<PublishRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, RepublishRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, RepublishResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<RepublishRequest>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<RepublishResponse>&) {}

void BinaryCodec::encode(DataBufferPtr&, CreateMonitoredItemsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("CreateMonitoredItemsRequest");
}
void BinaryCodec::encode(DataBufferPtr&, CreateMonitoredItemsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CreateMonitoredItemsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, DeleteMonitoredItemsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("DeleteMonitoredItemsRequest");
}
void BinaryCodec::encode(DataBufferPtr&, DeleteMonitoredItemsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<DeleteMonitoredItemsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, ModifyMonitoredItemsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, ModifyMonitoredItemsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ModifyMonitoredItemsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, SetMonitoringModeRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, SetMonitoringModeResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<SetMonitoringModeRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, SetTriggeringRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, SetTriggeringResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<SetTriggeringRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CallRequest&, std::shared_ptr<SymmetricCryptoContext>&) {
    throwNoEncoder("CallRequest");
}
void BinaryCodec::encode(DataBufferPtr&, CallResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CallRequest>&) {}

void BinaryCodec::encodeHeader(DataBufferPtr&, ChannelSecurityToken&, uint32_t&) {
    throwNoEncoder("the chunk header");
}

void BinaryCodec::encode(DataBufferPtr&, UpdateDataDetails&) {
    throwNoEncoder("UpdateDataDetails");
}

void BinaryCodec::encode(DataBufferPtr&, const CallMethodRequest&) {
    throwNoEncoder("CallMethodRequest");
}

void BinaryCodec::encode(DataBufferPtr&, const WriteValue&) {
    throwNoEncoder("WriteValue");
}

} // namespace TEV::OpcUa
