/*
 * Answers the requests of a Grafana JSON data source: a connection test, a search that lists
 * variables and a query that returns their data points. A POST passes an access check, then the
 * search or query function fills a body and returns a numeric HTTP status, and the handler sends
 * both. A query first sorts its targets by source: the OPC UA server's history, the time series
 * back end or a current read from the server. Three helpers then append to one JSON writer in
 * turn, so the reply lists its items by source and not in request order.
 */
#include "http/HttpServer.h"

#include "backends/TimeSeriesDb.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/GrafanaRequest.h"
#include "http/GrafanaValues.h"
#include "http/IamProvider.h"

#include <opcua/client/Connection.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/HistoryMessages.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <exception>
#include <map>
#include <utility>

namespace http = boost::beast::http;
using TEV::OpcUa::Connection;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::StatusCodeUtil;

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Time kept back from the request's deadline for writing the reply.
constexpr std::chrono::seconds replyMargin{2};

// Records hold the status as a signed number, so a bad OPC UA code, which has its top bit set, is
// negative there. The cast to uint32_t restores the bit pattern: -2147483648 becomes 0x80000000.
bool isGood(int32_t status) { return StatusCodeUtil::isGood(static_cast<StatusCode>(static_cast<uint32_t>(status))); }

void writeValue(JsonWriter& writer, const GrafanaValues::Value& value)
{
    if (const auto* number = std::get_if<double>(&value)) {
        // JSON has no NaN or infinity: such a point shows as a gap.
        if (std::isfinite(*number)) {
            writer.Double(*number);
        } else {
            writer.Null();
        }
    } else if (const auto* integer = std::get_if<int64_t>(&value)) {
        writer.Int64(*integer);
    } else {
        const auto& text = std::get<std::string>(value);
        writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    }
}

// The value comes first, then the time in Unix milliseconds, as Grafana expects:
// [21.5,1700000000000].
void writePoint(JsonWriter& writer, const GrafanaValues::Value& value, int64_t milliseconds)
{
    writer.StartArray();
    writeValue(writer, value);
    writer.Int64(milliseconds);
    writer.EndArray();
}

// Leaves the object and its array open so that writePoint can add to it; endItem must follow, or
// the JSON stays unbalanced.
void startItem(JsonWriter& writer, const std::string& target)
{
    writer.StartObject();
    writer.Key("target");
    writer.String(target.c_str(), static_cast<rapidjson::SizeType>(target.size()));
    writer.Key("datapoints");
    writer.StartArray();
}

void endItem(JsonWriter& writer)
{
    writer.EndArray();
    writer.EndObject();
}

// Holds the node to read and the variable id under which the value read is passed on to the
// collection.
struct CurrentTarget {
    uint32_t variableId = 0;
    NodeId nodeId;
};

// The session's connection to the server when it is (or now gets) connected, else null.
std::shared_ptr<Connection> connectedSessionConnection(HttpServer& self, uint32_t serverId)
{
    OperationResult connected;
    auto connection = self.connectSessionConnection(serverId, connected);
    // A failed or late connect can still hand back a connection, so the pointer alone does not
    // tell whether it can be used.
    return connection && connected.isGood() ? connection : nullptr;
}

// The response when it arrives in time with a good service result, else null.
template <class Response>
std::shared_ptr<Response> goodResponse(HttpServer& self, std::future<std::shared_ptr<Response>>& pending)
{
    auto response = self.awaitResponse(std::move(pending));
    return response && response->isGood() ? response : nullptr;
}

