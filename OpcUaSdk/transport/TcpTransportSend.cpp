/*
 * Sends OPC UA requests over a TCP socket as chunks, encoding straight into a buffer that is cut
 * and written whenever it fills. A sender claims the outgoing channel (writeIdle) for a whole
 * message, then lets go of the mutex and runs the encoder; each single write claims chunkIdle, and
 * its completion gives it back and wakes waiters through ioCondition. What remains after encoding
 * goes out as the last chunk, at once or from the completion of the chunk before it. A message
 * that fails after part of it was sent must be ended by an abort chunk or by closing the
 * connection.
 */
#include <opcua/transport/TcpTransport.h>

#include "CodecCalls.h"

#include <opcua/messages/Codec.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <type_traits>

namespace TEV::OpcUa {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sequence number and request id, four bytes each, which OPC UA places between the security header
// and the body.
constexpr uint32_t sequenceHeaderBytes = 8;

// Shifting the value apart gives little-endian order whatever the host uses: 0x00012000 is
// appended as 00 20 01 00.
void appendUInt32(DataBuffer& buffer, uint32_t value)
{
    const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    buffer.sputn(bytes.data(), 4);
}

// Overwrites four bytes in place, in the same little-endian order as appendUInt32, so the position
// must already lie inside the buffer. It serves to fill in a size that is known only once the
// chunk is complete.
void writeUInt32At(DataBuffer& buffer, uint32_t position, uint32_t value)
{
    const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    buffer.replace(position, bytes.data(), 4);
}

// Requests the codec has no encoding for: it would write an empty message for them, which the
// server could not tell from a broken one.
template <typename Request>
constexpr bool hasNoEncoding =
    std::is_same_v<Request, TranslateBrowsePathsToNodeIdsRequest> ||
    std::is_same_v<Request, ModifySubscriptionRequest> || std::is_same_v<Request, SetPublishingModeRequest> ||
    std::is_same_v<Request, TransferSubscriptionsRequest> || std::is_same_v<Request, RepublishRequest> ||
    std::is_same_v<Request, ModifyMonitoredItemsRequest> || std::is_same_v<Request, SetMonitoringModeRequest> ||
    std::is_same_v<Request, SetTriggeringRequest>;

std::string chunkSentText(const boost::system::error_code& ec)
{
    return ec ? " with error " + ec.message() : std::string("successfully");
}

// True when the buffer starts with the complete headers of a MSG chunk. Type, chunk flag, size,
// channel id and token id take 3 + 1 + 4 + 4 + 4 = 16 bytes, so the sequence header starts at 16
// or later and at least 24 bytes must be present.
bool holdsChunkHeaders(const DataBuffer& buffer)
{
    const uint32_t sequenceHeaderPosition = buffer.getSequenceHeaderPosition();
    // The size test has to come before the three byte reads, which would otherwise run past the
    // end of an empty or short buffer.
    return sequenceHeaderPosition >= 16 && buffer.size() >= sequenceHeaderPosition + sequenceHeaderBytes &&
           buffer[0] == 'M' && buffer[1] == 'S' && buffer[2] == 'G';
}

} // namespace

// Waits until no chunk is in flight and tells whether a write may start now; it does not claim the
// chunk slot, so the caller sets chunkIdle to false under the same lock. The wait releases one
// level of the recursive mutex only: a caller holding it twice would keep the write completion out
// until the timeout.
bool TcpTransport::waitForChunkIdle(std::unique_lock<std::recursive_mutex>& lock)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(writeWaitTimeoutMs);
    // A lost connection also ends the wait, so that senders fail at once instead of sitting out
    // the whole timeout.
    ioCondition->wait_until(lock, deadline, [this] {
        return chunkIdle || !socketReady || transportState.state != ConnectionState::Connected;
    });
    // The wait may have ended by timeout or by a lost connection as well, so the state is tested
    // again for the one good outcome.
    return chunkIdle && socketReady && socket && transportState.state == ConnectionState::Connected;
}

// Throws when the bytes already cut for this message plus the given size pass the negotiated
// limit; the counter itself is left unchanged. Reaching the limit exactly is allowed: with a limit
// of 65536 and 60000 bytes sent, 5536 more pass and 5537 throw.
void TcpTransport::checkTotalMessageSize(uint32_t size)
{
    const uint64_t total = messageBytesSent + size;
    const uint32_t limit = negotiatedSettings.maxSendMessageSize;
    if (limit < total) {
        throw OperationResult(StatusCode::BadEncodingLimitsExceeded,
                              fmt::format("[{}]: max. message size exceeded: {} vs {}", name, total, limit));
    }
}

