// GET "treeNodes": one level of the address-space tree per request. The server level lists the
// servers of a collector configuration; a level below browses the parent node over the session's
// own OPC UA connection and adds, for variables, the Historizing attribute, the width of the
// engineering-unit range and whether the variable is logged.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/TreeNodeLevels.h"
#include "core/Loggers.h"
#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"

#include <opcua/client/Connection.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/security/OpcUaCertificateStore.h>
#include <opcua/types/StatusCode.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <future>
#include <set>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Connection;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::ReferenceDesciption;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::StatusCodeUtil;
using Allocator = rapidjson::Document::AllocatorType;

namespace {

// These numbers are compared with isNumericId, so they match numeric node ids alone. The first two
// name reference types that the level leaves out: HasNotifier is dropped while collecting,
// HasHistoricalConfiguration later, when variables are gathered and nodes are built.
constexpr uint32_t hasNotifier = 48;
constexpr uint32_t hasHistoricalConfiguration = 56;
constexpr uint32_t folderType = 61;
constexpr uint32_t rangeBinaryEncoding = 886;
// The two defaults stand in for the options browseTotalReferences and browseTotalTimeout when
// those are 0: at most 1000 kept references and 5000 milliseconds for the whole paging loop.
constexpr uint32_t defaultTotalReferences = 1000;
constexpr uint32_t defaultTotalTimeout = 5000;

// The identifier type is compared before the number, so a string identifier does not match, even
// one whose text is "61".
bool isNumericId(const NodeId& nodeId, uint32_t value)
{
    return nodeId.getIdentifierType() == TEV::OpcUa::IdentifierType::Numeric &&
           nodeId.getIdentifier().numericValue == value;
}

// The parameter is a copy because remove_quotes works in place; the maps of the request keep their
// original text.
std::string withoutQuotes(std::string value)
{
    remove_quotes(value);
    return value;
}

// A missing field and an empty one both give an empty string. A caller that must tell them apart
// has to ask queryFields itself, as getTreeNodes does for "$node_id".
std::string queryField(const EntityRequest& request, const char* name)
{
    const auto found = request.queryFields.find(name);
    return found == request.queryFields.end() ? std::string() : withoutQuotes(found->second);
}

// Writes only what the server told about itself, in one transaction, so that a record changed by
// a user meanwhile keeps that change.
void storeNamespaceManager(const std::weak_ptr<Connection>& weakConnection, uint32_t serverId,
                           const std::weak_ptr<ConfigDbManager>& weakDatabase,
                           const std::shared_ptr<TEV::OpcUa::NamespaceManager>& namespaceManager)
{
    // This runs from a callback that the connection holds, possibly after the request has ended.
    // Locking the weak pointers keeps both objects alive until the function returns; if either is
    // gone, or there is no namespace manager, nothing is written.
    auto connection = weakConnection.lock();
    auto database = weakDatabase.lock();
    if (!connection || !database || !namespaceManager) {
        return;
    }
    std::string serialized;
    // A failed serialization does not stop the update: the record keeps its previous namespace
    // text, while the time and the two operation limits are still written.
    const bool haveText = namespaceManager->serializeToString(serialized).isGood();
    const auto configuration = connection->getConfiguration();
    const std::string name = connection->GetName();
    database->ModifyServer(serverId, [&](Server& server) {
        if (haveText) {
            server.nsm = serialized;
        }
        server.modifiedAt = boost::posix_time::microsec_clock::universal_time();
        server.setOptionUInt("operationLimits.maxMonitoredItemsPerCall", configuration.limits.maxMonitoredItemsPerCall);
        appLogger()->info("HttpServer, connection [{}]: operationLimit.maxMonitoredItemsPerCall = {}.", name,
                          configuration.limits.maxMonitoredItemsPerCall);
        server.setOptionUInt("operationLimits.maxNodesPerRead", configuration.limits.maxNodesPerRead);
        appLogger()->info("HttpServer, connection [{}]: operationLimit.maxNodesPerRead = {}.", name,
                          configuration.limits.maxNodesPerRead);
        return true;
    });
}

// The certificate object of a connect refused for the server's certificate.
rapidjson::Value certificateObject(uint32_t serverId, Connection& connection, const std::string& message,
                                   rapidjson::Document& document)
{
    auto& allocator = document.GetAllocator();
    const auto chain = connection.getServerCertificates();
    const TEV::OpcUa::ByteString der = connection.getDerEncodedServerCertificate();
    rapidjson::Value certificate(rapidjson::kObjectType);
    certificate.AddMember("serverId", serverId, allocator);
    certificate.AddMember("fields", Helper::toJson(document, chain), allocator);
    const std::string body = Helper::base64encode(std::vector<uint8_t>(der.begin(), der.end()));
    certificate.AddMember("body", Helper::jsonText(body, allocator), allocator);
    certificate.AddMember("message", Helper::jsonText(message, allocator), allocator);
    rapidjson::Value lookup(rapidjson::kArrayType);
    // "ID" is the position in the chain, so a chain of two gives 0 and 1. A null entry is still
    // listed, with an empty name, so that the IDs after it do not shift.
    for (size_t index = 0; index < chain.size(); ++index) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("ID", static_cast<uint64_t>(index), allocator);
        const std::string commonName =
            chain[index] ? TEV::OpcUa::OpcUaCertificateStore::getCommonName(*chain[index]) : std::string();
        entry.AddMember("Name", Helper::jsonText(commonName, allocator), allocator);
        lookup.PushBack(entry, allocator);
    }
    certificate.AddMember("lookup", lookup, allocator);
    return certificate;
}

