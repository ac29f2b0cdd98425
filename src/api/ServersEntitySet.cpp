// GET and POST "servers": the OPC UA servers the instance connects to. GET lists them in a short
// form with an icon for the collection's connection status, or selected servers in their full
// form with their settings; POST adds a server, linked to a collector configuration, or updates
// one. Passwords follow the one secret rule of the API: replies show only whether one is stored.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "api/SecretMembers.h"
#include "api/ServerRecordBody.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"

#include <fmt/format.h>

#include <limits>

using TEV::kzl::Helper;

namespace {

// The options of a server record that replies and bodies carry as members of their own.
using ServerRecordBody::identityTokenTypeOption;
using ServerRecordBody::passwordOption;
using ServerRecordBody::userNameOption;

// The options text as a JSON value; null when it does not parse.
rapidjson::Value parsedOptions(const std::string& options, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Document document;
    if (!Helper::jsonFromString(options, document)) {
        return rapidjson::Value();
    }
    // A deep copy into the reply's allocator, since the parsed values belong to `document`, which
    // ends with this function.
    return rapidjson::Value(document, allocator);
}

// Takes the identity options, the stored password among them, out of what is returned as "json";
// the callers show them as separate members. Anything but an object is left alone.
void removeOwnOptions(rapidjson::Value& options)
{
    if (options.IsObject()) {
        for (const char* name : {identityTokenTypeOption, userNameOption, passwordOption}) {
            options.RemoveMember(name);
        }
    }
}

rapidjson::Value shortForm(const Server& server, const std::map<uint32_t, ServerStatus>& statuses,
                           rapidjson::Document::AllocatorType& allocator)
{
    // Blue stays for a server that has no status or an inactive one; an active server is green
    // when connected and red in any other state.
    const char* icon = "pic/serverBlue.png";
    const auto status = statuses.find(server.id);
    if (status != statuses.end() && status->second.isActive) {
        icon = status->second.state == TEV::OpcUa::ConnectionState::Connected ? "pic/serverGreen.png"
                                                                              : "pic/serverRed.png";
    }
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("server_id", server.id, allocator);
    // Server 7 gets the id "svr=7", while "server_id" carries the bare number.
    entry.AddMember("id", Helper::jsonText("svr=" + std::to_string(server.id), allocator), allocator);
    entry.AddMember("parent_id", rapidjson::Value(), allocator);
    entry.AddMember("name", Helper::jsonText(server.name, allocator), allocator);
    // StringRef keeps only a pointer, which holds here because the icon paths are string literals.
    entry.AddMember("icon", rapidjson::StringRef(icon), allocator);
    return entry;
}

rapidjson::Value fullForm(const Server& server, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("server_id", server.id, allocator);
    entry.AddMember("name", Helper::jsonText(server.name, allocator), allocator);
    entry.AddMember("tag", Helper::jsonText(server.tag, allocator), allocator);
    entry.AddMember("endpoint_url", Helper::jsonText(server.endpointUrl, allocator), allocator);
    entry.AddMember("active", server.active, allocator);
    entry.AddMember("security_mode", server.security_mode, allocator);
    entry.AddMember("identityTokenType", static_cast<unsigned>(server.getIdentityTokenType()), allocator);
    entry.AddMember("userName", Helper::jsonText(server.getUserName(), allocator), allocator);
    // Here the password is replaced by the mask; its stored form is also part of the options text
    // and is taken out below.
    entry.AddMember("password", Helper::jsonText(SecretMembers::shown(server.getPassword()), allocator), allocator);
    entry.AddMember("timeout", server.timeout, allocator);
    rapidjson::Value options = parsedOptions(server.json, allocator);
    removeOwnOptions(options);
    // Options that do not parse appear as null, so the member is present in either case.
    entry.AddMember("json", options, allocator);
    return entry;
}

// Reads the identity members from the options text, not through the getters as fullForm() does, so
// each appears only when it is stored with the expected type. If the options are not an object,
// "identityTokenType", "userName", "password" and "json" are all left out.
std::string postReply(const Server& server)
{
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", server.id, allocator);
    value.AddMember("endpoint_url", Helper::jsonText(server.endpointUrl, allocator), allocator);
    value.AddMember("active", server.active, allocator);
    value.AddMember("name", Helper::jsonText(server.name, allocator), allocator);
    value.AddMember("tag", Helper::jsonText(server.tag, allocator), allocator);
    value.AddMember("timeout", server.timeout, allocator);
    value.AddMember("security_mode", server.security_mode, allocator);
    rapidjson::Value options = parsedOptions(server.json, allocator);
    if (options.IsObject()) {
        const auto type = options.FindMember(identityTokenTypeOption);
        if (type != options.MemberEnd() && type->value.IsUint()) {
            value.AddMember("identityTokenType", type->value.GetUint(), allocator);
        }
        const auto user = options.FindMember(userNameOption);
        if (user != options.MemberEnd() && user->value.IsString()) {
            // Copied, because the original is removed from the options a few steps later.
            value.AddMember("userName", rapidjson::Value(user->value, allocator), allocator);
        }
        const auto password = options.FindMember(passwordOption);
        if (password != options.MemberEnd() && password->value.IsString()) {
            const std::string stored(password->value.GetString(), password->value.GetStringLength());
            value.AddMember("password", Helper::jsonText(SecretMembers::shown(stored), allocator), allocator);
        }
        // Must follow the three lookups above, which need the options still in place.
        removeOwnOptions(options);
        value.AddMember("json", options, allocator);
    }
    return valueEnvelope(std::move(value), allocator);
}

} // namespace