// Sends one history read per server for all of its targets. A server that cannot be reached or
// gives no good response adds no items, and the loop goes on with the next.
void readHistoryTargets(HttpServer& self, const std::map<uint32_t, std::map<std::string, NodeId>>& targets,
                        const DateTime& start, const DateTime& end, uint32_t maxDataPoints, JsonWriter& writer)
{
    for (const auto& [serverId, nodes] : targets) {
        auto connection = connectedSessionConnection(self, serverId);
        if (!connection) {
            continue;
        }
        auto details = std::make_shared<TEV::OpcUa::ReadRawModifiedDetails>();
        details->isReadModified = false;
        details->startTime = start;
        details->endTime = end;
        details->numValuesPerNode = maxDataPoints;
        // Asks for values at the edges of the range, so that a curve can reach both ends. A bound
        // the server cannot find comes with a bad status and is dropped below.
        details->returnBounds = true;
        auto request = std::make_shared<TEV::OpcUa::HistoryReadRequest>();
        request->historyReadDetails = details;
        request->timestampsToReturn = TEV::OpcUa::TimestampsToReturn::Source;
        request->releaseContinuationPoints = false;
        // Results carry no node id and match the request by position only. The map's sorted order
        // gives the same sequence here and in the loop over the results.
        for (const auto& [target, nodeId] : nodes) {
            TEV::OpcUa::HistoryReadValueId node;
            node.nodeId = nodeId;
            request->nodesToRead.push_back(node);
        }
        auto pending = connection->send(request);
        auto response = goodResponse(self, pending);
        if (!response) {
            continue;
        }
        auto result = response->results.begin();
        // Both iterators advance in the loop header, so a skipped result does not shift the
        // pairing, and the shorter list ends the loop.
        for (auto node = nodes.begin(); node != nodes.end() && result != response->results.end(); ++node, ++result) {
            auto history = std::dynamic_pointer_cast<TEV::OpcUa::HistoryData>(result->historyData);
            if (!StatusCodeUtil::isGood(result->statusCode) || !history) {
                continue;
            }
            startItem(writer, node->first);
            for (const auto& value : history->dataValues) {
                if (StatusCodeUtil::isGood(value.statusCode)) {
                    writePoint(writer, GrafanaValues::fromVariant(value.value),
                               value.sourceTimestamp.toMillisecondsSinceUnixEpoch());
                }
            }
            endItem(writer);
        }
    }
}

// Reads the variables one by one. A failed read leaves the target out, while a successful one
// without usable records still gives an item with an empty list of points.
void readBackEndTargets(HttpServer& self, const std::map<uint32_t, std::string>& targets, const DateTime& start,
                        const DateTime& end, const DateTime& now, JsonWriter& writer)
{
    for (const auto& [variableId, target] : targets) {
        auto backEnd = self.getTsdbManager();
        std::vector<TsdbRecord> records;
        if (!backEnd || !backEnd->Read(records, variableId, start, end)) {
            continue;
        }
        // Without a record in the range, the last known value may still serve. The helper decides
        // that from the value and the three times; otherwise the list stays empty.
        if (records.empty()) {
            if (auto collection = self.getOpcUaManager()) {
                TEV::OpcUa::DataValue lastValue;
                {
                    // The block ends right after the copy, so the lock is not held while the
                    // record is made and written.
                    auto lock = collection->getLock();
                    lastValue = collection->getLastValue(variableId).dataValue;
                }
                if (auto record = GrafanaValues::lastValueRecord(lastValue, variableId, start, end, now)) {
                    records.push_back(std::move(*record));
                }
            }
        }
        startItem(writer, target);
        for (const auto& record : records) {
            const auto milliseconds = GrafanaValues::unixMilliseconds(record.time);
            if (isGood(record.status) && milliseconds) {
                writePoint(writer, GrafanaValues::fromRecord(record), *milliseconds);
            }
        }
        endItem(writer);
    }
}

