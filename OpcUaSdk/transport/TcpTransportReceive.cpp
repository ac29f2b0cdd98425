// The read loop of a connection: chunk header, chunk body, handling by message type, reassembly
// of multi-chunk messages and their dispatch.
//
// Every failure of the loop ends the connection with a reported Disconnected carrying the reason:
// a connection that stops reading without saying so would leave its owner waiting forever.
#include <opcua/transport/TcpTransport.h>

#include "CodecCalls.h"

#include <opcua/messages/ChannelSecurityCheck.h>
#include <opcua/messages/Codec.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/messages/TcpMessages.h>
#include <opcua/messages/TcpReadContext.h>
#include <opcua/types/Formatters.h>

#include <boost/asio/read.hpp>

#include <spdlog/spdlog.h>

#include <botan/x509cert.h>

#include <cerrno>
#include <cstring>

namespace TEV::OpcUa {

namespace {

// Sequence numbers may wrap only after this one; the first number after the wrap is below 1024.
constexpr uint32_t lastSequenceNumberBeforeWrap = 4294966271u;
constexpr uint32_t firstSequenceNumbersAfterWrap = 1024;
// Stored as the channel lifetime when the server revises it to 0; it is the largest Int32.
constexpr int32_t unlimitedLifetime = 0x7FFFFFFF;

// The error a read step leaves in the read's error code when it ends the loop on a protocol,
// decoding or security failure; the failure itself is in lastResult.
boost::system::error_code receiveFailure()
{
    // A marker rather than a real I/O error. onReadComplete compares against it to tell a failure
    // found by the handlers from an error of the socket, such as the end of the stream after a
    // close request.
    return boost::system::error_code(EFAULT, boost::system::system_category());
}

bool isType(const MessageHeader& header, TcpMessageType type)
{
    // The enumerator's value is the index into the table, so both must keep the same order.
    // Exactly three bytes are compared; the chunk type is a separate field.
    const std::string& text = MessageHeader::TcpMessageTypes[static_cast<size_t>(type)];
    return std::memcmp(header.MessageType.data(), text.data(), 3) == 0;
}

// The message kind of a type id, Connect (0) for anything that is not a local numeric id of one.
RequestResponseTypeId kindOf(const ExpandedNodeId& typeId)
{
    // Everything that could make the id mean something else is ruled out before getTypeId is
    // asked: another server, a namespace URI, a namespace other than 0, a non-numeric id, or a
    // number above 65535. An id of 70000 therefore counts as Connect.
    if (typeId.serverIndex != 0 || !typeId.namespaceURI.empty() || typeId.nodeId.getNamespaceIndex() != 0 ||
        typeId.nodeId.getIdentifierType() != IdentifierType::Numeric ||
        typeId.nodeId.getIdentifier().numericValue > 0xFFFFu) {
        return RequestResponseTypeId::Connect;
    }
    return typeId.getTypeId();
}

// The decoder reports an abort chunk as an exception, and the start of its text is all that
// separates it from a failed verification. Changing that wording in one place only would turn
// aborts into security failures that end the connection.
bool isAbortReport(const OperationResult& failure) { return failure.text.text.rfind("Abort message received", 0) == 0; }

// Without a certificate the result is an empty string, which checkChannelSecurity then passes on
// as the expected value.
ByteString derOf(const std::shared_ptr<Botan::X509_Certificate>& certificate)
{
    ByteString bytes;
    if (certificate) {
        const std::vector<uint8_t> der = certificate->BER_encode();
        bytes.assign(der.begin(), der.end());
    }
    return bytes;
}

} // namespace

void TcpTransport::start_read_message_header(std::shared_ptr<TcpReadContext> context)
{
    startRead(std::move(context), true);
}

void TcpTransport::start_read_message_body(std::shared_ptr<TcpReadContext> context)
{
    startRead(std::move(context), false);
}

// One read either fills the 8-byte message header or the rest of the chunk behind it.
void TcpTransport::startRead(std::shared_ptr<TcpReadContext> context, bool header)
{
    // The test of the socket and the start of the read happen under one lock, because
    // handleChannelClose clears socketReady under the same mutex.
    std::unique_lock lock(mutex);
    if (socketReady && socket) {
        readIdle = false;
        // Remembers which connection the read belongs to; onReadComplete compares it with the
        // watch in use by then.
        std::weak_ptr<LifeTimeWatch> watch = ioLifeTimeWatch;
        const std::size_t offset = header ? 0 : 8;
        // async_read completes when the given range is full or an error occurs, so the handlers do
        // not see partial headers or bodies. A header read covers the whole buffer, which must
        // therefore be 8 bytes long at that moment. The lambda's copy of the context keeps the
        // buffer alive during the read.
        boost::asio::async_read(
            *socket, boost::asio::buffer(context->buffer->data() + offset, context->buffer->size() - offset),
            guardedHandler(
                [context, watch, header](TcpTransport& transport, const boost::system::error_code& completion,
                                         std::size_t bytes) {
                    transport.onReadComplete(context, watch, completion, bytes, header);
                },
                "I/O callback ignored, Transport is not active anymore, at {}", header ? 1301 : 1302));
    } else if (header) {
        spdlog::info("{}: stopping to read next message header, not connected.", name);
    } else {
        spdlog::error("{}: stopping to read next message body, not connected.", name);
    }
    // Released before the notification so that a woken thread can take the mutex at once.
    lock.unlock();
    ioCondition->notify_all();
}

// Drives the loop: it lets the header or body handler judge the read, then starts the other kind
// of read or lets the loop end. The handler may replace ec with the receiveFailure marker, which
// decides below how the end is reported.
void TcpTransport::onReadComplete(std::shared_ptr<TcpReadContext> context, const std::weak_ptr<LifeTimeWatch>& watch,
                                  const boost::system::error_code& completion, std::size_t bytes, bool isHeader)
{
    boost::system::error_code ec = completion;
    const bool readNext =
        isHeader ? handle_read_message_header(context, ec, bytes) : handle_read_message_body(context, ec, bytes);
    bool closeAnswered = false;
    uint32_t closeRequestId = 0;
    std::shared_ptr<LifeTimeWatch> current;
    {
        // A disconnect while the chunk was handled has already reported the end of the connection.
        std::lock_guard lock(mutex);
        // The watch must still be the one in use. After a reconnect the old watch may still be
        // lockable, yet this read has no business with the new connection.
        current = watch.lock();
        if (!current || current != ioLifeTimeWatch) {
            return;
        }
        // The server answers CloseSecureChannel by closing the socket; that end of the stream
        // may arrive before the write of the request reports its completion.
        closeAnswered = !readNext && ec && ec != receiveFailure() && channelClosePending;
        closeRequestId = channelCloseRequestId;
    }
    if (closeAnswered) {
        spdlog::debug("{}: connection closed by the server after CloseSecureChannel request.", name);
        // Called without the mutex, which handleChannelClose takes itself. The empty error code
        // makes the outcome Good, although the read ended with an error.
        handleChannelClose(closeRequestId, nullptr, boost::system::error_code(), 0);
        return;
    }
    // Tells onReadOrWriteComplete that the reason is a handler's finding and is already in
    // lastResult.
    const bool failed = !readNext && ec == receiveFailure();
    // A connect attempt begun since this check (the owner reconnects as soon as it hears of the
    // end) is not this connection's to end.
    const bool usable = onReadOrWriteComplete(false, ec, bytes, failed, current);
    // Both must hold: the handler wants more data, and the connection was still usable after the
    // completion was reported.
    if (readNext && usable) {
        if (isHeader) {
            start_read_message_body(context);
        } else {
            start_read_message_header(context);
        }
    } else {
        if (isHeader) {
            spdlog::debug("{}: not reading next message body", name);
        } else {
            spdlog::debug("{}: not reading next message header", name);
        }
    }
}

// Records the reason in lastResult and puts the marker into ec. The caller still has to return
// false to stop the loop.
void TcpTransport::failReceive(boost::system::error_code& ec, const OperationResult& failure)
{
    std::lock_guard lock(mutex);
    transportState.lastResult = failure;
    ec = receiveFailure();
}

bool TcpTransport::handle_read_message_header(std::shared_ptr<TcpReadContext> context, boost::system::error_code& ec,
                                              std::size_t)
{
    if (ec) {
        return false;
    }
    // The socket wrote directly into the buffer's memory, so the read position has to be set to
    // the start by hand.
    context->buffer->setPosition(0);
    // Clears the header of the previous chunk before the new one is decoded.
    context->messageHeader.reset();
    codec->decode(context->buffer, context->messageHeader);
    const uint32_t size = context->messageHeader->MessageSize;
    spdlog::trace("{}: received header for message with size {} bytes.", name, size);

    std::unique_lock lock(mutex);
    bool readBody = false;
    // The connection may have been taken down while the read was under way. No failure is recorded
    // then, because ec stays empty.
    if (!socketReady) {
        spdlog::error("{}: stopping to read next message header, not connected.", name);
    } else if (size <= 8) {
        context->buffer->resize(8, 0);
        // The declared size includes the 8 header bytes, so 8 means an empty body and less is
        // impossible. Without this test the body read would get a length of zero, or one that
        // wraps around.
        failReceive(ec, OperationResult(
                            StatusCode::BadTcpMessageTypeInvalid,
                            fmt::format("Received a chunk without a body (declared size {} bytes) at {}", size, 1311)));
    } else if (size > negotiatedSettings.receiveBufferSize) {
        spdlog::critical("{}: Message chunk is too large, {} vs. max. size {}. This could happen when network packets "
                         "were tampered with.",
                         name, size, negotiatedSettings.receiveBufferSize);
        // Tested before the buffer grows, so a declared size cannot make it larger than the
        // negotiated receive buffer. A size equal to the limit is accepted.
        failReceive(ec, OperationResult(StatusCode::BadTcpMessageTooLarge,
                                        fmt::format("Message chunk is too large, {} vs. max. size {} at {}", size,
                                                    negotiatedSettings.receiveBufferSize, 1312)));
    } else {
        // The header bytes stay at the front and the body goes behind them: for a declared size of
        // 100, startRead asks for 92 bytes at offset 8.
        context->buffer->resize(size, 0);
        readBody = true;
    }
    lock.unlock();
    ioCondition->notify_all();
    return readBody;
}

// Sends a complete chunk to the handler for its message type. The handlers report problems by
// throwing, and the catch blocks here turn that into lastResult and the failure marker. True means
// that the next header may be read.
bool TcpTransport::handle_read_message_body(std::shared_ptr<TcpReadContext> context, boost::system::error_code& ec,
                                            std::size_t bytes)
{
    if (ec) {
        return false;
    }
    try {
        const MessageHeader& header = *context->messageHeader;
        // Skips the header, which was decoded in the previous step.
        context->buffer->setPosition(8);
        if (isType(header, TcpMessageType::ACK)) {
            if (!handleAcknowledge(context)) {
                // The handler reports a refusal by its return value alone, so the marker is set
                // here; otherwise ec would be empty and the end would not count as a failure.
                ec = receiveFailure();
                return false;
            }
            // Prepares the context for the next header, as the other handlers do when they are
            // finished with a message.
            context->reset();
            return true;
        }
        if (isType(header, TcpMessageType::ERR)) {
            handleErrorMessage(context, ec);
            return false;
        }
        if (isType(header, TcpMessageType::OPN)) {
            return handleOpenSecureChannelChunk(context);
        }
        if (isType(header, TcpMessageType::MSG)) {
            return handleMessageChunk(context, bytes);
        }
        if (isType(header, TcpMessageType::CLO)) {
            handleCloseChunk(context);
            // The handler has stored the reason in lastResult. A close chunk ends the loop even
            // when it was perfectly valid.
            ec = receiveFailure();
            return false;
        }
        // A client never receives a Hello; anything else is not UA TCP at all.
        const std::string type(header.MessageType.data(), 3);
        // Caught just below and recorded like any failure of the handlers.
        throw OperationResult(StatusCode::BadTcpMessageTypeInvalid,
                              fmt::format("Received a message of type \"{}\" from the server at {}",
                                          isType(header, TcpMessageType::HEL) ? std::string("HEL") : type, 1321));
    } catch (const OperationResult& failure) {
        failReceive(ec, failure);
        return false;
    } catch (const std::exception& failure) {
        // The cryptographic library reports undecryptable blocks with its own exceptions.
        failReceive(ec,
                    OperationResult(StatusCode::BadSecurityChecksFailed,
                                    fmt::format("Failed to decode a received chunk: {} at {}", failure.what(), 1322)));
        return false;
    }
}

// Stores the server's own error as the reason for the end of the connection, with its text if one
// was sent. No failReceive is needed, since lastResult, the flag and ec are set here under one
// lock.
void TcpTransport::handleErrorMessage(std::shared_ptr<TcpReadContext>& context, boost::system::error_code& ec)
{
    std::shared_ptr<ErrorMessage> error;
    codec->decode(context->buffer, error);
    const auto code = static_cast<StatusCode>(error->Error);
    std::string text = fmt::format("Received OPC UA ERR message from server: code = 0x{:x} [{}]", error->Error,
                                   OperationResult(code).toString());
    if (!error->Reason.empty()) {
        text += ", message = " + error->Reason;
    }
    text += ", location " + std::to_string(1331);
    // An Error message always ends the connection; one carrying a good code must not read as success.
    const StatusCode reported = OperationResult(code).isGood() ? StatusCode::BadUnexpectedError : code;
    std::lock_guard lock(mutex);
    transportState.lastResult = OperationResult(reported, text);
    errorMessageReceived = true;
    ec = receiveFailure();
}

// Accepts the first number whatever it is and after that only the successor, or a number below
// 1024 once the previous one is above 4294966271. After 4294966272 both 4294966273 and 5 are
// accepted; after 4294966271 the number 5 is rejected. OPN, MSG and CLO chunks share this one
// counter, so each accepted chunk must pass through here exactly once.
void TcpTransport::checkSequenceNumber(uint32_t sequenceNumber)
{
    std::lock_guard lock(mutex);
    if (sequenceNumberReceived) {
        const uint32_t previous = lastReceivedSequenceNumber;
        // The largest number has no successor. Its follower 0 is accepted through the wrap rule
        // instead.
        const bool follows = previous != 0xFFFFFFFFu && sequenceNumber == previous + 1;
        const bool wrapped = previous > lastSequenceNumberBeforeWrap && sequenceNumber < firstSequenceNumbersAfterWrap;
        if (!follows && !wrapped) {
            throw OperationResult(
                StatusCode::BadSecurityChecksFailed,
                fmt::format("Received sequence number {} does not follow {} at {}", sequenceNumber, previous, 1341));
        }
    }
    // Updated only after the test, so a rejected number leaves the counter as it was.
    sequenceNumberReceived = true;
    lastReceivedSequenceNumber = sequenceNumber;
}

// The expected id is the one from the last token passed to AddSymmetricCryptoContext.
// handleOpenSecureChannelChunk does its own comparison, because before the first response no id is
// known.
void TcpTransport::checkSecureChannelId(uint32_t channelId)
{
    std::lock_guard lock(mutex);
    if (channelId != secureChannelId) {
        throw OperationResult(StatusCode::BadSecurityChecksFailed,
                              fmt::format("Received a chunk for secure channel {} on secure channel {} at {}",
                                          channelId, secureChannelId, 1342));
    }
}

// Compares the header of an OPN chunk with the policy and certificates configured here, so that
// the server cannot answer with another policy or identity. No result is read, so a mismatch has
// to come as an exception.
void TcpTransport::checkChannelSecurity(const AssymmetricAlgortrithmSecurityHeader& header)
{
    // A Cryptor that protects nothing (never initialised, or policy None) asks for a channel
    // without security.
    const SecurityPolicyId policyId = CodecCalls::leavesChunksUnprotected(cryptor.get())
                                          ? SecurityPolicyId::None
                                          : cryptor->getSecurityPolicy()->getId();
    ExpectedChannelSecurity expected;
    expected.securityPolicyUri = SecurityPolicy::getUriForId(policyId);
    // For policy None both certificates stay empty, so the check expects a header without them.
    if (cryptor && policyId != SecurityPolicyId::None) {
        expected.ownCertificate = derOf(cryptor->getMyCertificate());
        expected.serverCertificate = derOf(cryptor->getHisCertificate());
    }
    ChannelSecurityCheck::check(header, expected);
}

// Handles the answer to an open or renew request: it checks the header, matches the answer with
// the pending request, builds the new keys and then delivers the response. No state of the channel
// is replaced before the checks have passed, apart from the sequence number.
bool TcpTransport::handleOpenSecureChannelChunk(std::shared_ptr<TcpReadContext>& context)
{
    if (context->messageHeader->ChunkType != 'F') {
        throw OperationResult(StatusCode::BadCommunicationError,
                              "OpenSecureChannel response is not single chunk at " + std::to_string(1351));
    }
    std::shared_ptr<AssymmetricAlgortrithmSecurityHeader> header;
    try {
        codec->decode(context, header);
    } catch (const OperationResult& failure) {
        // Whatever the decoder reports becomes one security failure, with the original text kept
        // inside.
        throw OperationResult(StatusCode::BadSecurityChecksFailed,
                              fmt::format("OpenSecureChannel response rejected: {} at {}", failure.toString(), 1352));
    }
    // Comes before the sequence number check, so that a chunk with the wrong policy or certificate
    // cannot advance the counter.
    checkChannelSecurity(*header);
    checkSequenceNumber(header->SequenceNumber);
    {
        std::lock_guard lock(mutex);
        // Each accepted response issues a key set; one nobody asked for is not the server's answer.
        if (!openRequestPending || header->RequestId != openRequestId) {
            // The pending flag is cleared further down once an answer has been accepted, so a
            // second response with the same request id ends here as well.
            throw OperationResult(
                StatusCode::BadSecurityChecksFailed,
                openRequestPending
                    ? fmt::format("Received an OpenSecureChannel response for request {} while request {} waits "
                                  "for one at {}",
                                  header->RequestId, openRequestId, 1357)
                    : fmt::format("Received an OpenSecureChannel response for request {} while no OpenSecureChannel "
                                  "request is pending at {}",
                                  header->RequestId, 1357));
        }
        // A renewal keeps the channel the first response opened.
        if (secureChannelId != 0 && header->SecureChannelId != secureChannelId) {
            throw OperationResult(StatusCode::BadSecurityChecksFailed,
                                  fmt::format("OpenSecureChannel response for secure channel {} on secure channel {} "
                                              "at {}",
                                              header->SecureChannelId, secureChannelId, 1353));
        }
    }

    const RequestResponseTypeId typeId = kindOf(header->TypeId);
    if (typeId != RequestResponseTypeId::OpenSecureChannelResponse) {
        throw OperationResult(StatusCode::BadCommunicationError,
                              typeId == RequestResponseTypeId::OpenSecureChannelRequest
                                  ? "Received unexpected OpenSecureChannel Request at " + std::to_string(1354)
                                  : "Message with type OPN has invalid typeId at " + std::to_string(1355));
    }

    std::shared_ptr<OpenSecureChannelResponse> response;
    codec->decode(context->buffer, response);
    response->header.requestId = header->RequestId;
    ChannelSecurityToken& token = response->securityToken;
    // The channel id stands in the chunk header and again in the token. They must agree, because
    // AddSymmetricCryptoContext takes the token's id as the one later chunks are checked against.
    if (token.SecureChannelId != header->SecureChannelId) {
        throw OperationResult(StatusCode::BadSecurityChecksFailed,
                              fmt::format("OpenSecureChannel response issues a token for secure channel {} in a chunk "
                                          "of secure channel {} at {}",
                                          token.SecureChannelId, header->SecureChannelId, 1356));
    }

    const DateTime now(true);
    spdlog::info("[{}]: OpenSecureChannel Response received, request id = {}, channel id = {}, token id = {}, header "
                 "timestamp = {}, token timestamp = {}, current time = {}, lifetime = {}",
                 name, header->RequestId, token.SecureChannelId, token.TokenId, response->header.timestamp.toString(),
                 token.CreatedAt.toString(), now.toString(), token.RevisedLifetime);
    // Token expiry is measured on this machine's clock, whatever the server's clock says.
    response->header.timestamp = now;
    // The token is a reference into the response, so the callback sees the local time too. It must
    // be set before the key context is built from the token, as tokenExpiry counts from CreatedAt.
    token.CreatedAt = now;

    std::shared_ptr<SecurityPolicy> policy = cryptor ? cryptor->getSecurityPolicy() : nullptr;
    // Policy and cryptor are dereferenced only if channelUnprotected returns false, so that
    // function has to return true when there is no cryptor.
    const SecurityMode mode = channelUnprotected() ? SecurityMode::noneSecureMode()
                                                   : SecurityMode(policy->getId(), cryptor->getMessageSecurityMode());
    auto keys = std::make_shared<SymmetricCryptoContext>(token, policy, mode);
    // Both nonces must be in place before initialize, because the symmetric keys are derived from
    // them.
    keys->serverNonce = response->serverNonce;
    {
        std::lock_guard lock(mutex);
        keys->clientNonce = clientNonce;
    }
    keys->initialize();
    // Stored before the response is dispatched: the callback may send its first request right away
    // and needs the new keys. No lock is held here, since the function takes the mutex itself.
    AddSymmetricCryptoContext(keys);
    {
        std::lock_guard lock(mutex);
        openRequestPending = false;
        secureChannelOpen = true;
        // A revised lifetime of 0 is stored as 2147483647; a value such as 3600000 is kept
        // unchanged.
        negotiatedSettings.secureChannelLifetime = token.RevisedLifetime == 0
                                                       ? static_cast<uint32_t>(unlimitedLifetime)
                                                       : static_cast<uint32_t>(token.RevisedLifetime);
    }
    dispatchResponse(response);
    context->reset();
    return true;
}

// Guards the chunk kinds that need symmetric keys. The chunk kind and the location appear only in
// the error text.
void TcpTransport::checkChannelOpen(const char* chunkKind, int location)
{
    std::lock_guard lock(mutex);
    if (!secureChannelOpen) {
        throw OperationResult(
            StatusCode::BadSecureChannelIdInvalid,
            fmt::format("Received a {} chunk before a secure channel was opened at {}", chunkKind, location));
    }
}

// Checks one MSG chunk, adds it to the message being collected and, on the final chunk, decodes
// and dispatches the whole. The order matters: channel id, keys, decryption and sequence number
// come first, and only then do the contents affect the collected message. True keeps the
// connection reading, which includes aborted messages and answers of unknown type.
bool TcpTransport::handleMessageChunk(std::shared_ptr<TcpReadContext>& context, std::size_t bytes)
{
    // Before the first OpenSecureChannel response there are no keys to check a chunk against.
    checkChannelOpen("MSG", 1364);
    const char chunkType = static_cast<char>(context->messageHeader->ChunkType);
    if (chunkType != 'F' && chunkType != 'C' && chunkType != 'A') {
        throw OperationResult(StatusCode::BadTcpMessageTypeInvalid,
                              fmt::format("Received a MSG chunk of the unknown chunk type 0x{:02x} at {}",
                                          static_cast<unsigned>(static_cast<uint8_t>(chunkType)), 1365));
    }
    std::shared_ptr<SymmetricAlgorithmSecurityHeader> header;
    codec->decode(context, header);
    // Tested before the keys are looked up, so a chunk of a foreign channel costs no decryption.
    checkSecureChannelId(header->SecureChannelId);
    // After a renewal the previous token's keys are still in the table, so chunks sent under the
    // old token can be read. An unknown token id throws.
    std::shared_ptr<SymmetricCryptoContext> keys = GetSymmetricCryptoContext(header->TokenId);

    OperationResult abort(StatusCode::Good);
    try {
        codec->decode(context, keys, header);
    } catch (const OperationResult& failure) {
        // Both conditions are needed: an abort text on a chunk not marked 'A' is a failure, and so
        // is an 'A' chunk that fails for another reason.
        if (chunkType != 'A' || !isAbortReport(failure)) {
            // Not what the server sent: decryption or verification failed.
            throw OperationResult(
                StatusCode::BadSecurityChecksFailed,
                fmt::format("Received chunk failed the security checks: {} at {}", failure.toString(), 1361));
        }
        abort = failure;
    }
    // Placed after the decryption, because the number is part of what is protected. An abort chunk
    // uses up a number too, so it is counted before it is handled.
    checkSequenceNumber(header->SequenceNumber);

    spdlog::trace(
        "{}: received message body, chunk {}, {} bytes (in the buffer {} bytes), securechannelId {}, requestId "
        "{}, sequence number {}",
        name, context->chunkCount + 1, bytes, context->buffer->size(), header->SecureChannelId, header->RequestId,
        header->SequenceNumber);

    if (!abort.isGood()) {
        // The server gave up on this message: the request fails, the connection goes on.
        spdlog::warn("[{}]: Abort message received", name);
        auto fault = std::make_shared<ServiceFaultResponse>();
        fault->header.serviceResult = abort.code;
        fault->header.requestId = header->RequestId;
        // The server's reason for the abort travels as the service result of a fault made here,
        // which ends the waiting request.
        dispatchServiceFault(fault, header->RequestId);
        // If the chunks of request 7 are being collected and an abort for request 9 arrives, 9
        // gets its fault and the collected chunks of 7 remain. An abort for 7 itself discards
        // them.
        if (context->messageInProgress() && context->messageRequestId != header->RequestId) {
            // An abort ends only the message of its own request.
            context->startNextChunk();
        } else {
            context->reset();
        }
        return true;
    }

    // The chunks of one message follow each other; one of another request inside it would join
    // two answers into one.
    if (context->messageInProgress() && header->RequestId != context->messageRequestId) {
        throw OperationResult(StatusCode::BadSecurityChecksFailed,
                              fmt::format("Received a chunk of request {} inside the message of request {} at {}",
                                          header->RequestId, context->messageRequestId, 1366));
    }
    // The first chunk of a message sets the id that the following ones are compared with; for
    // those the assignment changes nothing.
    context->messageRequestId = header->RequestId;
    ++context->chunkCount;
    // Every chunk counts with all its bytes, so that chunks without a body cannot pile up unchecked.
    context->messageBytes += context->messageHeader->MessageSize;
    TransportSettings limits;
    {
        std::lock_guard lock(mutex);
        limits = negotiatedSettings;
    }
    // A negotiated size of 0 means no limit was agreed, and the built-in ceiling applies, so
    // memory for collected chunks stays bounded.
    const uint32_t maxMessageSize =
        limits.maxReceiveMessageSize == 0 ? TransportSettings::receiveMessageCeiling : limits.maxReceiveMessageSize;
    // Here 0 really means no limit on the count. With a limit of 5 the fifth chunk still passes
    // and the sixth ends the connection.
    if (limits.maxReceiveChunkCount != 0 && context->chunkCount > limits.maxReceiveChunkCount) {
        throw OperationResult(
            StatusCode::BadResponseTooLarge,
            fmt::format("Received message has more than {} chunks at {}", limits.maxReceiveChunkCount, 1362));
    }
    // Compares the running total of declared sizes. With a limit of 10000 bytes, a first chunk of
    // 8192 passes and a second one brings the total to 16384 and fails, before its body is kept.
    if (context->messageBytes > maxMessageSize) {
        throw OperationResult(StatusCode::BadTcpMessageTooLarge,
                              fmt::format("Received message is larger than {} bytes at {}", maxMessageSize, 1363));
    }

    if (chunkType != 'F') {
        // The body is set aside and the next header read follows; nothing is decoded until the
        // final chunk arrives.
        context->keepChunkBody();
        return true;
    }

    DataBufferPtr message = context->assembleMessage();
    ExpandedNodeId typeId;
    // The type id stands once at the start of the whole message, not in each chunk, so it is read
    // after the parts have been joined. This also moves the position to where the response
    // decoders begin.
    codec->decode(message, typeId);
    const RequestResponseTypeId kind = kindOf(typeId);
    if (kind == RequestResponseTypeId::Connect) {
        // Not a numeric id of namespace 0: no response of this library has one.
        failUndeliverableResponse(fmt::format("{}", typeId), header->RequestId);
    } else {
        // The returned false for an unknown type needs no reaction, as the request has been failed
        // already.
        decodeAndDispatch(kind, message, header->RequestId);
    }
    context->reset();
    return true;
}

// Handles the server's side of a close. The chunk passes the same checks as a MSG chunk, in the
// same order, before its contents are believed. Whatever it contains, the caller ends the loop
// afterwards, so this function only delivers what can be delivered and records the reason.
void TcpTransport::handleCloseChunk(std::shared_ptr<TcpReadContext>& context)
{
    checkChannelOpen("CLO", 1373);
    std::shared_ptr<SymmetricAlgorithmSecurityHeader> header;
    codec->decode(context, header);
    checkSecureChannelId(header->SecureChannelId);
    std::shared_ptr<SymmetricCryptoContext> keys = GetSymmetricCryptoContext(header->TokenId);
    try {
        codec->decode(context, keys, header);
    } catch (const OperationResult& failure) {
        // There is no exception for abort reports here: any decoding failure of a close chunk is a
        // security failure.
        throw OperationResult(
            StatusCode::BadSecurityChecksFailed,
            fmt::format("Received chunk failed the security checks: {} at {}", failure.toString(), 1371));
    }
    checkSequenceNumber(header->SequenceNumber);

    ExpandedNodeId typeId;
    codec->decode(context->buffer, typeId);
    switch (kindOf(typeId)) {
    case RequestResponseTypeId::CloseSecureChannelRequest:
        spdlog::info("[{}]: Close Secure Channel request received", name);
        break;
    case RequestResponseTypeId::CloseSecureChannelResponse: {
        std::shared_ptr<CloseSecureChannelResponse> response;
        codec->decode(context->buffer, response);
        // A decoder may leave the pointer empty; then nothing is delivered, but the connection
        // ends all the same.
        if (response) {
            response->header.requestId = header->RequestId;
            dispatchResponse(response);
        }
        break;
    }
    case RequestResponseTypeId::ServiceFault: {
        std::shared_ptr<ServiceFaultResponse> response;
        codec->decode(context->buffer, response);
        if (response) {
            response->header.requestId = header->RequestId;
            spdlog::error("[{}]: Service Fault response received with id = {}", name, header->RequestId);
            // Delivered directly and not through dispatchServiceFault, so the comparison with
            // lastSentRequestId is not made.
            dispatchResponse(response);
        }
        break;
    }
    default:
        break;
    }
    // The server has closed the secure channel; nothing more comes on this connection.
    std::lock_guard lock(mutex);
    // Written after the callbacks have run and under a lock they do not hold. The caller then sets
    // only the marker, because a call to failReceive would replace this reason.
    transportState.lastResult = OperationResult(StatusCode::BadSecureChannelClosed,
                                                fmt::format("The server closed the secure channel at {}", 1372));
}

} // namespace TEV::OpcUa
