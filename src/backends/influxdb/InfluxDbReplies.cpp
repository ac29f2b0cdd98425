/*
 * Turns InfluxDB replies into history records, data types and retention periods, and converts text
 * to and from the server's escaped forms. Flux replies are CSV: they are split into rows, header
 * rows set the column positions and data rows are read by them. InfluxQL replies are JSON: the one
 * expected table is located, its columns are matched by name, and a row becomes a record or is
 * skipped. The history readers append to the caller's list, and periods are given in seconds,
 * limited to 32 bits. Unusable input shows as an empty optional, 0, false or a skipped row,
 * depending on the reader.
 */
#include "backends/influxdb/InfluxDbReplies.h"

#include "backends/influxdb/InfluxDbManager.h"
#include "core/Loggers.h"
#include "core/Helper.h"

#include <opcua/types/DateTime.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <rapidjson/document.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace TEV::kzl::influxdb {

namespace {

// A point in time from the text InfluxDB returns; none when it does not read as one.
std::optional<boost::posix_time::ptime> timeOf(const std::string& text)
{
    TEV::OpcUa::DateTime time;
    time.parse(text);
    // A value of 0 is taken to mean that the text did not parse.
    if (time.value == 0) {
        return std::nullopt;
    }
    const auto converted = time.toBoostPtime();
    // Special values such as not-a-date-time or infinity are no usable point in time for a record.
    if (!converted || converted->is_special()) {
        return std::nullopt;
    }
    return *converted;
}

// An unsigned 16-bit number from a decimal text ("12" or "12.0"); 0 otherwise.
uint16_t dataTypeOf(const std::string& text)
{
    double number = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    // The whole text has to be a number, so 12x gives 0. The negated comparison also rejects NaN,
    // which a plain test for less than 0 would let through to the cast. A fraction is cut off:
    // 12.7 gives 12.
    if (error != std::errc() || last != end || !(number >= 0) || number > std::numeric_limits<uint16_t>::max()) {
        return 0;
    }
    return static_cast<uint16_t>(number);
}

// Converts a text that is a number from its first to its last character; an empty text, a leading
// blank or a trailing letter gives none. std::from_chars ignores the locale, so the decimal
// separator is a point on every system.
std::optional<double> numberOf(const std::string& text)
{
    double number = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    return number;
}

// Column positions of a Flux CSV table, set by its header line.
struct FluxColumns {
    // The defaults fit a header of an empty first column, result, table, _start, _stop, _time,
    // _value and _field, and hold for data rows that come before any header.
    size_t time = 5;
    size_t value = 6;
    size_t field = 7;

    // True when `row` is a header line; it then sets the positions.
    bool readHeader(const std::vector<std::string>& row)
    {
        // A header is recognised by the word table in its third column, where data rows carry the
        // table's number.
        if (row.size() <= 3 || row[2] != "table") {
            return false;
        }
        // A reply can hold several tables with headers of their own, so positions are set anew at
        // each header; a column it does not name keeps its previous position. Column 0 is left
        // out, as it is reserved for annotations.
        for (size_t i = 1; i < row.size(); ++i) {
            if (row[i] == "_time") {
                time = i;
            } else if (row[i] == "_value") {
                value = i;
            } else if (row[i] == "_field") {
                field = i;
            }
        }
        return true;
    }
};

// Annotation rows such as #datatype or #group describe the columns and hold no values.
bool isAnnotation(const std::vector<std::string>& row) { return !row.empty() && !row[0].empty() && row[0][0] == '#'; }

} // namespace

