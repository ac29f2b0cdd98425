// GET and POST "variableGroups" and GET "variableByGroupId": the named sets of collection settings
// that logged variables refer to. GET seeds a "Default Group" into an empty table; POST creates or
// changes a group and, when the group asks for it, carries its collection settings over to the
// group's logged variables.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "backends/TimeSeriesDb.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"

#include <fmt/format.h>

#include <limits>

using TEV::kzl::Helper;

namespace {

// Builds the JSON form of one group for a list. The allocator has to be that of the envelope the
// entity goes into, because the entity's members live in its memory.
rapidjson::Value groupEntity(const VariableGroup& group, rapidjson::Document::AllocatorType& allocator)
{
    const auto text = [&allocator](const std::string& value) { return Helper::jsonText(value, allocator); };
    rapidjson::Value entity(rapidjson::kObjectType);
    entity.AddMember("id", group.id, allocator);
    entity.AddMember("name", text(group.name), allocator);
    entity.AddMember("description", text(group.description), allocator);
    entity.AddMember("tag", text(group.tag), allocator);
    entity.AddMember("publishing_interval", group.publishingInterval, allocator);
    entity.AddMember("sampling_interval", group.samplingInterval, allocator);
    // The enums and narrow integers are cast to types that RapidJSON's values can be built from.
    entity.AddMember("queue_size", static_cast<unsigned>(group.queueSize), allocator);
    entity.AddMember("discard_oldest", group.discardOldest, allocator);
    entity.AddMember("deadband_type", static_cast<unsigned>(group.deadbandType), allocator);
    entity.AddMember("deadband_value", static_cast<double>(group.deadbandValue), allocator);
    entity.AddMember("euRange", group.euRange, allocator);
    entity.AddMember("active", group.active, allocator);
    entity.AddMember("updateVariables", group.updateVariables, allocator);
    entity.AddMember("readfrom", static_cast<unsigned>(group.readFrom), allocator);
    entity.AddMember("readtype", static_cast<unsigned>(group.readType), allocator);
    // Only the low 16 bits are shown: 65535 reads as 65535, 65537 reads as 1.
    entity.AddMember("store_expanded_values", static_cast<int>(group.storeExpandedValues & 0xFFFFU), allocator);
    return entity;
}

// Found and Missing are both proper answers of the database. Failed means that it could not be
// asked, which the callers turn into status 500.
enum class GroupRead { Found, Missing, Failed };

// Reads group `id`, telling a group that is not there from a database that failed.
GroupRead readGroup(ConfigDbManager& configDb, uint32_t id, VariableGroup& group)
{
    if (configDb.GetVariableGroupById(id, group)) {
        return GroupRead::Found;
    }
    // A false from the look-up by id does not say why. Reading the whole list settles it: if that
    // fails too the database is at fault, and if it works the list shows whether the id exists.
    std::vector<VariableGroup> all;
    if (!configDb.GetVariableGroups(all)) {
        return GroupRead::Failed;
    }
    for (const auto& candidate : all) {
        if (candidate.id == id) {
            group = candidate;
            return GroupRead::Found;
        }
    }
    return GroupRead::Missing;
}

// Used to decide whether a variable's interval needs replacing. With a NaN in the group every
// variable counts as different, so each save writes them again.
bool differs(double stored, double wanted)
{
    // A NaN on either side counts as a difference.
    return !(stored == wanted);
}

} // namespace

