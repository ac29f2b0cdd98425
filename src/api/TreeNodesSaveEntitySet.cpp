// POST "treeNodes": the server dialog of the address-space tree adds a server record or changes
// the one named by the key, and gets back the server's node as the tree shows it. The session's
// OPC UA connections are dropped, so that the next level connects with the saved settings.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "api/ServerRecordBody.h"
#include "api/TreeNodeLevels.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

using TEV::kzl::Helper;

namespace {

// The id a new record is offered: "server_id", then "id" ("svr=" and a number, or a number), 0
// when "is_new" is true.
uint32_t offeredId(const rapidjson::Document& body)
{
    uint32_t id = 0;
    if (const auto* value = ServerRecordBody::present(body, "server_id")) {
        id = static_cast<uint32_t>(value->GetUint64());
    }
    if (const auto* value = ServerRecordBody::present(body, "id")) {
        if (value->IsString()) {
            const std::string text(value->GetString(), value->GetStringLength());
            if (text.compare(0, 4, "svr=") == 0) {
                std::istringstream stream(text.substr(4));
                uint32_t number = 0;
                if (stream >> number) {
                    id = number;
                }
            }
        } else if (value->IsUint()) {
            id = value->GetUint();
        }
    }
    if (const auto* value = ServerRecordBody::present(body, "is_new"); value != nullptr && value->GetBool()) {
        id = 0;
    }
    return id;
}

} // namespace

std::optional<unsigned> postTreeNodes(EntityRequest& request, std::string& responseBody)
{
    using namespace JsonType;
    rapidjson::Document body;
    std::vector<BodyMember> members = ServerRecordBody::members();
    members.insert(members.end(), {{"server_id", Integer},
                                   {"id", String | Integer},
                                   {"is_new", Boolean},
                                   {"type", String | Integer | Number | Boolean | Object | Array}});
    if (auto refused = RequestBody::read(request.body, members, body, responseBody)) {
        return refused;
    }
    auto limits = ServerRecordBody::unsignedLimits();
    limits.insert(limits.begin(), {"server_id", std::numeric_limits<uint32_t>::max()});
    if (auto refused = RequestBody::checkUnsigned(body, limits, responseBody)) {
        return refused;
    }
    const int64_t key = request.key;
    Server server;
    server.id = offeredId(body);
    if (auto refused = ServerRecordBody::store(*request.configDb, key, body, server, responseBody)) {
        return refused;
    }
    const auto collection = request.session.getOpcUaManager();
    // Only a stored change shows in the statuses.
    if (key > 0 && !server.active && collection) {
        ServerStatus status = collection->getServerStatus(server.id);
        status.id = server.id;
        status.state = TEV::OpcUa::ConnectionState::Disconnected;
        status.isActive = false;
        collection->updateServerStatus(status);
    }
    request.session.dropUaConnections();
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    const auto statuses = TreeNodeLevels::serverStatuses(collection);
    responseBody =
        valueEnvelope(TreeNodeLevels::serverNode(server.id, server.name,
                                                 TreeNodeLevels::serverIcon(statuses, server.id), false, allocator),
                      allocator);
    request.session.configurationChanged();
    return 201;
}
