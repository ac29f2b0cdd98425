/*
 * Text helpers: splitting, replacing, UTF-8 repair, URL and Base64 coding, environment lookup,
 * durations and OData error bodies. Several only forward to the OPC UA runtime, utf8 or Botan.
 * Base64 decoding runs a strict check before Botan sees the text and reports both kinds of failure
 * as Base64DecodingError. The OData functions build their body with the JSON helpers of the same
 * class.
 */
#include "core/Helper.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <botan/base64.h>
#include <botan/exceptn.h>
#include <rapidjson/document.h>
#include <utf8.h>

#include <opcua/runtime/TextUtils.h>
#include <opcua/types/Utils.h>

namespace TEV::kzl {

namespace {

// The cast matters because isalnum is undefined for negative values, which bytes above 0x7F have
// where char is signed.
bool isBase64Character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/'; }

// Botan skips or tolerates what a strict RFC 4648 decoder refuses (blanks, line breaks, missing
// padding), so the text is checked here first: groups of four, padding only at the very end.
void checkBase64(const std::string& text)
{
    if (text.size() % 4 != 0) {
        throw Base64DecodingError("Invalid Base64 text: length is not a multiple of 4");
    }
    size_t padding = 0;
    // At most two padding characters are counted. A third one falls into the range checked below
    // and is refused: "A===" fails at position 1. Empty text passes and decodes to nothing.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Character(text[i])) {
            throw Base64DecodingError("Invalid Base64 text: unexpected character at position " + std::to_string(i));
        }
    }
}

} // namespace

std::string& Helper::stringToLowerCase(std::string& text)
{
    for (char& c : text) {
        // Works byte by byte on the caller's string. In the default C locale only A to Z change,
        // so multi-byte UTF-8 characters stay intact.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::vector<std::string> Helper::splitString(const std::string& text, char delimiter, uint16_t maxTimes,
                                             char escapeCharacter)
{
    return TEV::OpcUa::Utils::splitString(text, delimiter, maxTimes, escapeCharacter);
}

std::vector<std::string> Helper::splitString(const std::string& text, const std::string& delimiter)
{
    // An empty delimiter would be found at the same position again and again, and the loop below
    // would not end.
    if (delimiter.empty()) {
        return {text};
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    // The rest is added even when empty, so "a,b," split at "," gives "a", "b" and "", and empty
    // text gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string Helper::escapeString(const std::string& text, const std::set<char>& characters, char escapeCharacter)
{
    return TEV::OpcUa::Utils::escapeString(text, characters, escapeCharacter);
}

std::string Helper::unEscapeEstring(const std::string& text, char escapeCharacter)
{
    return TEV::OpcUa::Utils::unEscapeEstring(text, escapeCharacter);
}

void Helper::replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // Empty text matches everywhere, so the loop below would not end.
    if (from.empty()) {
        return;
    }
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string Helper::withoutBlanks(std::string text, bool remove)
{
    if (remove) {
        // Only the space character is removed; tabs and line breaks stay. std::remove moves the
        // kept characters forward and erase cuts off the leftover tail.
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    }
    return text;
}

std::string Helper::replaceInvalidSymbols(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    // Invalid sequences become U+FFFD, which takes three bytes, so the result can outgrow the
    // reserved size; the back inserter lets it grow.
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(result));
    return result;
}

bool Helper::isValidUtf8(const std::string& text) { return utf8::is_valid(text.begin(), text.end()); }

uint32_t Helper::toUInt32(const std::string& text) { return fromString<unsigned int>(text); }

std::string Helper::urlEncode(const std::string& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    // Three bytes per input byte is the worst case, when every byte is escaped.
    result.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            result += c;
        } else {
            // Escaping goes by bytes, not characters: a space becomes "%20" and the two UTF-8
            // bytes of é become "%C3%A9".
            result += '%';
            result += digits[byte >> 4];
            result += digits[byte & 0x0F];
        }
    }
    return result;
}