// Judges a finished write and logs a failure, but leaves chunkIdle and writeIdle alone, so the
// calling completion must still free them. With disconnectOnError false the caller also has to
// report the broken connection itself, as onIntermediateChunkWritten does.
void TcpTransport::handle_write_completion(std::shared_ptr<DataBuffer> buffer, const boost::system::error_code& ec,
                                           uint64_t bytes, bool disconnectOnError)
{
    // A missing buffer counts as zero expected bytes, and a write that moved fewer bytes than
    // expected is a failure even without an error code.
    const uint64_t expected = buffer ? buffer->size() : 0;
    if (!ec && bytes == expected) {
        return;
    }
    const std::string text = "Error on send [" + ec.message() + "] at " + std::to_string(5201);
    spdlog::warn("{}: {}", name, text);
    if (disconnectOnError) {
        disconnect(true, OperationResult(StatusCode::BadCommunicationError, text), false);
    }
}

// Once the buffer reaches the cut size, finishes it as an intermediate chunk, starts writing a
// copy and hands the same buffer back with fresh headers, so the encoder just goes on appending.
// Only a null buffer returns false; other failures are thrown, because that is what stops the
// encoder and leads sendRequestImpl to its cleanup.
bool TcpTransport::sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer)
{
    // Called for every byte the encoder appends: the not-full test takes no lock and copies nothing.
    if (!buffer) {
        spdlog::critical("{}: detected unexpected state (buffer is null) at {}", name, 5210);
        return false;
    }
    // claimChannelForMessage stores the value before encoding starts and no other data is
    // published through it, so a relaxed load is enough here.
    uint32_t cutSize = chunkCutSize.load(std::memory_order_relaxed);
    if (buffer->size() < cutSize) {
        return true;
    }
    // No unsigned size is below 0, so an unset cut size always gets past the test above and has to
    // be worked out here.
    if (cutSize == 0) {
        // A buffer that did not come from sendRequest (the Hello, a test) before any message.
        cutSize = negotiatedSettings.sendBufferSize - chunkReserve();
        if (buffer->size() < cutSize) {
            return true;
        }
    }

    // This is a second pointer to the same buffer, not a copy: the flag and the finalizing below
    // change the encoder's own buffer, which is why its flag is saved first.
    std::shared_ptr<DataBuffer> chunk = buffer;
    const uint32_t sequenceHeaderPosition = chunk->getSequenceHeaderPosition();
    const char savedFlag = chunk->getFlag();
    chunk->setFlag('C');

    std::unique_lock lock(mutex);
    if (!waitForChunkIdle(lock)) {
        // Read while the lock is still held, since another thread may change it after the unlock.
        // It decides whether the caller sees a timeout or a lost connection.
        const bool ready = socketReady;
        spdlog::error("{}: failed to send the chunk at {}.", name, 5211);
        lock.unlock();
        ioCondition->notify_all();
        // The message cannot be completed: stop the encoder instead of offering every further byte.
        throw OperationResult(ready ? StatusCode::BadRequestTimeout : StatusCode::BadNotConnected,
                              fmt::format("[{}]: failed to send the chunk at {}.", name, 5211));
    }
    // Claims the chunk slot before the chunk is finished, so every way out below must either start
    // a write, whose completion frees it, or set it back to true. The bytes are counted as cut,
    // before finalizeMessage works on the chunk.
    chunkIdle = false;
    messageBytesSent += chunk->size();

    std::shared_ptr<DataBuffer> copy;
    try {
        std::shared_ptr<SymmetricCryptoContext> context = GetSymmetricCryptoContext(currentToken.TokenId);
        cryptor->finalizeMessage(chunk, sequenceHeaderPosition, RequestResponseTypeId::GetEndpointsRequest, context);
        buffer->setSendInProgress(false);
        // The asynchronous write needs bytes that stay put until it ends, while the encoder
        // refills its buffer as soon as this method returns. Writing from the buffer itself would
        // send a mix of two chunks.
        copy = std::make_shared<DataBuffer>();
        *copy = *chunk;
        copy->setTransport(getWeakPtrFromThis());
        if (copy->getFlag() == 'A') {
            // The server takes no further chunk: the abort chunk ends this message.
            currentMessageEnded = true;
        } else {
            // The next chunk needs its own headers in front, so they are written before the
            // encoder appends another byte.
            buffer->clear();
            CodecCalls::encodeChunkHeader(*codec, buffer, currentToken);
        }
    } catch (...) {
        // No write was started, so no completion will free the slot; without this, later senders
        // would wait until they time out.
        chunkIdle = true;
        buffer->setSendInProgress(false);
        lock.unlock();
        ioCondition->notify_all();
        throw;
    }

    if (!socket) {
        chunkIdle = true;
        spdlog::error("[{}]: Socket is not ready to write the next chunk at {}", name, 5212);
        lock.unlock();
        ioCondition->notify_all();
        throw OperationResult(StatusCode::BadNotConnected,
                              fmt::format("[{}]: Socket is not ready to write the next chunk at {}", name, 5212));
    }

    try {
        spdlog::trace("[{}], sendChunkIfFull: Sending {} bytes, chunk {}, flag {}", name, copy->size(),
                      copy->getNumberOfChunks(), copy->getFlag());
        // The handler holds the copy, which keeps the bytes alive for as long as the write runs.
        auto completion =
            guardedHandler([copy](TcpTransport& transport, const boost::system::error_code& ec, std::size_t bytes) {
                transport.onIntermediateChunkWritten(copy, ec, bytes);
            });
        boost::asio::async_write(*socket, boost::asio::buffer(copy->data(), copy->size()), std::move(completion));
        // Counted only once the write has started. The cleanup after a failure relies on this
        // number to tell whether the server has been sent part of the message.
        ++messageChunksSent;
        spdlog::trace("[{}], sendChunkIfFull: started asynchronous write of the chunk {} with flag {}", name,
                      copy->getNumberOfChunks(), copy->getFlag());
    } catch (const std::exception& error) {
        chunkIdle = true;
        lock.unlock();
        ioCondition->notify_all();
        spdlog::error("[{}]: Internal error [{}] on sending message at {}", name, error.what(), 5213);
        throw OperationResult(
            StatusCode::BadInternalError,
            fmt::format("[{}]: Internal error [{}] on sending message at {}", name, error.what(), 5213));
    }

    // The abort chunk is already being written at this point, and the exception only stops the
    // encoder. chunkIdle stays false until that write completes.
    if (currentMessageEnded) {
        lock.unlock();
        ioCondition->notify_all();
        throw OperationResult(
            StatusCode::BadEncodingLimitsExceeded,
            fmt::format("[{}]: max. chunk count {} exceeded", name, negotiatedSettings.maxSendChunkCount));
    }
    // The buffer goes back to the encoder with the flag it had before the cut; sendRequestImpl
    // looks at that flag when it marks the last chunk.
    buffer->setFlag(savedFlag);
    lock.unlock();
    ioCondition->notify_all();
    return true;
}

