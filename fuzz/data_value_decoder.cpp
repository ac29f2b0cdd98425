// libFuzzer target: the DataValue decoder turns any byte sequence into a value or a
// BadDecodingError, never a crash, a hang or an unbounded allocation; whatever it decodes
// encodes again and decodes back.
#include <opcua/messages/BinaryCodec.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace TEV::OpcUa;
    static BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    *buffer = std::vector<uint8_t>(data, data + size);
    DataValue value;
    try {
        codec.decode(buffer, value);
    } catch (const OperationResult& result) {
        if (result.code != StatusCode::BadDecodingError) {
            __builtin_trap();
        }
        return 0;
    }
    try {
        auto encoded = std::make_shared<DataBuffer>();
        codec.encode(encoded, value);
        DataValue again;
        codec.decode(encoded, again);
    } catch (const OperationResult&) {
        __builtin_trap();
    }
    return 0;
}
