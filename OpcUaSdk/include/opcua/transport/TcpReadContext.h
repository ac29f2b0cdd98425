#pragma once

#include <memory>

#include <opcua/transport/TcpMessages.h>
#include <opcua/types/DataBuffer.h>

namespace TEV::OpcUa {

// Receive state of the message being assembled: the header of the current chunk and the chunk's
// bytes after that header, which the security-header decoders read from the read position on.
struct TcpReadContext {
    std::shared_ptr<MessageHeader> messageHeader = std::make_shared<MessageHeader>();
    DataBufferPtr buffer = std::make_shared<DataBuffer>();
};

using TcpReadContextPtr = std::shared_ptr<TcpReadContext>;

} // namespace TEV::OpcUa
