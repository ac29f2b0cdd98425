#pragma once

#include <opcua/types/ApplicationDescription.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/types/NodeId.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "browse/NodeInfo.h"
#include "configuration/Server.h"
#include "configuration/VariableGroup.h"

namespace TEV::kzl {

// The JSON the browse filter scripts get and give back: browse rows, node ids, the server and
// the variable group, and the scripts' answers. Stateless; every value is made in the allocator of
// the document passed in. Nothing throws on bad input: members of another JSON type are ignored.
class Serializer {
public:
    static rapidjson::Value ToJson(const std::vector<NodeInfo>& nodes, rapidjson::Document& document);
    // Opaque identifiers are written in full, so the text reads back to the same NodeId.
    static rapidjson::Value ToJson(const TEV::OpcUa::NodeId& nodeId, rapidjson::Document& document);
    static rapidjson::Value ToJson(const Server& server, const TEV::OpcUa::ApplicationDescription& description,
                                   rapidjson::Document& document);
    static rapidjson::Value ToJson(const VariableGroup& group, rapidjson::Document& document);

    static std::vector<bool> BoolArrayFromJson(const std::string& text);
    // Rows whose "NodeId" cannot be read (see NodeIdFromJson) are dropped and logged.
    static std::vector<NodeInfo> NodeInfoArrayFromJson(const std::string& text);
    // One row; `valid` is false when its "NodeId" is present but cannot be read.
    static NodeInfo NodeInfoFromJson(const rapidjson::Value& node, bool& valid);
    static NodeInfo NodeInfoFromJson(const rapidjson::Value& node);
    // A node-id object or a bare unsigned number; anything else gives the null NodeId. `valid` is
    // false for an object whose "IdType" is above 3, or whose "Id" does not fit its type (a GUID
    // or byte text that does not parse included): such an id is never made up.
    static TEV::OpcUa::NodeId NodeIdFromJson(const rapidjson::Value& value, bool& valid);
    static TEV::OpcUa::NodeId NodeIdFromJson(const rapidjson::Value& value);
    // Exact (case-sensitive) names of the node classes; 0 (unspecified) for anything else.
    static TEV::OpcUa::NodeClass NodeClassFromString(const std::string& text);
};

} // namespace TEV::kzl
