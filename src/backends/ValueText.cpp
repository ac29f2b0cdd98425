/*
 * Chooses the text stored for a value: JSON where plain text would lose content, plain text
 * otherwise.
 */
#include "backends/ValueText.h"

#include <opcua/types/Variant.h>

#include <algorithm>

using TEV::OpcUa::Variant;

namespace ValueText {

bool needsJson(const Variant& value)
{
    if (value.type == Variant::T_DiagnosticInfo) {
        return true;
    }
    if (!value.isArray) {
        return false;
    }
    if (value.type == Variant::T_StatusCode) {
        return true;
    }
    if (value.type != Variant::T_Variant) {
        return false;
    }
    // Nested no deeper than a decoder allows.
    const auto& elements = value.value.variantArray;
    // A scalar StatusCode needs no JSON by itself, so it is tested here before the recursion: an
    // array of Variants holding an Int32 and a StatusCode gives true. An empty array gives false.
    return std::any_of(elements.begin(), elements.end(), [](const Variant& element) {
        return (element.type == Variant::T_StatusCode && !element.isArray) || needsJson(element);
    });
}

std::string of(const Variant& value, size_t maxLength)
{
    // maxLength does not limit the JSON form, which can come out longer.
    return needsJson(value) ? value.toJson(nullptr, 0) : value.toString(maxLength);
}

std::string ofElement(const Variant& array, size_t index)
{
    // The index is checked before the direct access; one past the end goes on to elementToString.
    if (array.type == Variant::T_DiagnosticInfo && index < array.value.diagnosticInfoArray.size()) {
        return Variant(array.value.diagnosticInfoArray[index]).toJson(nullptr, 0);
    }
    return array.elementToString(static_cast<int>(index));
}

} // namespace ValueText
