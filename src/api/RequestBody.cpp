/*
 * Turns the text of a POST body into a checked rapidjson document or writes a 400 reply. The text
 * passes a nesting count, then the parser, then a check of names and types against the caller's
 * table; the first failure ends the work, and no status means success. Null members are removed
 * last, so a caller finds either a value of an allowed type or nothing. The range check for
 * unsigned numbers is a separate step to run after the type check, because it passes over members
 * that are not numbers.
 */
#include "api/RequestBody.h"

#include "core/Helper.h"

#include <algorithm>

namespace {

// The deepest nesting of arrays and objects outside strings; comments may count too (the count
// only errs upwards).
unsigned nestingDepth(const std::string& text)
{
    unsigned depth = 0;
    unsigned deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char character : text) {
        if (inString) {
            // The character after a backslash is passed over whatever it is, so an escaped quote
            // does not end the string and a bracket behind it is still not counted.
            if (escaped) {
                escaped = false;
            } else if (character == '\\') {
                escaped = true;
            } else if (character == '"') {
                inString = false;
            }
            continue;
        }
        switch (character) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // For [{"a":[1]}] the depth goes 1, 2, 3 and back to 0, which gives 3.
            deepest = std::max(deepest, ++depth);
            break;
        case ']':
        case '}':
            // A closing bracket without an opening one leaves 0; the unsigned count would
            // otherwise wrap to a huge value.
            depth = depth > 0 ? depth - 1 : 0;
            break;
        default:
            break;
        }
    }
    return deepest;
}

} // namespace

bool RequestBody::hasType(const rapidjson::Value& value, unsigned types)
{
    if (value.IsString()) {
        return (types & JsonType::String) != 0;
    }
    if (value.IsBool()) {
        return (types & JsonType::Boolean) != 0;
    }
    if (value.IsObject()) {
        return (types & JsonType::Object) != 0;
    }
    if (value.IsArray()) {
        return (types & JsonType::Array) != 0;
    }
    // Tested before the general number case: 5 needs the Integer bit, which Number contains as
    // well, so it passes for both.
    if (value.IsInt64() || value.IsUint64()) {
        return (types & JsonType::Integer) != 0;
    }
    if (value.IsNumber()) {
        // Number without its Integer bit is 4, so 1.5 passes for Number (6) but not for Integer
        // (2).
        return (types & (JsonType::Number & ~JsonType::Integer)) != 0;
    }
    return false;
}

std::optional<unsigned> RequestBody::read(const std::string& text, const std::vector<BodyMember>& members,
                                          rapidjson::Document& document, std::string& responseBody)
{
    using TEV::kzl::Helper;
    if (nestingDepth(text) > maximumDepth || !Helper::jsonFromString(text, document)) {
        return Helper::odataErrorMessage("Failed to parse the request body.", 400, responseBody);
    }
    if (!document.IsObject()) {
        return Helper::odataErrorMessage("Request body must be a JSON object.", 400, responseBody);
    }
    return checkMembers(document, members, {}, responseBody);
}

std::optional<unsigned> RequestBody::checkMembers(rapidjson::Value& object, const std::vector<BodyMember>& members,
                                                  std::string_view path, std::string& responseBody)
{
    using TEV::kzl::Helper;
    for (const auto& member : object.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        const auto known = std::find_if(members.begin(), members.end(),
                                        [name](const BodyMember& candidate) { return candidate.name == name; });
        if (known == members.end()) {
            return Helper::odataErrorMessage("Unknown field \"" + std::string(path) + std::string(name) + "\".", 400,
                                             responseBody);
        }
        // Null passes for a known name whatever its types; an unknown name is refused above even
        // when its value is null.
        if (!member.value.IsNull() && !hasType(member.value, known->types)) {
            return Helper::odataErrorMessage(
                "Field \"" + std::string(path) + std::string(name) + "\" has an invalid type.", 400, responseBody);
        }
    }
    // Null counts as absent: the branches see only the members that carry a value.
    for (auto member = object.MemberBegin(); member != object.MemberEnd();) {
        // EraseMember returns the position after the erased member, so stepping on as well would
        // skip one.
        member = member->value.IsNull() ? object.EraseMember(member) : std::next(member);
    }
    return std::nullopt;
}

std::optional<unsigned> RequestBody::checkUnsigned(const rapidjson::Value& object,
                                                   const std::vector<std::pair<std::string_view, uint64_t>>& highest,
                                                   std::string& responseBody, std::string_view path)
{
    for (const auto& [name, limit] : highest) {
        // The key refers to the name's characters with their length, since a string_view need not
        // end in a zero.
        const auto found = object.FindMember(
            rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
        // A member that allows another type too, such as a boolean, is left to the type check.
        if (found == object.MemberEnd() || !found->value.IsNumber()) {
            continue;
        }
        // Negative numbers and fractions are not Uint64 and are refused like too large ones; with
        // a limit of 65535, 65535 passes and 65536 does not.
        if (!found->value.IsUint64() || found->value.GetUint64() > limit) {
            return TEV::kzl::Helper::odataErrorMessage(
                "Field \"" + std::string(path) + std::string(name) + "\" has an invalid value.", 400, responseBody);
        }
    }
    return std::nullopt;
}
