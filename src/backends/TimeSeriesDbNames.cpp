#include "backends/TimeSeriesDb.h"

#include "core/Loggers.h"
#include "core/Helper.h"

#include <opcua/runtime/TextUtils.h>
#include <opcua/types/Utils.h>

#include <boost/algorithm/string/replace.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using Mode = DbSettings::NameGenerationMode;

namespace {

constexpr const char* browsePathMarker = "[BrowsePath";
constexpr size_t browsePathMarkerLength = 11;

// Replaces a placeholder with a value that costs something to make: it is made only when the
// placeholder is there.
template <class MakeValue>
void replaceAllWith(std::string& text, const char* placeholder, MakeValue makeValue)
{
    if (text.find(placeholder) != std::string::npos) {
        boost::algorithm::replace_all(text, placeholder, makeValue());
    }
}

// The name a generation mode gives when the variable brings none of its own. Keys of the
// browse-path mode use the browse path like topics do; the undefined mode and unknown values give
// the display name as topic and no key.
std::string nameOfMode(Mode mode, bool forKey, const Server& server, const VariableGroup& group,
                       const LoggingVariable& variable, const std::string& templateText, bool removeBlanks)
{
    switch (mode) {
    case Mode::UseVariableDisplayName:
        return variable.displayName;
    case Mode::UseVariableId:
        return std::to_string(variable.id);
    case Mode::UseGroupName:
        return group.name;
    case Mode::UseGroupId:
        return std::to_string(group.id);
    case Mode::UseGroupTag:
        return group.getNormalizedTagValue(removeBlanks);
    case Mode::UseServerName:
        return server.name;
    case Mode::UseServerId:
        return std::to_string(server.id);
    case Mode::UseServerTag:
        return server.getNormalizedTagValue(removeBlanks);
    case Mode::UseTemplateOption:
        return templateText;
    case Mode::UseOpcNodeId:
        return variable.opcNodeId;
    case Mode::UseBrowsePath:
        return variable.browsePath;
    default:
        return forKey ? std::string() : variable.displayName;
    }
}

// The integer a C-style decimal conversion reads from the beginning of the text, held to the
// range of int so that a long digit string cannot overflow the index arithmetic.
long long leadingInteger(const char* text)
{
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return value;
}

// Writes the elements from `first` to `last` (descending when first > last) with the delimiter
// between them, each with its escapes resolved.
void appendElements(std::string& output, const std::vector<std::string>& elements, size_t first, size_t last,
                    const std::string& delimiter)
{
    const bool descending = first > last;
    for (size_t index = first;; index = descending ? index - 1 : index + 1) {
        if (index != first) {
            output += delimiter;
        }
        output += TEV::OpcUa::Utils::unEscapeEstring(elements[index], '/');
        if (index == last) {
            break;
        }
    }
}

// Reads a delimiter that starts at `from` (just after its '|') up to the next ']' or the end of the
// template, and returns the position after it.
size_t readDelimiter(const std::string& text, size_t from, std::string& delimiter)
{
    const size_t close = text.find(']', from);
    if (close == std::string::npos) {
        delimiter = text.substr(from);
        return text.size();
    }
    delimiter = text.substr(from, close - from);
    return close + 1;
}

// Reads the range between `from` (just after its '[') and the next ']' or the end; false for a
// character that belongs in no range, a second ':' included, or an index outside the elements.
bool readRange(const std::string& text, size_t from, size_t end, const std::vector<std::string>& elements,
               int& rangeStart, int& rangeEnd)
{
    std::string startText;
    std::string endText;
    bool colonSeen = false;
    for (size_t position = from; position < end; ++position) {
        const char c = text[position];
        if (c == ' ') {
            continue;
        }
        if (c == ':' && !colonSeen) {
            colonSeen = true;
        } else if ((c >= '0' && c <= '9') || c == 'N' || c == '-') {
            (colonSeen ? endText : startText) += c;
        } else {
            return false;
        }
    }
    const int last = static_cast<int>(elements.size()) - 1;
    rangeStart = startText.empty() ? 0 : parseRange(startText, elements);
    if (!endText.empty()) {
        rangeEnd = parseRange(endText, elements);
    } else {
        rangeEnd = colonSeen ? last : rangeStart;
    }
    return rangeStart >= 0 && rangeStart <= last && rangeEnd >= 0 && rangeEnd <= last;
}

} // namespace