// {"error": {"code": "opcuaerror", "message": message}}
std::string opcUaErrorBody(const std::string& message)
{
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    rapidjson::Value error(rapidjson::kObjectType);
    error.AddMember("code", "opcuaerror", allocator);
    error.AddMember("message", Helper::jsonText(message, allocator), allocator);
    document.AddMember("error", error, allocator);
    return Helper::jsonToString(document);
}

// A failed connect is answered with HTTP 200: the failure travels in "error", next to an empty
// "value" array, so the body still has the shape of a level without nodes.
unsigned connectError(uint32_t serverId, const std::shared_ptr<Connection>& connection, const OperationResult& result,
                      std::string& responseBody)
{
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    const std::string message = result.toString();
    rapidjson::Value error(rapidjson::kObjectType);
    error.AddMember("code", "opcuaerror", allocator);
    error.AddMember("message", Helper::jsonText(message, allocator), allocator);
    // The certificate is attached only when the result code says that its validation failed. Other
    // failures, such as a timeout, carry just the code and the message.
    if (connection && TEV::OpcUa::Utils::isCertificateValidationError(result.code)) {
        error.AddMember("certificate", certificateObject(serverId, *connection, message, document), allocator);
    }
    document.AddMember("error", error, allocator);
    document.AddMember("value", rapidjson::Value(rapidjson::kArrayType), allocator);
    responseBody = Helper::jsonToString(document);
    return 200;
}

// Gives a valid reply with no nodes. It serves a parent that is not an "svr=" id and a level whose
// first Browse failed; neither is reported to the client as an error.
unsigned emptyLevel(std::string& responseBody)
{
    rapidjson::Document document;
    responseBody = valueEnvelope(rapidjson::Value(rapidjson::kArrayType), document.GetAllocator());
    return 200;
}

// The references of one level: the Browse of the node and its BrowseNext loop within the limits.
struct CollectedLevel {
    // The references kept after the HasNotifier filter and the limit, in the order the server sent
    // them. Inverse ones are still among them; they are left out when the nodes are built.
    std::vector<ReferenceDesciption> references;
    // Why the browse failed or stopped at one of its limits. A failed BrowseNext is only logged
    // and leaves this text as it was. For a level that did not fail, getTreeNodes puts it on the
    // first node as "completionResult".
    std::string completion;
    // Counts what the server returned, including references that were filtered out or cut off, so
    // it can be larger than references.size().
    uint32_t total = 0;
    // Starts at 1 because the Browse itself is the first call; each BrowseNext adds one.
    uint32_t calls = 1;
    // The browse failed before any reference was collected.
    bool failed = false;
};

// Appends one page after another to the same level and remembers whether the limit stopped it. It
// keeps a reference to the level, so the level must outlive the collector.
class LevelCollector {
public:
    LevelCollector(uint32_t limit, CollectedLevel& level) : limit(limit), level(level) {}

    void collect(const std::vector<ReferenceDesciption>& references)
    {
        for (const auto& reference : references) {
            // The limit applies to kept references and is tested before the next one is looked at.
            // With a limit of 1000 and pages of 600 and 500, none of them HasNotifier, the second
            // page adds 400 and its 401st reference ends the collecting. Exactly 1000 references
            // in all do not count as reaching the limit, so no message appears.
            if (level.references.size() >= limit) {
                level.completion = fmt::format(
                    "Browsing returned {} references, taking only {} as configured by option browseTotalReferences.",
                    level.total, limit);
                appLogger()->warn(level.completion);
                limitReached = true;
                return;
            }
            if (!isNumericId(reference.referenceTypeId, hasNotifier)) {
                level.references.push_back(reference);
            }
        }
    }

    bool reachedLimit() const { return limitReached; }

private:
    uint32_t limit;
    CollectedLevel& level;
    bool limitReached = false;
};

