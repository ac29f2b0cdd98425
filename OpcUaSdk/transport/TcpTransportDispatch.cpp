/*
 * Turns a received message body into a typed response, hands it to the callback registered for
 * that type, and keeps the table of symmetric keys by token id. decodeAndDispatch picks the
 * decoder from the type id, stamps the request id on the result and passes it through
 * dispatchResponse to deliverResponse, which decides whether the callback may still run. Service
 * faults go through dispatchServiceFault first. A message that yields no response becomes a
 * locally built fault for its request. The key table, the current token and the secure channel id
 * are updated together under the mutex.
 */
#include <opcua/transport/TcpTransport.h>

#include "CodecCalls.h"

#include <opcua/messages/Codec.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>

#include <spdlog/spdlog.h>

#include <chrono>

namespace TEV::OpcUa {

namespace {

// What the dispatch needs to know of each response type besides its slot.
template <typename Response>
struct DispatchRule {
    // Defaults for a response type without its own rule below: it is dropped once the shutdown
    // flag is set.
    static constexpr bool checksShutdown = true;
    // The single placeholder receives dispatchLocation.
    static constexpr const char* ignoredText = "Response ignored, Transport is not active anymore, at {}";
};

// Each use writes a full specialization, which has to appear before deliverResponse is
// instantiated for that type. The text is parsed only when it is logged, through fmt::runtime, so
// a wrong placeholder does not stop the build.
#define TEV_OPCUA_DISPATCH_RULE(Response, shutdownChecked, text)                                                       \
    template <>                                                                                                        \
    struct DispatchRule<Response> {                                                                                    \
        static constexpr bool checksShutdown = shutdownChecked;                                                        \
        static constexpr const char* ignoredText = text;                                                               \
    };

// With false as second argument deliverResponse skips the shutdown flag. In this list that holds
// for the OpenSecureChannel and FindServers responses, which still reach their callback during a
// shutdown as long as the parent watch can be locked.
TEV_OPCUA_DISPATCH_RULE(OpenSecureChannelResponse, false,
                        "OpenSecureChannel response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(CloseSecureChannelResponse, true,
                        "CloseSecureChannel response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(ServiceFaultResponse, true,
                        "ServiceFault response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(FindServersResponse, false,
                        "FindServers response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(GetEndpointsResponse, true,
                        "GetEndpoints response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(CreateSessionResponse, true,
                        "CreateSession response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(ActivateSessionResponse, true,
                        "ActivateSession response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(CloseSessionResponse, true,
                        "CloseSession response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(BrowseResponse, true, "Browse response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(BrowseNextResponse, true, "BrowseNext response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(TranslateBrowsePathsToNodeIdsResponse, true,
                        "TranslateBrowsePathsToNodeIds esponse ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(ReadResponse, true, "Read response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(WriteResponse, true, "Write response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(HistoryReadResponse, true,
                        "HistoryRead response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(HistoryUpdateResponse, true,
                        "HistoryUpdate response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(CreateSubscriptionResponse, true,
                        "CreateSubscription resposne ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(ModifySubscriptionResponse, true,
                        "ModifySubscription response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(DeleteSubscriptionsResponse, true,
                        "DeleteSubscriptions response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(TransferSubscriptionsResponse, true,
                        "TransferSubscriptions response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(SetPublishingModeResponse, true,
                        "SetPublishingMode response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(PublishResponse, true, "Publish reponse ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(RepublishResponse, true, "Republish response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(CreateMonitoredItemsResponse, true,
                        "CreateMonitoredItems response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(ModifyMonitoredItemsResponse, true,
                        "ModifyMonitoredItems response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(DeleteMonitoredItemsResponse, true,
                        "DeleteMonitoredItems response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(SetTriggeringResponse, true,
                        "SetTriggering response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(SetMonitoringModeResponse, true,
                        "SetMonitoringMode response ignored, Transport is not active anymore, at {}")
TEV_OPCUA_DISPATCH_RULE(CallResponse, true, "Call response ignored, Transport is not active anymore, at {}")
#undef TEV_OPCUA_DISPATCH_RULE

// Location numbers of the dispatching statements, for the "at {}" of the ignored-response lines.
constexpr int dispatchLocation = 2101;

// Token lifetimes are milliseconds in an Int32; a quarter more than the largest does not fit in
// 32 bits, so the sum is formed in 64 bits.
DateTime tokenExpiry(const ChannelSecurityToken& token)
{
    // Multiplying before dividing keeps the fraction until the end: 3600000 ms becomes 18000000 /
    // 4 = 4500000 ms, so a token of one hour counts as expired 75 minutes after CreatedAt. The
    // largest Int32, 2147483647, gives 2684354558.
    const int64_t graceMs = static_cast<int64_t>(token.RevisedLifetime) * 5 / 4;
    return token.CreatedAt + std::chrono::milliseconds(graceMs);
}

} // namespace

// Common last step of the dispatchResponse overloads. The tests run in a fixed order: no response,
// no callback, shutdown, parent gone. The first one that applies ends the delivery without an
// exception, so the read loop goes on either way.
template <typename Response>
void TcpTransport::deliverResponse(const std::shared_ptr<ResponseCallback<Response>>& callback,
                                   std::shared_ptr<Response>& response)
{
    using Rule = DispatchRule<Response>;
    // A compile-time constant, so the additional log lines exist only in the OpenSecureChannel
    // instantiation.
    constexpr bool isOpenSecureChannel = std::is_same_v<Response, OpenSecureChannelResponse>;
    if (!response) {
        return;
    }
    // A slot holding a function object without a target counts as empty.
    if (!callback || !*callback) {
        // The response was tested above, so its header can be read here even though there is
        // nobody to notify.
        if constexpr (isOpenSecureChannel) {
            spdlog::error(
                "{}: Not notifying the connection about receiving OpenSecureChannel response with id = {} and "
                "handle = {} (no callback function is defined).",
                name, response->header.requestId, response->header.requestHandle);
        }
        return;
    }
    // Rule::checksShutdown comes first, so for types that opt out the flag is not even read.
    if (Rule::checksShutdown && getShutdownFlag()) {
        return;
    }
    // The locked pointer is held until the function returns. The parent's watch therefore cannot
    // be destroyed while the callback is running.
    const std::shared_ptr<LifeTimeWatch> parent = parentLifeTimeWatch.lock();
    if (!parent) {
        spdlog::debug(fmt::runtime(Rule::ignoredText), dispatchLocation);
        return;
    }
    if constexpr (isOpenSecureChannel) {
        spdlog::trace("{}: notifying the connection about receiving of the OpenSecureChannel response ...", name);
    }
    (*callback)(response);
    if constexpr (isOpenSecureChannel) {
        spdlog::trace("{}: done notifying the connection about receiving of the OpenSecureChannel response ...", name);
    }
}

// Pastes the type name onto "callback" to find the slot: BrowseResponse is delivered through
// callbackBrowseResponse. A type added to the list therefore needs a member of exactly that name
// as well as a matching declaration of dispatchResponse.
#define TEV_OPCUA_DEFINE_DISPATCH(Response)                                                                            \
    void TcpTransport::dispatchResponse(std::shared_ptr<Response>& response)                                           \
    {                                                                                                                  \
        deliverResponse(callback##Response, response);                                                                 \
    }
TEV_OPCUA_TRANSPORT_RESPONSES(TEV_OPCUA_DEFINE_DISPATCH)
#undef TEV_OPCUA_DEFINE_DISPATCH

void TcpTransport::dispatchServiceFault(std::shared_ptr<ServiceFaultResponse>& response,
                                        uint32_t sequenceHeaderRequestId)
{
    // A decoder that produced no fault ends here, which is why the ServiceFault case of
    // decodeAndDispatch passes its result on without a test.
    if (!response) {
        return;
    }
    // Logged before the id is overwritten below, so that the id decoded from the body and the one
    // from the sequence header can be compared.
    spdlog::warn("[{}]: Service Fault response received for request with id {} (sequence header id = {})", name,
                 response->header.requestId, sequenceHeaderRequestId);
    // From here on the sequence header's id is the one that counts, because it names the request
    // this message answers. The callback sees this id and not the one from the body.
    response->header.requestId = sequenceHeaderRequestId;
    if (!callbackServiceFaultResponse || getShutdownFlag()) {
        return;
    }
    if (sequenceHeaderRequestId == lastSentRequestId.load()) {
        spdlog::warn("{}: ServiceFault response is ignored based on its id {} being equal to the last sent "
                     "CloseSecureChannel request's id.",
                     name, sequenceHeaderRequestId);
        return;
    }
    dispatchResponse(response);
}

namespace {

// Decodes the rest of the message as one concrete type and delivers it. The read position must
// already be behind the type id, which handleMessageChunk consumes before it calls
// decodeAndDispatch. The result is true even when decoding yields nothing, since the type itself
// was known.
template <typename Response>
bool decodeAndDeliver(TcpTransport& transport, Codec& codec, DataBufferPtr& message, uint32_t requestId,
                      RequestResponseTypeId typeId)
{
    std::shared_ptr<Response> response;
    CodecCalls::decodeResponse(codec, message, response);
    if (!response) {
        // A decoder that yields nothing (Republish) leaves nothing to deliver, but the request
        // still gets its answer.
        spdlog::trace("[{}]: Received {}, id = {}, service result unknown", transport.getName(), Utils::getName(typeId),
                      requestId);
        transport.failUndeliverableResponse(Utils::getName(typeId), requestId);
        return true;
    }
    // The request id comes from the chunk's sequence header and replaces whatever the decoder left
    // in the response header. It has to be set before the dispatch, as the callback reads the same
    // object.
    response->header.requestId = requestId;
    // Copied before the dispatch because the callback shares the response object and may change
    // it; the trace line below should show what the server sent.
    const StatusCode serviceResult = response->header.serviceResult;
    transport.dispatchResponse(response);
    spdlog::trace("[{}]: Received {}, id = {}, service result = {}", transport.getName(), Utils::getName(typeId),
                  requestId, StatusCodeUtil::toString(serviceResult, true));
    return true;
}

} // namespace

// Returns false only for a type id without a case, and by then the request has already been
// failed. Callers need not answer it again, and handleMessageChunk ignores the result. Exceptions
// thrown while decoding pass through to the caller.
bool TcpTransport::decodeAndDispatch(RequestResponseTypeId typeId, DataBufferPtr& message, uint32_t requestId)
{
    switch (typeId) {
    // Kept out of the macro list because a fault needs the additional handling in
    // dispatchServiceFault, which also sets the request id.
    case RequestResponseTypeId::ServiceFault: {
        std::shared_ptr<ServiceFaultResponse> response;
        CodecCalls::decodeResponse(*codec, message, response);
        dispatchServiceFault(response, requestId);
        return true;
    }
// Works only where the enumerator and the response class have the same name.
#define TEV_OPCUA_DISPATCH_CASE(Response)                                                                              \
    case RequestResponseTypeId::Response:                                                                              \
        return decodeAndDeliver<Response>(*this, *codec, message, requestId, typeId);
        TEV_OPCUA_DISPATCH_CASE(OpenSecureChannelResponse)
        TEV_OPCUA_DISPATCH_CASE(CloseSecureChannelResponse)
        TEV_OPCUA_DISPATCH_CASE(FindServersResponse)
        TEV_OPCUA_DISPATCH_CASE(GetEndpointsResponse)
        TEV_OPCUA_DISPATCH_CASE(CreateSessionResponse)
        TEV_OPCUA_DISPATCH_CASE(ActivateSessionResponse)
        TEV_OPCUA_DISPATCH_CASE(CloseSessionResponse)
        TEV_OPCUA_DISPATCH_CASE(BrowseResponse)
        TEV_OPCUA_DISPATCH_CASE(BrowseNextResponse)
        TEV_OPCUA_DISPATCH_CASE(ReadResponse)
        TEV_OPCUA_DISPATCH_CASE(WriteResponse)
        TEV_OPCUA_DISPATCH_CASE(HistoryReadResponse)
        TEV_OPCUA_DISPATCH_CASE(HistoryUpdateResponse)
        TEV_OPCUA_DISPATCH_CASE(CreateSubscriptionResponse)
        TEV_OPCUA_DISPATCH_CASE(ModifySubscriptionResponse)
        TEV_OPCUA_DISPATCH_CASE(DeleteSubscriptionsResponse)
        TEV_OPCUA_DISPATCH_CASE(TransferSubscriptionsResponse)
        TEV_OPCUA_DISPATCH_CASE(SetPublishingModeResponse)
        TEV_OPCUA_DISPATCH_CASE(PublishResponse)
        TEV_OPCUA_DISPATCH_CASE(RepublishResponse)
        TEV_OPCUA_DISPATCH_CASE(CreateMonitoredItemsResponse)
        TEV_OPCUA_DISPATCH_CASE(ModifyMonitoredItemsResponse)
        TEV_OPCUA_DISPATCH_CASE(DeleteMonitoredItemsResponse)
        TEV_OPCUA_DISPATCH_CASE(SetTriggeringResponse)
        TEV_OPCUA_DISPATCH_CASE(SetMonitoringModeResponse)
        TEV_OPCUA_DISPATCH_CASE(CallResponse)
#undef TEV_OPCUA_DISPATCH_CASE
    case RequestResponseTypeId::TranslateNodeIdsResponse:
        // Written out because the enumerator and the class are named differently, so the macro
        // cannot produce this case.
        return decodeAndDeliver<TranslateBrowsePathsToNodeIdsResponse>(*this, *codec, message, requestId, typeId);
    default:
        // The number is added to the name so that the log also identifies type ids which the name
        // alone does not tell apart.
        failUndeliverableResponse(fmt::format("{} ({})", Utils::getName(typeId), static_cast<uint32_t>(typeId)),
                                  requestId);
        return false;
    }
}

// Ends a request whose answer cannot be turned into a response object: an unknown type id, one
// that is not numeric in namespace 0, or a decoder that yields nothing. The caller gets a locally
// built ServiceFaultResponse with BadDecodingError, and the connection stays up.
void TcpTransport::failUndeliverableResponse(const std::string& typeText, uint32_t requestId)
{
    spdlog::warn("[{}]: Received a response of type {} for request {}, which names no known response; the request "
                 "fails with BadDecodingError",
                 name, typeText, requestId);
    auto fault = std::make_shared<ServiceFaultResponse>();
    fault->header.serviceResult = StatusCode::BadDecodingError;
    fault->header.requestId = requestId;
    // Goes straight to dispatchResponse, so the comparison with lastSentRequestId in
    // dispatchServiceFault does not apply to this fault.
    dispatchResponse(fault);
}

// Makes the context's token the current one. With token 5 current and token 4 still stored, adding
// token 6 drops 4, keeps 5 unless it has expired, and stores 6. The context must already carry its
// token. A null context changes nothing.
void TcpTransport::AddSymmetricCryptoContext(std::shared_ptr<SymmetricCryptoContext>& context)
{
    if (!context) {
        return;
    }
    std::lock_guard lock(mutex);
    const DateTime now(true);
    // A reference into the context, which the caller's pointer keeps alive, so erasing table
    // entries below cannot invalidate it.
    const ChannelSecurityToken& token = context->getSecurityToken();
    // Kept: the new key set and the one it replaces as current, which the server may still use
    // until that token has expired. Any older one is dropped, so the table stays small whatever
    // the server sends.
    const uint32_t previousTokenId = currentToken.TokenId;
    // Must run before currentToken is overwritten, since it needs the id of the token being
    // replaced. Entries holding a null pointer are removed as well.
    std::erase_if(symmetricContexts, [&](const auto& entry) {
        return !entry.second || entry.first != previousTokenId || tokenExpiry(entry.second->getSecurityToken()) < now;
    });
    // A context already stored under the same token id is replaced.
    symmetricContexts[token.TokenId] = context;
    currentToken = token;
    // checkSecureChannelId compares the following chunks with this value.
    secureChannelId = token.SecureChannelId;
}

// More than a lookup: on a channel without security, asking for token 0 creates and stores an
// empty context, and later calls return that same one. Any other id that is not in the table
// raises BadSecureChannelTokenUnknown, which ends the connection when it is thrown inside the read
// loop.
std::shared_ptr<SymmetricCryptoContext> TcpTransport::GetSymmetricCryptoContext(uint32_t tokenId)
{
    std::lock_guard lock(mutex);
    const auto found = symmetricContexts.find(tokenId);
    if (found != symmetricContexts.end()) {
        return found->second;
    }
    // Token 0 is what chunks carry before the first OpenSecureChannel response; keys for it exist
    // only on a channel without security. Every other id must have been issued by the server.
    if (tokenId == 0 && channelUnprotected()) {
        // Default constructed, with neither token nor nonces, because nothing is signed or
        // encrypted on such a channel.
        auto context = std::make_shared<SymmetricCryptoContext>();
        symmetricContexts[tokenId] = context;
        return context;
    }
    throw OperationResult(StatusCode::BadSecureChannelTokenUnknown,
                          "Failed to find symmetric crypto context for token Id = " + std::to_string(tokenId));
}

void TcpTransport::RemoveSymmetricCryptoContext(uint32_t tokenId)
{
    std::lock_guard lock(mutex);
    // An id that is not in the table is ignored. Whoever still holds the shared pointer can finish
    // with the context.
    symmetricContexts.erase(tokenId);
}

} // namespace TEV::OpcUa