unsigned getVariableGroups(EntityRequest& request, std::string& responseBody)
{
    responseBody.clear();
    ConfigDbManager& configDb = *request.configDb;
    std::vector<VariableGroup> groups;
    // A key of 0 or below asks for the whole list, and only that branch can seed the table.
    if (request.key > 0) {
        VariableGroup group;
        if (readGroup(configDb, static_cast<uint32_t>(request.key), group) == GroupRead::Failed) {
            return 500;
        }
        // A group that is not there answers as the empty record with id 0.
        groups.push_back(std::move(group));
    } else {
        // The read and the seeding belong together: no other request seeds in between.
        auto databaseLock = configDb.getLock();
        if (!configDb.GetVariableGroups(groups)) {
            return 500;
        }
        // The seeded group is put into the answer directly, so the first caller sees it without a
        // second read. Everything but its name keeps the defaults of VariableGroup.
        if (groups.empty()) {
            VariableGroup seeded;
            seeded.name = "Default Group";
            if (!configDb.AddVariableGroup(seeded)) {
                return 500;
            }
            groups.push_back(std::move(seeded));
        }
    }
    // A caller without the right to read gets status 200 with an empty list and a total of 0, not
    // an error status.
    if (!request.session.CanUserRead(request.identity)) {
        groups.clear();
    }
    ListEnvelope list(request.top, request.skip);
    for (const auto& group : groups) {
        if (list.full()) {
            break;
        }
        if (list.take()) {
            list.append(groupEntity(group, list.allocator()));
        }
    }
    // The total counts the groups read, whatever part of them the page shows.
    responseBody = list.text(groups.size());
    return 200;
}

