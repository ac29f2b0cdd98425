#pragma once

#include <opcua/types/Variant.h>

#include <map>
#include <string>

namespace TEV::OpcUa {

// Per-field selection for a logged variable of a structured type. Each entry
// is either a DataChangeFilter Variant for a leaf field or a ComplexTypeFilter
// Variant for a nested structure.
class ComplexTypeFilter {
public:
    ComplexTypeFilter() = default;
    explicit ComplexTypeFilter(const std::map<std::string, Variant>& fieldFilters);
    ComplexTypeFilter(const ComplexTypeFilter& other) = default;
    ComplexTypeFilter& operator=(const ComplexTypeFilter& other) = default;
    virtual ~ComplexTypeFilter();

    // Same keys and equal filters; displayName is for display only and does not take part.
    bool operator==(const ComplexTypeFilter& other) const;
    bool operator!=(const ComplexTypeFilter& other) const { return !(*this == other); }

    std::map<std::string, Variant> fieldFilters;
    std::string displayName;
};

} // namespace TEV::OpcUa
