/*
 * Turns the option set of a database connection into the fields of TimeSeriesDb that the rest of
 * the back end reads. ResetSettings stops the queue, stores the new settings and parses them; Init
 * parses the stored settings again, fills in the default measurement and refuses a configuration
 * whose naming mode relies on a template that was left empty. Parsing itself does not fail: an
 * invalid precision or number format is reported and replaced by a usable value. Only Init gives a
 * verdict, through its return value and the last error.
 */
#include "backends/TimeSeriesDb.h"

#include "core/Loggers.h"

#include <opcua/runtime/TextUtils.h>

#include <spdlog/spdlog.h>

#include <iostream>

using TEV::kzl::detail::appLogger;

namespace {

// Stands in for an empty measurement option. Init also compares against it to recognise that no
// measurement was chosen, so the replacement must come before that check.
constexpr const char* defaultMeasurement = "[TN]";

// The text of the first of the two keys that is present; false when neither is.
bool optionOf(const DbSettings& s, const char* first, const char* second, std::string& text)
{
    // Presence decides, not content: a first key holding an empty text still wins, and the second
    // key is not looked at.
    if (s.hasOption(first)) {
        text = s.getOptionString(first);
        return true;
    }
    if (s.hasOption(second)) {
        text = s.getOptionString(second);
        return true;
    }
    return false;
}

std::string stringOr(const DbSettings& s, const char* name, const char* absent)
{
    // The fallback is used only when the key is missing. An option present with an empty text
    // stays empty.
    return s.hasOption(name) ? s.getOptionString(name) : std::string(absent);
}

bool boolOr(const DbSettings& s, const char* name, bool absent)
{
    return s.hasOption(name) ? s.getOptionBool(name) : absent;
}

} // namespace

std::string TimeSeriesDb::timestampFormatToString(TimestampFormat format)
{
    switch (format) {
    case TimestampFormat::ISO:
        return "ISO";
    case TimestampFormat::OpcUa:
        return "OpcUa";
    case TimestampFormat::Unix:
        return "Unix";
    default:
        return "default";
    }
}