// Sends one Browse and then follows the continuation points until the server has no more, a limit
// is hit or a BrowseNext fails. Only a failure of the first Browse makes the level fail; a later
// one keeps the pages already collected.
CollectedLevel browseLevel(HttpServer& session, Connection& connection, const NodeId& nodeId,
                           const TEV::OpcUa::ConnectionSettings& settings)
{
    CollectedLevel level;
    const std::string node = nodeId.toString();
    auto request = std::make_shared<TEV::OpcUa::BrowseRequest>();
    // This bounds a single page. What does not fit comes through the continuation point, while
    // browseTotalReferences bounds the sum of the pages.
    request->requestedMaxReferencesPerNode = settings.maxReferencesPerNode;
    request->header.timeoutHint = settings.timeoutBrowse;
    request->nodesToBrowse.emplace_back(nodeId);
    // Taken before the first Browse is sent, so the total time includes that call as well as the
    // paging.
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<TEV::OpcUa::BrowseResponse> response;
    // An exception from sending or waiting is logged here and leaves the response null; the null
    // check below then turns it into a failed level.
    try {
        response = session.awaitResponse(connection.send(request));
    } catch (const std::exception& error) {
        appLogger()->critical("HttpServer: Caught exception {} at {}", error.what(), __LINE__);
    }
    // Set ahead of the checks so that each early return below reports a failure; it is cleared
    // once the first result has passed all of them.
    level.failed = true;
    if (!response) {
        level.completion = fmt::format("Browsing of the node [{}] failed: response is null at {}", node, __LINE__);
        appLogger()->critical(level.completion);
        return level;
    }
    if (!TEV::OpcUa::isGoodServiceResult(response->header)) {
        level.completion = fmt::format("Browsing of the node [{}] failed: service result = [{}] at {}", node,
                                       StatusCodeUtil::toString(response->header.serviceResult, true), __LINE__);
        appLogger()->error(level.completion);
        return level;
    }
    // One node was asked for, so one result must come back. The call of front() below relies on
    // this check, as an empty array has no first element.
    if (response->results.size() != 1) {
        level.completion =
            fmt::format("Browsing of the node [{}] failed: size of results array is {}, but expected 1 at {}", node,
                        response->results.size(), __LINE__);
        appLogger()->error(level.completion);
        return level;
    }
    const auto& result = response->results.front();
    if (StatusCodeUtil::isBad(result.statusCode)) {
        level.completion = fmt::format("Browsing of the node [{}] failed: operation result = [{}] at {}", node,
                                       StatusCodeUtil::toString(result.statusCode, true), __LINE__);
        appLogger()->error(level.completion);
        return level;
    }
    level.failed = false;
    const uint32_t limit =
        settings.browseTotalReferences == 0 ? defaultTotalReferences : settings.browseTotalReferences;
    const auto totalTimeout =
        std::chrono::milliseconds(settings.browseTotalTimeout == 0 ? defaultTotalTimeout : settings.browseTotalTimeout);
    LevelCollector collector(limit, level);
    // The total is raised before collect() runs, here and for each later page, because the limit
    // message prints it: in the case of 600 and 500 references it says 1100, not 600.
    level.total = static_cast<uint32_t>(result.references.size());
    collector.collect(result.references);
    // An empty continuation point means that the server has nothing left to send. This is a copy
    // because the loop replaces it with the one from each new page.
    TEV::OpcUa::ByteString continuationPoint = result.continuationPoint;
    // The counter numbers the BrowseNext calls from 1, so the calls in total are one more: after
    // the second BrowseNext, level.calls is 3.
    for (uint32_t call = 1; !continuationPoint.empty() && !collector.reachedLimit(); ++call) {
        auto next = std::make_shared<TEV::OpcUa::BrowseNextRequest>();
        next->header.timeoutHint = settings.timeoutBrowse;
        next->continuationPoints.push_back(continuationPoint);
        auto nextResponse = session.awaitResponse(connection.send(next));
        level.calls = call + 1;
        if (!nextResponse || !TEV::OpcUa::isGoodServiceResult(nextResponse->header) ||
            nextResponse->results.size() != 1 || StatusCodeUtil::isBad(nextResponse->results.front().statusCode)) {
            // Picks the code for the log. A bad service result comes before the status of the
            // single operation, and BadInternalError remains when there is no response or no
            // result to take a code from.
            StatusCode error = StatusCode::BadInternalError;
            if (nextResponse && !TEV::OpcUa::isGoodServiceResult(nextResponse->header)) {
                error = nextResponse->header.serviceResult;
            } else if (nextResponse && !nextResponse->results.empty()) {
                error = nextResponse->results.front().statusCode;
            }
            appLogger()->warn("BrowseNext #{} failed with error [{}].", call, StatusCodeUtil::toString(error, true));
            // Leaving the loop here keeps level.failed false, so the tree shows the references
            // received so far.
            break;
        }
        const auto& page = nextResponse->results.front();
        continuationPoint = page.continuationPoint;
        appLogger()->debug("BrowseNext #{} returned {} references.", call, page.references.size());
        level.total += static_cast<uint32_t>(page.references.size());
        collector.collect(page.references);
        // Tested before the clock, so a level that has just been completed gets no message about
        // time, however long it took.
        if (continuationPoint.empty() || collector.reachedLimit()) {
            break;
        }
        // The time is looked at between pages, and a running call is not cut short by it. With the
        // default of 5000 ms, a page arriving after 5200 ms with a continuation point is still
        // kept, and no further one is requested.
        if (std::chrono::steady_clock::now() > started + totalTimeout) {
            level.completion =
                fmt::format("Browsing takes too long time, exceeding duration set by option as "
                            "configured by option browseTotalTimeout, stopping. Got {} references so far.",
                            level.references.size());
            appLogger()->warn(level.completion);
            break;
        }
    }
    appLogger()->debug("Browsing of the node [{}] succeeded, returned total {} references in {} calls, returning {}.",
                       node, level.total, level.calls, level.references.size());
    return level;
}

