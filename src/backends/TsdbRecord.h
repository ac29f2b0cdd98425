#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>

namespace TEV::OpcUa {
class Variant;
}

// One stored value as a time-series back end hands it back: the unit of every history read and a
// row of the SQL back end's "values" table.
//
// dataType is the writer's type code, as a rule the OPC UA built-in type id; the bit 0x80 marks an
// array, carried as text. Type 0 is a plain number in value (doubleValue when useDoubleValue is
// set); Boolean to UInt64 and StatusCode carry intValue, Float value, Double doubleValue, every
// other type stringValue.
class TsdbRecord {
public:
    TsdbRecord() = default;
    TsdbRecord(const TsdbRecord&) = default;
    TsdbRecord& operator=(const TsdbRecord&) = default;
    TsdbRecord(TsdbRecord&&) noexcept = default;
    TsdbRecord& operator=(TsdbRecord&&) noexcept = default;
    virtual ~TsdbRecord() = default;

    // Id, status and time first; then doubleValue alone when this record uses it, else the value
    // columns. NaN never equals anything.
    bool operator==(const TsdbRecord& other) const;

    // The intValue of a scalar of Boolean to UInt64 or StatusCode, by its own type: an unsigned 64-bit
    // number keeps its bits, a StatusCode is its code. Other types give 0.
    static int64_t integerOf(const TEV::OpcUa::Variant& value);

    boost::posix_time::ptime time; // UTC; not-a-date-time when the row had none
    uint32_t sourceid = 0;
    int32_t status = 0;
    uint8_t dataType = 0;
    float value = 0;
    double doubleValue = 0;
    int64_t intValue = 0;
    std::string stringValue;
    // Held in memory only: doubleValue, not value, carries the number.
    bool useDoubleValue = false;
};