// Reads all targets of a server with one request and writes a single point for each good result.
// The results also go to the collection, which updates its last values without a further read.
void readCurrentTargets(HttpServer& self, const std::map<uint32_t, std::map<std::string, CurrentTarget>>& targets,
                        JsonWriter& writer)
{
    for (const auto& [serverId, nodes] : targets) {
        auto connection = connectedSessionConnection(self, serverId);
        if (!connection) {
            continue;
        }
        auto request = std::make_shared<TEV::OpcUa::ReadRequest>();
        for (const auto& [target, node] : nodes) {
            request->nodesToRead.emplace_back(node.nodeId, TEV::OpcUa::valueAttributeId);
        }
        auto pending = connection->send(request);
        auto response = goodResponse(self, pending);
        if (!response) {
            continue;
        }
        std::vector<TEV::OpcUa::MonitoredItemNotification> notifications;
        auto result = response->results.begin();
        for (auto node = nodes.begin(); node != nodes.end() && result != response->results.end(); ++node, ++result) {
            // Only a good result becomes an item, but the notification below is added for bad ones
            // too, so the collection also receives their status.
            if (StatusCodeUtil::isGood(result->statusCode)) {
                startItem(writer, node->first);
                writePoint(writer, GrafanaValues::fromVariant(result->value),
                           result->sourceTimestamp.toMillisecondsSinceUnixEpoch());
                endItem(writer);
            }
            notifications.push_back({node->second.variableId, *result});
        }
        auto collection = self.getOpcUaManager();
        if (collection && !notifications.empty()) {
            std::vector<TEV::kzl::DataChangeContext> contexts;
            collection->updateLastValues(notifications, contexts, connection->getNamespaceManager(), serverId);
        }
    }
}

} // namespace

void HttpServer::sendGrafanaReply(Status status, std::string body, const Request& request)
{
    sendJsonReply(status, std::move(body), request, nullptr, nullptr);
}

// The checks run in a fixed order: method, path, access, then the work itself. GET and OPTIONS are
// answered from the path alone, because browsers send pre-flight requests without credentials.
void HttpServer::handle_grafana_request(IamContext& iamContext, std::vector<std::string> pathElements,
                                        const std::string&, Request&& req)
{
    const Request request = std::move(req);
    const std::string first = pathElements.empty() ? std::string() : pathElements.front();
    const bool knownPath = first.empty() || first == "search" || first == "query";
    switch (request.method()) {
    case http::verb::get:
    case http::verb::options:
        // Grafana's connection test and CORS pre-flight requests.
        return sendGrafanaReply(knownPath ? Status::ok : Status::not_found, std::string(), request);
    case http::verb::delete_:
    case http::verb::put:
    case http::verb::merge:
        return sendGrafanaReply(Status::bad_request, std::string(), request);
    case http::verb::post:
        break;
    default:
        return sendJsonReply(Status::method_not_allowed, std::string(), request,
                             "GET, POST, PUT, DELETE, OPTIONS, MERGE", nullptr);
    }
    if (first != "search" && first != "query") {
        return sendGrafanaReply(Status::not_found, std::string(), request);
    }
    std::string refusal;
    const Status access = grafanaAccess(iamContext, first, refusal);
    if (access != Status::ok) {
        return sendGrafanaReply(access, std::move(refusal), request);
    }
    std::string body;
    unsigned status = 500;
    try {
        status = first == "search" ? grafanaSearch(request.body(), body) : grafanaQuery(request.body(), body);
    } catch (const std::exception& error) {
        TEV::kzl::namedLogger("app")->error("Grafana {} request failed: {}", first, error.what());
        status = 400;
        // An exception from either function gives 400 with an empty body, so no half-built answer
        // goes out.
        body.clear();
    }
    sendGrafanaReply(static_cast<Status>(status), std::move(body), request);
}

