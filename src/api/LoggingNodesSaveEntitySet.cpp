// POST "loggingNodes": adds logged variables (one, a list, or every variable directly below a node
// of an OPC UA server) and changes one by its key, optionally writing a value into its node first.
// Value writes and browsing go over the session's own OPC UA connections. A change that reaches
// the database tells the collection through the session's configuration-changed callback; a
// request that only writes a value does not.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "configuration/ConfigDbManager.h"
#include "core/JsonFields.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"

#include <opcua/client/Connection.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/runtime/TextUtils.h>

#include <fmt/format.h>

#include <future>
#include <limits>
#include <set>

using TEV::kzl::Helper;
using TEV::OpcUa::Connection;
using TEV::OpcUa::DataValue;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// Held in 64 bits so that it can stand beside the smaller limits in the name and limit tables
// handed to RequestBody::checkUnsigned.
constexpr uint64_t highestUInt32 = std::numeric_limits<uint32_t>::max();
// The length up to which a written value is shown in the reply.
constexpr size_t shownValueLength = 256;
// The node-class mask bit of variables.
constexpr uint32_t variableClass = 2;

// The members of one logged variable, in a body or in an element of "nodes".
const std::vector<BodyMember>& variableMembers()
{
    using namespace JsonType;
    // Built once, on the first call, and shared by reference afterwards; postLoggingNodes
    // therefore copies it before adding the members that only the outer body may carry.
    static const std::vector<BodyMember> members{
        {"opc_node_id", String},
        {"server_id", Integer},
        {"display_name", String},
        {"active", Boolean},
        {"historizing", Boolean},
        {"data_change_trigger", Integer},
        {"deadband_type", Integer},
        {"deadband_value", Number},
        {"eu_range", Number},
        {"discard_oldest", Boolean},
        {"publishing_interval", Number},
        {"queue_size", Integer},
        {"sampling_interval", Number},
        {"readfrom", Integer},
        {"readtype", Integer},
        {"agentid", Integer},
        {"targetid", Integer},
        {"topic", String},
        {"variableTag", String},
        {"partition", Integer},
        {"group_id", Integer},
        {"store_expanded_values", Integer},
        {"member_filters", String},
        {"browse_name", String},
        {"browse_path", String},
    };
    return members;
}

// Upper bounds for the unsigned members. "partition" is not in the table because it is signed and
// gets its own check in checkVariable.
const std::vector<std::pair<std::string_view, uint64_t>>& variableLimits()
{
    // The bounds of "readfrom" and "readtype" are enumerators, so an enumerator added behind one
    // of them stays refused until the bound here is moved.
    static const std::vector<std::pair<std::string_view, uint64_t>> limits{
        {"server_id", highestUInt32},
        {"data_change_trigger", highestUInt32},
        {"deadband_type", highestUInt32},
        {"queue_size", std::numeric_limits<uint16_t>::max()},
        {"readfrom", static_cast<uint64_t>(ReadFrom::opcuaServer)},
        {"readtype", static_cast<uint64_t>(ReadType::HistoryReadProcessed)},
        {"agentid", highestUInt32},
        {"targetid", highestUInt32},
        {"group_id", highestUInt32},
        {"store_expanded_values", highestUInt32},
    };
    return limits;
}

// The checks of a variable's members beyond their JSON types: every member the record reader
// would pass over silently is refused instead.
std::optional<unsigned> checkVariable(const rapidjson::Value& variable, std::string_view path,
                                      std::string& responseBody)
{
    // The path is put in front of the member name in a refusal: it is empty for the body itself
    // and "nodes[2]." for the third element of a list.
    if (auto refused = RequestBody::checkUnsigned(variable, variableLimits(), responseBody, path)) {
        return refused;
    }
    // Integer as a JSON type also covers numbers beyond 32 bits. IsInt accepts negative values but
    // refuses 3000000000, which does not fit a signed 32-bit integer.
    if (const auto* partition = JsonFields::member(variable, "partition");
        partition != nullptr && !partition->IsInt()) {
        return Helper::odataErrorMessage("Field \"" + std::string(path) + "partition\" has an invalid value.", 400,
                                         responseBody);
    }
    // A node id that does not parse would be stored and then fail every subscription without a word.
    if (const auto* text = JsonFields::member(variable, "opc_node_id"); text != nullptr && text->IsString()) {
        const std::string nodeText = JsonFields::textOf(*text);
        if (NodeId nodeId; !nodeId.parse(nodeText)) {
            return Helper::odataErrorMessage(fmt::format("Field \"{}opc_node_id\" is not an OPC UA node id: [{}].",
                                                         path, nodeText.substr(0, shownValueLength)),
                                             400, responseBody);
        }
    }
    return std::nullopt;
}

