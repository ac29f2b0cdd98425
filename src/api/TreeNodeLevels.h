#pragma once

#include "collection/OpcUaManager.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class Server;

// What the address-space tree shows of a server record: its node on the server level, with the
// icon of its collection status. Shared by the level listing and by saving a server from the tree.
namespace TreeNodeLevels {

// The collection statuses of every server, empty without a collection manager.
std::map<uint32_t, ServerStatus> serverStatuses(const std::shared_ptr<OpcUaManager>& collection);
// Green while collecting and connected, red while collecting otherwise, blue when not collecting
// or unknown to the collection.
const char* serverIcon(const std::map<uint32_t, ServerStatus>& statuses, uint32_t serverId);
// The server's node. The full form (the level listing) carries "browse_name" and "browse_path".
rapidjson::Value serverNode(uint32_t serverId, const std::string& name, const char* icon, bool full,
                            rapidjson::Document::AllocatorType& allocator);

} // namespace TreeNodeLevels
