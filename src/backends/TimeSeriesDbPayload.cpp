/*
 * Builds the text of one stored value and sets it into the JSON payload template.
 * composePayloadValueText first turns the value into text and marks whether that text must be
 * quoted; fillPayloadTemplate then replaces each placeholder from the value, from the naming
 * records of its variable, group and server, and from choices made by the caller. Timestamps go
 * through formatPayloadTimestamp, which follows the parsed format settings. The naming records are
 * read under statChangeMutex, which stays held until the template is filled.
 */
#include "backends/TimeSeriesDb.h"

#include "backends/ValueText.h"

#include <opcua/messages/NamespaceManager.h>
#include "core/Helper.h"

#include <opcua/runtime/TextUtils.h>
#include <opcua/types/ExtensionObject.h>

#include <fmt/format.h>

using TEV::OpcUa::EncodedExtensionObject;
using TEV::OpcUa::ExtensibleParameterBodyType;
using TEV::OpcUa::Variant;

namespace {

bool isFloatingScalar(const Variant& value)
{
    // Arrays are excluded because the number format and exactNumber work on a single value.
    return !value.isArray && (value.type == Variant::T_Float || value.type == Variant::T_Double);
}

// The body of an undecoded structure, as the storage mode "as received" sends it.
std::string encodedObjectText(const Variant& value)
{
    if (value.isArray || value.type != Variant::T_ExtensionObject) {
        return "empty";
    }
    // The cast gives null for a structure that is not held in encoded form, and for a missing
    // object; both yield "empty".
    const auto encoded = std::dynamic_pointer_cast<EncodedExtensionObject>(value.value.extensionObject);
    if (!encoded) {
        return "empty";
    }
    if (encoded->bodyType != ExtensibleParameterBodyType::ByteString) {
        return fmt::format("ExtensionObject body type {} not supported", static_cast<int>(encoded->bodyType));
    }
    const std::string typeText = encoded->typeId.toString();
    std::vector<uint8_t> bytes(typeText.begin(), typeText.end());
    // The zero byte ends the type id text, so a reader of the decoded bytes can split them at the
    // first zero: id before it, body after it.
    bytes.push_back(0);
    bytes.insert(bytes.end(), encoded->body.begin(), encoded->body.end());
    return TEV::kzl::Helper::base64encode(bytes);
}

} // namespace

// The cases are tried in order and the first that fits returns. isString tells fillPayloadTemplate
// to quote and escape the text; without it the text enters the JSON as it stands, so it must
// already be valid there.
PayloadValueText TimeSeriesDb::composePayloadValueText(const TEV::kzl::StorageUnit& unit)
{
    const auto& dataValue = unit.data.dataValue;
    const Variant& value = dataValue.value;
    const bool good = TEV::OpcUa::Utils::isGood(dataValue.statusCode);
    PayloadValueText result;

    // A bad status without any value still needs something to store: "0" for a scalar, the quoted
    // text "null" for an array.
    if (!good && value.type == Variant::T_Empty) {
        if (value.isArray) {
            result.text = "null";
            result.isString = true;
        } else {
            result.text = "0";
        }
        return result;
    }
    // Needs a good status: a structure with a bad one passes on to the general conversion at the
    // end, whatever the storage mode.
    if (good && value.isExtensionObject()) {
        switch (unit.context.storageType) {
        case 0:
            result.text = encodedObjectText(value);
            break;
        case 1:
        case 2:
            // The collection manager keeps the servers' type dictionaries; without them a structure
            // still expands when it is one of the standard's, and keeps its encoding id and body
            // when not.
            result.text = value.toJson(namespaceManagerOf(unit.context.serverId), 0);
            break;
        default:
            result.text = fmt::format("Invalid storage mode {}", unit.context.storageType);
            break;
        }
        return result;
    }
    if (!value.isArray && value.type == Variant::T_StatusCode) {
        // The code itself; a JSON payload has room for its name beside it.
        const std::string code = std::to_string(static_cast<uint32_t>(value.value.statusCode));
        // A code of 0 gives plain 0 without a template, and an object with Code 0 and its symbol
        // with one. The symbol is escaped by jsonString, while the code is a bare number.
        result.text = usePayloadTemplate
                          ? "{\"Code\":" + code + ",\"Symbol\":" +
                                PayloadText::jsonString(TEV::OpcUa::Utils::toString(value.value.statusCode)) + "}"
                          : code;
        return result;
    }
    if (value.isNumeric() && !value.isArray && !value.isExtensionObject()) {
        // The configured format applies to Float and Double only; integers keep their plain form.
        if (isFloatingScalar(value) && !decimalFormatSpecifier.empty()) {
            try {
                // fmt::runtime is needed because the format is known only at run time, which moves
                // its check from compile time to a format_error. "{:.2f}" turns 3.14159 into 3.14,
                // while "{:d}" throws for a double and falls through.
                result.text = fmt::format(fmt::runtime(decimalFormatSpecifier), value.toDouble());
                return result;
            } catch (const fmt::format_error&) {
                // A specifier that does not fit a number falls back to the plain text below.
            }
        }
        // Float and Double are passed in their own type rather than widened, since a Float
        // converted to Double would show extra digits, such as 0.10000000149 for 0.1.
        if (isFloatingScalar(value) && !good) {
            result.text = value.type == Variant::T_Float ? PayloadText::exactNumber(value.value.Float)
                                                         : PayloadText::exactNumber(value.value.Double);
        } else {
            result.text = value.toString(256);
        }
        return result;
    }
    // With a template the value must be JSON, so arrays and text are written by toJson and not
    // quoted again. Without one it is plain text, marked as a string.
    if (usePayloadTemplate) {
        result.text = value.toJson(nullptr, 0);
    } else {
        result.text = ValueText::of(value, 256);
        result.isString = true;
    }
    return result;
}