// The record reader of the configuration model, with the server id taken in its whole unsigned
// range.
void applyVariable(const rapidjson::Value& body, LoggingVariable& variable)
{
    variable.fromJson(body);
    // Has to follow fromJson so that this value wins. IsUint also accepts ids above 2147483647,
    // such as 3000000000, which a signed 32-bit read cannot hold.
    if (const auto* serverId = JsonFields::member(body, "server_id"); serverId != nullptr && serverId->IsUint()) {
        variable.serverId = serverId->GetUint();
    }
}

// Checks the body's nested objects ("nodes", "options" and its "itemData") before anything
// changes. Members of "options" and "itemData" that are not read here are left alone: the tree
// hands over its node as it shows it.
std::optional<unsigned> checkNested(rapidjson::Document& body, std::string& responseBody)
{
    using namespace JsonType;
    if (auto found = body.FindMember("nodes"); found != body.MemberEnd()) {
        auto& nodes = found->value;
        // Size() presumes an array. That type is demanded by the member list given to
        // RequestBody::read, so the read has to come before this check.
        for (rapidjson::SizeType index = 0; index < nodes.Size(); ++index) {
            const std::string path = fmt::format("nodes[{}].", index);
            if (!nodes[index].IsObject()) {
                return Helper::odataErrorMessage("Field \"nodes[" + std::to_string(index) + "]\" has an invalid type.",
                                                 400, responseBody);
            }
            // Types are checked before ranges, and one bad element refuses the whole list before
            // any variable is built from it.
            if (auto refused = RequestBody::checkMembers(nodes[index], variableMembers(), path, responseBody)) {
                return refused;
            }
            if (auto refused = checkVariable(nodes[index], path, responseBody)) {
                return refused;
            }
        }
    }
    auto options = body.FindMember("options");
    if (options == body.MemberEnd()) {
        return std::nullopt;
    }
    // Looks up only the listed names, so an unlisted member passes unnoticed. A listed member that
    // is absent or null passes too, which is why later readers test the type again.
    const auto checkTypes = [&responseBody](const rapidjson::Value& object, const std::vector<BodyMember>& members,
                                            std::string_view path) -> std::optional<unsigned> {
        for (const auto& known : members) {
            const auto* value = JsonFields::member(object, std::string(known.name).c_str());
            if (value != nullptr && !value->IsNull() && !RequestBody::hasType(*value, known.types)) {
                return Helper::odataErrorMessage("Field \"" + std::string(path) + std::string(known.name) +
                                                     "\" has an invalid type.",
                                                 400, responseBody);
            }
        }
        return std::nullopt;
    };
    const auto& optionsValue = options->value;
    if (auto refused = checkTypes(optionsValue, {{"groupId", Integer}, {"itemData", Object}}, "options.")) {
        return refused;
    }
    // LevelBrowse::collect falls back to group 0 when "groupId" is not an unsigned 32-bit number.
    // Checking the range here turns such a value into a refusal instead of a silent change of
    // group.
    if (auto refused =
            RequestBody::checkUnsigned(optionsValue, {{"groupId", highestUInt32}}, responseBody, "options.")) {
        return refused;
    }
    const auto* itemData = JsonFields::member(optionsValue, "itemData");
    // The type check above lets a null "itemData" through, and members can be looked up only in an
    // object.
    if (itemData == nullptr || !itemData->IsObject()) {
        return std::nullopt;
    }
    if (auto refused = checkTypes(
            *itemData, {{"id", String}, {"opc_node_id", String}, {"server_id", Integer}, {"browse_path", String}},
            "options.itemData.")) {
        return refused;
    }
    return RequestBody::checkUnsigned(*itemData, {{"server_id", highestUInt32}}, responseBody, "options.itemData.");
}

