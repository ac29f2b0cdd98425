#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TEV::OpcUa::Utils {

// Cuts `text` at every `separator` that stands outside a pair of single quotes and is not directly
// preceded by `escape` (a separator in the first position always cuts). Quotes stay in the parts,
// empty parts remain, and once `maxCount` parts have been cut the rest of the text becomes one more
// part, so the result has at most maxCount + 1 parts and never fewer than one; a maxCount of 0
// sets no limit. NUL characters at the end of the text are ignored.
std::vector<std::string> splitString(std::string_view text, char separator, uint16_t maxCount = 65535,
                                     char escape = '\0');

// Every byte as two lower-case hex digits, no separators.
std::string toHex(const std::vector<uint8_t>& bytes);
std::string toHex(const uint8_t* bytes, size_t size);

} // namespace TEV::OpcUa::Utils
