#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Text pieces of a message payload, shared by the message back ends (MQTT, Kafka).

// The text of one value as it goes into a payload; `isString` marks text that a payload template
// puts between double quotes.
struct PayloadValueText {
    std::string text;
    bool isString = false;
};

// What a back end decides itself when a payload template is filled.
struct PayloadTemplateChoices {
    // Replaces "[VariableTag]"; without it the placeholder stays.
    std::optional<std::string> variableTag;
    // Replaces "[Key]" (put between quotes); without it the placeholder stays.
    std::optional<std::string> key;
    // Default and ISO timestamps honour the local-time option.
    bool localTimeAllowed = true;
};

namespace PayloadText {

// `text` as a JSON string: between double quotes, with quotes, backslashes and control
// characters escaped.
std::string jsonString(std::string_view text);

// The shortest text that reads back to exactly the same number.
std::string exactNumber(double value);
std::string exactNumber(float value);

// Copies `templateText` with every "[Name...]" placeholder for which `replacement` gives a text
// replaced by it. One pass: inserted texts are never searched again, so a name holding a
// placeholder's text stays as it is.
std::string
replacePlaceholders(const std::string& templateText,
                    const std::function<std::optional<std::string>(std::string_view placeholder)>& replacement);

} // namespace PayloadText