// Waits for a connect operation no longer than the session's reply deadline. A future without
// shared state counts as a timeout, because waiting on it would be undefined behaviour; get() no
// longer blocks once the future is ready.
OperationResult awaitResult(HttpServer& session, std::shared_future<OperationResult> pending)
{
    if (!pending.valid() || pending.wait_until(session.replyDeadline()) != std::future_status::ready) {
        return OperationResult(StatusCode::BadTimeout);
    }
    return pending.get();
}

// Used by browsing and by value writes when the session yields no connection object at all. A
// connection that exists but failed to connect is handled by each caller in its own way.
unsigned noConnection(uint32_t serverId, std::string& responseBody)
{
    return Helper::odataErrorMessage(fmt::format("Failed to create connection to the server with id = {}.", serverId),
                                     500, responseBody);
}

// ---- Browse and add ----

class LevelBrowse {
public:
    // Both arguments are kept as references, so the request and the parsed body must outlive the
    // object. postLoggingNodes uses it as a temporary within one expression.
    LevelBrowse(EntityRequest& request, const rapidjson::Value& options) : request(request), options(options) {}

    // The variables directly below the node of "itemData", or a status when the request must end
    // without them.
    std::optional<unsigned> collect(std::vector<LoggingVariable>& variables, std::string& responseBody);

private:
    // Appends one variable per reference. It reads group, server and parentPath, so collect has to
    // fill these before the first call.
    void takeReferences(const std::vector<TEV::OpcUa::ReferenceDesciption>& references,
                        std::vector<LoggingVariable>& variables);

    EntityRequest& request;
    const rapidjson::Value& options;
    // Source of the sampling, queue and deadband settings of the new variables. It keeps its
    // default values when the requested group is not found.
    VariableGroup group;
    Server server;
    // Browse path of the node being browsed, empty when "itemData" has none.
    std::string parentPath;
};

