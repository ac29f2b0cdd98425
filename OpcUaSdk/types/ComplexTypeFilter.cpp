/*
 * Holds Variant filters under string keys; two filters are equal when their maps match in keys and
 * values.
 */
#include <opcua/types/ComplexTypeFilter.h>

namespace TEV::OpcUa {

ComplexTypeFilter::ComplexTypeFilter(const std::map<std::string, Variant>& fieldFilters) : fieldFilters(fieldFilters) {}

ComplexTypeFilter::~ComplexTypeFilter() = default;

bool ComplexTypeFilter::operator==(const ComplexTypeFilter& other) const { return fieldFilters == other.fieldFilters; }

} // namespace TEV::OpcUa