// High minus Low of a Range value. The connection's namespace manager expands it when it knows the
// type; a Range in its standard binary encoding (two doubles) is read without one.
std::optional<double> rangeWidth(const TEV::OpcUa::Variant& value,
                                 const std::shared_ptr<TEV::OpcUa::NamespaceManager>& namespaceManager)
{
    // The fields of a Range come in the order Low, High, so index 1 minus index 0 is the width.
    // Without an expansion into exactly two fields the raw encoding is tried below.
    if (const auto expanded = value.expand(namespaceManager); expanded && expanded->fieldValues.size() == 2) {
        return expanded->fieldValues[1].second.toDouble() - expanded->fieldValues[0].second.toDouble();
    }
    if (value.type != TEV::OpcUa::Variant::T_ExtensionObject || value.isArray) {
        return std::nullopt;
    }
    const auto encoded = std::dynamic_pointer_cast<TEV::OpcUa::EncodedExtensionObject>(
        static_cast<TEV::OpcUa::ExtensionObject::Ptr>(value));
    // The raw bytes are read only if the type id is that of a binary Range and the body has
    // exactly 16 bytes, two doubles of 8. The size check keeps the reads at offsets 0 and 8 within
    // the body.
    if (!encoded || !(encoded->typeId == rangeBinaryEncoding) ||
        encoded->bodyType != TEV::OpcUa::ExtensibleParameterBodyType::ByteString || encoded->body.size() != 16) {
        return std::nullopt;
    }
    // OPC UA sends doubles with the lowest byte first. Putting the bits together by shifts gives
    // the same number on a host of either byte order, and memcpy turns the bits into a double
    // without breaking the aliasing rules.
    const auto readDouble = [&encoded](size_t offset) {
        uint64_t bits = 0;
        for (size_t index = 0; index < 8; ++index) {
            bits |= static_cast<uint64_t>(encoded->body[offset + index]) << (8 * index);
        }
        double number = 0;
        std::memcpy(&number, &bits, sizeof number);
        return number;
    };
    // High starts at byte 8 and Low at byte 0: a range from -50 to 150 gives 200.
    return readDouble(8) - readDouble(0);
}

// Historizing and the EURange width of the variables of a level, by tree-node id.
struct VariableFacts {
    // After a successful Read each requested variable has an entry, false when its own value was
    // bad or not a single Boolean. After a failed Read the map is empty, which the tree shows as
    // false too.
    std::map<std::string, bool> historizing;
    // Holds only variables whose range could be read; for the others the tree shows a width of 0.
    std::map<std::string, double> euRange;
};

