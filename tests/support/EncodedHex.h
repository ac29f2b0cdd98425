#pragma once

#include <support/HexBytes.h>

#include <opcua/messages/BinaryCodec.h>
#include <opcua/types/DataBuffer.h>

#include <memory>
#include <string>

namespace quarvo::test {

// The value's binary encoding as lower-case hex.
template <typename T>
std::string encoded(const T& value)
{
    TEV::OpcUa::BinaryCodec codec;
    auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
    codec.encode(buffer, value);
    return toHex(*buffer);
}

} // namespace quarvo::test
