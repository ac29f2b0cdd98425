/*
 * Turns stored OPC UA values into InfluxDB line protocol and collects the lines in a batch kept
 * per thread and manager instance. AddToBatch picks the form of a value by data type and storage
 * mode and hands it to writeValue, which settles the line time and lets ValueLineWriter append one
 * line, or one per array element. Measurement, tags and field keys come from a context cached per
 * variable id. The batch stream must exist before a line is written, so AddToBatch creates it
 * first. Two counters go with the batch: one for units taken, one for lines written.
 */
#include "backends/influxdb/InfluxDbManager.h"

#include "backends/influxdb/InfluxDbThreadState.h"
#include "backends/ValueText.h"
#include "core/Loggers.h"
#include "core/Helper.h"

#include <opcua/runtime/TextUtils.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/StatusCode.h>
#include <opcua/types/Variant.h>

#include <boost/algorithm/hex.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::kzl::influxdb::threadState;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::StatusCodeUtil;
using TEV::OpcUa::Variant;

// Gives two uppercase digits per byte: the bytes C3 28 become "C328".
std::string stringToHex(const std::string& text)
{
    std::string hex;
    hex.reserve(text.size() * 2);
    boost::algorithm::hex(text.begin(), text.end(), std::back_inserter(hex));
    return hex;
}

// In line protocol a bare comma ends the measurement and a bare space starts the fields, so both
// get a backslash. An equals sign has no meaning at this place and stays as it is.
std::string InfluxDbManager::escapeMeasurementValue(const std::string& text)
{
    static const std::set<char> characters{',', ' '};
    return Helper::escapeString(text, characters, '\\');
}

// Unlike in a measurement, the equals sign counts here too, as it parts key from value. Tag values
// and field keys need the same set.
std::string InfluxDbManager::escapeTagKey(const std::string& text)
{
    static const std::set<char> characters{',', '=', ' '};
    return Helper::escapeString(text, characters, '\\');
}

std::string InfluxDbManager::escapeTagValue(const std::string& text)
{
    static const std::set<char> characters{',', '=', ' '};
    return Helper::escapeString(text, characters, '\\');
}

std::string InfluxDbManager::escapeFieldKey(const std::string& text)
{
    static const std::set<char> characters{',', '=', ' '};
    return Helper::escapeString(text, characters, '\\');
}

// Field strings stand in double quotes, where commas, spaces and equals signs are plain text. Just
// the closing quote and the escape character itself need escaping.
std::string InfluxDbManager::escapeFieldValue(const std::string& text)
{
    static const std::set<char> characters{'"', '\\'};
    return Helper::escapeString(text, characters, '\\');
}

// Ticks are 100 ns units. One second, 10000000 ticks, gives 1000000000, 1000000, 1000 or 1 by
// precision, so HundredNanoseconds yields nanoseconds, not ticks. Integer division drops the rest:
// two values closer together than one unit can get the same line time.
int64_t InfluxDbManager::timestampOf(const DateTime& time, uint16_t picoseconds) const
{
    const int64_t ticks = time.value - dateTime1970.value;
    switch (timestampPrecision) {
    case DateTime::HundredNanoseconds:
        return ticks * 100 + picoseconds / 1000;
    case DateTime::Microseconds:
        return ticks / 10;
    case DateTime::Milliseconds:
        return ticks / 10000;
    case DateTime::Seconds:
        return ticks / 10000000;
    }
    return ticks / 10000;
}

std::shared_ptr<std::stringstream> InfluxDbManager::GetOutputhBatch()
{
    auto& state = threadState(instanceNumber);
    if (!state.outputBatch) {
        state.outputBatch = std::make_shared<std::stringstream>();
        // Counts significant digits, as no fixed format is set here: with 6, 1234.5678 goes out as
        // 1234.57. Integers are not touched by it.
        state.outputBatch->precision(decimalPrecision);
        if (state.outputBatch->precision() != decimalPrecision) {
            appLogger()->critical("InfluxDbManager: {}: failed to set precision for decimal values to {}, actual "
                                  "precision is {}",
                                  getInfo(), decimalPrecision, state.outputBatch->precision());
        }
    }
    return state.outputBatch;
}

