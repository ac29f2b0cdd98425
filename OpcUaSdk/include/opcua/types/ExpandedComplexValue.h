#pragma once

#include <string>
#include <utility>
#include <vector>

namespace TEV::OpcUa {

class Variant;

// A structured value decoded into named fields, in the order they were decoded.
// Variant holds one by value, so this header only needs Variant declared; the
// members that touch the fields are defined where Variant is complete.
class ExpandedComplexValue {
public:
    using Field = std::pair<std::string, Variant>;

    ExpandedComplexValue();
    explicit ExpandedComplexValue(const std::vector<Field>& fieldValues);
    ExpandedComplexValue(const ExpandedComplexValue& other);
    ExpandedComplexValue(ExpandedComplexValue&& other) noexcept;
    ExpandedComplexValue& operator=(const ExpandedComplexValue& other);
    ExpandedComplexValue& operator=(ExpandedComplexValue&& other) noexcept;
    virtual ~ExpandedComplexValue();

    // Same length, and position by position the same name and an equal value.
    bool operator==(const ExpandedComplexValue& other) const;
    bool operator!=(const ExpandedComplexValue& other) const { return !(*this == other); }

    std::vector<Field> fieldValues;
};

} // namespace TEV::OpcUa

#include <opcua/types/Variant.h>
