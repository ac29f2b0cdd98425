/*
 * Turns a TcpMessageType into its three header letters, using the enumerator's value as index into
 * TcpMessageTypes, whose order must match.
 */
#include <opcua/messages/TcpMessages.h>

namespace TEV::OpcUa {

const std::array<std::string, 6> MessageHeader::TcpMessageTypes = {"HEL", "ACK", "ERR", "OPN", "MSG", "CLO"};

MessageHeader::MessageHeader(TcpMessageType type)
{
    const std::string& letters = TcpMessageTypes.at(static_cast<size_t>(type));
    MessageType = {letters[0], letters[1], letters[2]};
}

} // namespace TEV::OpcUa