namespace {

// The tags text split at its first unquoted, unescaped equals sign.
std::vector<std::string> splitTag(const std::string& piece)
{
    // Quotes and backslashes stay in the parts, as the text is only cut. For a=b=c the parts are a
    // and b=c; 'a=b' in single quotes is not cut, and the single part tells getRecordContext that
    // there is no key.
    bool quoted = false;
    for (size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '\'') {
            quoted = !quoted;
        } else if (piece[i] == '=' && !quoted && (i == 0 || piece[i - 1] != '\\')) {
            return {piece.substr(0, i), piece.substr(i + 1)};
        }
    }
    return {piece};
}

constexpr int64_t ticksPerSecond = 10000000;
constexpr int64_t ticksPerDay = ticksPerSecond * 86400;

} // namespace

// Builds the context once per id and then serves copies from the map, so a change to the variable,
// its group, its server or the key templates shows up only after the entry has left
// mapRecordContext. The lock spans lookup and build, so two threads cannot build the same entry at
// once.
RecordContext InfluxDbManager::getRecordContext(uint32_t id)
{
    std::lock_guard lock(statChangeMutex);
    if (const auto cached = mapRecordContext.find(id); cached != mapRecordContext.end()) {
        return cached->second;
    }
    RecordContext context;
    const std::string tagsText = getKeyName(id);
    const auto pieces = Helper::splitString(tagsText, ',');
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto parts = splitTag(pieces[i]);
        if (parts.size() == 1) {
            // Boiler,line=2,spare gives the default tag with value Boiler, then line with value 2,
            // then spare with value Unknown. Only the first piece may be a bare value; a later one
            // without an equals sign is taken as a key.
            if (i == 0) {
                context.tags.emplace_back(escapeTagKey(defaultTagName), escapeTagValue(parts[0]));
            } else {
                context.tags.emplace_back(escapeTagKey(parts[0]), "Unknown");
            }
        } else {
            context.tags.emplace_back(escapeTagKey(parts[0]), escapeTagValue(parts[1]));
        }
    }

    // An id without a variable, group or server is no error: default-constructed objects then fill
    // the placeholders. Group and server are found through the variable, so its lookup has to come
    // first.
    LoggingVariable variable;
    VariableGroup group;
    Server server;
    if (const auto found = mapVariables.find(id); found != mapVariables.end()) {
        variable = found->second;
    }
    if (const auto found = mapVariableGroups.find(variable.groupId); found != mapVariableGroups.end()) {
        group = found->second;
    }
    if (const auto found = mapServers.find(variable.serverId); found != mapServers.end()) {
        server = found->second;
    }
    const bool removeBlanks = !allowSpaceInMeasurementAndTags;
    // Works on its own copy, so the configured template stays intact for other variables. The
    // replacements run one after another, so text put in by an earlier one is searched again by
    // the later ones.
    const auto fieldKey = [&](std::string key) {
        Helper::replaceAll(key, "[ServerId]", std::to_string(server.id));
        Helper::replaceAll(key, "[ServerTag]", server.getNormalizedTagValue(removeBlanks));
        Helper::replaceAll(key, "[ServerName]", Helper::withoutBlanks(server.name, removeBlanks));
        Helper::replaceAll(key, "[GroupId]", std::to_string(group.id));
        Helper::replaceAll(key, "[GroupTag]", group.getNormalizedTagValue(removeBlanks));
        Helper::replaceAll(key, "[GroupName]", Helper::withoutBlanks(group.name, removeBlanks));
        Helper::replaceAll(key, "[VariableId]", std::to_string(variable.id));
        Helper::replaceAll(key, "[VariableDisplayName]", Helper::withoutBlanks(variable.displayName, removeBlanks));
        Helper::replaceAll(key, "[OpcNodeId]", variable.opcNodeId);
        return key;
    };
    // Each key is kept in two forms: the escaped one goes into the lines, the plain one into
    // queries, which have quoting rules of their own.
    context.numValueFieldKey = fieldKey(fieldKeyNumericValue);
    context.numValueFieldKeyEscaped = escapeFieldKey(context.numValueFieldKey);
    context.strValueFieldKey = fieldKey(fieldKeyStringValue);
    context.strValueFieldKeyEscaped = escapeFieldKey(context.strValueFieldKey);
    context.qulityFieldKey = fieldKey(fieldKeyStatus);
    context.qulityFieldKeyEscaped = escapeFieldKey(context.qulityFieldKey);
    context.dataTypeFieldKey = fieldKey(fieldKeyDataType);
    context.dataTypeFieldKeyEscaped = escapeFieldKey(context.dataTypeFieldKey);
    mapRecordContext[id] = context;
    return context;
}

