#pragma once

#include "backends/TsdbRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of InfluxDB reply bodies and writers of query text: the history replies of InfluxQL
// (JSON) and Flux (CSV) and the 2.x bucket reply. None throws or asserts on a body of another shape.
namespace TEV::kzl::influxdb {

// The field keys under which a variable's points are stored.
struct HistoryFieldKeys {
    std::string numericValue;
    std::string stringValue;
    std::string status;
    std::string dataType;
};

// The rows of a CSV text by RFC 4180: fields in double quotes may hold commas, quotes (doubled) and
// line ends; lines end with LF or CRLF. An empty line gives an empty row.
std::vector<std::vector<std::string>> readCsv(std::string_view text);

// A Flux string literal: the text in double quotes with `\`, `"` and the `${` of interpolation
// escaped.
std::string fluxStringLiteral(std::string_view text);

// The text of a line-protocol tag key or value with the backslashes before comma, equals sign and
// blank removed (the only ones the writer adds; other backslashes are part of the text).
std::string unescapeTagText(std::string_view text);

// The data type of the first point of the data-type field in a Flux CSV reply; 0 without one.
uint16_t readFluxDataType(std::string_view body, const std::string& dataTypeFieldKey);

// The points of a Flux CSV reply of variable `sourceId`, appended to `records`: text values when
// `dataType` (or a data-type point met on the way) is not 0, numbers in doubleValue otherwise.
void readFluxHistory(std::string_view body, uint32_t sourceId, const std::string& dataTypeFieldKey, uint16_t dataType,
                     std::vector<TsdbRecord>& records);

// The points of an InfluxQL (1.x) JSON reply of variable `sourceId`, appended to `records`. False
// when the reply has another shape (not JSON, no results, more than one series); a reply without
// "series" (nothing stored in the range) is true with no points.
bool readInfluxQlHistory(const std::string& body, uint32_t sourceId, const HistoryFieldKeys& keys,
                         std::vector<TsdbRecord>& records);

// The "everySeconds" of the first retention rule of the first bucket of a 2.x bucket reply; none
// when the reply has not that shape.
std::optional<uint32_t> bucketRetentionSeconds(const std::string& body);

} // namespace TEV::kzl::influxdb
