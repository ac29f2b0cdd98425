/*
 * Splits delimited text into parts, honouring single quotes and an escape character, and renders
 * bytes as lower-case hexadecimal.
 */
#include <opcua/types/Utils.h>

#include <limits>

namespace TEV::OpcUa::Utils {

std::vector<std::string> splitString(std::string_view text, char separator, uint16_t maxCount, char escape)
{
    // NUL characters at the end (left by a fixed-size buffer) are not part of the text.
    while (!text.empty() && text.back() == '\0') {
        text.remove_suffix(1);
    }
    // A count of 0 sets no limit.
    const size_t limit = maxCount == 0 ? std::numeric_limits<size_t>::max() : maxCount;
    std::vector<std::string> parts;
    bool insideQuotes = false;
    size_t partStart = 0;
    for (size_t i = 0; i < text.size() && parts.size() < limit; ++i) {
        const char c = text[i];
        if (c == '\'') {
            // Only toggles the state; quote and escape characters stay in the resulting parts.
            insideQuotes = !insideQuotes;
        } else if (c == separator && !insideQuotes && (i == 0 || text[i - 1] != escape)) {
            parts.emplace_back(text.substr(partStart, i - partStart));
            partStart = i + 1;
        }
    }
    // The rest is added outside the limit: "a,b,c" with maxCount 1 gives "a" and "b,c", and empty
    // text gives one empty part.
    parts.emplace_back(text.substr(partStart));
    return parts;
}

std::string toHex(const uint8_t* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The high nibble goes first, so 0x2F becomes "2f".
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }

} // namespace TEV::OpcUa::Utils
