/*
 * Converts between hex text and bytes, so that tests can write expected data readably and compare
 * it as text. fromHex accepts loose spelling while toHex prints one fixed form, and hex chains the
 * two so that differently spelled texts compare equal. namedHexLines returns its texts as they
 * stand in the file, so they need hex before a comparison with toHex output.
 */
#pragma once

#include <opcua/types/DataBuffer.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvo::test {

// "01 0b ff" or "010bff" (blanks ignored, either case) to bytes.
inline std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    // The first digit of a pair waits here, and -1 means none is waiting. For "a5", 10 is stored
    // first, then 10 * 16 + 5 = 165 is pushed. As blanks leave it alone, "a 5" gives the same
    // byte.
    int high = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("not a hex digit in: " + text);
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits in: " + text);
    }
    return bytes;
}

// Bytes as lower-case hex pairs separated by blanks, for readable test failures.
inline std::string toHex(const uint8_t* data, size_t size)
{
    // Indexed by the high and then the low four bits, so 0x0b prints as "0b" with its leading
    // zero. No blank follows the last pair, and a size of 0 gives an empty text.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }

inline std::string toHex(const TEV::OpcUa::DataBuffer& buffer) { return toHex(buffer.data(), buffer.size()); }

// Normalises hex text to the form toHex prints.
inline std::string hex(const std::string& text) { return toHex(fromHex(text)); }

inline std::shared_ptr<TEV::OpcUa::DataBuffer> bufferFromHex(const std::string& text)
{
    auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
    *buffer = fromHex(text);
    return buffer;
}

// A reference file of "<name> <hex>" lines (lines beginning with "#" are comments) by name.
inline std::map<std::string, std::string> namedHexLines(const std::string& fileName)
{
    // A file that cannot be opened yields an empty map, not an error.
    std::ifstream file(fileName);
    std::map<std::string, std::string> named;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string name;
        std::string hex;
        // Only a "#" in the very first column marks a comment. Lines with fewer than two words are
        // skipped, and the hex must be one unbroken word because reading stops at the next blank.
        // A repeated name keeps its last value.
        if (line.rfind('#', 0) != 0 && words >> name >> hex) {
            named[name] = hex;
        }
    }
    return named;
}

} // namespace quarvo::test