// Splits CSV text in one pass. Inside quotes, commas and line breaks are data and a doubled quote
// stands for one: a,"b,""c""" gives the fields a and b,"c". A row ends at LF or CRLF, while a lone
// CR is kept as data. An empty line gives a row without fields, which the readers skip.
std::vector<std::vector<std::string>> readCsv(std::string_view text)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool rowStarted = false;
    // Ends the current row. rowStarted tells an empty line, which has no field, from a row whose
    // last field is empty: a line of a and a comma gives two fields. The strings are cleared after
    // the move because a moved-from string has no guaranteed content.
    const auto endRow = [&] {
        if (rowStarted) {
            row.push_back(std::move(field));
        }
        rows.push_back(std::move(row));
        row.clear();
        field.clear();
        rowStarted = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                // Steps over the second quote of the pair, which would otherwise be taken as the
                // closing one.
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            rowStarted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            rowStarted = true;
        } else if (c == '\n') {
            endRow();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            endRow();
            ++i;
        } else {
            field += c;
            rowStarted = true;
        }
    }
    // Delivers a last row that has no line break after it; a text that ends with a line break adds
    // no extra row.
    if (rowStarted || !row.empty()) {
        endRow();
    }
    return rows;
}

// Quotes a text for use inside a Flux query. Besides the backslash and the quote, a dollar sign
// before an opening brace is escaped, as Flux would otherwise evaluate the braces as an
// expression; cost ${x} becomes "cost \${x}", while a dollar sign elsewhere stays as it is.
std::string fluxStringLiteral(std::string_view text)
{
    std::string result = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' || c == '"' || (c == '$' && i + 1 < text.size() && text[i + 1] == '{')) {
            result += '\\';
        }
        result += c;
    }
    return result + "\"";
}

std::string unescapeTagText(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            (text[i + 1] == ',' || text[i + 1] == '=' || text[i + 1] == ' ')) {
            continue;
        }
        result += text[i];
    }
    return result;
}

// Gives the data type from the first row of the data type field, or 0 when no row of that field is
// found or its value is no valid type. The search ends at that first row even if its value is
// unusable.
uint16_t readFluxDataType(std::string_view body, const std::string& dataTypeFieldKey)
{
    FluxColumns columns;
    for (const auto& row : readCsv(body)) {
        if (row.empty() || isAnnotation(row) || columns.readHeader(row)) {
            continue;
        }
        // The length is checked before each access, as a row may be shorter than the header
        // promises.
        if (row.size() > columns.field && row[columns.field] == dataTypeFieldKey && row.size() > columns.value) {
            return dataTypeOf(row[columns.value]);
        }
    }
    return 0;
}

// Appends a record for each usable value row. dataType is the type to begin with and changes
// whenever a row of the data type field comes by, so such a row affects only the rows after it. An
// empty dataTypeFieldKey turns this off and the given type holds throughout.
void readFluxHistory(std::string_view body, uint32_t sourceId, const std::string& dataTypeFieldKey, uint16_t dataType,
                     std::vector<TsdbRecord>& records)
{
    FluxColumns columns;
    for (const auto& row : readCsv(body)) {
        if (row.empty() || isAnnotation(row) || columns.readHeader(row)) {
            continue;
        }
        if (!dataTypeFieldKey.empty() && row.size() > columns.field && row[columns.field] == dataTypeFieldKey) {
            if (row.size() > columns.value) {
                dataType = dataTypeOf(row[columns.value]);
            }
            // A row of the data type field is never a value itself, even when it is too short to
            // be read.
            continue;
        }
        if (row.size() <= columns.time || row.size() <= columns.value) {
            continue;
        }
        const auto time = timeOf(row[columns.time]);
        if (!time) {
            continue;
        }
        TsdbRecord record;
        record.sourceid = sourceId;
        record.time = *time;
        // With a known type the text is passed on unconverted, together with the low byte of the
        // type. Type 0 means a plain number, and a row whose text is not one is skipped.
        if (dataType != 0) {
            record.stringValue = row[columns.value];
            record.dataType = static_cast<uint8_t>(dataType & 0xFF);
        } else {
            const auto number = numberOf(row[columns.value]);
            if (!number) {
                continue;
            }
            record.doubleValue = *number;
            record.useDoubleValue = true;
        }
        records.push_back(std::move(record));
    }
}