void InfluxDbManager::giveUpValue(const TEV::kzl::StorageUnit& unit, const std::string& reason)
{
    logValueLine(spdlog::level::err, getInfo() + ": values that cannot be written counted as lost",
                 fmt::format("{}: value of variable with id = {} (record {}/{}) cannot be written to InfluxDB: {}. It "
                             "is removed from the local buffer and counted as lost.",
                             getInfo(), unit.data.clientHandle, unit.id.timestamp, unit.id.counter, reason));
    onValuesLost(1);
}

// Returns false just when the manager is not initialized. A value that is skipped for its age,
// given up or not finite still gives true, so the result says that the unit was taken, not that a
// line exists.
bool InfluxDbManager::AddToBatch(const TEV::kzl::StorageUnit& unit)
{
    if (!initialized) {
        return false;
    }
    GetOutputhBatch();
    auto& state = threadState(instanceNumber);
    const uint32_t id = unit.data.clientHandle;
    std::string measurement = getMeasurement(id);
    RecordContext context = getRecordContext(id);
    const Variant& value = unit.data.dataValue.value;

    // Without the server's namespace manager the standard's structures still expand, and other
    // structures keep their encoding id and body.
    const auto writeAsJson = [&]() {
        const Variant text(value.toJson(namespaceManagerOf(unit.context.serverId), 0));
        return writeValue(unit.data, text, measurement, context, unit, 0);
    };

    bool written = false;
    // Has to stand before the JSON branch, which would otherwise turn the code into text. An array
    // of status codes does not match and takes one of the branches below.
    if (value.type == Variant::T_StatusCode && !value.isArray) {
        // In every storage mode the code itself, with its name beside it.
        written = writeValue(unit.data, value, measurement, context, unit, 0);
    } else if (storeAllTypesAsJson || unit.context.storageType == 2) {
        written = writeAsJson();
    } else if (value.type == Variant::T_ExtensionObject) {
        if (unit.context.storageType == 1) {
            // A structure that cannot be expanded into members is written whole, as its JSON text.
            const auto namespaceManager = namespaceManagerOf(unit.context.serverId);
            const auto expanded = value.expand(namespaceManager);
            written = expanded ? addExpandedStructure(unit, *expanded, measurement, context) : writeAsJson();
        } else if (unit.context.storageType == 0) {
            written = writeAsJson();
        } else {
            giveUpValue(unit, fmt::format("storage type {} is not known", unit.context.storageType));
            written = true;
        }
    } else {
        written = writeValue(unit.data, value, measurement, context, unit, 0);
    }
    if (written) {
        // Counts units, not lines: an array of 10 finite numbers written per element adds 1 here
        // and 10 to outputBatchSizeExpanded. A unit given up as lost counts as well.
        ++state.outputBatchSize;
    }
    return true;
}

