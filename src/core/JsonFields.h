#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <rapidjson/document.h>

// Readers of request bodies and settings files for the configuration records. Each changes its
// field only when the member is present with the expected JSON type and its value fits the field:
// a number too large for a narrow field leaves the field as it was instead of being cut.
namespace JsonFields {

inline const rapidjson::Value* member(const rapidjson::Value& node, const char* name)
{
    if (!node.IsObject()) {
        return nullptr;
    }
    const auto found = node.FindMember(name);
    return found == node.MemberEnd() ? nullptr : &found->value;
}

// The whole text of a JSON string value (zero bytes included); the caller has checked IsString().
inline std::string textOf(const rapidjson::Value& value)
{
    return std::string(value.GetString(), value.GetStringLength());
}

inline bool readString(const rapidjson::Value& node, const char* name, std::string& field)
{
    const rapidjson::Value* value = member(node, name);
    if (value == nullptr || !value->IsString()) {
        return false;
    }
    field.assign(value->GetString(), value->GetStringLength());
    return true;
}

inline bool readBool(const rapidjson::Value& node, const char* name, bool& field)
{
    const rapidjson::Value* value = member(node, name);
    if (value == nullptr || !value->IsBool()) {
        return false;
    }
    field = value->GetBool();
    return true;
}

// An unsigned integer up to `highest`, stored into `field`.
template <typename Field>
bool readUInt(const rapidjson::Value& node, const char* name, Field& field,
              uint64_t highest = std::numeric_limits<uint32_t>::max())
{
    const rapidjson::Value* value = member(node, name);
    if (value == nullptr || !value->IsUint64() || value->GetUint64() > highest) {
        return false;
    }
    field = static_cast<Field>(value->GetUint64());
    return true;
}

// Integers as well as fractions.
template <typename Field>
bool readNumber(const rapidjson::Value& node, const char* name, Field& field)
{
    const rapidjson::Value* value = member(node, name);
    if (value == nullptr || !value->IsNumber()) {
        return false;
    }
    field = static_cast<Field>(value->GetDouble());
    return true;
}

} // namespace JsonFields
