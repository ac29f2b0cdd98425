#include <opcua/types/Guid.h>

#include <opcua/types/Utils.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "types/HexDecoding.h"

namespace TEV::OpcUa {

namespace {

void appendHex(std::string& out, uint64_t value, int digits)
{
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hex[(value >> shift) & 0x0F]);
    }
}

uint32_t readBigEndian(const std::vector<uint8_t>& bytes)
{
    uint32_t value = 0;
    for (uint8_t byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

} // namespace

const Guid& Guid::Generate()
{
    // The generator sets the version-4 and RFC 4122 variant bits itself.
    boost::uuids::random_generator generator;
    const boost::uuids::uuid uuid = generator();
    const uint8_t* bytes = uuid.data;
    Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    for (size_t i = 0; i < Data4.size(); ++i) {
        Data4[i] = bytes[8 + i];
    }
    return *this;
}

bool Guid::operator<(const Guid& other) const
{
    if (Data1 != other.Data1) {
        return Data1 < other.Data1;
    }
    if (Data2 != other.Data2) {
        return Data2 < other.Data2;
    }
    if (Data3 != other.Data3) {
        return Data3 < other.Data3;
    }
    return Data4 < other.Data4;
}

std::string Guid::toString() const
{
    std::string text;
    text.reserve(38);
    text.push_back('{');
    appendHex(text, Data1, 8);
    text.push_back('-');
    appendHex(text, Data2, 4);
    text.push_back('-');
    appendHex(text, Data3, 4);
    text.push_back('-');
    appendHex(text, Data4[0], 2);
    appendHex(text, Data4[1], 2);
    text.push_back('-');
    for (size_t i = 2; i < Data4.size(); ++i) {
        appendHex(text, Data4[i], 2);
    }
    text.push_back('}');
    return text;
}

bool Guid::parse(const std::string& text)
{
    if (text.empty()) {
        reset();
        return true;
    }
    std::string_view rest(text);
    if (rest.front() == '{') {
        rest.remove_prefix(1);
        if (rest.empty()) {
            reset();
            return false;
        }
    }
    if (rest.back() == '}') {
        rest.remove_suffix(1);
        if (rest.empty()) {
            reset();
            return false;
        }
    }
    const auto groups = Utils::splitString(rest, '-', 65535, '\0');
    if (groups.size() != 5) {
        return false;
    }
    static constexpr size_t groupSizes[5] = {4, 2, 2, 2, 6};
    std::vector<uint8_t> decoded[5];
    for (size_t i = 0; i < 5; ++i) {
        if (!decodeHex(groups[i], decoded[i]) || decoded[i].size() != groupSizes[i]) {
            return false;
        }
    }
    Data1 = readBigEndian(decoded[0]);
    Data2 = static_cast<uint16_t>(readBigEndian(decoded[1]));
    Data3 = static_cast<uint16_t>(readBigEndian(decoded[2]));
    Data4[0] = decoded[3][0];
    Data4[1] = decoded[3][1];
    for (size_t i = 0; i < 6; ++i) {
        Data4[2 + i] = decoded[4][i];
    }
    return true;
}

} // namespace TEV::OpcUa