// Resolves the group, the start node and the server, then browses one level page by page. A status
// comes back only when there is no connection object; the other early exits return none and leave
// the list empty, which postLoggingNodes answers with 500.
std::optional<unsigned> LevelBrowse::collect(std::vector<LoggingVariable>& variables, std::string& responseBody)
{
    uint32_t groupId = 0;
    if (const auto* value = JsonFields::member(options, "groupId"); value != nullptr && value->IsUint()) {
        groupId = value->GetUint();
    }
    std::map<unsigned int, VariableGroup> groups;
    if (request.configDb->GetVariableGroups(groups)) {
        if (const auto found = groups.find(groupId); found != groups.end()) {
            group = found->second;
        }
    }
    const auto* itemData = JsonFields::member(options, "itemData");
    if (itemData == nullptr || !itemData->IsObject()) {
        return std::nullopt;
    }
    ParseResult start;
    // An "id" takes precedence: if it is a string that does not parse, "opc_node_id" is not tried.
    // The key can bring a server id along, whereas a plain node id leaves the server to the
    // "server_id" member below.
    if (const auto* key = JsonFields::member(*itemData, "id"); key != nullptr && key->IsString()) {
        start = parseNodeId(JsonFields::textOf(*key));
    } else if (const auto* text = JsonFields::member(*itemData, "opc_node_id"); text != nullptr && text->IsString()) {
        if (start.nodeId.parse(JsonFields::textOf(*text))) {
            start.result = OperationResult(StatusCode::Good);
        }
    }
    if (!start.result.isGood()) {
        return std::nullopt;
    }
    uint32_t serverId = start.serverId;
    // An explicit "server_id" overrides the one from the key: with 3 in the key and 5 in the
    // member, server 5 is browsed.
    if (const auto* value = JsonFields::member(*itemData, "server_id"); value != nullptr && value->IsUint()) {
        serverId = value->GetUint();
    }
    std::vector<Server> servers;
    if (request.configDb->GetServers(servers, true, serverId) && servers.size() == 1) {
        server = servers.front();
    }
    if (const auto* path = JsonFields::member(*itemData, "browse_path"); path != nullptr && path->IsString()) {
        parentPath = JsonFields::textOf(*path);
    }

    HttpServer& session = request.session;
    OperationResult connected;
    auto connection = session.connectSessionConnection(serverId, connected);
    if (!connection) {
        return noConnection(serverId, responseBody);
    }
    // Without a usable session the list stays empty and no message is set here, unlike the missing
    // connection above.
    if (!connected.isGood()) {
        return std::nullopt;
    }
    const auto settings = connection->getConfiguration().connectionSettings;
    auto browse = std::make_shared<TEV::OpcUa::BrowseRequest>();
    browse->header.timeoutHint = settings.timeoutBrowse;
    browse->requestedMaxReferencesPerNode = settings.maxReferencesPerNode;
    TEV::OpcUa::BrowseDescription description(start.nodeId);
    // The server itself filters by node class, so takeReferences can turn every returned reference
    // into a variable without checking its class.
    description.nodeClassMask.value = variableClass;
    browse->nodesToBrowse.push_back(description);
    const auto response = session.awaitResponse(connection->send(browse));
    // One node was asked for, so exactly one result is expected; this also guards the front()
    // calls below.
    if (!TEV::OpcUa::Utils::isGood(response) || response->results.size() != 1) {
        return std::nullopt;
    }
    takeReferences(response->results.front().references, variables);
    TEV::OpcUa::ByteString continuationPoint = response->results.front().continuationPoint;
    // A non-empty continuation point means that the server holds back more references. With a
    // limit of 100 per node and 250 variables, a server that fills its pages needs one Browse and
    // two BrowseNext calls.
    while (!continuationPoint.empty()) {
        auto next = std::make_shared<TEV::OpcUa::BrowseNextRequest>();
        next->header.timeoutHint = settings.timeoutBrowse;
        next->continuationPoints.push_back(continuationPoint);
        const auto page = session.awaitResponse(connection->send(next));
        // A failed page ends the loop but keeps what earlier pages delivered, and the request goes
        // on with those variables.
        if (!TEV::OpcUa::Utils::isGood(page) || page->results.size() != 1) {
            break;
        }
        takeReferences(page->results.front().references, variables);
        continuationPoint = page->results.front().continuationPoint;
    }
    return std::nullopt;
}

// Combines two sources: the node id and the names come from the reference, the logging settings
// from the group. Each variable carries its own copy of the settings, so the group is not needed
// after this.
void LevelBrowse::takeReferences(const std::vector<TEV::OpcUa::ReferenceDesciption>& references,
                                 std::vector<LoggingVariable>& variables)
{
    for (const auto& reference : references) {
        LoggingVariable variable;
        variable.groupId = group.id;
        variable.serverId = server.id;
        // This text form is what dropLoggedNodes later compares with the stored node ids.
        variable.opcNodeId = reference.nodeId.nodeId.toString();
        variable.displayName = reference.displayName.text;
        variable.browseName = reference.browseName.name;
        // A parent path "Plant/Line1" and a browse name "Speed" give "Plant/Line1/Speed"; without
        // a parent path the result is just "Speed".
        variable.browsePath = parentPath.empty() ? variable.browseName : parentPath + "/" + variable.browseName;
        variable.samplingInterval = group.samplingInterval;
        variable.publishingInterval = group.publishingInterval;
        variable.queueSize = group.queueSize;
        variable.discardOldest = group.discardOldest;
        variable.deadbandType = group.deadbandType;
        variable.deadbandValue = group.deadbandValue;
        variable.euRange = group.euRange;
        variable.active = group.active;
        variable.readFrom = group.readFrom;
        variable.readType = group.readType;
        variable.storeExpandedValues = group.storeExpandedValues;
        variables.push_back(std::move(variable));
    }
}

