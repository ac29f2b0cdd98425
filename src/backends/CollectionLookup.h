#pragma once

#include <cstdint>
#include <memory>

namespace TEV::OpcUa {
class ComplexTypeFilter;
class NamespaceManager;
} // namespace TEV::OpcUa

// What the back ends' workers look up in the collection manager while they write structured
// values. The back ends sit below the collection and own this view of it; the collection manager
// implements it.
class CollectionLookup {
public:
    virtual ~CollectionLookup() = default;

    // The namespace manager of a server, to expand its structured values; null when unknown.
    virtual std::shared_ptr<TEV::OpcUa::NamespaceManager> getNamespaceManager(uint32_t serverId) = 0;
    // The member filters of a variable from its last-value entry; null without filters.
    virtual std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFiltersOf(uint32_t variableId) = 0;
};