// Works out which server is asked for, reads the records, then writes the requested page of them.
// One selected server gives the full form, a list gives the short form with icons. A user without
// the right to read gets status 200 without any stored server, not an error.
unsigned getServers(EntityRequest& request, std::string& responseBody)
{
    HttpServer& session = request.session;
    responseBody.clear();
    std::string key;
    const auto filter = request.filters.find("server_id");
    // A filter on "server_id" goes before the key of the request; an empty one counts as no
    // filter.
    if (filter != request.filters.end() && !filter->second.empty()) {
        key = filter->second;
    } else {
        key = request.keyText;
    }
    // Both texts stand for no selection and lead to the list.
    if (key == "null" || key == "0") {
        key.clear();
    }
    remove_quotes(key);
    const bool selected = !key.empty();
    const uint32_t id = selected ? Helper::toUInt32(key) : 0;

    std::vector<Server> servers;
    if (session.CanUserRead(request.identity)) {
        const auto configField = request.queryFields.find("$config_id");
        // A missing and an empty "$config_id" are treated alike: the servers are then read without
        // regard to a configuration.
        const bool read =
            configField == request.queryFields.end() || configField->second.empty()
                ? request.configDb->GetServers(servers, selected, id)
                : request.configDb->GetServersByConfigId(Helper::toUInt32(configField->second), servers, selected, id);
        if (!read) {
            return 500;
        }
    }
    const auto all = request.queryFields.find("$add_element_for_all");
    if (all != request.queryFields.end()) {
        std::string flag = all->second;
        remove_quotes(flag);
        if (flag == "true") {
            Server allServers;
            allServers.name = "All servers";
            // Placed first and before paging, so it counts as an element of the list: with a skip
            // of 1 it is the one left out.
            servers.insert(servers.begin(), std::move(allServers));
        }
    }
    std::map<uint32_t, ServerStatus> statuses;
    // Only the short form has an icon, so a selected server needs no statuses. Without a
    // collection manager the map stays empty and the icons are blue.
    if (!selected) {
        if (const auto collection = session.getOpcUaManager()) {
            statuses = collection->getServerStatuses();
        }
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    uint64_t index = 0;
    for (const auto& server : servers) {
        // A top of 0 means no limit. The list size counts written entries and `index` counts
        // passed servers: with five servers, top 2 and skip 1, the first is passed over, the
        // second and third are written, and the fourth ends the loop.
        if (request.top != 0 && list.Size() >= request.top) {
            break;
        }
        if (index++ < request.skip) {
            continue;
        }
        list.PushBack(selected ? fullForm(server, allocator) : shortForm(server, statuses, allocator), allocator);
    }
    responseBody = valueEnvelope(std::move(list), allocator);
    return 200;
}

// Checks the body, stores it, and only then touches the running session, so a refused or failed
// request leaves statuses and connections as they were. The status is 201 for an update as well as
// for a new server.
std::optional<unsigned> postServers(EntityRequest& request, std::string& responseBody)
{
    using namespace JsonType;
    rapidjson::Document body;
    // "id" and "server_id" are what a reply or a read carried: a client may send them back.
    std::vector<BodyMember> members = ServerRecordBody::members();
    // Their values are not used: the key of the request alone decides which record is changed.
    members.insert(members.end(), {{"id", Integer}, {"server_id", Integer}});
    if (auto refused = RequestBody::read(request.body, members, body, responseBody)) {
        return refused;
    }
    // Has to run before store(), which casts these numbers to narrower types without a test.
    if (auto refused = RequestBody::checkUnsigned(body, ServerRecordBody::unsignedLimits(), responseBody)) {
        return refused;
    }
    const int64_t key = request.key;
    Server server;
    if (auto refused = ServerRecordBody::store(*request.configDb, key, body, server, responseBody)) {
        return refused;
    }
    // Only a stored change shows in the statuses: until collection restarts, the server counts
    // as not active.
    if (key > 0 && !server.active) {
        if (const auto collection = request.session.getOpcUaManager()) {
            // The present status is read, changed and written back, so that its other fields keep
            // their values. Once it is inactive, the list shows the server with the blue icon.
            ServerStatus status = collection->getServerStatus(server.id);
            status.id = server.id;
            status.state = TEV::OpcUa::ConnectionState::Disconnected;
            status.isActive = false;
            collection->updateServerStatus(status);
        }
    }
    request.session.dropUaConnections();
    // Built from the stored record, not from the body, so the client sees what was really kept,
    // such as a timeout raised from 250 to 1000.
    responseBody = postReply(server);
    request.session.configurationChanged();
    return 201;
}