// Works in three requests: a Read of Historizing, a Browse that looks for the EURange node of each
// variable, and a Read of the values of those nodes. A bad or missing response costs only the
// facts that depend on it. Answers carry no node id and are matched by position, which works
// because the request and the evaluation walk the same sorted map.
VariableFacts readVariableFacts(HttpServer& session, Connection& connection,
                                const std::map<std::string, NodeId>& variables)
{
    VariableFacts facts;
    // An OPC UA server refuses a request with an empty list of nodes, so nothing is sent for a
    // level without variables.
    if (variables.empty()) {
        return facts;
    }
    auto read = std::make_shared<TEV::OpcUa::ReadRequest>();
    for (const auto& [id, nodeId] : variables) {
        // Attribute 20 is Historizing. The order in which the nodes are added here is the order in
        // which the results are read back below.
        read->nodesToRead.emplace_back(nodeId, 20);
    }
    appLogger()->trace("Sending Read request to read attribute Historizing for {} variables", variables.size());
    auto readResponse = session.awaitResponse(connection.send(read));
    const StatusCode readResult = readResponse ? readResponse->header.serviceResult : StatusCode::BadInternalError;
    appLogger()->trace("Received Read response, result is {}", StatusCodeUtil::toString(readResult, true));
    if (readResponse && readResponse->isGood()) {
        size_t index = 0;
        for (const auto& [id, nodeId] : variables) {
            bool flag = false;
            // A response with fewer results than requested leaves the remaining variables at false
            // instead of reading past its end.
            if (index < readResponse->results.size()) {
                const auto& value = readResponse->results[index];
                // Status, type and array flag are tested before the conversion, so only a good
                // single Boolean is converted; anything else counts as not historizing.
                flag = StatusCodeUtil::isGood(value.statusCode) && value.value.type == TEV::OpcUa::Variant::T_Boolean &&
                       !value.value.isArray && static_cast<bool>(value.value);
            }
            facts.historizing[id] = flag;
            ++index;
        }
    } else {
        appLogger()->error("Request to read attributes of variables (after browsing) failed: service result = [{}].",
                           StatusCodeUtil::toString(readResult, true));
    }

    auto browse = std::make_shared<TEV::OpcUa::BrowseRequest>();
    for (const auto& [id, nodeId] : variables) {
        browse->nodesToBrowse.emplace_back(nodeId);
    }
    auto browseResponse = session.awaitResponse(connection.send(browse));
    std::map<std::string, NodeId> rangeNodes;
    if (browseResponse && TEV::OpcUa::isGoodServiceResult(browseResponse->header)) {
        auto result = browseResponse->results.begin();
        // Both iterators advance in the loop header, so skipping a variable with a bad status does
        // not shift the results of those after it. The loop ends with the shorter of the two.
        for (auto variable = variables.begin(); variable != variables.end() && result != browseResponse->results.end();
             ++variable, ++result) {
            if (!StatusCodeUtil::isGood(result->statusCode)) {
                continue;
            }
            for (const auto& reference : result->references) {
                // The range node is recognised by its browse name. Should a variable have several
                // such references, the last one is used.
                if (reference.isForward && reference.browseName.name == "EURange") {
                    rangeNodes[variable->first] = reference.nodeId.nodeId;
                }
            }
        }
    }
    // Without range nodes there is nothing to read, and the second Read would be an empty request.
    // The Historizing flags found so far are returned.
    if (rangeNodes.empty()) {
        return facts;
    }
    auto ranges = std::make_shared<TEV::OpcUa::ReadRequest>();
    for (const auto& [id, nodeId] : rangeNodes) {
        ranges->nodesToRead.emplace_back(nodeId, TEV::OpcUa::valueAttributeId);
    }
    auto rangeResponse = session.awaitResponse(connection.send(ranges));
    if (!rangeResponse || !rangeResponse->isGood()) {
        return facts;
    }
    auto namespaceManager = connection.getNamespaceManager();
    auto value = rangeResponse->results.begin();
    // The pairing goes by position again, this time over rangeNodes, which may be smaller than the
    // map of variables.
    for (auto range = rangeNodes.begin(); range != rangeNodes.end() && value != rangeResponse->results.end();
         ++range, ++value) {
        if (!StatusCodeUtil::isGood(value->statusCode)) {
            continue;
        }
        // A value that is not a readable range adds no entry, so it looks the same as a variable
        // without a range.
        if (const auto width = rangeWidth(value->value, namespaceManager)) {
            facts.euRange[range->first] = *width;
        }
    }
    return facts;
}

// Builds the key that names a node across servers: server 3 and the node text "ns=2;i=5" give
// "svr=3;ns=2;i=5". The client sends it back as the parent when it opens the node, and the facts
// of variables are stored under it.
std::string treeNodeId(uint32_t serverId, const NodeId& nodeId)
{
    return "svr=" + std::to_string(serverId) + ";" + nodeId.toString();
}

// Has to leave out the same references as levelVariables does. If this let through more, a
// variable could appear in the tree without its facts having been read.
bool isSkippedReference(const ReferenceDesciption& reference)
{
    return !reference.isForward || isNumericId(reference.referenceTypeId, hasHistoricalConfiguration);
}