namespace {

// The one table of an InfluxQL reply: `shapeOk` false for a reply of another shape or an error,
// `values` null for a range with nothing stored.
struct InfluxQlSeries {
    bool shapeOk = false;
    // Both pointers refer into the parsed document and are valid only while it lives unchanged.
    const rapidjson::Value* values = nullptr;
    const rapidjson::Value* columns = nullptr;
};

// The first statement's result of an InfluxQL reply; null when the body does not have that shape.
const rapidjson::Value* firstInfluxQlResult(const rapidjson::Document& document)
{
    // Each step tests the shape before the next access, because RapidJSON does not allow member or
    // index access on a value of another type.
    if (document.HasParseError() || !document.IsObject()) {
        return nullptr;
    }
    const auto results = document.FindMember("results");
    if (results == document.MemberEnd() || !results->value.IsArray() || results->value.Empty() ||
        !results->value[0].IsObject()) {
        return nullptr;
    }
    return &results->value[0];
}

// The one table of a result's "series"; null unless that is a list of exactly one object.
const rapidjson::Value* onlyInfluxQlTable(const rapidjson::Value& series)
{
    // Two tables are as unacceptable as none: history is read from a single series, and
    // readInfluxQlHistory returns false for such a reply.
    if (!series.IsArray() || series.Size() != 1 || !series[0].IsObject()) {
        return nullptr;
    }
    return &series[0];
}

// Has three outcomes: a table with both pointers set, shapeOk alone for a range without data, and
// neither for an error or an unexpected reply.
InfluxQlSeries findInfluxQlSeries(const rapidjson::Document& document)
{
    InfluxQlSeries found;
    const rapidjson::Value* result = firstInfluxQlResult(document);
    if (result == nullptr) {
        return found;
    }
    const auto series = result->FindMember("series");
    if (series == result->MemberEnd()) {
        // Nothing stored in the range (an error reply names its "error" instead).
        found.shapeOk = !result->HasMember("error");
        return found;
    }
    const rapidjson::Value* onlyTable = onlyInfluxQlTable(series->value);
    if (onlyTable == nullptr) {
        return found;
    }
    const auto& table = *onlyTable;
    const auto values = table.FindMember("values");
    const auto columnNames = table.FindMember("columns");
    // Both lists are needed, the rows for the data and the names to find the columns, so a table
    // with only one of them counts as the wrong shape.
    if (values == table.MemberEnd() || columnNames == table.MemberEnd() || !values->value.IsArray() ||
        !columnNames->value.IsArray()) {
        return found;
    }
    found.shapeOk = true;
    found.values = &values->value;
    found.columns = &columnNames->value;
    return found;
}

// Where each field of a history row stands; the defaults hold for columns the reply does not name.
struct InfluxQlColumns {
    rapidjson::SizeType time = 0;
    rapidjson::SizeType number = 5;
    rapidjson::SizeType text = 3;
    rapidjson::SizeType status = 2;
    // 0 can stand for none because InfluxQL puts the time into the first column.
    rapidjson::SizeType dataType = 0; // 0: none
};

// Matches the column names with the configured field keys; the order of the columns in the reply
// does not matter. Where two keys are equal, the earlier comparison wins. An empty status key is
// skipped, and readInfluxQlRow then does not read a status at all.
InfluxQlColumns readInfluxQlColumns(const rapidjson::Value& columnNames, const HistoryFieldKeys& keys)
{
    InfluxQlColumns columns;
    for (rapidjson::SizeType i = 0; i < columnNames.Size(); ++i) {
        const auto& name = columnNames[i];
        if (!name.IsString()) {
            continue;
        }
        const std::string column(name.GetString(), name.GetStringLength());
        if (column == "time") {
            columns.time = i;
        } else if (!keys.status.empty() && column == keys.status) {
            columns.status = i;
        } else if (column == keys.numericValue) {
            columns.number = i;
        } else if (column == keys.stringValue) {
            columns.text = i;
        } else if (column == keys.dataType) {
            columns.dataType = i;
        }
    }
    return columns;
}

// The rows of a body parsed with its numbers kept as text; null unless they match `rowCount` rows.
const rapidjson::Value* findInfluxQlNumberTexts(const rapidjson::Document& numberTexts, rapidjson::SizeType rowCount)
{
    // The same body, so the same shape as checked before; looked up member by member all the same.
    const rapidjson::Value* result = firstInfluxQlResult(numberTexts);
    if (result == nullptr) {
        return nullptr;
    }
    const auto sameSeries = result->FindMember("series");
    if (sameSeries == result->MemberEnd()) {
        return nullptr;
    }
    const rapidjson::Value* table = onlyInfluxQlTable(sameSeries->value);
    if (table == nullptr) {
        return nullptr;
    }
    const auto sameValues = table->FindMember("values");
    // The equal row count is what lets readInfluxQlHistory use one index for both lists without a
    // further check.
    if (sameValues == table->MemberEnd() || !sameValues->value.IsArray() || sameValues->value.Size() != rowCount) {
        return nullptr;
    }
    return &sameValues->value;
}

// Gives the type stored with a row, or 0 when no key is configured, the reply has no such column,
// or the entry is null or out of range. The entry may be text or a number: "12", 12 and 12.0 all
// give 12.
uint16_t readInfluxQlDataType(const rapidjson::Value& row, const InfluxQlColumns& columns, const HistoryFieldKeys& keys)
{
    if (keys.dataType.empty() || columns.dataType == 0 || row.Size() <= columns.dataType) {
        return 0;
    }
    const auto& entry = row[columns.dataType];
    if (entry.IsString()) {
        return dataTypeOf(entry.GetString());
    }
    if (entry.IsNumber() && entry.GetDouble() >= 0 && entry.GetDouble() <= std::numeric_limits<uint16_t>::max()) {
        return static_cast<uint16_t>(entry.GetDouble());
    }
    return 0;
}

// One history row as a record; none for a row without a time or a value. `textRow`, where
// given, is the same row with its numbers as text.
std::optional<TsdbRecord> readInfluxQlRow(const rapidjson::Value& row, const rapidjson::Value* textRow,
                                          const InfluxQlColumns& columns, const HistoryFieldKeys& keys,
                                          uint32_t sourceId)
{
    // The numeric column has to exist even for a row that holds text, where its entry is simply
    // null.
    if (!row.IsArray() || row.Size() <= columns.number || row.Size() <= columns.time || !row[columns.time].IsString()) {
        return std::nullopt;
    }
    const auto time = timeOf(row[columns.time].GetString());
    if (!time) {
        return std::nullopt;
    }
    TsdbRecord record;
    record.sourceid = sourceId;
    record.time = *time;
    // A status from 2147483648 on turns negative in the signed field but keeps its 32 bits. An
    // entry that is null or not an unsigned number leaves the record's default.
    if (!keys.status.empty() && row.Size() > columns.status && row[columns.status].IsUint()) {
        record.status = static_cast<int32_t>(row[columns.status].GetUint());
    }
    const uint16_t dataType = readInfluxQlDataType(row, columns, keys);
    const bool hasText = row.Size() > columns.text && row[columns.text].IsString();
    // A typed row takes its value from the text column and is dropped without one, even if the
    // numeric column is filled. An untyped row prefers the number and takes the text only when
    // there is none; with neither it gives no record.
    if (dataType != 0) {
        if (!hasText) {
            return std::nullopt;
        }
        record.stringValue.assign(row[columns.text].GetString(), row[columns.text].GetStringLength());
        record.dataType = static_cast<uint8_t>(dataType & 0xFF);
    } else if (row[columns.number].IsNumber()) {
        record.doubleValue = row[columns.number].GetDouble();
        // The double already set above remains as the fallback when the text row is missing or its
        // entry does not convert.
        if (textRow && textRow->IsArray() && textRow->Size() > columns.number &&
            (*textRow)[columns.number].IsString()) {
            const auto& text = (*textRow)[columns.number];
            if (const auto exact = numberOf(std::string(text.GetString(), text.GetStringLength()))) {
                record.doubleValue = *exact;
            }
        }
        record.useDoubleValue = true;
    } else if (hasText) {
        record.stringValue.assign(row[columns.text].GetString(), row[columns.text].GetStringLength());
    } else {
        return std::nullopt;
    }
    return record;
}

} // namespace

