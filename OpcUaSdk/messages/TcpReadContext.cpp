/*
 * Collects the chunks of a received message until it can be decoded as one buffer. keepChunkBody
 * saves the unread part of a chunk and prepares for the next one, assembleMessage joins the saved
 * parts with the last chunk, and reset prepares for a new message.
 */
#include <opcua/messages/TcpReadContext.h>

#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

namespace {

DataBufferPtr newChunkBuffer(const DataBufferPtr& previous)
{
    auto fresh = std::make_shared<DataBuffer>(8u, uint8_t{0});
    fresh->setTransport(previous ? previous->getTransport() : std::weak_ptr<ChunkSink>());
    return fresh;
}

} // namespace

void TcpReadContext::reset()
{
    buffer = newChunkBuffer(buffer);
    earlierChunks.reset();
    chunkCount = 0;
    messageBytes = 0;
    messageRequestId = 0;
    messageHeader.reset();
}

void TcpReadContext::keepChunkBody()
{
    if (buffer && buffer->getPosition() < buffer->size()) {
        if (!earlierChunks) {
            earlierChunks = std::make_shared<DataBuffer>();
        }
        // Bypasses the transport: these bytes are received, not sent.
        earlierChunks->push_back(buffer);
    }
    startNextChunk();
}

// Unlike reset, this leaves the counters, the request id and earlierChunks alone, since they
// belong to the whole message.
void TcpReadContext::startNextChunk()
{
    buffer = newChunkBuffer(buffer);
    messageHeader.reset();
}

DataBufferPtr TcpReadContext::assembleMessage()
{
    // A message of a single chunk is returned without copying, at its current read position; a
    // joined one starts at position 0.
    if (!earlierChunks) {
        return buffer;
    }
    const uint64_t total = static_cast<uint64_t>(earlierChunks->size()) + (buffer->size() - buffer->getPosition());
    // Checked before anything is moved, so the saved chunks are still in place when this throws.
    if (total > 0xFFFFFFFFu) {
        throw OperationResult(StatusCode::BadTcpMessageTooLarge, "Received message does not fit into one buffer.");
    }
    DataBufferPtr message = std::move(earlierChunks);
    message->push_back(buffer);
    message->setPosition(0);
    message->setTransport(buffer->getTransport());
    buffer = message;
    return message;
}

} // namespace TEV::OpcUa