// A user without the right to read gets an empty list with 200, not an error; a missing
// configuration database or a failed query gives 500 with an empty body.
unsigned serverLevel(EntityRequest& request, std::string& responseBody)
{
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value nodes(rapidjson::kArrayType);
    if (request.session.CanUserRead(request.identity)) {
        const uint32_t configId = Helper::toUInt32(queryField(request, "$config_id"));
        std::vector<Server> servers;
        if (!request.configDb || !request.configDb->GetServersByConfigId(configId, servers, false, 0)) {
            responseBody.clear();
            return 500;
        }
        // Fetched once for the whole list, so the icons of all servers come from the same set of
        // statuses.
        const auto statuses = TreeNodeLevels::serverStatuses(request.session.getOpcUaManager());
        for (const auto& server : servers) {
            nodes.PushBack(TreeNodeLevels::serverNode(server.id, server.name,
                                                      TreeNodeLevels::serverIcon(statuses, server.id), true, allocator),
                           allocator);
        }
    }
    responseBody = valueEnvelope(std::move(nodes), allocator);
    return 200;
}

} // namespace

namespace TreeNodeLevels {

std::map<uint32_t, ServerStatus> serverStatuses(const std::shared_ptr<OpcUaManager>& collection)
{
    return collection ? collection->getServerStatuses() : std::map<uint32_t, ServerStatus>();
}

const char* serverIcon(const std::map<uint32_t, ServerStatus>& statuses, uint32_t serverId)
{
    const auto status = statuses.find(serverId);
    // Activity is decided first: a server that is not being collected is blue even if its state
    // says connected. Only active ones are divided into green and red.
    if (status == statuses.end() || !status->second.isActive) {
        return "pic/serverBlue.png";
    }
    return status->second.state == TEV::OpcUa::ConnectionState::Connected ? "pic/serverGreen.png" : "pic/serverRed.png";
}

// The null "parent_id" puts the node at the top of the tree. The icon text is referenced and not
// copied, so it must outlive the JSON value; the literals returned by serverIcon do.
rapidjson::Value serverNode(uint32_t serverId, const std::string& name, const char* icon, bool full,
                            Allocator& allocator)
{
    rapidjson::Value node(rapidjson::kObjectType);
    node.AddMember("server_id", serverId, allocator);
    // The "svr=" prefix is what getTreeNodes demands of a parent, so this id can be sent back to
    // open the server.
    node.AddMember("id", Helper::jsonText("svr=" + std::to_string(serverId), allocator), allocator);
    node.AddMember("parent_id", rapidjson::Value(), allocator);
    node.AddMember("name", Helper::jsonText(name, allocator), allocator);
    if (full) {
        node.AddMember("browse_name", rapidjson::Value(), allocator);
        node.AddMember("browse_path", rapidjson::Value(), allocator);
    }
    node.AddMember("icon", rapidjson::StringRef(icon), allocator);
    node.AddMember("type", "server", allocator);
    node.AddMember("selected", false, allocator);
    node.AddMember("has_items", true, allocator);
    return node;
}

} // namespace TreeNodeLevels

