// Fixed-size reads and writes shared by the binary codec's source files. Numbers are copied in
// machine order: BinaryCodec.cpp checks that the host is little-endian.
#pragma once

#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa::BinaryCodecPrimitives {

template <typename T>
inline void put(DataBufferPtr& buffer, T value) {
    buffer->sputn(&value, sizeof(T));
}

template <typename T>
inline T get(DataBufferPtr& buffer) {
    T value;
    buffer->sgetn(&value, sizeof(T));
    return value;
}

[[noreturn]] inline void throwDecodingError(const char* text) {
    throw OperationResult(StatusCode::BadDecodingError, text);
}

}  // namespace TEV::OpcUa::BinaryCodecPrimitives
