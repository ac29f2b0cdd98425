#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace TEV::OpcUa {

class Guid {
public:
    Guid() = default;

    void reset() { *this = Guid(); }

    // Fills this GUID with a random version-4 UUID from the operating system's random source.
    const Guid& Generate();

    bool operator==(const Guid&) const = default;
    // Lexicographic over Data1, Data2, Data3, then the bytes of Data4.
    bool operator<(const Guid& other) const;

    // "{01234567-89ab-cdef-0123-456789abcdef}", lower-case hex.
    std::string toString() const;

    // Reads the text form; the braces are optional, hex digits of either case, white space inside
    // the groups ignored. An empty text gives the zero GUID. Returns false, without throwing, for
    // malformed text; the GUID is then unchanged except that "{" or "{}" reset it to zeros.
    bool parse(const std::string& text);

    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    std::array<uint8_t, 8> Data4{};
};

} // namespace TEV::OpcUa
