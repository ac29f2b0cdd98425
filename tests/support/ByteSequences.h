#pragma once

#include <opcua/types/ByteString.h>

#include <cstdint>

namespace quarvo::test {

// The bytes 00 01 02 .. count-1 (wrapping at 256).
inline TEV::OpcUa::ByteString sequence(int count)
{
    TEV::OpcUa::ByteString bytes;
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(i));
    }
    return bytes;
}

} // namespace quarvo::test