// Takes the first time that is set, in the order source, server, client, time of storing, now. If
// retention is on, a time too old for it is either skipped, with 0 returned, or moved forward. The
// caller must test skip before it uses the result.
int64_t InfluxDbManager::lineTimestamp(const TEV::OpcUa::MonitoredItemNotification& entry, uint64_t storedAt,
                                       bool& skip)
{
    skip = false;
    const auto& dataValue = entry.dataValue;
    const DateTime now(true);
    DateTime time = dataValue.sourceTimestamp.isSet() ? dataValue.sourceTimestamp : dataValue.serverTimestamp;
    // Replaces the time only if the status is not good and the time lies over 365 days from now,
    // in either direction. A good value 400 days old keeps its time at this step.
    if (!StatusCodeUtil::isGood(dataValue.statusCode) && time.isSet() &&
        std::llabs(time.value - now.value) > 365 * ticksPerDay) {
        time = now;
    }
    // Not the time of writing: a value written from a backlog would take the time of a later value
    // of its variable, and a point of the same series and time replaces the other.
    if (!time.isSet()) {
        time = dataValue.clientTimestamp;
    }
    if (!time.isSet() && storedAt != 0) {
        time.fromMillisecondsSinceUnixEpoch(static_cast<int64_t>(storedAt));
    }
    if (!time.isSet()) {
        time = now;
    }
    const uint16_t picoseconds =
        dataValue.sourcePicoSeconds != 0 ? dataValue.sourcePicoSeconds : dataValue.serverPicoSeconds;
    if (retentionDuration != 0) {
        // The delta makes the limit stricter: a retention of 3600 s with a delta of 60 gives 3540.
        // A delta as large as the retention or larger is ignored, since a limit of zero or below
        // would catch current values too.
        const int64_t limit =
            retentionDelta < retentionDuration ? retentionDuration - retentionDelta : retentionDuration;
        // Whole seconds are compared: with a limit of 3540 an age of 3539.9 s counts as 3539 and
        // passes, while 3540 does not. A time in the future passes.
        if ((now.value - time.value) / ticksPerSecond >= limit) {
            if (actionForOutOfRangeTimestamps == "skip") {
                logValueLine(spdlog::level::warn, "InfluxDbManager: values with too old timestamps skipped",
                             fmt::format("InfluxDbManager: timestamp for variable with id {} is too old [{}], "
                                         "skipping.",
                                         entry.clientHandle, time.toString()));
                skip = true;
                return 0;
            }
            const DateTime corrected(now.value - limit * ticksPerSecond);
            logValueLine(spdlog::level::warn, "InfluxDbManager: values with too old timestamps corrected",
                         fmt::format("InfluxDbManager: timestamp for variable with id {} is too old [{}], corrected "
                                     "to {}.",
                                     entry.clientHandle, time.toString(), corrected.toString()));
            // Points of one series at the same time overwrite each other: values moved to the same
            // corrected time are kept apart by one unit each, in arrival order.
            int64_t stamp = timestampOf(corrected, 0);
            // Reading the last stamp and storing the new one must be one step, or two threads
            // could give out the same time.
            std::lock_guard lock(forwardedTimesMutex);
            auto& last = lastForwardedTimestamp[entry.clientHandle];
            // With millisecond precision, three values of one variable corrected to 5000 get 5000,
            // 5001 and 5002. Times that needed no correction do not enter the map.
            if (stamp <= last) {
                stamp = last + 1;
            }
            last = stamp;
            return stamp;
        }
    }
    return timestampOf(time, picoseconds);
}

namespace {

// Writes the lines of one value into the thread's batch: measurement and tags, one value field,
// the data type and quality fields and the line time.
class ValueLineWriter {
public:
    // Keeps references, so the writer must not outlive what it is given. The batch of `state` has
    // to exist already, because `out` is bound to it here.
    ValueLineWriter(InfluxDbManager& manager, TEV::kzl::influxdb::ThreadState& state,
                    const TEV::OpcUa::MonitoredItemNotification& entry, const std::string& measurement,
                    const RecordContext& context, int64_t timestamp, bool convertNumericValuesToDouble, bool version1)
        : manager(manager), state(state), out(*state.outputBatch), entry(entry), measurement(measurement),
          context(context), timestamp(timestamp), id(entry.clientHandle), toDouble(convertNumericValuesToDouble),
          version1(version1)
    {}

    // A scalar, or an array written as one text: one line.
    void writeWhole(const Variant& value, const TEV::kzl::StorageUnit& unit)
    {
        if (value.type == Variant::T_StatusCode && !value.isArray) {
            writeStatusCode(value.value.statusCode, nullptr);
            return;
        }
        if (value.isNumeric() && !value.isArray) {
            // Must come before beginLine: once measurement and tags are in the stream, a skipped
            // number would leave half a line in the batch.
            if (!isFinite(value, value.type, -1)) {
                return;
            }
            beginLine(nullptr);
            out << context.numValueFieldKeyEscaped << '=';
            if (writeNumber(value, value.type, -1) < 0) {
                placeholderLine();
            }
            // Numbers go without a data type field. Read builds on that: when it finds no data
            // type, it asks for the numeric field.
            endLine(false, value.type);
            return;
        }
        std::string text;
        if (value.type == Variant::T_ExtensionObject) {
            text = value.isArray ? std::string("Extension Object Arrays not supported")
                                 : fmt::format("Invalid storage mode {}", unit.context.storageType);
        } else {
            text = ValueText::of(value, 65535);
        }
        beginLine(nullptr);
        out << context.strValueFieldKeyEscaped << '=';
        writeString(std::move(text));
        endLine(true, value.type);
    }

