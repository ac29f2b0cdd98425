/*
 * Fills a Script from the fields of a JSON node.
 */
#include "configuration/Script.h"

#include "core/JsonFields.h"

using namespace JsonFields;

bool Script::fromJson(const rapidjson::Value& node)
{
    readUInt(node, "id", id);
    if (uint32_t kind = 0; readUInt(node, "type", kind)) {
        // Only the low 8 bits are kept: 257 is stored as 1.
        type = static_cast<uint8_t>(kind & 0xFFU);
    }
    readString(node, "name", name);
    readString(node, "description", description);
    readString(node, "code", code);
    return true;
}

void Script::toJson(rapidjson::Value& /*node*/, rapidjson::Document& /*doc*/) const {}