bool Helper::urlDecode(const std::string& text, std::string& result)
{
    return TEV::OpcUa::Utils::urlDecode(text, result);
}

std::string Helper::base64encode(const std::string& text)
{
    return Botan::base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Helper::base64encode(const std::vector<uint8_t>& bytes)
{
    return Botan::base64_encode(bytes.data(), bytes.size());
}

std::string Helper::base64decode(const std::string& text)
{
    // The decoded bytes may be arbitrary binary data, zero bytes included, so the result need not
    // be readable text.
    const std::vector<uint8_t> bytes = base64decodeToBytes(text);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> Helper::base64decodeToBytes(const std::string& text)
{
    checkBase64(text);
    try {
        // The last argument turns off Botan's skipping of whitespace, in line with the check
        // above. The result is then copied from Botan's own container into a plain vector.
        const auto decoded = Botan::base64_decode(text.data(), text.size(), false);
        return std::vector<uint8_t>(decoded.begin(), decoded.end());
    } catch (const Botan::Exception& error) {
        throw Base64DecodingError(std::string("Invalid Base64 text: ") + error.what());
    }
}

std::string Helper::getEnvironmentVariable(const std::string& name, const std::optional<std::string>& defaultValue,
                                           bool ifEmptySetToDefault)
{
    const char* value = std::getenv(name.c_str());
    // An unset variable gives the default, or an empty string if there is none. A variable that is
    // set but empty stays empty unless ifEmptySetToDefault is true.
    std::string result = value != nullptr ? std::string(value) : defaultValue.value_or(std::string());
    if (result.empty() && ifEmptySetToDefault && defaultValue.has_value()) {
        result = *defaultValue;
    }
    return result;
}

int64_t Helper::millisecondsSince(const TEV::OpcUa::DateTime& start)
{
    return TEV::OpcUa::DateTime::diffInMilliseconds(start, TEV::OpcUa::DateTime(true)).count();
}

std::string Helper::toFormattedDuration(uint32_t milliseconds)
{
    static const uint64_t second = 1000;
    static const uint64_t minute = 60 * second;
    static const uint64_t hour = 60 * minute;
    static const uint64_t day = 24 * hour;
    static const uint64_t year = 365 * day;

    uint64_t rest = milliseconds;
    const struct {
        uint64_t size;
        const char* word;
    } units[] = {{year, " years"}, {day, " days"}, {hour, " hours"}, {minute, " minutes"}, {second, " seconds"}};

    std::string text;
    // Goes from the largest unit to the smallest, passing on the remainder and skipping units with
    // a zero count. 90061000 gives "1 days, 1 hours, 1 minutes, 1 seconds"; the words are plural
    // for any count.
    for (const auto& unit : units) {
        const uint64_t count = rest / unit.size;
        rest %= unit.size;
        if (count != 0) {
            if (!text.empty()) {
                text += ", ";
            }
            text += std::to_string(count) + unit.word;
        }
    }
    // Milliseconds appear only below one second: 250 gives "250 milliseconds" and 0 gives "0
    // milliseconds", while 61500 gives "1 minutes, 1 seconds" without the remaining 500.
    if (text.empty()) {
        text = std::to_string(rest) + " milliseconds";
    }
    return text;
}

uint32_t Helper::odataErrorMessage(const std::string& message, uint32_t httpStatus, std::string& body)
{
    body = toOdataErrorMessage(message, httpStatus);
    // Handing the status back lets a caller fill the body and return the status in one statement.
    return httpStatus;
}

std::string Helper::toOdataErrorMessage(const std::string& message, uint32_t code)
{
    rapidjson::Document document;
    document.SetObject();
    rapidjson::Value error(rapidjson::kObjectType);
    // The code is written as a string, so 404 gives {"error": {"code": "404", "message": ...}}.
    // Both members use the allocator of the document that takes over the error object below.
    jsonSetString(error, "code", std::to_string(code), document);
    jsonSetString(error, "message", message, document);
    document.AddMember("error", error, document.GetAllocator());
    return jsonToString(document);
}

} // namespace TEV::kzl