    // One line per element of an array, told apart by an index tag `indexKey`; false when the
    // array has no elements.
    bool writeElements(const Variant& value, const std::string& indexKey)
    {
        bool handled = false;
        for (uint32_t index = 0; index < value.arrayLength; ++index) {
            // Element 3 gets the tag value [3]. The elements share one line time, so without this
            // tag they would overwrite each other.
            const std::pair<std::string, std::string> indexTag{indexKey, fmt::format("[{}]", index)};
            Variant::dataType elementType = value.type;
            const Variant* source = &value;
            int position = static_cast<int>(index);
            // Elements of a Variant array have types of their own. The element becomes the source
            // itself, and position -1 makes the helpers read it as a scalar.
            if (value.type == Variant::T_Variant) {
                source = &value.value.variantArray.at(index);
                elementType = source->type;
                position = -1;
            }
            // Set before the finiteness test: an array of nothing but NaN gives no line yet counts
            // as handled, so only an empty one is given up by writeValue.
            handled = true;
            if (elementType == Variant::T_StatusCode && (source == &value || !source->isArray)) {
                writeStatusCode(source == &value ? value.value.statusCodeArray.at(index) : source->value.statusCode,
                                &indexTag);
                continue;
            }
            // Relies on the OPC UA type numbers, where Boolean to Double come before String. A
            // Variant element that is itself an array goes out as text.
            const bool numeric = elementType < Variant::T_String && (source == &value || !source->isArray);
            if (!numeric) {
                beginLine(&indexTag);
                out << context.strValueFieldKeyEscaped << '=';
                writeString(position < 0 ? ValueText::of(*source, 65535)
                                         : ValueText::ofElement(value, static_cast<size_t>(position)));
                endLine(true, value.type);
                continue;
            }
            if (!isFinite(*source, elementType, position)) {
                continue;
            }
            beginLine(&indexTag);
            out << context.numValueFieldKeyEscaped << '=';
            if (writeNumber(*source, elementType, position) < 0) {
                placeholderLine();
            }
            endLine(false, value.type);
        }
        return handled;
    }

private:
    // Only logs: writeNumber has already put the 0 into the line.
    void placeholderLine()
    {
        manager.logValueLine(spdlog::level::critical, manager.getInfo() + ": placeholder values 0 written",
                             fmt::format("InfluxDbManager, {}: Writing placeholder value 0 for the variable with ID = "
                                         "{} at UTC timestamp {}.",
                                         manager.getInfo(), id, timeText()));
    }

    // A status code: the code itself in the number field, with all its digits whatever the
    // precision of other numbers, and its name beside it in the string field.
    void writeStatusCode(StatusCode code, const std::pair<std::string, std::string>* indexTag)
    {
        beginLine(indexTag);
        const auto number = static_cast<uint32_t>(code);
        out << context.numValueFieldKeyEscaped << '=' << number;
        // The suffix makes the field an integer: 0x80000000 gives 2147483648i for version 1 and
        // 2147483648u otherwise. Without a suffix InfluxDB takes the number as a float.
        if (!toDouble) {
            out << (version1 ? 'i' : 'u');
        }
        // With equal keys the line would carry one field twice, as a number and as a string, so
        // the name is left out.
        if (context.strValueFieldKeyEscaped != context.numValueFieldKeyEscaped) {
            out << ',' << context.strValueFieldKeyEscaped << '=';
            writeString(TEV::OpcUa::Utils::toString(code));
        }
        endLine(true, Variant::T_StatusCode);
    }

    std::string timeText() const
    {
        return (entry.dataValue.sourceTimestamp.isSet() ? entry.dataValue.sourceTimestamp
                                                        : entry.dataValue.serverTimestamp)
            .toString();
    }

    // Line protocol allows no empty tag value, so one is made from the id: for id 42, unknown42.
    // Key and value must come in escaped, as nothing is escaped here.
    void writeTag(const std::pair<std::string, std::string>& tag)
    {
        out << ',' << tag.first << '=';
        if (tag.second.empty()) {
            out << "unknown" << id;
        } else {
            out << tag.second;
        }
    }

