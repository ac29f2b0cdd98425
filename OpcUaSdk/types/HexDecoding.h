#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TEV::OpcUa {

// Decodes hex digits of either case with white space ignored anywhere. Returns false for any
// other character or an odd number of digits; text parsers must never throw on bad input.
bool decodeHex(std::string_view text, std::vector<uint8_t>& bytes);

// Appends the two lower-case hex digits of a byte.
inline void appendHexByte(std::string& out, uint8_t byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

} // namespace TEV::OpcUa
