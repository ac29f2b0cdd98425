#include "types/HexDecoding.h"

#include <exception>

#include <botan/hex.h>

namespace TEV::OpcUa {

bool decodeHex(std::string_view text, std::vector<uint8_t>& bytes)
{
    try {
        bytes = Botan::hex_decode(text.data(), text.size(), true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace TEV::OpcUa