namespace {

// Connects the server's connection if it is not, within the reply's deadline; a connection made
// here stores the server's namespaces in the configuration once it reads them.
OperationResult connectForBrowse(EntityRequest& request, const std::shared_ptr<Connection>& connection,
                                 uint32_t serverId)
{
    if (connection->isConnected()) {
        return OperationResult(StatusCode::Good);
    }
    // The callback is stored in the connection itself. A shared pointer to the connection inside
    // it would form a cycle and keep the connection alive, and one to the database would prolong
    // its life as well.
    std::weak_ptr<Connection> weakConnection = connection;
    std::weak_ptr<ConfigDbManager> weakDatabase = request.configDb;
    // Set before connect() so that namespaces read during the connecting are not missed.
    connection->SetNamespaceManagerUpdatedCallback(
        [weakConnection, serverId, weakDatabase](std::shared_ptr<TEV::OpcUa::NamespaceManager> manager) {
            storeNamespaceManager(weakConnection, serverId, weakDatabase, manager);
        });
    auto pending = connection->connect(&Connection::handleConnectDisconnect);
    // get() is called only once the future is ready; otherwise it would block past the deadline of
    // the reply. A timeout becomes an ordinary bad result, which the caller reports through
    // connectError.
    return pending.wait_until(request.session.replyDeadline()) == std::future_status::ready
               ? pending.get()
               : OperationResult(StatusCode::BadTimeout, "Connecting to the server took too long.");
}

// The variables among the forward references of a level, by tree-node id.
std::map<std::string, NodeId> levelVariables(const CollectedLevel& level, uint32_t serverId)
{
    std::map<std::string, NodeId> variables;
    uint32_t number = 0;
    for (const auto& reference : level.references) {
        // Counted before the skips, so the number in the trace is the position in the level,
        // starting at 1.
        ++number;
        appLogger()->trace(
            "Reference {}: node class = [{}], nodeId = [{}], browse name [{}], reference type id = [{}], "
            "direction = [{}] ",
            number, static_cast<int>(reference.nodeClass), reference.nodeId.toString(), reference.browseName.name,
            reference.referenceTypeId.toString(), reference.isForward ? "forward" : "inverse");
        if (!reference.isForward) {
            appLogger()->trace("Reference {} skipped (direction is not forward).", number);
            continue;
        }
        if (isNumericId(reference.referenceTypeId, hasHistoricalConfiguration)) {
            appLogger()->trace("Reference {} of HasHistoricalConfiguration skipped, as the same object might be "
                               "reference by multiple variables, which causes duplicate key error on GUI).",
                               number);
            continue;
        }
        if (reference.nodeClass == TEV::OpcUa::NodeClass::variable) {
            // The map keeps one entry per node, so a variable reached through two references is
            // asked for its facts once.
            variables[treeNodeId(serverId, reference.nodeId.nodeId)] = reference.nodeId.nodeId;
        }
    }
    return variables;
}

// Whether each node of the server that is logged is active, by its OPC UA node id.
std::map<std::string, bool> loggedStates(const EntityRequest& request, uint32_t serverId)
{
    std::map<std::string, bool> logged;
    std::vector<LoggingVariable> records;
    // If the records cannot be read, the map stays empty and each variable of the level gets the
    // icon of one that is not logged.
    if (request.configDb && request.configDb->GetLoggingVariables(records, true, serverId, false, 0, true)) {
        for (const auto& record : records) {
            logged[record.opcNodeId] = record.active;
        }
    }
    return logged;
}

// The type, icon and the class's own fields of a tree node.
void addTreeNodeKind(rapidjson::Value& node, const ReferenceDesciption& reference, const std::string& id,
                     const std::map<std::string, bool>& logged, const VariableFacts& facts,
                     rapidjson::Document::AllocatorType& allocator)
{
    // Each class sets type, icon and "has_items"; the last is true for all of them, so any node
    // can be opened and its children are looked up only then.
    switch (reference.nodeClass) {
    case TEV::OpcUa::NodeClass::object:
        node.AddMember("type", "object", allocator);
        node.AddMember("has_items", true, allocator);
        // RapidJSON takes a literal directly, but a const char* chosen at run time needs
        // StringRef, which stores the pointer without copying. That holds here because both
        // choices are literals.
        node.AddMember("icon",
                       rapidjson::StringRef(isNumericId(reference.typeDefiniton.nodeId, folderType)
                                                ? "pic/folder.gif"
                                                : "pic/objectIcon.gif"),
                       allocator);
        break;
    case TEV::OpcUa::NodeClass::variable: {
        const std::string opcNodeId = reference.nodeId.toString();
        // Logging records are keyed by the node's own text without the "svr=" part, unlike the
        // facts, which are found by the tree id. No record gives TagOff, an active one TagOn and
        // an inactive one TagOnNotActive.
        const auto record = logged.find(opcNodeId);
        const char* icon = record == logged.end() ? "pic/TagOff.png"
                           : record->second       ? "pic/TagOn.png"
                                                  : "pic/TagOnNotActive.png";
        const auto historizing = facts.historizing.find(id);
        const auto euRange = facts.euRange.find(id);
        node.AddMember("icon", rapidjson::StringRef(icon), allocator);
        node.AddMember("type", "variable", allocator);
        node.AddMember("opc_node_id", Helper::jsonText(opcNodeId, allocator), allocator);
        node.AddMember("has_items", true, allocator);
        node.AddMember("historizing", historizing != facts.historizing.end() && historizing->second, allocator);
        node.AddMember("eu_range", euRange == facts.euRange.end() ? 0.0 : euRange->second, allocator);
        break;
    }
    case TEV::OpcUa::NodeClass::method:
        node.AddMember("icon", "pic/methodIcon.gif", allocator);
        node.AddMember("type", "method", allocator);
        node.AddMember("has_items", true, allocator);
        break;
    default:
        node.AddMember("icon", "pic/typeIcon.png", allocator);
        node.AddMember("type", "other", allocator);
        node.AddMember("has_items", true, allocator);
        break;
    }
}

} // namespace