// Completion of a chunk written by sendChunkIfFull: it frees the chunk slot, or passes it straight
// on to a queued last chunk. Failures are gathered under the lock but reported after it is
// released.
void TcpTransport::onIntermediateChunkWritten(const std::shared_ptr<DataBuffer>& chunk,
                                              const boost::system::error_code& ec, std::size_t bytes)
{
    // The level is tested first so that the text is not built for each chunk when tracing is off.
    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace("[{}], sendChunkIfFull: Chunk {} with flag {} has been sent {}.", name,
                      chunk->getNumberOfChunks(), chunk->getFlag(), chunkSentText(ec));
    }
    handle_write_completion(chunk, ec, bytes, false);
    const bool failed = ec || bytes != chunk->size();
    bool lastWriteFailed = false;
    {
        std::lock_guard lock(mutex);
        if (failed) {
            // Senders waiting for this chunk must not write into the broken connection.
            socketReady = false;
        }
        chunkIdle = true;
        // Taken out of the queue in either case: after a failed write the rest of the message is
        // dropped, since it could no longer follow its earlier chunks.
        std::shared_ptr<DataBuffer> last = std::move(queuedLastChunk);
        queuedLastChunk.reset();
        if (last && !failed && socketReady && socket) {
            // The last chunk of this message waited for this write: it follows at once.
            chunkIdle = false;
            // The slot is claimed again under the same lock, so no waiter sees it free in between.
            // If the write cannot be started, startLastChunkWrite sets chunkIdle back itself.
            lastWriteFailed = !startLastChunkWrite(last, queuedLastChunkRequest);
        }
    }
    if (lastWriteFailed) {
        onReadOrWriteComplete(true, boost::system::error_code(14, boost::system::system_category()), 0, false);
    }
    if (failed) {
        // A short write may come without an error code; it is reported as end of file so that the
        // receiver does not get a code that means success.
        const boost::system::error_code reported =
            ec ? ec : boost::asio::error::make_error_code(boost::asio::error::eof);
        onReadOrWriteComplete(true, reported, bytes, false);
    }
    spdlog::trace("[{}], sendChunkIfFull: Ready to send next chunk after #{} with flag {}", name,
                  chunk->getNumberOfChunks(), chunk->getFlag());
    // Notified on failure too: waiting senders then find socketReady false and give up early.
    ioCondition->notify_all();
}