std::optional<unsigned> postVariableGroups(EntityRequest& request, std::string& responseBody)
{
    using namespace JsonType;
    rapidjson::Document body;
    // "euRange" is how a read shows the range: sent back, it changes nothing.
    if (auto refused = RequestBody::read(request.body,
                                         {{"id", Integer},
                                          {"name", String},
                                          {"description", String},
                                          {"tag", String},
                                          {"publishing_interval", Number},
                                          {"sampling_interval", Number},
                                          {"queue_size", Integer},
                                          {"discard_oldest", Boolean},
                                          {"deadband_type", Integer},
                                          {"deadband_value", Number},
                                          {"eu_range", Number},
                                          {"euRange", Number},
                                          {"active", Boolean},
                                          {"updateVariables", Boolean},
                                          {"readfrom", Integer},
                                          {"readtype", Integer},
                                          {"store_expanded_values", Integer}},
                                         body, responseBody)) {
        return refused;
    }
    // The first check settles the JSON types, this one the ranges, and both come before fromJson
    // fills the record. A queue_size of 65535 passes and 65536 is refused; a 16-bit field would
    // turn the latter into 0. The enum fields are limited to the value of the enumerator named
    // here, so no larger number is cast into the enum.
    if (auto refused = RequestBody::checkUnsigned(body,
                                                  {{"id", std::numeric_limits<uint32_t>::max()},
                                                   {"queue_size", std::numeric_limits<uint16_t>::max()},
                                                   {"deadband_type", static_cast<uint64_t>(DeadBandType::Percent)},
                                                   {"readfrom", static_cast<uint64_t>(ReadFrom::opcuaServer)},
                                                   {"readtype", static_cast<uint64_t>(ReadType::HistoryReadProcessed)},
                                                   {"store_expanded_values", std::numeric_limits<uint32_t>::max()}},
                                                  responseBody)) {
        return refused;
    }
    // Without a key, or with a negative one, key becomes 0, which stands for a new group.
    const uint32_t key = request.key > 0 ? static_cast<uint32_t>(request.key) : 0;
    // An id in the body is optional but has to agree with the key. With key 5, id 5 passes and id
    // 6 is refused; without a key only id 0 passes, so a new group cannot choose its own id.
    const auto bodyId = body.FindMember("id");
    if (bodyId != body.MemberEnd() && bodyId->value.IsUint64() && bodyId->value.GetUint64() != key) {
        return Helper::odataErrorMessage(
            fmt::format("Field \"id\" ({}) does not match the key ({}).", bodyId->value.GetUint64(), key), 400,
            responseBody);
    }
    auto app = TEV::kzl::namedLogger("app");
    ConfigDbManager& configDb = *request.configDb;
    // The read, the change and the write belong together.
    auto databaseLock = configDb.getLock();
    // For an existing group this becomes the stored record, and fromJson works on that; for a new
    // group it works on the defaults.
    VariableGroup group;
    bool stored = false;
    if (key > 0) {
        const GroupRead read = readGroup(configDb, key, group);
        if (read == GroupRead::Failed) {
            app->critical("Detected unexpected state (failed to read Variable Group) at {}/{}", __FILE__, __LINE__);
            return 500;
        }
        // Stays false when the key names no group, and from here on stored alone decides between
        // update and add.
        stored = read == GroupRead::Found;
    }
    group.fromJson(body);
    // A key that names no group makes a new one, under a new id.
    group.id = stored ? key : 0;
    // Checked after the body is applied, so it looks at the name that would be saved.
    if (group.name.empty()) {
        return Helper::odataErrorMessage("Variable Group name must be not empty", 400, responseBody);
    }
    if (!(stored ? configDb.UpdateVariableGroup(group) : configDb.AddVariableGroup(group))) {
        app->critical("Failed to save Variable Group settings to the database at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", group.id, allocator);
    // Prepared as soon as the group is saved. If handling the variables fails below, the error
    // message replaces it, although the group has been written by then.
    responseBody = valueEnvelope(std::move(value), allocator);

    bool variablesChanged = false;
    // Skipped for a group just created, as no variable can refer to its new id yet.
    if (stored && group.updateVariables) {
        std::vector<LoggingVariable> variables;
        // Only variables of this instance's configuration are fetched; those of other
        // configurations keep their settings.
        if (!configDb.GetLoggingVariablesByGroupId(globalConfig.getConfigId(), key, variables)) {
            return Helper::odataErrorMessage(
                fmt::format("Failed to get list of variables that have group {} with id = {}.", group.name, key), 400,
                responseBody);
        }
        // Carries over five settings: active, both intervals, queue size and discard-oldest. The
        // deadband and read settings of the variables are left as they are.
        for (auto& variable : variables) {
            if (variable.active != group.active || differs(variable.publishingInterval, group.publishingInterval) ||
                differs(variable.samplingInterval, group.samplingInterval) || variable.queueSize != group.queueSize ||
                variable.discardOldest != group.discardOldest) {
                variable.active = group.active;
                variable.publishingInterval = group.publishingInterval;
                variable.samplingInterval = group.samplingInterval;
                variable.queueSize = group.queueSize;
                variable.discardOldest = group.discardOldest;
                variablesChanged = true;
            }
        }
        // One difference is enough to write the whole list back in a single call, and no
        // difference means no write. With 10 variables of which 1 differs, all 10 are passed on
        // and the message would say 10.
        if (variablesChanged && !configDb.UpdateLoggingVariables(variables)) {
            return Helper::odataErrorMessage(
                fmt::format("Failed to update {} variables that have group {} with id = {}.", variables.size(),
                            group.name, key),
                400, responseBody);
        }
    }
    // Released before the managers are told of the change, since they may need the database or
    // locks of their own on other threads while they handle it.
    databaseLock.reset();
    if (const auto backEnd = request.session.getTsdbManager()) {
        backEnd->onConfigChanged();
    }
    // The back end hears of every completed save, the collection only when a variable's settings
    // really changed.
    if (variablesChanged) {
        if (const auto collection = request.session.getOpcUaManager()) {
            collection->onConfigChanged();
        }
    }
    // Both a new group and a changed one answer 201.
    return 201;
}

unsigned getVariableByGroupId(EntityRequest& request, std::string& responseBody)
{
    // A query field that was not sent reads as 0.
    const auto number = [&request](const char* name) {
        const auto found = request.queryFields.find(name);
        return found == request.queryFields.end() ? 0U : Helper::toUInt32(found->second);
    };
    const uint32_t serverId = number("$server_id");
    uint32_t configId = number("$config_id");
    const uint32_t groupId = number("$group_id");
    // 0 stands for the configuration of this instance.
    if (configId == 0) {
        configId = globalConfig.getConfigId();
    }
    // The id is set to 0 beforehand so that a look-up without a result leaves a recognisable
    // answer.
    LoggingVariable variable;
    variable.id = 0;
    // A failed look-up answers like one that found nothing.
    request.configDb->GetLoggingVariableByGroupId(configId, serverId, groupId, variable);
    // There is no paging here: the list holds exactly one entity, and an id of 0 in it tells the
    // client that no variable was found for the group.
    ListEnvelope list(0, 0);
    auto& allocator = list.allocator();
    rapidjson::Value entity(rapidjson::kObjectType);
    entity.AddMember("id", variable.id, allocator);
    entity.AddMember("group_id", variable.groupId, allocator);
    list.append(std::move(entity));
    responseBody = list.text();
    return 200;
}