// Leaves out the variables whose node is already logged for their server, and a node that the
// level reaches through more than one reference. False when the logged variables cannot be read.
bool dropLoggedNodes(ConfigDbManager& configDb, std::vector<LoggingVariable>& variables)
{
    // Node id texts by server id. A server's logged nodes are read when its first variable turns
    // up, so a level of one server costs a single query however many variables it has.
    std::map<uint32_t, std::set<std::string>> taken;
    for (auto variable = variables.begin(); variable != variables.end();) {
        auto known = taken.find(variable->serverId);
        if (known == taken.end()) {
            std::vector<LoggingVariable> logged;
            if (!configDb.GetLoggingVariables(logged, true, variable->serverId, false, 0, true)) {
                return false;
            }
            known = taken.emplace(variable->serverId, std::set<std::string>()).first;
            for (const auto& record : logged) {
                known->second.insert(record.opcNodeId);
            }
        }
        // insert reports false for a text already in the set, and the variable is then erased. New
        // texts stay in the set, which also catches repeats within the level: from A, B, A with B
        // already logged, only the first A remains. erase returns the next iterator, so the loop
        // must not advance by itself.
        variable = known->second.insert(variable->opcNodeId).second ? std::next(variable) : variables.erase(variable);
    }
    return true;
}

// ---- Value write ----

struct WrittenValue {
    // The value as written into the node, absent when nothing was written.
    std::optional<DataValue> value;
};

// Writes the value text into the record's node: the node's current value is read first, for its
// data type. No status when the request goes on; else the status of the refusal, with its body.
std::optional<unsigned> writeNodeValue(HttpServer& session, const LoggingVariable& record, const std::string& text,
                                       WrittenValue& written, std::string& responseBody)
{
    const std::string& nodeText = record.opcNodeId;
    NodeId nodeId;
    nodeId.parse(nodeText);
    OperationResult connected;
    auto connection = session.connectSessionConnection(record.serverId, connected);
    if (!connection) {
        return noConnection(record.serverId, responseBody);
    }
    if (!connected.isGood()) {
        return Helper::odataErrorMessage(
            fmt::format("Failed to connect to the server before writing value [{}] into node [{}], error: [{}]", text,
                        nodeText, connected.toString()),
            400, responseBody);
    }
    const auto settings = connection->getConfiguration().connectionSettings;
    // Builds a new request on each call, because the same read is sent again after a reconnect.
    const auto readValue = [&]() {
        auto read = std::make_shared<TEV::OpcUa::ReadRequest>(nodeId);
        read->header.timeoutHint = settings.timeoutRead;
        return session.awaitResponse(connection->send(read));
    };
    auto response = readValue();
    if (!TEV::OpcUa::Utils::isGood(response)) {
        // The server may have been restarted since the session connected: one new session.
        const auto disconnected = connection->disconnect(false, true, &Connection::handleConnectDisconnect);
        // Disconnecting gets only the time left until the reply deadline, and the connect below is
        // held to the same deadline.
        connection->waitForDisconnection(disconnected, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           session.replyDeadline() - std::chrono::steady_clock::now()));
        // The read is repeated once at most. If the reconnect fails, response still holds the
        // outcome of the first read, and that is what the refusal reports.
        if (awaitResult(session, connection->connect(&Connection::handleConnectDisconnect)).isGood()) {
            response = readValue();
        }
    }
    // Evaluated first so that front() is reached only when there is exactly one result.
    const bool oneValue = TEV::OpcUa::Utils::isGood(response) && response->results.size() == 1;
    if (!oneValue || !TEV::OpcUa::Utils::isGood(response->results.front().statusCode)) {
        // Picks the most specific code at hand: the status of the node's own result, else that of
        // the whole service call, else an internal error when no response arrived.
        const StatusCode code = oneValue   ? response->results.front().statusCode
                                : response ? response->header.serviceResult
                                           : StatusCode::BadInternalError;
        return Helper::odataErrorMessage(
            fmt::format(
                "Failed to read current value before writing new value [{}] into node [{}], operation result: [{}]",
                text, nodeText, TEV::OpcUa::Utils::toString(code, true)),
            400, responseBody);
    }
    // The copy keeps the data type found by the read, and parse converts the text to that type.
    // The write below thus sends the type the node already holds, not a string.
    DataValue current = response->results.front();
    if (!current.value.parse(text)) {
        return Helper::odataErrorMessage(
            fmt::format("Failed to convert value [{}] to the data type of node [{}].", text, nodeText), 400,
            responseBody);
    }
    auto write = std::make_shared<TEV::OpcUa::WriteRequest>();
    write->header.timeoutHint = settings.timeoutWrite;
    TEV::OpcUa::WriteValue target;
    target.nodeId = nodeId;
    // Built from the bare value, without the status and timestamps that came with the read; OPC UA
    // servers may refuse a write that carries those.
    target.value = DataValue(current.value);
    write->nodesToWrite.push_back(target);
    const auto result = session.awaitResponse(connection->send(write));
    if (!TEV::OpcUa::Utils::isGood(result)) {
        const StatusCode code = result ? result->header.serviceResult : StatusCode::BadTimeout;
        return Helper::odataErrorMessage(fmt::format("Failed to write value [{}] into node [{}], service result: [{}]",
                                                     text, nodeText, TEV::OpcUa::Utils::toString(code, true)),
                                         400, responseBody);
    }
    if (result->results.empty()) {
        return std::nullopt;
    }
    // A good service result only says that the call was processed; whether this node took the
    // value is told by its own entry in the results.
    if (!TEV::OpcUa::Utils::isGood(result->results.front())) {
        return Helper::odataErrorMessage(
            fmt::format("Failed to write value [{}] into node [{}], operation result: [{}]", text, nodeText,
                        TEV::OpcUa::Utils::toString(result->results.front(), true)),
            400, responseBody);
    }
    // Reached only after the server reported success for this node, so a value in written stands
    // for a confirmed write.
    written.value = current;
    return std::nullopt;
}