// Must be called with the mutex held and the chunk slot claimed. The chunk has to be a private
// copy, because the handler keeps it until the write ends while the caller goes on using its own
// buffer.
void TcpTransport::startAbortChunkWrite(std::shared_ptr<DataBuffer> chunk, const OperationResult& reason)
{
    chunk->setTransport(getWeakPtrFromThis());
    spdlog::warn("[{}]: aborting message of request {} after {} chunks: {}", name, chunk->getSecurityRequestId(),
                 messageChunksSent, reason.toString());
    // Its completion frees the channel like that of a message's last chunk.
    boost::asio::async_write(*socket, boost::asio::buffer(chunk->data(), chunk->size()),
                             [weak = weakSelf(), watch = std::weak_ptr<LifeTimeWatch>(ioLifeTimeWatch),
                              chunk](const boost::system::error_code& ec, std::size_t bytes) {
                                 // The handler holds only a weak pointer, so a pending write does
                                 // not keep the transport alive; once the transport is gone there
                                 // is no channel left to free.
                                 const std::shared_ptr<TcpTransport> self = weak.lock();
                                 if (!self) {
                                     logIgnoredCallback("I/O callback ignored, Transport is not active anymore, at {}",
                                                        5221);
                                     return;
                                 }
                                 self->onRequestWriteComplete(watch, chunk, ec, bytes);
                             });
}

