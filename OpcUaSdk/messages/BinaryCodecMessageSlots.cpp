// The codec slots that belong to messages the client never sends or receives: the response
// encoders and request decoders do nothing, as do the encoders of requests the library never
// sends. The request encoders are in BinaryCodecRequests.cpp.
#include <opcua/messages/BinaryCodec.h>

namespace TEV::OpcUa {

// An empty body returns normally: nothing is added to the buffer and no exception is thrown, so a
// caller sees no difference from success except that the buffer has not grown. The parameters have
// no names because nothing uses them.
void BinaryCodec::encode(DataBufferPtr&, OpenSecureChannelResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
// This decoder takes the request object itself, while the other request decoders take a shared
// pointer. The object keeps the field values it came with, and the read position of the buffer
// does not move.
void BinaryCodec::decode(DataBufferPtr&, OpenSecureChannelRequest&) {}

void BinaryCodec::encode(DataBufferPtr&, FindServersResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
// The pointer is passed by reference so that a decoder could create the message, but nothing is
// assigned here. A null pointer stays null, and a caller has to test it before using it.
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<FindServersRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, GetEndpointsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<GetEndpointsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CloseSecureChannelResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CloseSecureChannelRequest>&) {}

// The crypto context is neither read nor replaced, so calling a slot like this one has no effect
// on the keys or state it holds.
void BinaryCodec::encode(DataBufferPtr&, CreateSessionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CreateSessionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, ActivateSessionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ActivateSessionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CloseSessionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CloseSessionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, BrowseResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<BrowseRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, BrowseNextResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<BrowseNextRequest>&) {}

// For this service the request encoder is empty too. To start sending the request, replace this
// body or remove it when the real encoder is put in another source file; two definitions of the
// same overload would break the build.
void BinaryCodec::encode(DataBufferPtr&, TranslateBrowsePathsToNodeIdsRequest&,
                         std::shared_ptr<SymmetricCryptoContext>&)
{}
void BinaryCodec::encode(DataBufferPtr&, TranslateBrowsePathsToNodeIdsResponse&,
                         std::shared_ptr<SymmetricCryptoContext>&)
{}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<TranslateBrowsePathsToNodeIdsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, ReadResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ReadRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, WriteResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<WriteRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, HistoryReadResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<HistoryReadRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, HistoryUpdateResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<HistoryUpdateRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, CreateSubscriptionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CreateSubscriptionRequest>&) {}

// Encoding a change to a subscription yields no bytes, unlike creating or deleting one, where just
// the response encoder and the request decoder are empty here.
void BinaryCodec::encode(DataBufferPtr&, ModifySubscriptionRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, ModifySubscriptionResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ModifySubscriptionRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, DeleteSubscriptionsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<DeleteSubscriptionsRequest>&) {}

// The request encoder is empty here and for SetPublishingMode below, so neither call puts a
// message body into the buffer.
void BinaryCodec::encode(DataBufferPtr&, TransferSubscriptionsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, TransferSubscriptionsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<TransferSubscriptionsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, SetPublishingModeRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, SetPublishingModeResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<SetPublishingModeRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, PublishResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<PublishRequest>&) {}

// Republish has all four slots empty: both encoders and both decoders.
void BinaryCodec::encode(DataBufferPtr&, RepublishRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, RepublishResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<RepublishRequest>&) {}
// The one response decoder in this group of empty slots. It consumes no bytes and leaves the
// pointer as it was, so a caller cannot take a non-null pointer as a sign that a response was
// read.
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<RepublishResponse>&) {}

void BinaryCodec::encode(DataBufferPtr&, CreateMonitoredItemsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CreateMonitoredItemsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, DeleteMonitoredItemsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<DeleteMonitoredItemsRequest>&) {}

// Of the monitored item services, changing items, setting their mode and linking triggers have
// empty request encoders. Creating and deleting items do not appear here with one.
void BinaryCodec::encode(DataBufferPtr&, ModifyMonitoredItemsRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, ModifyMonitoredItemsResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<ModifyMonitoredItemsRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, SetMonitoringModeRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, SetMonitoringModeResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<SetMonitoringModeRequest>&) {}

void BinaryCodec::encode(DataBufferPtr&, SetTriggeringRequest&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::encode(DataBufferPtr&, SetTriggeringResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<SetTriggeringRequest>&) {}

// Call follows the common pattern: the response encoder and request decoder are empty, and the
// overload is chosen at compile time from the message type alone.
void BinaryCodec::encode(DataBufferPtr&, CallResponse&, std::shared_ptr<SymmetricCryptoContext>&) {}
void BinaryCodec::decode(DataBufferPtr&, std::shared_ptr<CallRequest>&) {}

} // namespace TEV::OpcUa