// Builds the reply shared by adding and changing. The "value" member appears only after a
// confirmed write, with its text limited to shownValueLength. The strings live in the document's
// allocator, so the document has to exist until the envelope is made.
std::string savedReply(uint32_t id, uint64_t count, const WrittenValue& written)
{
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", id, allocator);
    value.AddMember("count", count, allocator);
    if (written.value) {
        const std::string shown = written.value->value.toString(shownValueLength);
        value.AddMember("value", Helper::jsonText(shown, allocator), allocator);
    }
    return valueEnvelope(std::move(value), allocator);
}

// Changes one record in the order read, write to the node, read again, store. The node is written
// without the database lock, so a slow server does not block other users of the database. A
// refused write returns before anything is stored.
std::optional<unsigned> updateVariable(EntityRequest& request, const rapidjson::Document& body,
                                       std::string& responseBody)
{
    const auto key = static_cast<uint32_t>(request.key);
    ConfigDbManager& configDb = *request.configDb;
    // Loads the record by its key and lays the body's members over it. Because this happens before
    // the value write too, a body that changes "opc_node_id" or "server_id" has its value written
    // to the new node. Anything but exactly one match counts as not found.
    const auto readRecord = [&](LoggingVariable& record) {
        std::vector<LoggingVariable> found;
        if (!configDb.GetLoggingVariables(found, false, 0, true, key, true) || found.size() != 1) {
            return false;
        }
        record = found.front();
        applyVariable(body, record);
        return true;
    };
    const auto notFound = [&]() {
        return Helper::odataErrorMessage(fmt::format("Failed to read record with id = {} from database.", key), 500,
                                         responseBody);
    };
    LoggingVariable record;
    if (!readRecord(record)) {
        return notFound();
    }
    WrittenValue written;
    const auto* value = JsonFields::member(body, "value");
    // True for {"value": "5"} and false for {"value": "5", "active": true}. It decides only about
    // the configuration callback; the record is stored in both cases.
    const bool writeOnly = value != nullptr && body.MemberCount() == 1;
    if (value != nullptr) {
        if (!value->IsString()) {
            return Helper::odataErrorMessage("Failed to evaluate value to write. Hint: the value must be String type.",
                                             400, responseBody);
        }
        if (auto refused = writeNodeValue(request.session, record, JsonFields::textOf(*value), written, responseBody)) {
            return refused;
        }
        if (written.value) {
            // Remembered under the record's key as soon as the write is confirmed, before the
            // record is stored.
            request.session.setLastWrittenValue(key, *written.value);
        }
    }
    {
        // The record as it is now, with the body's changes: a change made by someone else while
        // the value was written stays.
        auto databaseLock = configDb.getLock();
        // Needed only after a value write, during which the record may have changed while no lock
        // was held. It repeats the overlay of the body on the fresh record, still under the lock
        // that covers the update.
        if (value != nullptr && !readRecord(record)) {
            return notFound();
        }
        if (!configDb.UpdateLoggingVariables({record})) {
            responseBody.clear();
            return 500;
        }
    }
    responseBody = savedReply(key, 1, written);
    if (!writeOnly) {
        // Called after the block above has given up the database lock, so the callback does not
        // run under it.
        request.session.configurationChanged();
    }
    return 201;
}

} // namespace