// Runs from both ResetSettings and Init, so it must give the same result when repeated. Where an
// option is read inside a hasOption check without an else, a missing key leaves the field at its
// former value.
void TimeSeriesDb::parseJsonSettings(const DbSettings& s)
{
    const std::string type = s.type;
    // A case-sensitive substring test: PostgreSQL, MySQL, MSSQL and SQLite all match it.
    const bool isSqlType = type.find("SQL") != std::string::npos;

    measurementMode = s.getOptionString("measurement");
    topicTemplate = s.getOptionString("topicTemplate");
    topicPrefix = s.getOptionString("topicPrefix");
    // Removes a single trailing slash, so "plant/a/" becomes "plant/a" while "plant/a//" keeps
    // one. The emptiness test must come first, because back() on an empty string is undefined.
    if (!topicPrefix.empty() && topicPrefix.back() == '/') {
        topicPrefix.pop_back();
    }
    if (s.hasOption("expandStatus")) {
        expandStatus = s.getOptionBool("expandStatus");
    }
    replaceEmptyValueWithLastValue = s.getOptionBool("replaceEmptyValueWithLastValue");
    allowNegativeUnixEpochTime = s.getOptionBool("allowNegativeUnixEpochTime");

    // Cleared first, because the fallback below is taken only while the field is empty; a value
    // from an earlier parse would otherwise block it.
    keyNameTemplate.clear();
    if (type == "InfluxDb" && s.hasOption("tagsTemplate")) {
        keyNameTemplate = s.getOptionString("tagsTemplate");
    }
    // Reached by the other back ends, and also by InfluxDb when tagsTemplate is missing or empty.
    if (keyNameTemplate.empty()) {
        keyNameTemplate = s.getOptionString("keyNameTemplate");
    }
    defaultVariableTag = stringOr(s, "defaultVariableTag", "[VariableId]");
    allowSpaceInMeasurementAndTags = s.getOptionBool("allowSpaceInMeasurementAndTags");
    defaultTagName = stringOr(s, "defaultTagName", "n");

    if (s.hasOption("payloadTemplate")) {
        payloadTemplate = s.getOptionString("payloadTemplate");
    }
    // The back end's default fills in only when neither this parse nor an earlier one has left a
    // template.
    if (payloadTemplate.empty()) {
        payloadTemplate = getDefaultPayloadTemplate();
    }
    usePayloadTemplate = s.getOptionBool("usePayloadTemplate");

    std::string precisionText = s.getOptionString("timePrecision");
    // timePrecision takes precedence; precision is consulted only when the former gives no text.
    if (precisionText.empty()) {
        precisionText = s.getOptionString("precision");
    }
    if (precisionText.empty()) {
        timestampPrecision = DateTime::Milliseconds;
        precision = "ms";
    } else {
        spdlog::trace("TimeSeriesDb: precision option is {}.", precisionText);
        // The text and the enum value are kept side by side. The branches below set the enum and
        // correct the text where needed: "u" is stored as "us", and an unknown word becomes "ms".
        precision = precisionText;
        if (precisionText == "s" || precisionText == "seconds") {
            timestampPrecision = DateTime::Seconds;
        } else if (precisionText == "ms" || precisionText == "milliseconds") {
            timestampPrecision = DateTime::Milliseconds;
        } else if (precisionText == "u" || precisionText == "us" || precisionText == "microseconds") {
            timestampPrecision = DateTime::Microseconds;
            if (precisionText == "u") {
                precision = "us";
            }
        } else if (precisionText == "ns") {
            // The enum value used for "ns" is in steps of 100 nanoseconds, which is the resolution
            // of an OPC UA DateTime.
            timestampPrecision = DateTime::HundredNanoseconds;
        } else {
            timestampPrecision = DateTime::Milliseconds;
            precision = "ms";
            const std::string message =
                "Configuration option \"precision\" is invalid: must be either s (for seconds), ms (for "
                "milliseconds), u or us (for microseconds) or ns (nanoseconds). Will use ms.";
            // A wrong precision does not stop the start: the message is kept as the last error and
            // parsing goes on with milliseconds.
            setLastError(message);
            std::cout << message << std::endl;
        }
    }

    if (!payloadTemplate.empty()) {
        // Records which placeholders the template contains. Markers written without the closing
        // bracket also match longer forms; fillPayloadTemplate likewise accepts any placeholder
        // that begins with "[BrowsePath".
        auto has = [this](const char* marker) { return payloadTemplate.find(marker) != std::string::npos; };
        ptHasServerId = has("[ServerId");
        ptHasServerTag = has("[ServerTag");
        ptHasServerName = has("[ServerName");
        ptHasGroupId = has("[GroupId");
        ptHasGroupTag = has("[GroupTag");
        ptHasGroupName = has("[GroupName");
        ptHasVariableId = has("[VariableId");
        ptHasVariableTag = has("[VariableTag");
        ptHasVariableName = has("[VariableDisplayName]");
        ptHasVariableOpcNodeId = has("[OpcNodeId]");
        ptHasBrowseName = has("[BrowseName]");
        ptHasBrowsePath = has("[BrowsePath");
        ptHasPartition = has("[Partition]");
        ptHasStatus = has("[Status]");
        ptHasSourceTimestamp = has("[SourceTimestamp]");
        ptHasServerTimestamp = has("[ServerTimestamp]");
        ptHasKey = has("[Key]");
        ptHasClientTimestamp = has("[ClientTimestamp]");
    }
    // For SQL types the option decides about the client timestamp and overrides what the template
    // search found, so this must stay after that block.
    if (isSqlType) {
        ptHasClientTimestamp = s.getOptionBool("logClientTimetamp");
    }

    timestampFormat = TimestampFormat::Default;
    if (s.hasOption("timestampFormat")) {
        const std::string format = TEV::OpcUa::Utils::toLower(s.getOptionString("timestampFormat"));
        // rfind with position 0 tests only the start of the text. "ISO8601" is lowered to
        // "iso8601" and selects ISO; a text with none of the three beginnings leaves Default.
        if (format.rfind("iso", 0) == 0) {
            timestampFormat = TimestampFormat::ISO;
        } else if (format.rfind("opc", 0) == 0) {
            timestampFormat = TimestampFormat::OpcUa;
        } else if (format.rfind("unix", 0) == 0) {
            timestampFormat = TimestampFormat::Unix;
        }
    }
    std::string text;
    // Three outcomes: no key sets a space, a text gives its first character, and a key with an
    // empty text leaves the separator as it was. The postfix below follows the same pattern with 0
    // in place of the space.
    if (!optionOf(s, "timestampSeparator", "timeFormatSeparator", text)) {
        timestampSeparator = ' ';
    } else if (!text.empty()) {
        timestampSeparator = text.front();
    }
    if (!optionOf(s, "timestampPostfix", "timeFormatPostfix", text)) {
        timestampPostfix = 0;
    } else if (!text.empty()) {
        timestampPostfix = text.front();
    }
    // ISO fixes both characters whatever the options say, so this has to follow the reading of the
    // separator and postfix.
    if (timestampFormat == TimestampFormat::ISO) {
        timestampSeparator = 'T';
        timestampPostfix = 'Z';
    }
    timeFormatLocalTime = s.getOptionBool("timeFormatLocalTime");
    timeFormatSeparateMicroseconds = boolOr(s, "timeFormatSeparateMicroseconds", true);
    templateKeyField = stringOr(s, "templateKeyField", "Key");
    templateValueField = stringOr(s, "templateValueField", "Value");
    templateTimestampField = stringOr(s, "templateTimestampField", "Timestamp");
    useKeyInMessages = boolOr(s, "useKeyInMessages", true);

    decimalFormatSpecifier = s.getOptionString("decimalFormatSpecifier");
    // Accepts 2 to 10 characters enclosed in braces: "{}" and "{:.3f}" pass, while ".3f" is logged
    // and dropped. This checks only the outer shape; a specifier that does not suit a number shows
    // up when composePayloadValueText applies it.
    if (!decimalFormatSpecifier.empty() &&
        (decimalFormatSpecifier.size() < 2 || decimalFormatSpecifier.size() > 10 ||
         decimalFormatSpecifier.front() != '{' || decimalFormatSpecifier.back() != '}')) {
        appLogger()->critical(
            "TimeSeriesDbManager: option \"decimalFormatSpecifier\" = [{}] has invalid value, ignored",
            decimalFormatSpecifier);
        decimalFormatSpecifier.clear();
    }

    if (s.hasOption("reconnectInterval")) {
        reconnectInterval = s.getOptionUInt("reconnectInterval");
    } else {
        reconnectInterval = (type == "Kafka" || type == "Confluent") ? 10000 : 1000;
    }
    // The lower bound holds for configured values too: 250 becomes 1000, and 5000 stays.
    if (reconnectInterval < 1000) {
        reconnectInterval = 1000;
    }
    writeVariableDataType = boolOr(s, "writeVariableDataType", true);
    if (s.hasOption("storeAllTypesAsJson")) {
        storeAllTypesAsJson = s.getOptionBool("storeAllTypesAsJson");
    }
    if (s.hasOption("storeJsonValuesInColumn")) {
        storeJsonValuesInColumn = s.getOptionString("storeJsonValuesInColumn");
        if (storeJsonValuesInColumn.empty()) {
            storeJsonValuesInColumn = "string_value";
        }
    }
}

