#pragma once

#include <cstddef>
#include <string>

namespace TEV::OpcUa {
class Variant;
}

// The text a back end stores for a value that has no number of its own to store.
namespace ValueText {

// True for values whose plain text form would lose their content: a DiagnosticInfo (plain text has
// no form for it), an array of StatusCodes (plain text names each code, and two codes may share a
// name), and an array of Variants holding any of these or a StatusCode.
bool needsJson(const TEV::OpcUa::Variant& value);

// The JSON text of a value that needsJson, else its plain text of at most `maxLength` characters
// where the plain text cuts (byte strings).
std::string of(const TEV::OpcUa::Variant& value, size_t maxLength);

// Element `index` of an array, as the back ends that write one element at a time store it.
std::string ofElement(const TEV::OpcUa::Variant& array, size_t index);

} // namespace ValueText