    // The line break goes in front of each line but the first. This needs outputBatchSizeExpanded
    // to be 0 exactly when the stream is empty, so the two must be reset together.
    void beginLine(const std::pair<std::string, std::string>* indexTag)
    {
        if (state.outputBatchSizeExpanded != 0) {
            out << '\n';
        }
        out << InfluxDbManager::escapeMeasurementValue(measurement);
        for (const auto& tag : context.tags) {
            writeTag(tag);
        }
        if (indexTag) {
            writeTag(*indexTag);
        }
        out << ' ';
    }

    // Completes what beginLine started, as in m,tag=a value=1.5,quality=0i 1700000000000. The data
    // type is added for text and status codes only, and either extra field is left out when its
    // key is empty.
    void endLine(bool isString, uint8_t typeId)
    {
        if (isString && !context.dataTypeFieldKeyEscaped.empty()) {
            out << ',' << context.dataTypeFieldKeyEscaped << '=' << static_cast<unsigned>(typeId);
        }
        if (!context.qulityFieldKeyEscaped.empty()) {
            out << ',' << context.qulityFieldKeyEscaped << '=' << static_cast<uint32_t>(entry.dataValue.statusCode)
                << 'i';
        }
        out << ' ' << timestamp;
        ++state.outputBatchSizeExpanded;
    }

    // False, logged, for a number written as a double that is NaN or infinite: it gives no line.
    bool isFinite(const Variant& source, Variant::dataType type, int index)
    {
        if (!toDouble && type != Variant::T_Float && type != Variant::T_Double) {
            return true;
        }
        const double number = index < 0 ? source.toDouble() : source.elementToDouble(index);
        if (std::isfinite(number)) {
            return true;
        }
        manager.logValueLine(spdlog::level::critical, manager.getInfo() + ": NaN and infinite values skipped",
                             fmt::format("InfluxDbManage, {}: invalid value [{}] is skipped for the variable with ID = "
                                         "{} at UTC timestamp {}.",
                                         manager.getInfo(), std::isnan(number) ? "nan" : "infinity", id, timeText()));
        return false;
    }

    // Writes one number of `type` from the union of `source` (element `index`, or the scalar for
    // -1). 1: written, 0: skipped (NaN, infinity), -1: placeholder.
    int writeNumber(const Variant& source, Variant::dataType type, int index)
    {
        if (toDouble || type == Variant::T_Float || type == Variant::T_Double) {
            const double number = index < 0 ? source.toDouble() : source.elementToDouble(index);
            if (!std::isfinite(number)) {
                return 0;
            }
            out << number;
            return 1;
        }
        // Exact for the types up to 32 bits. The 64-bit cases read the union instead, because a
        // double holds integers exactly only up to 2^53: 9007199254740993 would become
        // 9007199254740992.
        const double asDouble = index < 0 ? source.toDouble() : source.elementToDouble(index);
        switch (type) {
        case Variant::T_Boolean:
            out << (asDouble != 0 ? '1' : '0');
            return 1;
        case Variant::T_SByte:
        case Variant::T_Int16:
        case Variant::T_Int32:
            out << static_cast<int64_t>(asDouble) << 'i';
            return 1;
        case Variant::T_Int64:
            out << (index < 0 ? source.value.Int64 : source.value.Int64Array.at(index)) << 'i';
            return 1;
        case Variant::T_Byte:
        case Variant::T_UInt16:
        case Variant::T_UInt32:
            out << static_cast<uint64_t>(asDouble) << (version1 ? 'i' : 'u');
            return 1;
        case Variant::T_UInt64: {
            const uint64_t number = index < 0 ? source.value.UInt64 : source.value.UInt64Array.at(index);
            if (version1) {
                out << static_cast<int64_t>(number) << 'i';
            } else {
                out << number << 'u';
            }
            return 1;
        }
        // The key and equals sign are already in the stream, so something must follow to keep the
        // line valid. The -1 makes the caller log it.
        default:
            out << '0';
            return -1;
        }
    }

    void writeString(std::string text)
    {
        out << '"';
        manager.escapeSpecialCharactersAndPrintToOutputBatch(entry, text);
        out << '"';
    }

    InfluxDbManager& manager;
    TEV::kzl::influxdb::ThreadState& state;
    std::stringstream& out;
    const TEV::OpcUa::MonitoredItemNotification& entry;
    const std::string& measurement;
    const RecordContext& context;
    const int64_t timestamp;
    const uint32_t id;
    const bool toDouble;
    const bool version1;
};

} // namespace

