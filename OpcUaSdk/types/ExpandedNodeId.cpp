#include <opcua/types/ExpandedNodeId.h>

namespace TEV::OpcUa {

std::string ExpandedNodeId::toString() const
{
    std::string text;
    if (serverIndex != 0) {
        text += "svr=";
        text += std::to_string(serverIndex);
        text += ';';
    }
    if (!namespaceURI.empty()) {
        text += "uri=";
        text += namespaceURI;
        text += ';';
        text += nodeId.toString(true);
    } else {
        text += nodeId.toString(false);
    }
    return text;
}

} // namespace TEV::OpcUa
