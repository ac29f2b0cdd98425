/*
 * Takes over a configuration's id and name from JSON; a key that is not found leaves the current
 * value in place.
 */
#include "configuration/Config.h"

#include "core/JsonFields.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

bool Config::fromJson(rapidjson::Value& node)
{
    if (JsonFields::member(node, "id") != nullptr) {
        id = static_cast<uint32_t>(Helper::jsonGetInt(node, "id"));
    }
    if (JsonFields::member(node, "name") != nullptr) {
        name = Helper::jsonGetString(node, "name");
    }
    return true;
}