// Ends a partly sent message with an abort chunk carrying the reason. True means that the write
// has started and its completion will free the channel; false means that nothing was started, and
// the connection is either already unusable or being closed here. Called without the mutex.
bool TcpTransport::sendAbortChunk(std::shared_ptr<DataBuffer>& buffer, const OperationResult& reason)
{
    std::unique_lock lock(mutex);
    if (!waitForChunkIdle(lock)) {
        const bool ready = socketReady;
        lock.unlock();
        ioCondition->notify_all();
        if (ready) {
            // Part of the message is out and the rest cannot follow: the server would wait for it
            // forever and read the next message as its continuation.
            disconnect(
                true,
                OperationResult(StatusCode::BadCommunicationError,
                                fmt::format("[{}]: an incomplete message could not be aborted at {}", name, 5220)),
                false);
        }
        return false;
    }
    chunkIdle = false;
    try {
        // This chunk was already finished as an abort chunk, so it is sent as it is; rebuilding it
        // would put a second body and a second protection on it.
        if (buffer->getFlag() == 'A') {
            // The encoder has already turned the chunk it was filling into a finished abort chunk.
            buffer->setSendInProgress(false);
            auto chunk = std::make_shared<DataBuffer>();
            *chunk = *buffer;
            startAbortChunkWrite(chunk, reason);
            lock.unlock();
            ioCondition->notify_all();
            return true;
        }
        // The chunk being encoded carries headers (and a sequence number) that never went out:
        // the abort chunk takes them over, so the numbers on the wire stay consecutive.
        buffer->setSendInProgress(true);
        // The buffer may have been left without usable headers, in which case new ones are
        // encoded, as there is nothing to take over.
        if (!holdsChunkHeaders(*buffer)) {
            buffer->setSendInProgress(false);
            buffer->clear();
            CodecCalls::encodeChunkHeader(*codec, buffer, currentToken);
            buffer->setSendInProgress(true);
        }
        const uint32_t sequenceHeaderPosition = buffer->getSequenceHeaderPosition();
        // Keeps everything up to the end of the sequence header, for example 16 + 8 = 24 bytes,
        // and the swap below drops the half-encoded body. The copy is taken before the flag
        // changes, so its byte 3 still holds the old chunk type and is set to 'A' separately.
        std::vector<uint8_t> headers(buffer->data(), buffer->data() + sequenceHeaderPosition + sequenceHeaderBytes);
        buffer->setFlag('A');
        buffer->swap(headers);
        (*buffer)[3] = 'A';
        // The body of an OPC UA abort chunk is a status code followed by a string.
        appendUInt32(*buffer, static_cast<uint32_t>(reason.code));
        const std::string& text = reason.text.text;
        // OPC UA strings start with their length, and a length of -1 stands for a null string. The
        // text "abc" gives 03 00 00 00 and three bytes, an empty text gives FF FF FF FF and
        // nothing after it.
        appendUInt32(*buffer, text.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(text.size()));
        buffer->sputn(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        if (channelUnprotected()) {
            // Without security an abort chunk only needs its size.
            writeUInt32At(*buffer, 4, buffer->size());
            buffer->setSendInProgress(false);
        } else {
            std::shared_ptr<SymmetricCryptoContext> context = GetSymmetricCryptoContext(currentToken.TokenId);
            cryptor->finalizeMessage(buffer, sequenceHeaderPosition, RequestResponseTypeId::GetEndpointsRequest,
                                     context);
            buffer->setSendInProgress(false);
        }
        auto chunk = std::make_shared<DataBuffer>();
        *chunk = *buffer;
        startAbortChunkWrite(chunk, reason);
    } catch (const std::exception& error) {
        // The slot is given back and the lock released before disconnecting. The connection has to
        // go because the server already holds part of a message that can now be neither continued
        // nor ended.
        chunkIdle = true;
        buffer->setSendInProgress(false);
        lock.unlock();
        ioCondition->notify_all();
        spdlog::error("[{}]: Internal error [{}] on aborting message at {}", name, error.what(), 5222);
        disconnect(true,
                   OperationResult(StatusCode::BadCommunicationError,
                                   fmt::format("[{}]: an incomplete message could not be aborted at {}", name, 5222)),
                   false);
        return false;
    } catch (const OperationResult& failure) {
        chunkIdle = true;
        buffer->setSendInProgress(false);
        lock.unlock();
        ioCondition->notify_all();
        spdlog::error("[{}]: {} on aborting message at {}", name, failure.toString(), 5223);
        disconnect(true,
                   OperationResult(StatusCode::BadCommunicationError,
                                   fmt::format("[{}]: an incomplete message could not be aborted at {}", name, 5223)),
                   false);
        return false;
    }
    lock.unlock();
    ioCondition->notify_all();
    return true;
}

// Starts the write that ends a message. The caller holds the mutex and has set chunkIdle to false.
// After true, onRequestWriteComplete takes over; after false, chunkIdle is true again and the
// caller must report the failure through onReadOrWriteComplete.
bool TcpTransport::startLastChunkWrite(const std::shared_ptr<DataBuffer>& buffer, const std::string& requestName)
{
    try {
        spdlog::trace("[{}], sendRequestImpl: Sending {} bytes, chunk {}, flag {}", name, buffer->size(),
                      buffer->getNumberOfChunks(), buffer->getFlag());
        // Asio never runs the handler from inside async_write, so it cannot re-enter the transport
        // while the caller holds the mutex.
        boost::asio::async_write(*socket, boost::asio::buffer(buffer->data(), buffer->size()),
                                 [weak = weakSelf(), watch = std::weak_ptr<LifeTimeWatch>(ioLifeTimeWatch),
                                  buffer](const boost::system::error_code& ec, std::size_t bytes) {
                                     const std::shared_ptr<TcpTransport> self = weak.lock();
                                     if (!self) {
                                         logIgnoredCallback(
                                             "I/O callback ignored, Transport is not active anymore, at {}", 5234);
                                         return;
                                     }
                                     self->onRequestWriteComplete(watch, buffer, ec, bytes);
                                 });
        return true;
    } catch (const std::exception& error) {
        // The caller reports the failure once the mutex is released.
        chunkIdle = true;
        spdlog::critical("[{}]: Failed to send request {}, error: [{}]", name, requestName, error.what());
        return false;
    }
}

// Waits until the channel is free to take a new message and claims it for the buffer; false
// (the request's sendResult set, the lock let go) when the transport cannot send.
bool TcpTransport::claimChannelForMessage(std::unique_lock<std::recursive_mutex>& lock,
                                          const std::shared_ptr<DataBuffer>& buffer, RequestHeader& header,
                                          const std::string& requestName)
{
    // Both flags are needed: writeIdle covers a whole message including its encoding, chunkIdle a
    // single write. After a failed encoding writeIdle can be true again while a chunk is still in
    // flight.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(writeWaitTimeoutMs);
    ioCondition->wait_until(lock, deadline, [this] {
        return !socketReady || transportState.state != ConnectionState::Connected || (writeIdle && chunkIdle);
    });
    // A timeout ends here too and gets the same result code as a lost connection; only the log
    // text tells them apart.
    if (!socketReady || !socket || transportState.state != ConnectionState::Connected || !writeIdle || !chunkIdle) {
        spdlog::warn("[{}]: {}", name,
                     fmt::format("Transport layer is not ready, interrupting sending of message [{}] with requestId "
                                 "{} at {}. Socket is {}, outgoing channel is {}, next chunk {} be sent,, socket is {}",
                                 requestName, header.getRequestId(), 5231, socket ? "open" : "closed",
                                 writeIdle ? "ready" : "not ready", chunkIdle ? "can" : "can not",
                                 socketReady ? "ready" : "not ready"));
        header.sendResult = StatusCode::BadNotConnected;
        lock.unlock();
        ioCondition->notify_all();
        return false;
    }

    // From here on other senders wait even though the mutex is released during encoding, which
    // keeps chunks of two messages from mixing on the wire.
    writeIdle = false;
    queuedLastChunk.reset();
    buffer->setTransport(getWeakPtrFromThis());
    currentMessageBuffer = buffer;
    buffer->setSecurityRequestId(header.getRequestId());
    // These start afresh for each message, because the failure paths use them to decide whether
    // anything has to be aborted.
    messageBytesSent = 0;
    messageChunksSent = 0;
    currentMessageEnded = false;
    // A send buffer of 8192 bytes and a reserve of 100 make the encoder's buffer be cut at 8092
    // bytes.
    chunkCutSize = negotiatedSettings.sendBufferSize - chunkReserve();
    return true;
}

// A message whose encoding failed after some of its chunks went out is ended with an abort
// chunk, whose completion frees the channel; otherwise the channel is free at once. Called
// without the lock.
void TcpTransport::abandonAfterEncodingFailure(std::unique_lock<std::recursive_mutex>& lock,
                                               std::shared_ptr<DataBuffer>& buffer, const OperationResult& failure,
                                               RequestHeader& header, const std::string& requestName)
{
    spdlog::critical(
        "[{}]: {}", name,
        fmt::format("Encoding failed with error [{}] for request {} at {}", failure.toString(), requestName, 5236));
    header.sendResult = failure.code;
    bool abortStarted = false;
    // With no chunk sent the server knows nothing of the message, and with currentMessageEnded set
    // the abort chunk is already on its way; neither case needs another one.
    if (messageChunksSent > 0 && !currentMessageEnded) {
        abortStarted = sendAbortChunk(buffer, failure);
    }
    lock.lock();
    // When an abort chunk was started, its completion frees the channel, and freeing it here would
    // let the next message in too early. On a broken connection the channel stays claimed.
    if (!abortStarted && socketReady) {
        writeIdle = true;
    }
    currentMessageBuffer.reset();
    lock.unlock();
    ioCondition->notify_all();
}

// The last chunk could not be written in time: a message none of whose chunks went out frees the
// channel, one partly sent cannot be ended and closes the connection. Called with the lock held;
// returns with it let go.
void TcpTransport::abandonBeforeLastChunk(std::unique_lock<std::recursive_mutex>& lock, RequestHeader& header,
                                          const std::string& requestName)
{
    // Both this and partlySent are read under the lock, because they are still needed after it is
    // released.
    const bool ready = socketReady;
    spdlog::warn("[{}]: {}", name,
                 fmt::format("[{}]: Interrupting sending of message [{}] at {}. Reason: {}", name, requestName, 5232,
                             socket ? "not ready to send the last chunk." : "socket it closed."));
    header.sendResult = StatusCode::BadRequestTimeout;
    currentMessageBuffer.reset();
    const bool partlySent = messageChunksSent > 0;
    // With no chunks sent the next message can simply go out. After, say, three chunks the channel
    // stays claimed and the connection is closed below.
    if (ready && !partlySent) {
        writeIdle = true;
    }
    lock.unlock();
    ioCondition->notify_all();
    if (ready && partlySent) {
        disconnect(true,
                   OperationResult(StatusCode::BadCommunicationError,
                                   fmt::format("[{}]: an incomplete message could not be ended at {}", name, 5232)),
                   false);
    }
}

// Common path of all requests: claim the channel, pick the keys, encode without the lock, then
// write or queue the last chunk. True means only that the last chunk's write was started or
// queued, not that the server has it; after a failure header.sendResult holds the cause, provided
// there was a request at all.
template <typename Request>
bool TcpTransport::sendRequestImpl(std::shared_ptr<Request>& request)
{
    constexpr bool isOpenSecureChannel = std::is_same_v<Request, OpenSecureChannelRequest>;
    constexpr bool isCloseSecureChannel = std::is_same_v<Request, CloseSecureChannelRequest>;
    const std::string requestName = Utils::getName(Request::getTypeId());
    if (!request) {
        spdlog::error("[{}]: no {} to send at {}", name, requestName, 5230);
        return false;
    }
    if constexpr (hasNoEncoding<Request>) {
        // Refused before the channel is claimed: nothing reaches the wire and the next request
        // goes out as if this one had never been tried.
        spdlog::warn("[{}]: {} (request id {}) is not supported by this client and is not sent at {}", name,
                     requestName, request->header.getRequestId(), 5229);
        request->header.sendResult = StatusCode::BadServiceUnsupported;
        return false;
    }
    auto buffer = std::make_shared<DataBuffer>();

    std::unique_lock lock(mutex);
    if (!claimChannelForMessage(lock, buffer, request->header, requestName)) {
        return false;
    }

    std::shared_ptr<SymmetricCryptoContext> context;
    try {
        if constexpr (isOpenSecureChannel) {
            // An OpenSecureChannel request is protected with the asymmetric keys; a key set is
            // only needed for its token while it renews one.
            const auto found = symmetricContexts.find(currentToken.TokenId);
            context = found != symmetricContexts.end() ? found->second : std::make_shared<SymmetricCryptoContext>();
        } else {
            context = GetSymmetricCryptoContext(currentToken.TokenId);
        }
    } catch (const OperationResult& failure) {
        spdlog::error("[{}]: cannot send {}: {}", name, requestName, failure.toString());
        request->header.sendResult = failure.code;
        // Nothing has been written and the chunk slot was not claimed, so giving back writeIdle is
        // enough.
        writeIdle = true;
        currentMessageBuffer.reset();
        lock.unlock();
        ioCondition->notify_all();
        return false;
    }
    // The mutex must be free while encoding: sendChunkIfFull takes it and waits for the previous
    // write, whose completion needs it too. Held here as well, the recursive mutex would stay
    // locked during that wait.
    lock.unlock();
    ioCondition->notify_all();

    spdlog::trace("[{}], sendRequestImpl: starting encoding of the message {} with id = {}.", name, requestName,
                  request->header.getRequestId());
    // Both kinds of exception are turned into one result, so a single cleanup path frees the
    // channel.
    OperationResult encodingFailure;
    bool encodingFailed = false;
    try {
        CodecCalls::encodeRequest(*codec, buffer, *request, context);
    } catch (const OperationResult& failure) {
        encodingFailure = failure;
        encodingFailed = true;
    } catch (const std::exception& error) {
        encodingFailure = OperationResult(StatusCode::BadInternalError, error.what());
        encodingFailed = true;
    }
    if (encodingFailed) {
        abandonAfterEncodingFailure(lock, buffer, encodingFailure, request->header, requestName);
        return false;
    }

    spdlog::trace("[{}], sendRequestImpl: ended encoding of the message {} with id = {}. Number of chunks sent "
                  "during encoding = {}.",
                  name, requestName, request->header.getRequestId(), messageChunksSent);
    // What is left after encoding is the last chunk, which OPC UA marks with 'F' where
    // intermediate chunks have 'C'.
    if (buffer->getFlag() == 'C' && buffer->getNumberOfChunks() != 0) {
        buffer->setFlag('F');
    }

    lock.lock();
    // A close request is not queued, because a queued chunk completes through
    // onRequestWriteComplete while closing the channel needs onChannelCloseWriteComplete.
    if constexpr (!isCloseSecureChannel) {
        if (!chunkIdle && messageChunksSent > 0 && socketReady && socket &&
            transportState.state == ConnectionState::Connected) {
            // The chunk before this one is still on its way: its completion writes this one. The
            // channel stays claimed until this chunk's own completion, as if written here.
            spdlog::trace("[{}], sendRequestImpl: last chunk {} of {} bytes queued behind the chunk in flight", name,
                          buffer->getNumberOfChunks(), buffer->size());
            queuedLastChunk = buffer;
            queuedLastChunkRequest = requestName;
            currentMessageBuffer.reset();
            lock.unlock();
            ioCondition->notify_all();
            return true;
        }
    }
    if (!waitForChunkIdle(lock)) {
        abandonBeforeLastChunk(lock, request->header, requestName);
        return false;
    }

    // Claimed under the same lock that saw the slot free. The close markers are also set before
    // the write starts, so its completion finds them in place.
    chunkIdle = false;
    if constexpr (isCloseSecureChannel) {
        channelClosePending = true;
        channelCloseRequestId = request->header.getRequestId();
    }
    try {
        if constexpr (isCloseSecureChannel) {
            spdlog::trace("[{}]sendRequestImpl: Sending CloseSecureChannelRequest of {} bytes, chunk {}, flag {}", name,
                          buffer->size(), buffer->getNumberOfChunks(), buffer->getFlag());
            lastSentRequestId = request->header.getRequestId();
            boost::asio::async_write(*socket, boost::asio::buffer(buffer->data(), buffer->size()),
                                     [weak = weakSelf(), watch = std::weak_ptr<LifeTimeWatch>(ioLifeTimeWatch), request,
                                      buffer](const boost::system::error_code& ec, std::size_t bytes) {
                                         const std::shared_ptr<TcpTransport> self = weak.lock();
                                         if (!self) {
                                             spdlog::warn("I/O callback received in the disconnected instance of the "
                                                          "Transport at {}",
                                                          5233);
                                             return;
                                         }
                                         self->onChannelCloseWriteComplete(watch, request, buffer, ec, bytes);
                                     });
        } else {
            // startLastChunkWrite has already freed the chunk slot. The lock is released first, so
            // that the failure is handled without holding the mutex.
            if (!startLastChunkWrite(buffer, requestName)) {
                lock.unlock();
                ioCondition->notify_all();
                onReadOrWriteComplete(true, boost::system::error_code(14, boost::system::system_category()), 0, false);
                request->header.sendResult = StatusCode::BadCommunicationError;
                return false;
            }
        }
    } catch (const std::exception& error) {
        // startLastChunkWrite catches its own exceptions, so this handles a close request whose
        // write could not be started: the channel is treated as closed, since no completion will
        // come to do it.
        const boost::system::error_code marker(14, boost::system::system_category());
        chunkIdle = true;
        lock.unlock();
        ioCondition->notify_all();
        handleChannelClose(request->header.getRequestId(), buffer, marker, 0);
        request->header.sendResult = StatusCode::BadCommunicationError;
        return false;
    }
    // The write handler has its own reference, so dropping this one does not free bytes still
    // being sent.
    currentMessageBuffer.reset();
    lock.unlock();
    ioCondition->notify_all();
    return true;
}

// Prepares nonce, sequence numbers and the pending marker before the common path runs, since all
// of them must be in place when the request goes out.
bool TcpTransport::sendRequest(std::shared_ptr<OpenSecureChannelRequest>& request)
{
    if (!request) {
        return false;
    }
    // A nonce supplied by the caller is kept; one is generated only when it is empty and there is
    // a cryptor to do it.
    if (request->clientNonce.empty() && cryptor) {
        request->clientNonce = cryptor->generateClientNonceForOpenSecureChannelRequest(request->securityPolicyUri);
    }
    {
        // OPC UA derives the channel's symmetric keys from the client and server nonces, so the
        // one being sent has to be remembered until the response is in.
        std::lock_guard lock(mutex);
        clientNonce = request->clientNonce;
    }
    // Issue opens a new channel, so numbering starts over and key sets of earlier tokens are
    // dropped. A renewal skips this: the channel keeps its numbering, and the current token's keys
    // stay in use.
    if (request->requestType == SecurityTokenRequestType::Issue) {
        codec->setSequenceNumber(negotiatedSettings.newChannelStartingSequenceNumber);
        codec->setMaxUseableSequenceNumber(negotiatedSettings.maxUseableSequenceNumber);
        codec->setStartingSequenceNumberAfterMaxUsed(negotiatedSettings.startingSequenceNumberAfterMaxUsed);
        std::lock_guard lock(mutex);
        symmetricContexts.clear();
    }
    const uint32_t requestId = request->header.getRequestId();
    {
        // Set before the request goes out: the response may arrive before sendRequestImpl returns.
        std::lock_guard lock(mutex);
        openRequestPending = true;
        openRequestId = requestId;
    }
    const bool sent = sendRequestImpl(request);
    if (!sent) {
        std::lock_guard lock(mutex);
        // Clears the marker only if it still belongs to this request: if request 7 fails after
        // request 8 has registered itself, the marker of 8 stays.
        if (openRequestPending && openRequestId == requestId) {
            openRequestPending = false;
        }
    }
    return sent;
}

// Defines one ordinary overload per request type, which keeps the template's body in this source
// file. OpenSecureChannelRequest is left out because its overload above does extra work.
#define TEV_OPCUA_DEFINE_SEND_REQUEST(Request)                                                                         \
    bool TcpTransport::sendRequest(std::shared_ptr<Request>& request) { return sendRequestImpl(request); }
// Types listed in hasNoEncoding have their line here too: calls with them compile and are refused
// at run time with BadServiceUnsupported.
TEV_OPCUA_DEFINE_SEND_REQUEST(CloseSecureChannelRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(FindServersRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(GetEndpointsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(CreateSessionRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(ActivateSessionRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(CloseSessionRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(BrowseRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(BrowseNextRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(TranslateBrowsePathsToNodeIdsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(ReadRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(WriteRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(HistoryReadRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(HistoryUpdateRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(CreateSubscriptionRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(ModifySubscriptionRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(DeleteSubscriptionsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(TransferSubscriptionsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(SetPublishingModeRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(PublishRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(RepublishRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(CreateMonitoredItemsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(ModifyMonitoredItemsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(DeleteMonitoredItemsRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(SetMonitoringModeRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(SetTriggeringRequest)
TEV_OPCUA_DEFINE_SEND_REQUEST(CallRequest)
#undef TEV_OPCUA_DEFINE_SEND_REQUEST

} // namespace TEV::OpcUa
