#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TEV::OpcUa {

class ByteString : public std::vector<uint8_t> {
public:
    ByteString() = default;
    ByteString(const ByteString&) = default;
    ByteString(ByteString&&) noexcept = default;
    ByteString(const char* text) { *this = text; }
    ByteString(std::initializer_list<uint8_t> bytes) : std::vector<uint8_t>(bytes) {}
    virtual ~ByteString() = default;

    ByteString& operator=(const ByteString&) = default;
    ByteString& operator=(ByteString&&) noexcept = default;
    // The bytes of a zero-terminated text without the terminator; a null pointer empties.
    ByteString& operator=(const char* text);
    ByteString& operator=(const std::string& text);
    ByteString& operator=(const std::vector<uint8_t>& bytes);

    using std::vector<uint8_t>::assign;
    ByteString& assign(const uint8_t* bytes, uint32_t size);
    ByteString& append(const uint8_t* bytes, uint32_t size);

    // Reads a thumbprint written as hex pairs with one separator character, such as "AB:CD:EF".
    ByteString& assignCertificateFingerPrint(const std::string& text);

    bool operator==(const ByteString& other) const
    {
        return static_cast<const std::vector<uint8_t>&>(*this) == static_cast<const std::vector<uint8_t>&>(other);
    }

    // "[01 ab ff]", showing at most maxLength bytes (at least one) followed by " (shown/total)"
    // when bytes are left out.
    std::string toString(size_t maxLength) const;

    // Reads "[01 ab ff]": hex digits of either case, white space anywhere. Returns false, without
    // throwing and leaving the content unchanged, for anything else (also the shortened form).
    bool parse(const std::string& text);
};

} // namespace TEV::OpcUa
