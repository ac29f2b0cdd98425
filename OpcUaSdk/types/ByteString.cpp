/*
 * Fills a byte vector from text, raw bytes or hexadecimal notation and renders it as bracketed
 * hex. Assignments replace the old content while append keeps it, and assign is a clear followed
 * by append. The parser for the bracketed form changes the object only once decoding has
 * succeeded.
 */
#include <opcua/types/ByteString.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "types/HexDecoding.h"

namespace TEV::OpcUa {

ByteString& ByteString::operator=(const char* text)
{
    clear();
    // A null pointer leaves the value empty; otherwise the terminating zero is not copied.
    if (text) {
        std::vector<uint8_t>::assign(text, text + std::strlen(text));
    }
    return *this;
}

ByteString& ByteString::operator=(const std::string& text)
{
    std::vector<uint8_t>::assign(text.begin(), text.end());
    return *this;
}

ByteString& ByteString::operator=(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t>::operator=(bytes);
    return *this;
}

ByteString& ByteString::assign(const uint8_t* bytes, uint32_t size)
{
    clear();
    return append(bytes, size);
}

ByteString& ByteString::append(const uint8_t* bytes, uint32_t size)
{
    // With size 0 the pointer is not used, so it may be null.
    if (size > 0) {
        insert(end(), bytes, bytes + size);
    }
    return *this;
}

ByteString& ByteString::assignCertificateFingerPrint(const std::string& text)
{
    clear();
    if (text.empty()) {
        return *this;
    }
    if (capacity() < 20) {
        reserve(20);
    }
    // Each step skips two hex digits and one separator: "AB:CD" gives 0xAB at offset 0 and 0xCD at
    // offset 3, because strtoul stops at the colon.
    for (size_t offset = 0; offset < text.size(); offset += 3) {
        push_back(static_cast<uint8_t>(std::strtoul(text.c_str() + offset, nullptr, 16) & 0xFF));
    }
    return *this;
}

std::string ByteString::toString(size_t maxLength) const
{
    // A non-empty value shows at least one byte, even when maxLength is 0.
    const size_t shown = empty() ? 0 : std::max<size_t>(1, std::min(maxLength, size()));
    std::string text;
    text.reserve(shown * 3 + 2 + (shown < size() ? 24 : 0));
    text.push_back('[');
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            text.push_back(' ');
        }
        appendHexByte(text, (*this)[i]);
    }
    if (shown < size()) {
        fmt::format_to(std::back_inserter(text), " ({}/{})", shown, size());
    }
    text.push_back(']');
    return text;
}

bool ByteString::parse(const std::string& text)
{
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!decodeHex(std::string_view(text).substr(1, text.size() - 2), bytes)) {
        return false;
    }
    std::vector<uint8_t>::operator=(std::move(bytes));
    return true;
}

} // namespace TEV::OpcUa