// Works out one line time for the whole value, shared by the elements of an array. Returns true
// also for a value skipped as too old or given up as empty; false means not initialized.
bool InfluxDbManager::writeValue(const TEV::OpcUa::MonitoredItemNotification& entry, const Variant& value,
                                 const std::string& measurement, RecordContext& context,
                                 const TEV::kzl::StorageUnit& unit, int level)
{
    if (!initialized) {
        return false;
    }
    bool skip = false;
    const int64_t timestamp = lineTimestamp(entry, unit.id.timestamp, skip);
    if (skip) {
        return true;
    }
    ValueLineWriter lines(*this, threadState(instanceNumber), entry, measurement, context, timestamp,
                          convertNumericValuesToDouble, isVersion1());
    if (!value.isArray || writeArraysAsSingleStringValue) {
        lines.writeWhole(value, unit);
        return true;
    }
    // One line per element, told apart by an index tag.
    const std::string indexKey =
        (context.tags.empty() ? complexTypeFieldTagKeys.at(std::min<size_t>(level, complexTypeFieldTagKeys.size() - 1))
                              : context.tags.back().first) +
        "Index";
    // The index key comes from the last tag: line gives lineIndex. Without tags, the level picks
    // an entry of complexTypeFieldTagKeys, and a level beyond the list takes the last: with 3
    // keys, level 5 uses the third.
    if (!lines.writeElements(value, indexKey)) {
        giveUpValue(unit, "an array without elements gives no line");
    }
    return true;
}

// Appends the text, escaped for a quoted field string, while the caller writes the quotes. Text
// that is not valid UTF-8 goes through the configured template in repaired or hex form, and its
// original bytes are logged as hex.
void InfluxDbManager::escapeSpecialCharactersAndPrintToOutputBatch(const TEV::OpcUa::MonitoredItemNotification& entry,
                                                                   std::string& value)
{
    auto& out = *threadState(instanceNumber).outputBatch;
    const auto escapeInto = [](const std::string& text) {
        std::string escaped;
        escaped.reserve(text.size() + 16);
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                escaped += '\\';
            }
            escaped += c;
        }
        return escaped;
    };
    if (Helper::isValidUtf8(value)) {
        out << escapeInto(value);
        return;
    }
    const std::string repaired = Helper::replaceInvalidSymbols(value);
    const std::string hex = stringToHex(value);
    // Repaired text with a quote or backslash is passed over for hex, which consists of digits and
    // the letters A to F and so needs no escapes.
    const bool useHex = writeInvalidUTF8StringsInHexFormat || repaired.find_first_of("\"\\") != std::string::npos;
    const std::string& chosen = useHex ? hex : repaired;
    const std::string timeText = entry.dataValue.sourceTimestamp.toString();
    if (templateToWriteInvalidUTF8stringsHasValue) {
        std::string pattern = templateToWriteInvalidUTF8strings;
        // The prefix goes before the first placeholder: the template bad {} becomes bad 0x{}, and
        // the bytes C3 28 give bad 0xC328.
        if (useHex && prefixStringsWrittenInHexFormatBy0x) {
            pattern.replace(pattern.find("{}"), 2, "0x{}");
        }
        // Formatting ends before anything reaches the stream, so when fmt throws, the batch is
        // untouched and the plain template can follow below. Escaping comes last and thus covers
        // quotes from the template as well.
        try {
            // The template comes from the configuration: it is formatted at run time, and one
            // fmt refuses is written as it stands.
            out << escapeInto(fmt::format(fmt::runtime(pattern), chosen));
            logValueLine(spdlog::level::warn, "InfluxDbManager: invalid UTF8 string values",
                         fmt::format("InfluxDbManager: variable with id = {} has invalid UTF8 string value [0x{}] at "
                                     "UTC time {}.",
                                     entry.clientHandle, hex, timeText));
            return;
        } catch (const fmt::format_error&) {
        }
    }
    out << escapeInto(templateToWriteInvalidUTF8strings);
    logValueLine(spdlog::level::warn, "InfluxDbManager: invalid UTF8 string values",
                 fmt::format("InfluxDbManager: variable with id = {} has invalid UTF8 string value [0x{}] at UTC time "
                             "{}, logged as [{}].",
                             entry.clientHandle, hex, timeText, templateToWriteInvalidUTF8strings));
}
