/*
 * Holds the state of one incoming message while it is read, from a fresh buffer that keeps its
 * link to the transport to the joining of several received chunks into one.
 */
#include <opcua/transport/TcpReadContext.h>

#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

void TcpReadContext::reset() {
    // Read before buffer is replaced, since the new buffer takes over the old one's transport;
    // without a buffer the link stays empty.
    std::weak_ptr<Transport> transport = buffer ? buffer->getTransport() : std::weak_ptr<Transport>();
    buffer = std::make_shared<DataBuffer>(8u, uint8_t{0});
    buffer->setTransport(std::move(transport));
    chunks.clear();
    chunkCount = 0;
    messageBodyBytes = 0;
    messageHeader.reset();
}

DataBufferPtr TcpReadContext::assembleMessage() {
    if (chunks.size() < 2) {
        return buffer;
    }
    uint64_t total = 0;
    for (const Chunk& chunk : chunks) {
        // Counts what lies behind each chunk's position: two 100-byte chunks at position 24 give
        // 152.
        total += chunk.buffer->size() - chunk.buffer->getPosition();
    }
    if (total > 0xFFFFFFFFu) {
        throw OperationResult(StatusCode::BadTcpMessageTooLarge, "Received message does not fit into one buffer.");
    }
    auto message = std::make_shared<DataBuffer>(static_cast<uint32_t>(total));
    message->setTransport(buffer ? buffer->getTransport() : std::weak_ptr<Transport>());
    for (Chunk& chunk : chunks) {
        message->push_back(chunk.buffer);
        chunk.buffer.reset();
    }
    message->setPosition(0);
    buffer = message;
    return message;
}

} // namespace TEV::OpcUa