// False means an error reply or an unexpected shape. A range without data is a success that adds
// no record, and single unusable rows are skipped without changing the result.
bool readInfluxQlHistory(const std::string& body, uint32_t sourceId, const HistoryFieldKeys& keys,
                         std::vector<TsdbRecord>& records)
{
    rapidjson::Document document;
    document.Parse(body.c_str(), body.size());
    const auto series = findInfluxQlSeries(document);
    if (!series.shapeOk || !series.values) {
        return series.shapeOk;
    }
    const auto& values = *series.values;
    const auto columns = readInfluxQlColumns(*series.columns, keys);

    // The numbers once more as the text the server wrote: RapidJSON's fast conversion may miss a
    // stored Double by its last bit, and its full-precision one misbehaves on some texts, so the
    // values are converted by std::from_chars, which rounds correctly.
    rapidjson::Document numberTexts;
    // Both documents have to live until the loop ends, as the rows are read through pointers into
    // them.
    numberTexts.Parse<rapidjson::kParseNumbersAsStringsFlag>(body.c_str(), body.size());
    const rapidjson::Value* textRows = findInfluxQlNumberTexts(numberTexts, values.Size());

    for (rapidjson::SizeType rowIndex = 0; rowIndex < values.Size(); ++rowIndex) {
        const rapidjson::Value* textRow = textRows ? &(*textRows)[rowIndex] : nullptr;
        if (auto record = readInfluxQlRow(values[rowIndex], textRow, columns, keys, sourceId)) {
            records.push_back(std::move(*record));
        }
    }
    return true;
}

