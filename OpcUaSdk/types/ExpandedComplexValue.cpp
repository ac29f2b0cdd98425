#include <opcua/types/ExpandedComplexValue.h>

namespace TEV::OpcUa {

ExpandedComplexValue::ExpandedComplexValue() = default;

ExpandedComplexValue::ExpandedComplexValue(const std::vector<Field>& fieldValues) : fieldValues(fieldValues) {}

ExpandedComplexValue::ExpandedComplexValue(const ExpandedComplexValue& other) = default;

ExpandedComplexValue::ExpandedComplexValue(ExpandedComplexValue&& other) noexcept = default;

ExpandedComplexValue& ExpandedComplexValue::operator=(const ExpandedComplexValue& other) = default;

ExpandedComplexValue& ExpandedComplexValue::operator=(ExpandedComplexValue&& other) noexcept = default;

ExpandedComplexValue::~ExpandedComplexValue() = default;

bool ExpandedComplexValue::operator==(const ExpandedComplexValue& other) const
{
    return fieldValues == other.fieldValues;
}

} // namespace TEV::OpcUa
