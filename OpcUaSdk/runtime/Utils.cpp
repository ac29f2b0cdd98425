/*
 * Splits text at a separator while honouring single quotes and an escape character, and writes
 * bytes as lower-case hex.
 */
#include <opcua/runtime/Utils.h>

namespace TEV::OpcUa::Utils {

std::vector<std::string> splitString(std::string_view text, char separator, uint16_t maxCount, char escape) {
    std::vector<std::string> parts;
    bool insideQuotes = false;
    size_t partStart = 0;
    // maxCount limits the cuts, not the parts: with maxCount 1, "a:b:c" gives "a" and "b:c".
    // Quotes and escape characters stay in the parts.
    for (size_t i = 0; i < text.size() && parts.size() < maxCount; ++i) {
        const char c = text[i];
        if (c == '\'') {
            insideQuotes = !insideQuotes;
        } else if (c == separator && !insideQuotes && (i == 0 || text[i - 1] != escape)) {
            parts.emplace_back(text.substr(partStart, i - partStart));
            partStart = i + 1;
        }
    }
    // Runs for empty text too, so the result has at least one part.
    parts.emplace_back(text.substr(partStart));
    return parts;
}

std::string toHex(const uint8_t* bytes, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.size());
}

} // namespace TEV::OpcUa::Utils