// Without a parent the reply is the list of servers. Otherwise the node text is parsed, its server
// connected and the level browsed; then the facts and logging states are read and joined to the
// references by id. The facts must be complete before the nodes are built, since addTreeNodeKind
// only looks them up.
unsigned getTreeNodes(EntityRequest& request, std::string& responseBody)
{
    const auto filter = request.filters.find("parent_id");
    const std::string parentId = filter == request.filters.end() ? std::string() : withoutQuotes(filter->second);
    std::string browsePath = queryField(request, "$browse_path");
    // A script client can send its missing values as these words; they must not become the first
    // part of a path.
    if (browsePath == "null" || browsePath == "undefined") {
        browsePath.clear();
    }
    if (parentId.empty() || parentId == "null") {
        return serverLevel(request, responseBody);
    }

    HttpServer& session = request.session;
    // "$node_id", when present, decides what is browsed, while "parent_id" still goes into the
    // nodes as their parent. The two may differ.
    const std::string nodeText =
        request.queryFields.count("$node_id") != 0 ? queryField(request, "$node_id") : parentId;
    // Only the part before the first semicolon is tested: "svr=3;ns=2;i=5" gives "svr=3", which
    // passes.
    std::string firstPiece = TEV::OpcUa::Utils::splitString(nodeText, ';', 0).front();
    remove_quotes(firstPiece);
    if (firstPiece.compare(0, 4, "svr=") != 0) {
        return emptyLevel(responseBody);
    }
    const ParseResult parsed = parseNodeId(nodeText);
    // Only a bad server id ends the request here, because without it there is no server to connect
    // to. Other parse errors wait until after the connect, so a connection problem is reported
    // first.
    if (parsed.result.code == StatusCode::BadInvalidArgument && parsed.result.text.text == "Invalid server id") {
        responseBody = "Invalid server id";
        return 400;
    }
    const uint32_t serverId = parsed.serverId;

    auto connection = session.getConnection(serverId);
    if (!connection) {
        responseBody = OperationResult(StatusCode::BadInternalError).toString();
        return 500;
    }
    const TEV::OpcUa::ClientConfiguration configuration = connection->getConfiguration();
    const OperationResult connected = connectForBrowse(request, connection, serverId);
    if (!connected.isGood()) {
        return connectError(serverId, connection, connected, responseBody);
    }
    // The message quotes the text after the first semicolon, without the server part: for
    // "svr=3;abc" it names "abc".
    if (!parsed.result.isGood()) {
        const size_t separator = nodeText.find(';');
        const std::string node = separator == std::string::npos ? std::string() : nodeText.substr(separator + 1);
        responseBody = opcUaErrorBody(fmt::format("Failed to parse node id from string value [{}]", node));
        return 500;
    }

    const CollectedLevel level = browseLevel(session, *connection, parsed.nodeId, configuration.connectionSettings);
    if (level.failed) {
        return emptyLevel(responseBody);
    }

    const VariableFacts facts = readVariableFacts(session, *connection, levelVariables(level, serverId));
    const std::map<std::string, bool> logged = loggedStates(request, serverId);
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value nodes(rapidjson::kArrayType);
    // Ids have to be unique in the tree. When several references lead to the same node, the first
    // one supplies its names and the rest are skipped.
    std::set<std::string> rendered;
    const std::string browsed = parsed.nodeId.toString();
    for (const auto& reference : level.references) {
        if (isSkippedReference(reference)) {
            continue;
        }
        const std::string id = treeNodeId(serverId, reference.nodeId.nodeId);
        if (!rendered.insert(id).second) {
            appLogger()->debug("Node with id {} has duplicate reference to the node with key {}, skipping.", browsed,
                               id);
            continue;
        }
        const std::string& browseName = reference.browseName.name;
        rapidjson::Value node(rapidjson::kObjectType);
        node.AddMember("id", Helper::jsonText(id, allocator), allocator);
        node.AddMember("parent_id", Helper::jsonText(parentId, allocator), allocator);
        node.AddMember("name", Helper::jsonText(reference.displayName.text, allocator), allocator);
        node.AddMember("server_id", serverId, allocator);
        node.AddMember("browse_name", Helper::jsonText(browseName, allocator), allocator);
        // Each node extends the path of its parent: "A/B" and the browse name "C" give "A/B/C",
        // and an empty path gives just "C", without a leading slash.
        std::string path = browsePath;
        if (!path.empty()) {
            path += '/';
        }
        path += browseName;
        node.AddMember("browse_path", Helper::jsonText(path, allocator), allocator);
        addTreeNodeKind(node, reference, id, logged, facts, allocator);
        node.AddMember("selected", false, allocator);
        nodes.PushBack(node, allocator);
    }
    // The completion text belongs to the whole level but travels on its first node. The check is
    // needed because nodes[0] does not exist in an empty array.
    if (!nodes.Empty()) {
        nodes[0].AddMember("completionResult", Helper::jsonText(level.completion, allocator), allocator);
    }
    responseBody = valueEnvelope(std::move(nodes), allocator);
    return 200;
}
