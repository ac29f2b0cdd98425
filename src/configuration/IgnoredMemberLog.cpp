/*
 * Checks single members of a JSON node and writes one line for a member that does not fit. The
 * four type checks differ in the predicate and the wording they hand to checkMember, which looks
 * the member up and calls report on a mismatch. The node itself is not changed, so leaving a
 * refused member out is up to the caller, who learns of it from the false result.
 */
#include "configuration/IgnoredMemberLog.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/JsonFields.h"

void IgnoredMemberLog::report(const std::string& path, const rapidjson::Value& value, const std::string& expected)
{
    log << "Configuration file member \"" << path << "\" is ignored: expected " << expected << ", found "
        << shortText(value) << "." << std::endl;
}

namespace {

// Reports the member `name` of `node` when it is there and `fits` refuses it.
template <typename Fits>
bool checkMember(IgnoredMemberLog& log, const rapidjson::Value& node, const std::string& path, const char* name,
                 Fits fits, const std::string& expected)
{
    const rapidjson::Value* value = JsonFields::member(node, name);
    if (value != nullptr && !fits(*value)) {
        // The two are joined without a separator, so `path` has to end in its own slash:
        // "timeSeriesDataBases/1/" and "port".
        log.report(path + name, *value, expected);
        return false;
    }
    return true;
}

} // namespace

bool IgnoredMemberLog::text(const rapidjson::Value& node, const std::string& path, const char* name)
{
    return checkMember(
        *this, node, path, name, [](const rapidjson::Value& value) { return value.IsString(); }, "a string");
}

bool IgnoredMemberLog::flag(const rapidjson::Value& node, const std::string& path, const char* name)
{
    return checkMember(
        *this, node, path, name, [](const rapidjson::Value& value) { return value.IsBool(); }, "true or false");
}

bool IgnoredMemberLog::object(const rapidjson::Value& node, const std::string& path, const char* name)
{
    return checkMember(
        *this, node, path, name, [](const rapidjson::Value& value) { return value.IsObject(); }, "an object");
}

bool IgnoredMemberLog::integer(const rapidjson::Value& node, const std::string& path, const char* name, uint64_t lowest,
                               uint64_t highest)
{
    return checkMember(
        *this, node, path, name,
        [&](const rapidjson::Value& value) {
            // The type test comes first because GetUint64 needs it; -3 and 3.5 stop there. Both
            // bounds are inclusive.
            return value.IsUint64() && value.GetUint64() >= lowest && value.GetUint64() <= highest;
        },
        "an integer from " + std::to_string(lowest) + " to " + std::to_string(highest));
}

std::string IgnoredMemberLog::shortText(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    constexpr size_t longest = 40;
    // Text of 40 bytes stays whole; 41 bytes become the first 40 and three dots.
    if (text.size() > longest) {
        text = text.substr(0, longest) + "...";
    }
    return text;
}