int parseRange(const std::string& indexText, const std::vector<std::string>& browsePathElements)
{
    if (indexText.empty()) {
        return -1;
    }
    const long long count = static_cast<long long>(browsePathElements.size());
    if (indexText.front() != 'N') {
        return static_cast<int>(leadingInteger(indexText.c_str()));
    }
    if (indexText.size() == 1) {
        return static_cast<int>(count - 1);
    }
    if (indexText[1] != '-') {
        return -1;
    }
    const long long index = count - leadingInteger(indexText.c_str() + 2) - 1;
    return index < INT_MIN ? -1 : static_cast<int>(index);
}

bool TimeSeriesDb::ReplaceBrowsePathPlaceholder(const std::string& browsePath, std::string& templateString)
{
    if (templateString.empty()) {
        return true;
    }
    size_t found = templateString.find(browsePathMarker);
    if (found == std::string::npos) {
        return true;
    }
    const std::vector<std::string> elements = TEV::OpcUa::Utils::splitString(browsePath, '/', 65535, '\0');
    const size_t last = elements.size() - 1;
    // Every worker thread names values; each builds its output in a buffer of its own.
    thread_local std::string output;
    output.clear();
    const std::string& text = templateString;
    size_t position = 0;
    for (; found != std::string::npos; found = text.find(browsePathMarker, position)) {
        output.append(text, position, found - position);
        size_t next = found + browsePathMarkerLength;
        if (next >= text.size()) {
            return false;
        }
        std::string delimiter = "/";
        size_t first = 0;
        size_t final = last;
        switch (text[next]) {
        case ']':
            position = next + 1;
            break;
        case '|':
            position = readDelimiter(text, next + 1, delimiter);
            break;
        case '[': {
            const size_t close = text.find(']', next + 1);
            const size_t rangeEnd = close == std::string::npos ? text.size() : close;
            int startIndex = 0;
            int endIndex = 0;
            if (!readRange(text, next + 1, rangeEnd, elements, startIndex, endIndex)) {
                return false;
            }
            first = static_cast<size_t>(startIndex);
            final = static_cast<size_t>(endIndex);
            position = rangeEnd == text.size() ? rangeEnd : rangeEnd + 1;
            if (position < text.size() && text[position] == '|') {
                position = readDelimiter(text, position + 1, delimiter);
            } else if (position < text.size() && text[position] == ']') {
                ++position;
            }
            break;
        }
        default:
            return false;
        }
        appendElements(output, elements, first, final, delimiter);
    }
    output.append(text, position, std::string::npos);
    if (output.empty()) {
        return false;
    }
    templateString = output;
    return true;
}

void TimeSeriesDb::replaceRecordPlaceholders(const Server& server, const VariableGroup& group,
                                             const LoggingVariable& variable, std::string& text, bool replaceBrowseName)
{
    const bool removeBlanks = !allowSpaceInMeasurementAndTags;
    replaceAllWith(text, "[ServerId]", [&] { return std::to_string(server.id); });
    replaceAllWith(text, "[ServerTag]", [&] { return server.getNormalizedTagValue(removeBlanks); });
    replaceAllWith(text, "[ServerName]", [&] { return Helper::withoutBlanks(server.name, removeBlanks); });
    replaceAllWith(text, "[GroupId]", [&] { return std::to_string(group.id); });
    replaceAllWith(text, "[GroupTag]", [&] { return group.getNormalizedTagValue(removeBlanks); });
    replaceAllWith(text, "[GroupName]", [&] { return Helper::withoutBlanks(group.name, removeBlanks); });
    replaceAllWith(text, "[VariableId]", [&] { return std::to_string(variable.id); });
    if (replaceBrowseName) {
        Helper::replaceAll(text, "[BrowseName]", variable.browseName);
    }
    replaceAllWith(text, "[VariableDisplayName]",
                   [&] { return Helper::withoutBlanks(variable.displayName, removeBlanks); });
    Helper::replaceAll(text, "[OpcNodeId]", variable.opcNodeId);
    if (!ReplaceBrowsePathPlaceholder(variable.browsePath, text)) {
        appLogger()->error("Failed to process BrowsePath placeholders for variable with id {}", variable.id);
    }
}

void TimeSeriesDb::ReplaceVariablePlaceholders(const Server& server, const VariableGroup& group,
                                               const LoggingVariable& variable, std::string& tag)
{
    replaceRecordPlaceholders(server, group, variable, tag, true);
}

std::string TimeSeriesDb::variableTagValue(const Server& server, const VariableGroup& group,
                                           const LoggingVariable& variable, const std::string& tag,
                                           const std::string& fallback)
{
    std::string value = tag.empty() ? fallback : tag;
    if (!value.empty()) {
        ReplaceVariablePlaceholders(server, group, variable, value);
    }
    return value;
}

