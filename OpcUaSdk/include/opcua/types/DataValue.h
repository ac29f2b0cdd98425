#pragma once

#include <opcua/types/DateTime.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

#include <cstdint>

namespace TEV::OpcUa {

// A value with its quality and time stamps: the unit the collection buffers
// and forwards. A time stamp of 0 means "not set".
class DataValue {
public:
    DataValue() = default;
    DataValue(const Variant& value) : value(value) {}
    DataValue(const DataValue& other) = default;
    DataValue(DataValue&& other) noexcept = default;
    DataValue& operator=(const DataValue& other) = default;
    DataValue& operator=(DataValue&& other) noexcept = default;
    ~DataValue() = default;

    Variant value;
    StatusCode statusCode = StatusCode::Good;
    DateTime sourceTimestamp;
    uint16_t sourcePicoSeconds = 0;
    DateTime serverTimestamp;
    uint16_t serverPicoSeconds = 0;
    // When the client took the value; only the local store-and-forward records carry it.
    DateTime clientTimestamp;
};

} // namespace TEV::OpcUa