// Grafana cannot log in first: its data source sends Basic credentials with every request. They
// are checked against the stored account without opening a session. Tokens work as elsewhere.
HttpServer::Status HttpServer::grafanaAccess(const IamContext& iamContext, const std::string& path,
                                             std::string& refusal)
{
    auto provider = getIamProvider();
    if (!provider) {
        TEV::kzl::namedLogger("app")->critical("Invalid state detected at {}/{}", __FILE__, __LINE__);
        return Status::internal_server_error;
    }
    if (iamContext.type == IamProviderType::BuiltIn &&
        IamProvider::HasLoginCredentials(iamContext.authorizationHeader)) {
        IamAccount account;
        const auto result = provider->CheckCredentials(iamContext.authorizationHeader, clientAddress(), account);
        // Has to come before the general failure test, which would turn it into 401. This is the
        // one refusal that fills the body.
        if (result.code == TEV::OpcUa::StatusCode::BadTooManyOperations) {
            TEV::kzl::Helper::odataErrorMessage(result.text.text, 429, refusal);
            return Status::too_many_requests;
        }
        if (!result.isGood()) {
            TEV::kzl::namedLogger("app")->warn("Access denied for Grafana request [{}]: {}", path, result.toString());
            return Status::unauthorized;
        }
        // Correct credentials are not enough: the account must also be in the LoggedIn state with
        // a role that may read, otherwise the answer is 403.
        return account.state == IamUserState::LoggedIn && IamProvider::IsReadRole(account.role) ? Status::ok
                                                                                                : Status::forbidden;
    }
    if (!provider->IsTokenValid(iamContext).isGood()) {
        TEV::kzl::namedLogger("app")->warn("Access denied for Grafana request [{}] (probably token expired).", path);
        return Status::unauthorized;
    }
    return CanUserRead(iamContext) ? Status::ok : Status::forbidden;
}