// Returns text ready to stand in JSON: bare digits for OpcUa and Unix, a quoted string for the
// others. Local time is used only when both the caller and the setting allow it.
std::string TimeSeriesDb::formatPayloadTimestamp(const DateTime& time, bool localTimeAllowed)
{
    switch (timestampFormat) {
    case TimestampFormat::OpcUa:
        return std::to_string(time.value);
    case TimestampFormat::Unix: {
        int64_t milliseconds = opcTimeToMillisecondsSinceUnixEpoch(time);
        // Only the Seconds precision changes the Unix number: 1700000000123 becomes 1700000000.
        // With any finer precision the result stays in milliseconds.
        if (timestampPrecision == DateTime::Seconds) {
            milliseconds /= 1000;
        }
        return std::to_string(milliseconds);
    }
    // Covers ISO as well as Default; they differ only in the separator and postfix chosen during
    // parsing.
    default:
        return "\"" +
               time.toString(localTimeAllowed && timeFormatLocalTime, true, timestampSeparator, timestampPostfix,
                             timestampPrecision) +
               "\"";
    }
}

std::string TimeSeriesDb::fillPayloadTemplate(const TEV::kzl::StorageUnit& unit, const PayloadValueText& value,
                                              const PayloadTemplateChoices& choices)
{
    // Held to the end because the records are reached through pointers, which a configuration
    // change could otherwise invalidate. The mutex is recursive, so a function called from here
    // may lock it again.
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    // Shared empty records take the place of missing ones, so a value whose variable is no longer
    // known still gives a payload, with default ids and names.
    static const LoggingVariable noVariable;
    static const VariableGroup noGroup;
    static const Server noServer;
    const uint32_t variableId = unit.data.clientHandle;
    const NamingRecords records = namingRecordsLocked(variableId);
    const LoggingVariable& variable = records.variable != nullptr ? *records.variable : noVariable;
    const VariableGroup& group = records.group != nullptr ? *records.group : noGroup;
    const Server& server = records.server != nullptr ? *records.server : noServer;
    const auto& dataValue = unit.data.dataValue;

    return PayloadText::replacePlaceholders(
        payloadTemplate, [&](std::string_view placeholder) -> std::optional<std::string> {
            using PayloadText::jsonString;
            // The number 12.5 is inserted bare, while the text abc becomes "abc" with its quotes.
            if (placeholder == "[Value]") {
                return value.isString ? jsonString(value.text) : value.text;
            }
            if (placeholder == "[SourceTimestamp]") {
                return formatPayloadTimestamp(dataValue.sourceTimestamp, choices.localTimeAllowed);
            }
            if (placeholder == "[ServerTimestamp]") {
                return formatPayloadTimestamp(dataValue.serverTimestamp, choices.localTimeAllowed);
            }
            if (placeholder == "[ClientTimestamp]") {
                // An unset client timestamp yields no replacement text rather than a formatted
                // zero time.
                if (!dataValue.clientTimestamp.isSet()) {
                    return std::nullopt;
                }
                return formatPayloadTimestamp(dataValue.clientTimestamp, choices.localTimeAllowed);
            }
            if (placeholder == "[Status]") {
                const auto code = static_cast<uint32_t>(dataValue.statusCode);
                if (!expandStatus) {
                    return std::to_string(code);
                }
                return "{\"Code\":" + std::to_string(code) +
                       ",\"Symbol\":" + jsonString(TEV::OpcUa::Utils::toString(dataValue.statusCode)) + "}";
            }
            // Taken from the variable, so the id is right even when the server's record was not
            // found.
            if (placeholder == "[ServerId]") {
                return std::to_string(variable.serverId);
            }
            if (placeholder == "[ServerTag]") {
                return jsonString(server.tag);
            }
            if (placeholder == "[ServerName]") {
                return jsonString(server.name);
            }
            if (placeholder == "[GroupId]") {
                return std::to_string(group.id);
            }
            if (placeholder == "[GroupTag]") {
                return jsonString(group.tag);
            }
            if (placeholder == "[GroupName]") {
                return jsonString(group.name);
            }
            // Uses the client handle of the value itself, which is present even when no variable
            // record is.
            if (placeholder == "[VariableId]") {
                return std::to_string(variableId);
            }
            if (placeholder == "[VariableTag]") {
                // The caller decides on the tag and the key; where it left one out, no replacement
                // is supplied.
                if (!choices.variableTag) {
                    return std::nullopt;
                }
                return jsonString(*choices.variableTag);
            }
            if (placeholder == "[VariableDisplayName]") {
                return jsonString(variable.displayName);
            }
            if (placeholder == "[Partition]") {
                return std::to_string(variable.partition);
            }
            if (placeholder == "[OpcNodeId]") {
                return jsonString(variable.opcNodeId);
            }
            if (placeholder == "[BrowseName]") {
                return jsonString(variable.browseName);
            }
            if (placeholder == "[Key]") {
                if (!choices.key) {
                    return std::nullopt;
                }
                return jsonString(*choices.key);
            }
            // Matched by its beginning because the placeholder may carry more text before the
            // closing bracket. The helper works in place, hence the copy into a string.
            if (placeholder.rfind("[BrowsePath", 0) == 0) {
                std::string text(placeholder);
                ReplaceBrowsePathPlaceholder(variable.browsePath, text);
                return text;
            }
            return std::nullopt;
        });
}
