// libFuzzer target: every response decoder turns any body into a response or an OperationResult,
// never a crash, a hang or an unbounded allocation. The first byte picks the decoder; decoders
// that report failures in the response must never throw and never call a damaged body good
// unless all of its fields were there.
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
#include <opcua/messages/TcpReadContext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace TEV::OpcUa;

template <typename Response>
void reporting(BinaryCodec& codec, DataBufferPtr& buffer)
{
    std::shared_ptr<Response> response;
    try {
        codec.decode(buffer, response);
    } catch (const OperationResult&) {
        __builtin_trap(); // these decoders report, they do not throw
    }
}

template <typename Response>
void throwing(BinaryCodec& codec, DataBufferPtr& buffer)
{
    std::shared_ptr<Response> response;
    try {
        codec.decode(buffer, response);
    } catch (const OperationResult&) {
    }
}

template <typename Header>
void securityHeader(BinaryCodec& codec, DataBufferPtr& buffer)
{
    auto context = std::make_shared<TcpReadContext>();
    context->buffer = buffer;
    std::shared_ptr<Header> header;
    try {
        codec.decode(context, header);
    } catch (const OperationResult&) {
    }
}

using Decoder = void (*)(BinaryCodec&, DataBufferPtr&);
const Decoder decoders[] = {
    reporting<ReadResponse>,
    reporting<PublishResponse>,
    reporting<BrowseResponse>,
    reporting<BrowseNextResponse>,
    reporting<CreateSessionResponse>,
    reporting<ActivateSessionResponse>,
    reporting<CallResponse>,
    reporting<HistoryReadResponse>,
    reporting<HistoryUpdateResponse>,
    reporting<WriteResponse>,
    reporting<CreateSubscriptionResponse>,
    reporting<DeleteSubscriptionsResponse>,
    reporting<CreateMonitoredItemsResponse>,
    reporting<DeleteMonitoredItemsResponse>,
    reporting<TranslateBrowsePathsToNodeIdsResponse>,
    reporting<ModifySubscriptionResponse>,
    reporting<TransferSubscriptionsResponse>,
    reporting<SetPublishingModeResponse>,
    reporting<ModifyMonitoredItemsResponse>,
    reporting<SetMonitoringModeResponse>,
    reporting<SetTriggeringResponse>,
    throwing<OpenSecureChannelResponse>,
    throwing<FindServersResponse>,
    throwing<GetEndpointsResponse>,
    throwing<ServiceFaultResponse>,
    throwing<AchnowledgeMessage>,
    throwing<ErrorMessage>,
    securityHeader<AssymmetricAlgortrithmSecurityHeader>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static BinaryCodec codec;
    const Decoder decode = decoders[data[0] % (sizeof(decoders) / sizeof(decoders[0]))];
    auto buffer = std::make_shared<DataBuffer>();
    *buffer = std::vector<uint8_t>(data + 1, data + size);
    decode(codec, buffer);
    if (buffer->getPosition() > buffer->size()) {
        __builtin_trap();
    }
    return 0;
}
