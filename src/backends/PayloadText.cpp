/*
 * Turns values into text for message payloads and fills payload templates. Strings are escaped by
 * a RapidJSON writer, and numbers of both widths share one to_chars template. Placeholders are
 * found in a single left-to-right scan that asks the caller's function for each replacement.
 */
#include "backends/PayloadText.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

namespace PayloadText {

std::string jsonString(std::string_view text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

template <typename T>
std::string shortest(T value)
{
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the buffer cannot run out. to_chars writes no terminator; result.ptr marks the end.
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    return std::string(digits, result.ptr);
}

} // namespace

std::string exactNumber(double value) { return shortest(value); }

std::string exactNumber(float value) { return shortest(value); }

std::string
replacePlaceholders(const std::string& templateText,
                    const std::function<std::optional<std::string>(std::string_view placeholder)>& replacement)
{
    std::string result;
    result.reserve(templateText.size() + 64);
    size_t position = 0;
    while (position < templateText.size()) {
        const size_t open = templateText.find('[', position);
        if (open == std::string::npos) {
            result.append(templateText, position, std::string::npos);
            break;
        }
        result.append(templateText, position, open - position);
        // A browse-path placeholder may carry a range in brackets of its own: [BrowsePath[N:1]|-].
        static const std::string browsePathWithRange = "[BrowsePath[";
        size_t close = std::string::npos;
        if (templateText.compare(open, browsePathWithRange.size(), browsePathWithRange) == 0) {
            // In "[BrowsePath[N:1]|-]" the first "]" at index 15 ends only the range; the
            // placeholder closes at index 18.
            const size_t rangeEnd = templateText.find(']', open + browsePathWithRange.size());
            if (rangeEnd != std::string::npos) {
                close = templateText.find(']', rangeEnd + 1);
                // With no further "[", find returns npos, which exceeds close, so the test passes.
                // A "[" before close, as in "[BrowsePath[0] [Key]", leaves this candidate to the
                // general scan below.
                if (close != std::string::npos && templateText.find('[', rangeEnd + 1) > close) {
                    const std::string_view placeholder(templateText.data() + open, close - open + 1);
                    if (auto text = replacement(placeholder)) {
                        result += *text;
                    } else {
                        result += placeholder;
                    }
                    position = close + 1;
                    continue;
                }
            }
        }
        close = templateText.find(']', open + 1);
        if (close == std::string::npos) {
            result.append(templateText, open, std::string::npos);
            break;
        }
        // A second "[" before the "]" starts the placeholder candidate there.
        const size_t nextOpen = templateText.find('[', open + 1);
        // For "[a[Key]" this copies "[a" and resumes at index 2, so "[Key]" is still offered for
        // replacement.
        if (nextOpen != std::string::npos && nextOpen < close) {
            result.append(templateText, open, nextOpen - open);
            position = nextOpen;
            continue;
        }
        const std::string_view placeholder(templateText.data() + open, close - open + 1);
        if (auto text = replacement(placeholder)) {
            result += *text;
        } else {
            result += placeholder;
        }
        position = close + 1;
    }
    return result;
}

} // namespace PayloadText
