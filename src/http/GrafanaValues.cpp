/*
 * Converts stored records and OPC UA values to the number or text that Grafana is shown, and
 * builds a substitute record from the last collected value. The record's type code decides which
 * of its fields holds the value, with fallbacks for values kept in another field. lastValueRecord
 * fills its record so that fromRecord finds the value again by the same rules.
 */
#include "http/GrafanaValues.h"

#include <opcua/types/StatusCode.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <charconv>
#include <cmath>
#include <memory>

using TEV::OpcUa::DateTime;
using TEV::OpcUa::Variant;

namespace {

constexpr uint8_t textFlag = 0x80;
// Text forms of values are cut to this length.
constexpr size_t textLimit = 256;

// Trailing text is ignored, so "12abc" gives 12; text that does not start with a number, or one
// out of range for T, gives 0.
template <typename T>
T leadingNumber(const std::string& text)
{
    T number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    (void)end;
    return error == std::errc() ? number : T{};
}

bool isIntegerType(uint8_t type)
{
    // Relies on the type codes from Boolean to UInt64 being contiguous; StatusCode lies outside
    // that run and is named separately.
    return (type >= Variant::T_Boolean && type <= Variant::T_UInt64) || type == Variant::T_StatusCode;
}

} // namespace

GrafanaValues::Value GrafanaValues::fromRecord(const TsdbRecord& record)
{
    if ((record.dataType & textFlag) != 0) {
        return record.stringValue;
    }
    if (record.dataType == 0) {
        return record.useDoubleValue ? record.doubleValue : static_cast<double>(record.value);
    }
    if (isIntegerType(record.dataType)) {
        // Zero may be the real value or mean that the integer is kept elsewhere, so the text, the
        // double and finally the value field are tried in turn.
        if (record.intValue != 0) {
            return record.intValue;
        }
        if (!record.stringValue.empty()) {
            return leadingNumber<int64_t>(record.stringValue);
        }
        // A SQL back end whose value column is a floating column keeps integers there.
        if (record.useDoubleValue || record.doubleValue != 0) {
            return record.doubleValue;
        }
        return static_cast<double>(record.value);
    }
    if (record.dataType == Variant::T_Float) {
        // NaN with a text beside it means the text is read instead. Parsing as float before
        // widening keeps single precision, so "0.1" gives the double nearest to the float 0.1.
        if (std::isnan(record.value) && !record.stringValue.empty()) {
            return static_cast<double>(leadingNumber<float>(record.stringValue));
        }
        return static_cast<double>(record.value);
    }
    if (record.dataType == Variant::T_Double) {
        if (std::isnan(record.value) && !record.stringValue.empty()) {
            return leadingNumber<double>(record.stringValue);
        }
        return record.doubleValue;
    }
    return record.stringValue;
}

GrafanaValues::Value GrafanaValues::fromVariant(const Variant& value)
{
    if (!value.isArray && value.type != Variant::T_Empty && value.isNumeric()) {
        return value.toDouble();
    }
    return value.toString(textLimit);
}

std::optional<int64_t> GrafanaValues::unixMilliseconds(const boost::posix_time::ptime& time)
{
    if (time.is_special()) {
        return std::nullopt;
    }
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (time - epoch).total_milliseconds();
}

bool GrafanaValues::isCurrentRange(const DateTime& start, const DateTime& end, const DateTime& now)
{
    const auto length = DateTime::diffInMilliseconds(start, end).count();
    const auto age = DateTime::diffInMilliseconds(end, now).count();
    // Absolute values also admit an end slightly after now. A 500 ms range that ended 999 ms ago
    // is current; at 1000 ms it no longer is.
    return std::llabs(length) <= 999 && std::llabs(age) <= 999;
}

std::optional<TsdbRecord> GrafanaValues::lastValueRecord(const TEV::OpcUa::DataValue& lastValue, uint32_t variableId,
                                                         const DateTime& start, const DateTime& end,
                                                         const DateTime& now)
{
    // A value stamped after the start says nothing about what held at the start, so it cannot
    // stand in for the range.
    if (!lastValue.serverTimestamp.isSet() || lastValue.serverTimestamp > start) {
        return std::nullopt;
    }
    TsdbRecord record;
    record.sourceid = variableId;
    // Keeps the 32 status bits; codes with the top bit set become negative.
    record.status = static_cast<int32_t>(static_cast<uint32_t>(lastValue.statusCode));
    const Variant& value = lastValue.value;
    if (!value.isArray && (value.type == Variant::T_Float || value.type == Variant::T_Double)) {
        // Type code 0 with useDoubleValue set makes fromRecord return doubleValue directly, for
        // Float and Double alike.
        record.dataType = 0;
        record.useDoubleValue = true;
        record.doubleValue = value.toDouble();
    } else if (!value.isArray && isIntegerType(value.type)) {
        record.dataType = value.type;
        record.intValue = TsdbRecord::integerOf(value);
    } else {
        record.dataType = Variant::T_String;
        record.stringValue = value.toString(textLimit);
    }
    // With a range from 10:00 to 10:10, the record is timed 10:00 at 10:05 and 10:10 from 10:10
    // on, so it never lies in the future through its end.
    const DateTime& at = end <= now ? end : start;
    if (auto time = at.toBoostPtime()) {
        record.time = *time;
    }
    return record;
}