void TimeSeriesDb::replaceTopicPlaceholders(const Server& server, const VariableGroup& group,
                                            const LoggingVariable& variable, std::string& topic)
{
    // The browse name is known to topics only through the variable's tag.
    replaceRecordPlaceholders(server, group, variable, topic, false);
    // The variable's tag may hold placeholders of its own; it is worked out only when used, so
    // that a failure inside it is not logged for topics that do not show it.
    replaceAllWith(topic, "[VariableTag]",
                   [&] { return variableTagValue(server, group, variable, variable.tag, defaultVariableTag); });
}

std::string TimeSeriesDb::getTopicName(const Server& server, const VariableGroup& group,
                                       const LoggingVariable& variable, bool returnDefaultIfEmpty)
{
    std::string topic = variable.hasOption("topicName") ? variable.getOption<std::string>("topicName") : std::string();
    if (topic.empty()) {
        topic = variable.topic;
    }
    const bool removeBlanks = !allowSpaceInMeasurementAndTags;
    if (topic.empty() && returnDefaultIfEmpty) {
        if (topicNameGenerationMode == Mode::UseTemplateOption) {
            const std::string type = settings.type;
            if (type == "InfluxDb") {
                if (measurementMode == "d") {
                    return measurementMode;
                }
                topic = (measurementMode.empty() || measurementMode == "[TN]") ? topicTemplate : measurementMode;
            } else if (type == "MQTT" || type == "Kafka" || type == "Confluent") {
                topic = topicTemplate;
            }
        }
        if (topic.empty()) {
            topic = nameOfMode(topicNameGenerationMode, false, server, group, variable, topicTemplate, removeBlanks);
        }
    }
    for (int pass = 0; pass < 3; ++pass) {
        replaceTopicPlaceholders(server, group, variable, topic);
        if (topic.find('[') == std::string::npos) {
            break;
        }
    }
    return Helper::withoutBlanks(std::move(topic), removeBlanks);
}

std::string TimeSeriesDb::getKey(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                                 bool returnDefaultIfEmpty)
{
    std::string variableKey = variable.getOption<std::string>("keyName");
    if (variableKey.empty()) {
        variableKey = variable.tag;
    }
    const bool removeBlanks = !allowSpaceInMeasurementAndTags;
    std::string key;
    if (keyNameGenerationMode == Mode::UseTemplateOption) {
        if (keyNameTemplate.find("[VariableTag]") != std::string::npos) {
            key = keyNameTemplate;
            replaceAllWith(key, "[VariableTag]",
                           [&] { return variableTagValue(server, group, variable, variableKey, defaultVariableTag); });
        } else {
            key = variableKey.empty() ? keyNameTemplate : variableKey;
        }
    } else {
        key = variableKey;
    }
    if (key.empty() && returnDefaultIfEmpty) {
        key = nameOfMode(keyNameGenerationMode, true, server, group, variable, keyNameTemplate, removeBlanks);
        // A tag without a value ("n=") is refused by InfluxDB, so the tag name goes only before a
        // value.
        if (!key.empty() && settings.type == "InfluxDb" && !defaultTagName.empty() &&
            keyNameGenerationMode != Mode::UseTemplateOption) {
            key = fmt::format("{}={}", defaultTagName, key);
        }
    }
    const std::string variableId = std::to_string(variable.id);
    Helper::replaceAll(key, "[OpcNodeId]", variable.opcNodeId);
    Helper::replaceAll(key, "[VariableId]", variableId);
    Helper::replaceAll(key, "[VariableDisplayName]", variable.displayName);
    replaceAllWith(key, "[VariableTag]",
                   [&] { return variableTagValue(server, group, variable, variable.tag, std::string()); });
    Helper::replaceAll(key, "[ServerName]", server.name);
    replaceAllWith(key, "[ServerTag]", [&] { return server.getNormalizedTagValue(removeBlanks); });
    replaceAllWith(key, "[ServerId]", [&] { return std::to_string(server.id); });
    Helper::replaceAll(key, "[GroupName]", group.name);
    replaceAllWith(key, "[GroupTag]", [&] { return group.getNormalizedTagValue(removeBlanks); });
    replaceAllWith(key, "[GroupId]", [&] { return std::to_string(group.id); });
    // The tag, server and group texts may bring variable placeholders of their own.
    Helper::replaceAll(key, "[OpcNodeId]", variable.opcNodeId);
    Helper::replaceAll(key, "[VariableId]", variableId);
    Helper::replaceAll(key, "[VariableDisplayName]", variable.displayName);
    // Keys are sent whatever the browse path gives; a failed placeholder keeps its text.
    ReplaceBrowsePathPlaceholder(variable.browsePath, key);
    return Helper::withoutBlanks(std::move(key), removeBlanks);
}
