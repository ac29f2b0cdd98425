#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The JSON types a member of a request body may have; a member may allow several.
namespace JsonType {
constexpr unsigned String = 1;
// A number without fraction that fits 64 bits.
constexpr unsigned Integer = 2;
// Any number, integer or not.
constexpr unsigned Number = 4 | Integer;
constexpr unsigned Boolean = 8;
constexpr unsigned Object = 16;
constexpr unsigned Array = 32;
} // namespace JsonType

struct BodyMember {
    std::string_view name;
    unsigned types;
};

// The one reader of the REST API's POST bodies: one JSON object whose members are all known and
// each of an allowed type; null counts as absent and is removed. Nothing of a refused body
// reaches a branch, so a refusal changes nothing. Bodies larger than the session's limit never get
// here: the session ends the connection first.
class RequestBody {
public:
    // Deeper bodies are refused before they are parsed, so parsing cannot exhaust the stack.
    static constexpr unsigned maximumDepth = 64;

    // Parses `text` into `document`. No status when the body is good; else 400 with the error
    // body written into `responseBody`:
    //   not JSON (or nested too deeply): "Failed to parse the request body."
    //   not an object: "Request body must be a JSON object."
    //   a member of another type: "Field \"<name>\" has an invalid type."
    //   a member not in `members`: "Unknown field \"<name>\"."
    static std::optional<unsigned> read(const std::string& text, const std::vector<BodyMember>& members,
                                        rapidjson::Document& document, std::string& responseBody);

    // The member checks of read() for an object nested in a body (`object` must be an object):
    // null members are removed, and a refusal names the member as `path` followed by its name.
    static std::optional<unsigned> checkMembers(rapidjson::Value& object, const std::vector<BodyMember>& members,
                                                std::string_view path, std::string& responseBody);

    // True when `value` has one of `types`.
    static bool hasType(const rapidjson::Value& value, unsigned types);

    // After read(): no status when each named member that is a number is an unsigned integer up to
    // its highest value; else 400 with "Field \"<name>\" has an invalid value." in `responseBody`.
    // `object` may also be an object nested in the body, its members named as `path` followed by
    // their names.
    static std::optional<unsigned> checkUnsigned(const rapidjson::Value& object,
                                                 const std::vector<std::pair<std::string_view, uint64_t>>& highest,
                                                 std::string& responseBody, std::string_view path = {});
};
