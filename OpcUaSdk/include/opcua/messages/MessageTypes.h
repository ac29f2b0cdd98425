#pragma once

#include <map>

#include <opcua/types/ExpandedNodeId.h>

namespace TEV::OpcUa {

/// A new table of the binary encoding ids of the message kinds the library
/// encodes or decodes; it initialises ExpandedNodeId::dataTypeIds.
std::map<RequestResponseTypeId, ExpandedNodeId> initTypes();

} // namespace TEV::OpcUa