// Returns false when a naming mode is set to use a template option that is empty; the reason is
// then in the last error and the log. Only the first failure found is reported.
bool TimeSeriesDb::Init(bool, bool)
{
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        needRestart = false;
    }
    parseJsonSettings(settings);
    const std::string type = getType();
    if (type == "MQTT") {
        appLogger()->trace("TimeSeriesDb::Init: timestampFormat = {}, usePayloadTemplate = {}, payloadTemplate = {}",
                           timestampFormatToString(timestampFormat), usePayloadTemplate ? "true" : "false",
                           payloadTemplate);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        lastStatusLogTime = 0;
    }
    // An empty option and an explicitly configured default look the same from here on, which the
    // InfluxDb check below relies on.
    if (measurementMode.empty()) {
        measurementMode = defaultMeasurement;
    }

    const bool isBroker = type == "Kafka" || type == "Confluent";
    std::string failure;
    if (topicNameGenerationMode == DbSettings::NameGenerationMode::UseTemplateOption) {
        if (type == "InfluxDb" && measurementMode == defaultMeasurement && topicTemplate.empty()) {
            // For InfluxDb a topicTemplate alone is enough to avoid this failure, even without a
            // measurement option.
            failure =
                "Measurement Generation Mode is set to \"Use JSON Option \"measurement\"\", but it is not defined.";
        } else if ((isBroker || type == "MQTT") && topicTemplate.empty() && topicPrefix.empty()) {
            failure =
                "Topic Name Generation Mode is set to \"Use JSON Option \"topicTemplate\"\", but it is not defined.";
        }
    }
    if (failure.empty() && keyNameGenerationMode == DbSettings::NameGenerationMode::UseTemplateOption) {
        if (type == "InfluxDb" && keyNameTemplate.empty()) {
            failure = "Tags Generation Mode is set to \"Use JSON Option 'tagsTemplate'\", but it is not defined";
        } else if (isBroker && keyNameTemplate.empty() && useKeyInMessages) {
            failure = "Key Name Generation Mode is set to \"Use JSON Option 'keyNameTemplate'\", but it is not defined";
        }
    }
    if (!failure.empty()) {
        setLastError(failure);
        appLogger()->critical("{}: {}", getInfo(), failure);
        return false;
    }
    return true;
}

void TimeSeriesDb::ResetSettings(const DbSettings& newSettings)
{
    // Comes before the lock is taken, since the workers need the same mutex to report their
    // batches.
    StopQueueProcessing();
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    clearCache();
    initialized = false;
    onConfigChangedFlag = true;
    settings = newSettings;
    topicNameGenerationMode = newSettings.topicNameGenerationMode;
    keyNameGenerationMode = newSettings.keyNameGenerationMode;
    parseJsonSettings(newSettings);
    // Init applies the same default, but the field is already filled here for code that reads it
    // between the two calls.
    if (measurementMode.empty()) {
        measurementMode = defaultMeasurement;
    }
}
