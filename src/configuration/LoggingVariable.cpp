/*
 * Fills a LoggingVariable from a JSON node, key by key, through the JsonFields helpers. Members
 * with a plain type are handed to a helper directly, while the two enums coded as numbers go
 * through a local variable first. The order of the reads does not matter, as no key depends on
 * another.
 */
#include "configuration/LoggingVariable.h"

#include <iostream>

#include "core/JsonFields.h"
#include "core/Helper.h"

using namespace JsonFields;

bool LoggingVariable::fromJson(const rapidjson::Value& node)
{
    readString(node, "opc_node_id", opcNodeId);
    // Only a signed 32-bit integer is taken; 3000000000 or a string leaves serverId as it was.
    if (const rapidjson::Value* value = member(node, "server_id"); value != nullptr && value->IsInt()) {
        serverId = static_cast<uint32_t>(value->GetInt());
    }
    readString(node, "display_name", displayName);
    readBool(node, "active", active);
    readBool(node, "historizing", historizing);
    // 0 selects Subscription and every other number Poll. The local is needed because the number
    // is a code, not the enum's own value.
    if (uint64_t trigger = 0; readUInt(node, "data_change_trigger", trigger)) {
        dataCollectionType = trigger == 0 ? DataCollectionType::Subscription : DataCollectionType::Poll;
    }
    // 1 gives Absolute and 2 Percent; any other number read, such as 0 or 7, resets the type to
    // None.
    if (uint64_t deadband = 0; readUInt(node, "deadband_type", deadband)) {
        deadbandType = deadband == 1   ? DeadBandType::Absolute
                       : deadband == 2 ? DeadBandType::Percent
                                       : DeadBandType::None;
    }
    readNumber(node, "deadband_value", deadbandValue);
    readNumber(node, "eu_range", euRange);
    readBool(node, "discard_oldest", discardOldest);
    readNumber(node, "publishing_interval", publishingInterval);
    readUInt(node, "queue_size", queueSize, UINT16_MAX);
    readNumber(node, "sampling_interval", samplingInterval);
    readUInt(node, "readfrom", readFrom, static_cast<uint64_t>(ReadFrom::opcuaServer));
    readUInt(node, "readtype", readType, static_cast<uint64_t>(ReadType::HistoryReadProcessed));
    readUInt(node, "agentid", agentId);
    readUInt(node, "targetid", targetid);
    readString(node, "topic", topic);
    readString(node, "variableTag", tag);
    if (member(node, "partition") != nullptr) {
        partition = TEV::kzl::Helper::jsonGetInt(node, "partition");
    }
    readUInt(node, "group_id", groupId);
    // The presence test comes first so that a missing key stays silent and the message appears
    // just for a value that was refused.
    if (member(node, "store_expanded_values") != nullptr &&
        !readUInt(node, "store_expanded_values", storeExpandedValues)) {
        std::cout << "Option 'store_expanded_values' is ignored, data type is not expected." << std::endl;
    }
    readString(node, "member_filters", memberFilters);
    readString(node, "browse_name", browseName);
    readString(node, "browse_path", browsePath);
    return true;
}
