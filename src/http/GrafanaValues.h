#pragma once

#include "backends/TsdbRecord.h"

#include <opcua/types/DataValue.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/Variant.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// The value rules of the Grafana data source: what one stored record or one OPC UA value becomes
// in a [value, time] pair, and the collection's last value as a stand-in when the back end holds
// nothing in the range.
class GrafanaValues {
public:
    // A JSON number (floating or integer) or a JSON string.
    using Value = std::variant<double, int64_t, std::string>;

    // The value of a stored record by its type code.
    static Value fromRecord(const TsdbRecord& record);
    // A scalar number (or Boolean) as a number, anything else as its text.
    static Value fromVariant(const TEV::OpcUa::Variant& value);
    // Milliseconds since the Unix epoch; empty for a record without a time.
    static std::optional<int64_t> unixMilliseconds(const boost::posix_time::ptime& time);

    // True when the range is at most 999 ms long and ends within 999 ms of now.
    static bool isCurrentRange(const TEV::OpcUa::DateTime& start, const TEV::OpcUa::DateTime& end,
                               const TEV::OpcUa::DateTime& now);

    // The last value as a record, when its server time is set and not later than the range start:
    // timed at the range end, or at the range start when the end lies after now.
    static std::optional<TsdbRecord> lastValueRecord(const TEV::OpcUa::DataValue& lastValue, uint32_t variableId,
                                                     const TEV::OpcUa::DateTime& start, const TEV::OpcUa::DateTime& end,
                                                     const TEV::OpcUa::DateTime& now);
};
