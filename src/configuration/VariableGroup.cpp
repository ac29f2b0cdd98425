/*
 * Fills a variable group from a JSON request body, field by field, and derives its normalized tag
 * from the tag and name; members the body lacks leave their fields as they were.
 */
#include "configuration/VariableGroup.h"

#include "core/JsonFields.h"
#include "configuration/Server.h"

using namespace JsonFields;

bool VariableGroup::fromJson(const rapidjson::Value& node)
{
    readUInt(node, "id", id);
    // The last argument is the highest number of the enum, here 2 for Percent; a new enumerator
    // above it needs this limit changed too.
    readUInt(node, "deadband_type", deadbandType, static_cast<uint64_t>(DeadBandType::Percent));
    readNumber(node, "deadband_value", deadbandValue);
    readNumber(node, "eu_range", euRange);
    readString(node, "description", description);
    readBool(node, "discard_oldest", discardOldest);
    readString(node, "name", name);
    readNumber(node, "publishing_interval", publishingInterval);
    readUInt(node, "queue_size", queueSize, UINT16_MAX);
    readBool(node, "active", active);
    readBool(node, "updateVariables", updateVariables);
    // The JSON names have no underscore, unlike the columns "read_from" and "read_type".
    readUInt(node, "readfrom", readFrom, static_cast<uint64_t>(ReadFrom::opcuaServer));
    readUInt(node, "readtype", readType, static_cast<uint64_t>(ReadType::HistoryReadProcessed));
    readString(node, "tag", tag);
    readNumber(node, "sampling_interval", samplingInterval);
    readUInt(node, "store_expanded_values", storeExpandedValues);
    return true;
}

std::string VariableGroup::getNormalizedTagValue(bool removeSpaces) const
{
    return normalizedTagValue(tag, name, removeSpaces);
}
