#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/types/NodeId.h>

namespace TEV::OpcUa {

class ExpandedNodeId {
public:
    ExpandedNodeId() = default;
    ExpandedNodeId(const NodeId& nodeId) : nodeId(nodeId) {}
    ExpandedNodeId(Ids::NumericNodeId value) : nodeId(value) {}
    ExpandedNodeId(const ExpandedNodeId&) = default;
    ExpandedNodeId(ExpandedNodeId&&) noexcept = default;
    ExpandedNodeId& operator=(const ExpandedNodeId&) = default;
    ExpandedNodeId& operator=(ExpandedNodeId&&) noexcept = default;

    // Numeric id `kind` in namespace 0, for every kind, without the encoding table.
    ExpandedNodeId(RequestResponseTypeId kind);
    // The encoding id that request encoders write for `kind`; a default id for a kind without one.
    static ExpandedNodeId getId(RequestResponseTypeId kind);
    // The message kind of a local numeric id (its low 16 bits); Connect (0) for anything else.
    RequestResponseTypeId getTypeId() const;
    // Encoding ids of the messages this library sends or reads; filled before main runs.
    static const std::map<RequestResponseTypeId, ExpandedNodeId> dataTypeIds;

    bool operator==(const ExpandedNodeId& other) const
    {
        return serverIndex == other.serverIndex && namespaceURI == other.namespaceURI && nodeId == other.nodeId;
    }
    // True for a local numeric id of namespace 0 with that value.
    bool operator==(Ids::NumericNodeId value) const { return *this == static_cast<uint32_t>(value); }
    bool operator==(uint32_t value) const
    {
        return serverIndex == 0 && namespaceURI.empty() && nodeId.getNamespaceIndex() == 0 &&
               nodeId.getIdentifierType() == IdentifierType::Numeric && nodeId.getIdentifier().numericValue == value;
    }

    // "svr=1;uri=urn:demo:ns;i=5", "svr=1;ns=2;i=5", "ns=2;i=5"; the server part only for a
    // server index other than 0, and the URI replaces the namespace part.
    std::string toString() const;

    uint32_t serverIndex = 0;
    std::string namespaceURI;
    NodeId nodeId;
};

} // namespace TEV::OpcUa
