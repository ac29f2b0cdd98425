#pragma once

#include <cstdint>

namespace TEV::OpcUa {

// Standard numeric node ids of namespace 0 under their symbolic names, over all node classes.
// Scoped, because the names (Guid, NodeId, DateTime, ...) would clash with the library's types.
enum class ObjectId : uint32_t {
#include <opcua/types/generated/ObjectIdEnumerators.inc>
};

} // namespace TEV::OpcUa
