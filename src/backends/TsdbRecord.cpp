/*
 * Compares stored records and turns integer-like Variants into the 64-bit number a record carries.
 */
#include "backends/TsdbRecord.h"

#include "backends/SqliteDataValue.h"

#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

using TEV::OpcUa::Variant;

bool TsdbRecord::operator==(const TsdbRecord& other) const
{
    if (sourceid != other.sourceid || status != other.status || time != other.time) {
        return false;
    }
    // Here the data type and the other value columns play no part in the result.
    if (useDoubleValue) {
        return doubleValue == other.doubleValue;
    }
    return value == other.value && dataType == other.dataType && intValue == other.intValue &&
           stringValue == other.stringValue;
}

int64_t TsdbRecord::integerOf(const Variant& value)
{
    // The type decides which conversion runs, and isArray is not looked at, so the caller must
    // pass a scalar.
    switch (value.type) {
    case Variant::T_Boolean:
        return static_cast<bool>(value) ? 1 : 0;
    case Variant::T_SByte:
        // A signed byte: its sign carries over.
        return static_cast<int8_t>(value); // NOLINT(bugprone-signed-char-misuse)
    case Variant::T_Byte:
        return static_cast<uint8_t>(value);
    case Variant::T_Int16:
        return static_cast<int16_t>(value);
    case Variant::T_UInt16:
        return static_cast<uint16_t>(value);
    case Variant::T_Int32:
        return static_cast<int32_t>(value);
    case Variant::T_UInt32:
        return static_cast<uint32_t>(value);
    case Variant::T_Int64:
        return static_cast<int64_t>(value);
    case Variant::T_UInt64:
        // Values above the signed range turn negative: 18446744073709551615 becomes -1, and a cast
        // back to unsigned restores it.
        return static_cast<int64_t>(static_cast<uint64_t>(value));
    case Variant::T_StatusCode:
        // Going through the unsigned type keeps a code with its top bit set positive: 0x80000000
        // gives 2147483648.
        return static_cast<uint32_t>(static_cast<TEV::OpcUa::StatusCode>(value));
    default:
        // 0 is also a real value, for instance of false, so a caller must check the type to tell
        // them apart.
        return 0;
    }
}

bool SqliteDataValue::operator==(const SqliteDataValue& other) const
{
    return sourceid == other.sourceid && status == other.status && time == other.time && value == other.value &&
           dataType == other.dataType && intValue == other.intValue && stringValue == other.stringValue;
}
