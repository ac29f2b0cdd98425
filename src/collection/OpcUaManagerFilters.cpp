/*
 * Turns the JSON text that describes the filters of structure members into a tree of filter
 * objects. parseFilters checks the text and hands the root to parseFilterNodes, which calls itself
 * for nested structures and builds a deadband filter for each member that has a "log" key.
 * Settings that are absent or unusable fall back to 0 or to no deadband instead of failing the
 * whole parse. Names are copied into strings, so the result does not depend on the parsed
 * document.
 */
#include "collection/OpcUaManager.h"

#include <rapidjson/document.h>

#include <charconv>

using TEV::OpcUa::ComplexTypeFilter;
using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::Variant;

namespace {

// A double, or a non-negative integer of up to 64 bits; anything else reads as 0.
double numberOf(const rapidjson::Value& object, const char* key)
{
    auto found = object.FindMember(key);
    if (found == object.MemberEnd()) {
        return 0.0;
    }
    const rapidjson::Value& value = found->value;
    // RapidJSON keeps integers apart from doubles: 5.0 is caught here and 5 by the tests below,
    // while the integer -5 matches none of them and reads as 0.
    if (value.IsDouble()) {
        return value.GetDouble();
    }
    if (value.IsUint()) {
        return value.GetUint();
    }
    if (value.IsUint64()) {
        return static_cast<double>(value.GetUint64());
    }
    return 0.0;
}

DataChangeFilter::DeadbandType deadbandTypeOf(const rapidjson::Value& object)
{
    auto found = object.FindMember("deadband_type");
    if (found == object.MemberEnd()) {
        return DataChangeFilter::DadbandType_None_0;
    }
    const rapidjson::Value& value = found->value;
    uint64_t number = 0;
    if (value.IsString()) {
        const std::string text(value.GetString(), value.GetStringLength());
        if (text == "Percent") {
            number = 2;
        } else if (text == "Absolute") {
            number = 1;
        } else if (text != "None") {
            const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
            // The whole text has to be a number: "2" gives Percent, while "2x" stops before the
            // end and is set back to 0.
            if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
                number = 0;
            }
        }
    } else if (value.IsUint64()) {
        number = value.GetUint64();
    }
    // The range is checked before the cast, so that 3 or more becomes None and not an enum value
    // without a name.
    return number > 2 ? DataChangeFilter::DadbandType_None_0 : static_cast<DataChangeFilter::DeadbandType>(number);
}

} // namespace

std::shared_ptr<ComplexTypeFilter> parseFilterNodes(const rapidjson::Value& v)
{
    auto filters = std::make_shared<ComplexTypeFilter>();
    if (!v.IsObject()) {
        return filters;
    }
    for (auto member = v.MemberBegin(); member != v.MemberEnd(); ++member) {
        const rapidjson::Value& node = member->value;
        // This also steps over plain entries such as the displayName of the structure itself,
        // which sits beside its nested members.
        if (!node.IsObject()) {
            continue;
        }
        const std::string name(member->name.GetString(), member->name.GetStringLength());
        std::string displayName;
        if (auto found = node.FindMember("displayName"); found != node.MemberEnd() && found->value.IsString()) {
            displayName.assign(found->value.GetString(), found->value.GetStringLength());
        }
        // The "log" key marks a leaf. In {"Pos": {"X": {"log": true}}} the member Pos has no such
        // key and becomes a nested filter, and X inside it becomes a deadband filter.
        if (auto log = node.FindMember("log"); log != node.MemberEnd()) {
            auto filter = std::make_shared<DataChangeFilter>();
            // Only the literal true switches logging on; 1 or "true" gives 0. The flag and the
            // display name travel in the reserved fields of the filter.
            filter->reserved = log->value.IsTrue() ? 1 : 0;
            filter->reservedStr = displayName;
            filter->deadbandType = deadbandTypeOf(node);
            filter->deadbandValue =
                numberOf(node, node.HasMember("deadband_value") ? "deadband_value" : "deadbane_value");
            filter->euRange = numberOf(node, "eu_range");
            filters->fieldFilters[name] = Variant(filter);
        } else {
            auto nested = parseFilterNodes(node);
            nested->displayName = displayName;
            filters->fieldFilters[name] = Variant(nested);
        }
    }
    return filters;
}

std::shared_ptr<ComplexTypeFilter> OpcUaManager::parseFilters(std::string jsonString)
{
    rapidjson::Document document;
    document.Parse(jsonString.c_str(), jsonString.size());
    // Text that is no JSON, or JSON that is no object, means: no member filters.
    if (document.HasParseError() || !document.IsObject()) {
        return nullptr;
    }
    return parseFilterNodes(document);
}