// Reads the first rule of the first bucket in the reply. None is returned when a part is missing
// or has another type, which getBacketInfo reports as a failure and so keeps apart from a period
// of 0.
std::optional<uint32_t> bucketRetentionSeconds(const std::string& body)
{
    rapidjson::Document document;
    document.Parse(body.c_str(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    const auto buckets = document.FindMember("buckets");
    if (buckets == document.MemberEnd() || !buckets->value.IsArray() || buckets->value.Empty() ||
        !buckets->value[0].IsObject()) {
        return std::nullopt;
    }
    const auto& first = buckets->value[0];
    const auto rules = first.FindMember("retentionRules");
    if (rules == first.MemberEnd() || !rules->value.IsArray() || rules->value.Empty() || !rules->value[0].IsObject()) {
        return std::nullopt;
    }
    const auto& rule = rules->value[0];
    const auto every = rule.FindMember("everySeconds");
    if (every == rule.MemberEnd() || !every->value.IsUint64()) {
        return std::nullopt;
    }
    // Limited instead of just cast: 5000000000 seconds become 4294967295, whereas a cast would
    // wrap to 705032704.
    return static_cast<uint32_t>(std::min<uint64_t>(every->value.GetUint64(), std::numeric_limits<uint32_t>::max()));
}

} // namespace TEV::kzl::influxdb

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;

// Adds up the parts of a duration such as 1w2d, which is 604800 + 172800 = 777600 seconds. The
// units have to come in falling order, since each letter is looked for once, from weeks down to
// seconds. A text without a unit letter gives 0.
uint32_t InfluxDbManager::parseDurationString(const std::string& stringValue)
{
    if (stringValue.empty() || stringValue == "0s") {
        return 0;
    }
    static constexpr std::pair<char, uint64_t> units[] = {
        {'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    // Five parts of 32-bit counts times at most 604800 fit into 64 bits with ease, so the sum
    // cannot overflow before it is limited at the end.
    uint64_t total = 0;
    std::string rest = stringValue;
    for (const auto& [letter, seconds] : units) {
        const auto position = rest.find(letter);
        if (position == std::string::npos) {
            continue;
        }
        // The number is what stands before the letter in the remaining text. For 168h0m0s the
        // hours give 168 * 3600 = 604800, and 0m0s is left for the smaller units, which add
        // nothing.
        total += seconds * Helper::fromString<uint32_t>(rest.substr(0, position));
        if (position + 1 >= rest.size()) {
            break;
        }
        rest = rest.substr(position + 1);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

// Finds the retention period in the reply to SHOW RETENTION POLICIES. 0 is returned when the reply
// cannot be read as well as for a stored period of 0s, so the caller cannot tell the two apart.
uint32_t InfluxDbManager::getDurationFromJson(const std::string& responseString)
{
    rapidjson::Document document;
    if (!Helper::jsonFromString(responseString, document)) {
        appLogger()->critical("InfluxDbManager: failed to get retention duration by parsing of the response [{}]",
                              responseString);
        return 0;
    }
    // Gives the first element of a named list when it is an object, and null otherwise. The same
    // step leads from the document to its first result and from there to its first series.
    const auto firstObjectOf = [](const rapidjson::Value& object, const char* name) -> const rapidjson::Value* {
        if (!object.IsObject()) {
            return nullptr;
        }
        const auto member = object.FindMember(name);
        if (member == object.MemberEnd() || !member->value.IsArray() || member->value.Empty() ||
            !member->value[0].IsObject()) {
            return nullptr;
        }
        return &member->value[0];
    };
    const auto* result = firstObjectOf(document, "results");
    const auto* series = result ? firstObjectOf(*result, "series") : nullptr;
    if (!series || !series->HasMember("columns") || !series->HasMember("values") || !(*series)["values"].IsArray()) {
        return 0;
    }

    // These positions apply when the reply does not name its columns. The default column has no
    // fallback position; without it the first usable row is chosen.
    rapidjson::SizeType nameColumn = 0;
    rapidjson::SizeType durationColumn = 1;
    std::optional<rapidjson::SizeType> defaultColumn;
    if (const auto& columns = (*series)["columns"]; columns.IsArray()) {
        for (rapidjson::SizeType i = 0; i < columns.Size(); ++i) {
            if (!columns[i].IsString()) {
                continue;
            }
            const std::string column = columns[i].GetString();
            if (column == "name") {
                nameColumn = i;
            } else if (column == "duration") {
                durationColumn = i;
            } else if (column == "default") {
                defaultColumn = i;
            }
        }
    }

    // Writes without a policy go to the database's default policy, so its period is the one that
    // decides which points the server refuses; the first row is only the fallback.
    const rapidjson::Value* chosen = nullptr;
    // With a first row of 0s that is not the default and a second of 8736h0m0s that is, the second
    // is chosen and gives 8736 * 3600 = 31449600 seconds. Rows without a text in the name column
    // are passed over.
    for (const auto& row : (*series)["values"].GetArray()) {
        if (!row.IsArray() || row.Size() <= nameColumn || !row[nameColumn].IsString()) {
            continue;
        }
        if (!chosen) {
            chosen = &row;
        }
        if (defaultColumn && row.Size() > *defaultColumn && row[*defaultColumn].IsBool() &&
            row[*defaultColumn].GetBool()) {
            chosen = &row;
            break;
        }
    }
    // Stays empty when no row was chosen or its period is no text, and parseDurationString turns
    // that into 0.
    std::string duration;
    if (chosen && chosen->Size() > durationColumn && (*chosen)[durationColumn].IsString()) {
        duration = (*chosen)[durationColumn].GetString();
    }
    return parseDurationString(duration);
}