// Checks the whole body first, so a refused request has changed nothing. A key above 0 then leads
// to updateVariable. Otherwise the variables come from "options", else from "nodes", else from the
// body itself, and are inserted together.
std::optional<unsigned> postLoggingNodes(EntityRequest& request, std::string& responseBody)
{
    using namespace JsonType;
    // A copy, since the shared table also checks the elements of "nodes", where a nested "nodes",
    // "options" or "value" has no place.
    std::vector<BodyMember> members = variableMembers();
    members.insert(members.end(), {{"nodes", Array},
                                   {"options", Object},
                                   // Any type: a value that is no text has a refusal of its own.
                                   {"value", String | Integer | Number | Boolean | Object | Array}});
    rapidjson::Document body;
    if (auto refused = RequestBody::read(request.body, members, body, responseBody)) {
        TEV::kzl::namedLogger("app")->critical("Failed to parse the request at {}/{}", __FILE__, __LINE__);
        return refused;
    }
    if (auto refused = checkVariable(body, {}, responseBody)) {
        return refused;
    }
    if (auto refused = checkNested(body, responseBody)) {
        return refused;
    }
    if (request.key > 0) {
        return updateVariable(request, body, responseBody);
    }

    std::vector<LoggingVariable> variables;
    bool browsed = false;
    if (const auto* options = JsonFields::member(body, "options")) {
        // Only the presence of "browseAndAdd" counts, its value is not read. Once "options" is
        // there, neither "nodes" nor the body's own members are used as a source.
        if (JsonFields::member(*options, "browseAndAdd") != nullptr) {
            if (auto status = LevelBrowse(request, *options).collect(variables, responseBody)) {
                return status;
            }
            // Only browsed variables are compared with the logged ones later; variables named in
            // the request are inserted as given.
            browsed = !variables.empty();
        }
    } else if (const auto* nodes = JsonFields::member(body, "nodes")) {
        for (const auto& node : nodes->GetArray()) {
            LoggingVariable variable;
            applyVariable(node, variable);
            variables.push_back(std::move(variable));
        }
    } else {
        LoggingVariable variable;
        applyVariable(body, variable);
        variables.push_back(std::move(variable));
    }
    responseBody.clear();
    // Covers a browse that yielded nothing as well as an empty "nodes" array; the reply has no
    // body.
    if (variables.empty()) {
        return 500;
    }
    ConfigDbManager& configDb = *request.configDb;
    {
        // Nothing is added between the look-up of the logged nodes and the insert.
        auto databaseLock = configDb.getLock();
        // May empty the list, which is not an error. Of five browsed variables with three already
        // logged, two are inserted and the count is 2; with all five logged, the insert is skipped
        // and the reply is 201 with id 0 and count 0.
        if (browsed && !dropLoggedNodes(configDb, variables)) {
            return 500;
        }
        if (!variables.empty() && !configDb.AddLoggingVariables(variables)) {
            return 500;
        }
    }
    // The first variable's id is read after the insert, so this relies on AddLoggingVariables
    // leaving the new ids in the vector it was given.
    responseBody = savedReply(variables.empty() ? 0 : variables.front().id, variables.size(), WrittenValue());
    // With nothing inserted the configuration is unchanged, and the callback is left out.
    if (!variables.empty()) {
        request.session.configurationChanged();
    }
    return 201;
}
