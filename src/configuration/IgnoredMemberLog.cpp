#include "configuration/IgnoredMemberLog.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/JsonFields.h"

void IgnoredMemberLog::report(const std::string& path, const rapidjson::Value& value, const std::string& expected)
{
    log << "Configuration file member \"" << path << "\" is ignored: expected " << expected << ", found "
        << shortText(value) << "." << std::endl;
}

bool IgnoredMemberLog::text(const rapidjson::Value& node, const std::string& path, const char* name)
{
    const rapidjson::Value* value = JsonFields::member(node, name);
    if (value != nullptr && !value->IsString()) {
        report(path + name, *value, "a string");
        return false;
    }
    return true;
}

bool IgnoredMemberLog::flag(const rapidjson::Value& node, const std::string& path, const char* name)
{
    const rapidjson::Value* value = JsonFields::member(node, name);
    if (value != nullptr && !value->IsBool()) {
        report(path + name, *value, "true or false");
        return false;
    }
    return true;
}

bool IgnoredMemberLog::object(const rapidjson::Value& node, const std::string& path, const char* name)
{
    const rapidjson::Value* value = JsonFields::member(node, name);
    if (value != nullptr && !value->IsObject()) {
        report(path + name, *value, "an object");
        return false;
    }
    return true;
}

bool IgnoredMemberLog::integer(const rapidjson::Value& node, const std::string& path, const char* name, uint64_t lowest,
                               uint64_t highest)
{
    const rapidjson::Value* value = JsonFields::member(node, name);
    if (value != nullptr && (!value->IsUint64() || value->GetUint64() < lowest || value->GetUint64() > highest)) {
        report(path + name, *value, "an integer from " + std::to_string(lowest) + " to " + std::to_string(highest));
        return false;
    }
    return true;
}

std::string IgnoredMemberLog::shortText(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    constexpr size_t longest = 40;
    if (text.size() > longest) {
        text = text.substr(0, longest) + "...";
    }
    return text;
}