// Lists the variables of the servers in the current configuration, either as objects with text,
// value and type or as strings such as "7 | Pressure", depending on the request. The body is
// assigned only at the end, so a 400 or 500 leaves it untouched.
unsigned HttpServer::grafanaSearch(const std::string& requestBody, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    bool keyValue = false;
    switch (GrafanaRequest::readSearch(requestBody, keyValue)) {
    case GrafanaRequest::Outcome::NotJson:
        app->warn("Grafana search request refused: its body is not JSON.");
        return 400;
    case GrafanaRequest::Outcome::BadRequest:
        return 400;
    case GrafanaRequest::Outcome::Ok:
        break;
    }
    auto manager = getConfigDbManager();
    if (!manager) {
        app->error("Unexpected state (ConfigDbManager object is null) at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    const uint32_t configId = globalConfig.getConfigId();
    std::vector<Server> servers;
    if (!manager->GetServersByConfigId(configId, servers, false, 0)) {
        app->error("Failed to get list of Server objects for configuration with id = {} at {}/{}", configId, __FILE__,
                   __LINE__);
        return 500;
    }
    std::vector<LoggingVariable> variables;
    for (const auto& server : servers) {
        // A server whose variables cannot be read is only logged; the search goes on and still
        // returns 200.
        if (!manager->GetLoggingVariables(variables, true, server.id, false, 0, false)) {
            app->error("Failed to get list of variables for server {}/[{}] at {}/{}", server.id, server.name, __FILE__,
                       __LINE__);
        }
    }
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    for (const auto& variable : variables) {
        if (keyValue) {
            writer.StartObject();
            writer.Key("text");
            writer.String(variable.displayName.c_str(), static_cast<rapidjson::SizeType>(variable.displayName.size()));
            writer.Key("value");
            writer.Uint(variable.id);
            writer.Key("type");
            writer.String("variable");
            writer.EndObject();
        } else {
            const std::string text = std::to_string(variable.id) + " | " + variable.displayName;
            writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        }
    }
    writer.EndArray();
    responseBody.assign(buffer.GetString(), buffer.GetSize());
    return 200;
}

// Returns null only when there is no connection object. After a failed or late connect it returns
// the connection with a bad result, so callers have to look at both.
std::shared_ptr<Connection> HttpServer::connectSessionConnection(uint32_t serverId, OperationResult& result)
{
    auto connection = getConnection(serverId);
    if (!connection) {
        result = OperationResult(StatusCode::BadNotFound, "The server record cannot be read.");
        return nullptr;
    }
    if (connection->isConnected()) {
        result = OperationResult(StatusCode::Good);
        return connection;
    }
    auto connected = connection->connect(&Connection::handleConnectDisconnect);
    // Waits until a point in time and not for a fixed span, so time that earlier steps of a
    // request used up shortens the wait.
    if (connected.wait_until(replyDeadline()) != std::future_status::ready) {
        result = OperationResult(StatusCode::BadTimeout, "Connecting to the server took too long.");
        return connection;
    }
    result = connected.get();
    return connection;
}

std::chrono::steady_clock::time_point HttpServer::replyDeadline() const
{
    // Outside a request (tests call the handlers directly) the full time applies.
    const auto now = std::chrono::steady_clock::now();
    // With the deadline 10 s ahead, the result is 8 s from now. The first form applies only if it
    // lies in the future; otherwise requestDeadline, less the same margin, counts from now.
    return deadline > now + replyMargin ? deadline - replyMargin : now + requestDeadline - replyMargin;
}

// Sorts the targets into three maps, then reads them map by map. Once the request is parsed, the
// body is a complete JSON array even with status 500, and "[]" if nothing could be read.
unsigned HttpServer::grafanaQuery(const std::string& requestBody, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    // Taken once, so that the test for a current range, the use of last values and the measured
    // duration refer to the same moment.
    const DateTime now(true);
    GrafanaRequest::Query query;
    switch (GrafanaRequest::readQuery(requestBody, query)) {
    case GrafanaRequest::Outcome::NotJson:
        app->warn("Grafana query request refused: its body is not JSON.");
        return 400;
    case GrafanaRequest::Outcome::BadRequest:
        return 400;
    case GrafanaRequest::Outcome::Ok:
        break;
    }
    const DateTime& start = query.start;
    const DateTime& end = query.end;
    // Either flag sends a target to a current read, whatever the variable's settings say. The
    // second one is set when both ends of the range have equal texts, for instance "now" and
    // "now".
    const bool current = GrafanaValues::isCurrentRange(start, end, now);
    const bool sameTexts = query.fromText == query.toText;

    unsigned status = 500;
    // The outer key is the server id, so that each server gets one request for its targets. The
    // inner key is the target text, which names the item in the reply.
    std::map<uint32_t, std::map<std::string, NodeId>> historyReadRequestMap;
    std::map<uint32_t, std::map<std::string, CurrentTarget>> readRequestMap;
    std::map<uint32_t, std::string> loggedVariables;

    auto manager = getConfigDbManager();
    std::vector<Server> servers;
    if (manager && manager->GetServers(servers, false, 0)) {
        status = query.badTarget ? 500 : 200;
        for (const auto& target : query.targets) {
            std::vector<LoggingVariable> variables;
            // The id must match exactly one variable. A target without such a match is left out
            // and does not change the status.
            if (!manager->GetLoggingVariables(variables, false, 0, true, target.variableId, true) ||
                variables.size() != 1) {
                continue;
            }
            const LoggingVariable& variable = variables.front();
            // For a past range, a variable whose readFrom is not opcuaServer takes the last branch
            // and comes from the back end. For a current range the same variable is read from the
            // server, which needs a valid node id.
            if (variable.readFrom == ReadFrom::opcuaServer || sameTexts || current) {
                NodeId nodeId;
                if (!nodeId.parse(variable.opcNodeId)) {
                    spdlog::default_logger()->error("Variable {} has invalid OPC UA Node Id {}", variable.id,
                                                    variable.opcNodeId);
                    continue;
                }
                // A history read needs a variable that the server historizes and whose read type
                // is not Read. Otherwise the target gets one current value, even for a long range.
                if (variable.readType == ReadType::Read || sameTexts || current || !variable.historizing) {
                    readRequestMap[variable.serverId][target.text] = CurrentTarget{variable.id, nodeId};
                } else {
                    historyReadRequestMap[variable.serverId][target.text] = nodeId;
                }
            } else {
                loggedVariables[variable.id] = target.text;
            }
        }
    }

    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    // Each helper writes only complete items, so the array stays well formed whatever it skips.
    readHistoryTargets(*this, historyReadRequestMap, start, end, query.maxDataPoints, writer);
    readBackEndTargets(*this, loggedVariables, start, end, now, writer);
    readCurrentTargets(*this, readRequestMap, writer);
    writer.EndArray();
    responseBody.assign(buffer.GetString(), buffer.GetSize());
    app->trace("ReadHistory took {}  ms.", DateTime::diffInMilliseconds(now, DateTime(true)).count());
    return status;
}
