#pragma once

#include <opcua/types/OperationResult.h>

#include <cstdint>
#include <string>

namespace TEV::OpcUa {

// Thrown by the Variant decoder for a well-formed value that a Variant cannot hold (a DataValue,
// scalar or array, or a scalar Variant inside a Variant). The value has been read past: the read
// position stands right after the whole Variant, so the rest of the message can still be read.
// Its status is BadDataTypeIdUnknown. The DataValue decoder turns it into that status for the one
// value; callers that know nothing of it see an ordinary failure.
class UnsupportedVariantValue : public OperationResult {
public:
    explicit UnsupportedVariantValue(uint8_t typeId)
        : OperationResult(StatusCode::BadDataTypeIdUnknown,
                          "Variant of type " + std::to_string(typeId) + " cannot be held and was read past.")
    {}
};

} // namespace TEV::OpcUa
