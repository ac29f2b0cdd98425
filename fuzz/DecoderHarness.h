// Shared body of the value decoder fuzz targets: any byte sequence decodes to a value or a
// BadDecodingError (BadDataTypeIdUnknown for a well-formed value that a Variant cannot hold),
// never a crash, a hang or an unbounded allocation; whatever decodes encodes again and decodes
// back to the same value.
#pragma once

#include <opcua/messages/BinaryCodec.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace TEV::OpcUa::Fuzz {

// `checkDecoded` runs on each value that decoded, before the round trip.
template <typename Value, typename Check>
int decodeAndRoundTrip(const uint8_t* data, size_t size, Check checkDecoded)
{
    static BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    *buffer = std::vector<uint8_t>(data, data + size);
    Value value;
    try {
        codec.decode(buffer, value);
    } catch (const OperationResult& result) {
        if (result.code != StatusCode::BadDecodingError && result.code != StatusCode::BadDataTypeIdUnknown) {
            __builtin_trap();
        }
        return 0;
    }
    checkDecoded(value);
    try {
        auto encoded = std::make_shared<DataBuffer>();
        codec.encode(encoded, value);
        Value again;
        codec.decode(encoded, again);
        // decode(encode(decode(x))) is decode(x): both encode to the same bytes.
        auto encodedAgain = std::make_shared<DataBuffer>();
        codec.encode(encodedAgain, again);
        if (encoded->size() != encodedAgain->size() ||
            !std::equal(encoded->data(), encoded->data() + encoded->size(), encodedAgain->data())) {
            __builtin_trap();
        }
    } catch (const OperationResult&) {
        __builtin_trap();
    }
    return 0;
}

template <typename Value>
int decodeAndRoundTrip(const uint8_t* data, size_t size)
{
    return decodeAndRoundTrip<Value>(data, size, [](const Value&) {});
}

} // namespace TEV::OpcUa::Fuzz
