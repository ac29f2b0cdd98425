// POST "discover": the web GUI's browse-and-add transactions. "start" walks one server's address
// space below a node and lets the filter scripts choose variables, "getStatus" polls, "process"
// applies the additions, updates and deletions to the configuration database in one transaction,
// "cancel" stops a walk and "close" ends the transaction.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "browse/Browser.h"
#include "browse/BrowserManager.h"
#include "configuration/ConfigDbManager.h"
#include "core/JsonFields.h"
#include "configuration/Transaction.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"

#include <opcua/client/ClientConfiguration.h>
#include <opcua/client/Connection.h>

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <set>

using TEV::kzl::Browser;
using TEV::kzl::BrowserManager;
using TEV::kzl::Helper;
using TEV::kzl::namedLogger;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace {

// The members a body may have with their JSON types, handed to RequestBody::read. Types joined
// with | are alternatives: a filter id may come as a number or as text. Integer is wider than the
// ids allow, which is why refuseSigned looks at the numbers again.
const std::vector<BodyMember> discoverMembers{
    {"action", JsonType::String},
    {"id", JsonType::Integer},
    {"logLevel", JsonType::Integer},
    {"logScriptArguments", JsonType::Boolean},
    {"variableGroupId", JsonType::Integer},
    {"maxDepth", JsonType::Integer},
    {"updateExisting", JsonType::Boolean},
    {"addNew", JsonType::Boolean},
    {"deleteUnselected", JsonType::Boolean},
    {"itemData", JsonType::Object},
    {"browseFilterId", JsonType::Integer | JsonType::String},
    {"variableFilterId", JsonType::Integer | JsonType::String},
};

// The source location the texts of the GUI name, as file name and line.
std::string here(const char* file, int line)
{
    // For "src/api/x.cpp" and 12 this gives "x.cpp:12". Without a slash find_last_of returns npos,
    // and npos + 1 wraps to 0, so the whole name is kept.
    const std::string_view path(file);
    return fmt::format("{}:{}", path.substr(path.find_last_of('/') + 1), line);
}

// The members that must be unsigned 32-bit numbers where present.
std::optional<unsigned> refuseSigned(const rapidjson::Document& body, std::string& responseBody)
{
    for (const char* name : {"id", "variableGroupId", "maxDepth", "browseFilterId", "variableFilterId"}) {
        const rapidjson::Value* value = JsonFields::member(body, name);
        // Refuses -1, 1.5 and 4294967296, which are numbers but do not fit 32 unsigned bits. A
        // filter id given as text is no number and passes on to scriptId.
        if (value && value->IsNumber() && !value->IsUint()) {
            return Helper::odataErrorMessage(fmt::format("Field \"{}\" has an invalid type.", name), 400, responseBody);
        }
    }
    return std::nullopt;
}

// A script id: an unsigned number, or a text beginning with decimal digits; 0 otherwise.
uint32_t scriptId(const rapidjson::Value* value)
{
    if (!value) {
        return 0;
    }
    if (value->IsUint()) {
        return value->GetUint();
    }
    uint32_t id = 0;
    if (value->IsString()) {
        const char* text = value->GetString();
        // The result of from_chars is not needed: it stops at the first character that is no digit
        // and leaves id at 0 when nothing fits. "12abc" gives 12, while "abc", "-5" and
        // "99999999999" give 0, which the callers take as no script.
        std::from_chars(text, text + value->GetStringLength(), id);
    }
    return id;
}

// Transactions whose "process" is running: a second "process" of the same one must not apply the
// lists again while the first is still writing them.
std::mutex processingMutex;
// Holds the ids that process() has claimed; read and changed only under processingMutex.
std::set<uint32_t> processing;

// What an action reports to postDiscover. The default value is success, so an action that went
// well returns {}; another status becomes an error body with the message.
struct ActionOutcome {
    unsigned status = 201;
    // The error body's text when the status is not 201.
    std::string message;
};

ActionOutcome refused(unsigned status, std::string message) { return {status, std::move(message)}; }

// Collects and checks everything the walk needs before it touches the browser: group, start node,
// scripts, server, logged variables and connection settings. A refusal up to that point leaves the
// browser's settings as they were; after it only browser.Start can still fail. Keep new checks
// that may refuse above the first assignment to the browser.
ActionOutcome start(EntityRequest& request, const rapidjson::Document& body, Browser& browser)
{
    ConfigDbManager& configDb = *request.configDb;
    const uint32_t id = browser.GetTransactionId();
    // A walk or a "process" under way keeps its settings: nothing is changed before the refusal.
    if (const auto state = browser.GetState();
        state == Browser::Browsing || state == Browser::Canceling || state == Browser::Adding) {
        return refused(400, fmt::format("Failed to start browsing, transaction id: {}, error: [{}].", id,
                                        OperationResult(StatusCode::BadInvalidState).toString()));
    }

    // A missing group id and a 0 both stand for group 1, which must exist like one named in the
    // request.
    uint32_t groupId = 1;
    if (const auto* value = JsonFields::member(body, "variableGroupId");
        value && value->IsUint() && value->GetUint() != 0) {
        groupId = value->GetUint();
    }
    std::map<unsigned int, VariableGroup> groups;
    if (!configDb.GetVariableGroups(groups)) {
        return refused(400, "Failed to read Variable Groups from configuration database");
    }
    const auto group = groups.find(groupId);
    if (group == groups.end()) {
        return refused(400, fmt::format("Variable Group with id {} not found", groupId));
    }

    // The start node: a tree-node key, or a node id text with the server's id beside it.
    ParseResult node;
    if (const auto* item = JsonFields::member(body, "itemData"); item && item->IsObject()) {
        // The tree-node key wins when both forms are present; "opc_node_id" is read only if "id"
        // is missing or no text.
        if (const auto* key = JsonFields::member(*item, "id"); key && key->IsString()) {
            node = parseNodeId(std::string(key->GetString(), key->GetStringLength()));
        } else if (const auto* text = JsonFields::member(*item, "opc_node_id"); text && text->IsString()) {
            if (node.nodeId.parse(std::string(text->GetString(), text->GetStringLength()))) {
                // Parsing the text fills in the node id only, so the result tested below has to be
                // set here.
                node.result = OperationResult(StatusCode::Good);
            }
        }
        // Applies to both forms: an unsigned "server_id" replaces the server that the tree-node
        // key gave.
        if (const auto* server = JsonFields::member(*item, "server_id"); server && server->IsUint()) {
            node.serverId = server->GetUint();
        }
    }
    // Without a resolved node on a named server the walk would start anywhere and file variables
    // that belong to no server.
    if (!node.result.isGood() || node.serverId == 0) {
        return refused(400, "ServerId is not defined");
    }

    // Stays default-constructed when the request names no script, that is when scriptId gives 0,
    // and is passed to browser.Start like that. Only a named script that cannot be read is
    // refused.
    Script browseScript;
    Script variableScript;
    if (const uint32_t scriptKey = scriptId(JsonFields::member(body, "browseFilterId"));
        scriptKey != 0 && !configDb.GetScriptById(scriptKey, browseScript)) {
        return refused(400, fmt::format("Browse filter script with id {} not found", scriptKey));
    }
    if (const uint32_t scriptKey = scriptId(JsonFields::member(body, "variableFilterId"));
        scriptKey != 0 && !configDb.GetScriptById(scriptKey, variableScript)) {
        return refused(400, fmt::format("Variable selection filter script with id {} not found", scriptKey));
    }

    std::vector<Server> servers;
    // Exactly one server has to come back: front() below needs an element, and with several it
    // would be unclear whose options apply.
    if (!configDb.GetServers(servers, true, node.serverId) || servers.size() != 1) {
        return refused(
            400, fmt::format("Failed to read configuration settings for the server with id = {} ", node.serverId));
    }
    const Server& server = servers.front();
    std::vector<LoggingVariable> existing;
    // The variables already logged for this server. They are given to the browser before the walk
    // starts.
    if (!configDb.GetLoggingVariables(existing, true, node.serverId, false, 0, true)) {
        return refused(400, fmt::format("VFailed to get logged variables for server with id {}.", node.serverId));
    }
    TEV::OpcUa::ClientConfiguration configuration;
    if (!request.session.GetConfigByServerId(configuration, node.serverId)) {
        return refused(503, fmt::format("Failed to initialize configuration of the server [{}] at node [{}], error: {}",
                                        node.serverId, node.nodeId.toString(),
                                        OperationResult(StatusCode::BadUnexpectedError).toString()));
    }

    // From here on the browser is changed; the checks that need only the request and the
    // configuration have passed.
    browser.variableGroup = group->second;
    uint32_t maxDepth = 10;
    if (const auto* value = JsonFields::member(body, "maxDepth"); value && value->IsUint()) {
        // Capped to what the 16-bit parameter can hold: 70000 becomes 65535, whereas the bare cast
        // would turn it into 4464. Without the member the depth is 10.
        maxDepth = std::min<uint32_t>(value->GetUint(), 0xFFFF);
    }
    browser.SetMaxDepth(static_cast<uint16_t>(maxDepth));
    browser.serverId = node.serverId;
    // Each option of the server replaces the browser's value only if it is set; otherwise the
    // value the browser has stays.
    if (server.hasOption("maxReferencesPerNode")) {
        browser.maxReferencesPerNode = server.getOptionUInt("maxReferencesPerNode");
    }
    if (server.hasOption("maxNodesPerBrowseRequest")) {
        browser.maxNodesPerBrowse = server.getOptionUInt("maxNodesPerBrowseRequest");
    }
    if (server.hasOption("maxBrowseRequests")) {
        browser.maxParallelRequests = server.getOptionUInt("maxBrowseRequests");
    }
    if (server.hasOption("browseVariablesOnDiscovery")) {
        browser.browseVariables = server.getOptionBool("browseVariablesOnDiscovery");
    }
    browser.server = server;
    // An absent member counts as false, so a request that names none of the three flags asks for
    // no additions, updates or deletions.
    const auto flag = [&body](const char* name) {
        const auto* value = JsonFields::member(body, name);
        return value && value->IsBool() && value->GetBool();
    };
    browser.updateExisting = flag("updateExisting");
    browser.addNew = flag("addNew");
    browser.deleteExistingNotSelected = flag("deleteUnselected");
    browser.SetExistingLoggingVariables(existing);

    // Comes last because the browser must have its limits, flags and existing variables before the
    // walk begins.
    const OperationResult started =
        browser.Start(node.nodeId, browseScript, variableScript, TEV::OpcUa::Connection::create(configuration));
    if (!started.isGood()) {
        return refused(
            400, fmt::format("Failed to start browsing, transaction id: {}, error: [{}].", id, started.toString()));
    }
    return {};
}

// Writes the lists of a completed walk to the configuration database. The transaction's id is
// claimed first, then additions, updates and deletions run in one database transaction, and only a
// successful commit moves the state to Added. A failure on the way leaves the state at Adding,
// from which the client may send "process" again.
ActionOutcome process(EntityRequest& request, Browser& browser)
{
    const uint32_t id = browser.GetTransactionId();
    {
        std::lock_guard lock(processingMutex);
        // A walk still running, or one that ended without a result, has nothing to apply; Adding
        // is taken again only after a "process" that failed.
        const auto status = browser.GetStatus();
        // The state alone cannot tell a running "process" from a failed one, as both show Adding;
        // an id in the set means it is still running.
        if ((status.state != Browser::BrowseCompleted && status.state != Browser::Adding) ||
            processing.count(id) != 0) {
            return refused(400,
                           fmt::format("Invalid state [{}] for action \"process\".", status.GetStateAsString(false)));
        }
        // Claimed under the same lock as the test above, so two simultaneous requests cannot both
        // get past it.
        processing.insert(id);
    }
    // Gives the id back on every way out, including refusals and exceptions. It is declared before
    // the database transaction and so destroyed after it: the next "process" cannot begin until
    // this one's changes are committed or dropped. The lock above must have ended by then, since
    // the mutex cannot be taken twice by one thread.
    struct Done {
        uint32_t id;
        ~Done()
        {
            std::lock_guard lock(processingMutex);
            processing.erase(id);
        }
    } done{id};

    std::vector<LoggingVariable> toAdd = browser.GetVariablesToAdd();
    const std::vector<LoggingVariable> toUpdate = browser.GetVariablesToUpdate();
    const std::vector<uint32_t> toDelete = browser.GetVariablesToDelete();
    if (toAdd.empty() && toUpdate.empty() && toDelete.empty()) {
        // Returned before the state changes, so a walk without results stays at the state it had.
        return refused(400, "No variables to add or update or delete");
    }
    // From now until Added is set, start() refuses this transaction, which keeps a new walk from
    // replacing the lists while they are written.
    browser.SetState(Browser::Adding);
    ConfigDbManager& configDb = *request.configDb;
    // Every call below joins it; released without commit on a failure, so nothing of this
    // "process" stays.
    const auto transaction = configDb.getTransaction();
    if (!toAdd.empty()) {
        if (!configDb.AddLoggingVariables(toAdd)) {
            return refused(500, fmt::format("Failed to add {} variables to the configuration database", toAdd.size()));
        }
        // The counters are set as each step succeeds, before the commit; if a later step fails,
        // the client gets the error body instead of them.
        browser.SetAddedVariables(static_cast<uint32_t>(toAdd.size()));
    }
    if (!toUpdate.empty()) {
        if (!configDb.UpdateLoggingVariables(toUpdate)) {
            return refused(
                500, fmt::format("Failed to update {} variables in the configuration database.", toUpdate.size()));
        }
        browser.SetUpdatedVariables(static_cast<uint32_t>(toUpdate.size()));
    }
    if (!toDelete.empty()) {
        if (!configDb.DeleteLoggingVariables(toDelete)) {
            return refused(
                500, fmt::format("Failed to delete {} variables in the configuration database.", toDelete.size()));
        }
        browser.SetDeletedVariables(static_cast<uint32_t>(toDelete.size()));
    }
    // There may be no transaction object, in which case there is nothing to commit here.
    if (transaction) {
        try {
            transaction->commit();
        } catch (const std::exception& error) {
            namedLogger("app")->error("Failed to commit the changes of transaction {}: {}", id, error.what());
            return refused(500, "Failed to commit the changes to the configuration database.");
        }
    }
    // Set only after the commit, because postDiscover removes a browser it finds in this state and
    // the lists go with it.
    browser.SetState(Browser::Added);
    // Told after the commit as well, so that the session does not act on changes that could still
    // be dropped.
    request.session.configurationChanged();
    return {};
}

// Builds the success body, for example {"value": {"status": {"state": ..., "browsedNodes": 40},
// "id": 7}}. The client needs "id" to name the transaction in its next request.
std::string reply(const Browser::BrowseStatus& status, const std::string& stateText, uint32_t id)
{
    // Serves only as the owner of the allocator; it has to live until valueEnvelope has turned the
    // values into text.
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value object(rapidjson::kObjectType);
    const auto text = [&allocator](const std::string& value) {
        rapidjson::Value result;
        // assignString hands back a reference, and rapidjson values cannot be copied, so the
        // result is moved out.
        return std::move(assignString(result, value, allocator));
    };
    object.AddMember("state", text(status.GetStateAsString(false)), allocator);
    object.AddMember("stateText", text(stateText), allocator);
    object.AddMember("discoveredNodes", status.discoveredNodes, allocator);
    object.AddMember("browsedNodes", status.browsedNodes, allocator);
    object.AddMember("discoveredVariables", status.discoveredVariables, allocator);
    object.AddMember("variablesToChange", status.variablesToChange, allocator);
    object.AddMember("variablesToAdd", status.variablesToAdd, allocator);
    object.AddMember("addedVariables", status.addedVariables, allocator);
    object.AddMember("variablesToUpdate", status.variablesToUpdate, allocator);
    object.AddMember("updatedVariables", status.updatedVariables, allocator);
    object.AddMember("variablesToDelete", status.variablesToDelete, allocator);
    object.AddMember("deletedVariables", status.deletedVariables, allocator);
    // The failure's text (a script's error, a refused connection), empty while nothing failed.
    object.AddMember("errorMessage", text(status.errorMessage), allocator);
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("status", std::move(object), allocator);
    value.AddMember("id", id, allocator);
    return valueEnvelope(std::move(value), allocator);
}

} // namespace

// Handles one request from body to reply: checks the members, finds or creates the transaction's
// browser, runs the action, takes the status and then removes the browser if it has reached its
// end. The status is taken before the removal, so the reply can still show the final state.
// Returns the HTTP status, with the body in responseBody.
std::optional<unsigned> postDiscover(EntityRequest& request, std::string& responseBody)
{
    rapidjson::Document body;
    if (auto refusedBody = RequestBody::read(request.body, discoverMembers, body, responseBody)) {
        namedLogger("app")->critical("Failed to parse the request at {}", here(__FILE__, __LINE__));
        return refusedBody;
    }
    if (auto refusedBody = refuseSigned(body, responseBody)) {
        return refusedBody;
    }
    std::string action;
    if (const auto* value = JsonFields::member(body, "action"); value && value->IsString()) {
        action.assign(value->GetString(), value->GetStringLength());
    }
    // 0, the value for a missing id, asks for a new transaction.
    uint32_t requestedId = 0;
    if (const auto* value = JsonFields::member(body, "id"); value && value->IsUint()) {
        requestedId = value->GetUint();
    }
    int logLevel = 0;
    if (const auto* value = JsonFields::member(body, "logLevel"); value && value->IsInt64()) {
        // Only the low byte is kept: 258 becomes 2 and -1 becomes 255. Like logScriptArguments it
        // matters only when a browser is created; an existing one keeps its settings.
        logLevel = static_cast<int>(value->GetInt64() & 0xFF);
    }
    bool logScriptArguments = true;
    if (const auto* value = JsonFields::member(body, "logScriptArguments"); value && value->IsBool()) {
        logScriptArguments = value->GetBool();
    }

    // An action that does not exist is the request's own fault, whatever transaction it names.
    static const std::set<std::string, std::less<>> actions{"start", "process", "getStatus", "cancel", "close"};
    if (!actions.contains(action)) {
        return Helper::odataErrorMessage(fmt::format("Invalid argument \"action\": [{}].", action), 400, responseBody);
    }

    auto manager = BrowserManager::GetInstance();
    std::shared_ptr<Browser> browser;
    bool created = false;
    if (requestedId != 0) {
        browser = manager->GetBrowser(requestedId);
        // "close" may name a transaction that is already gone and still succeeds. It is the only
        // action that goes on without a browser, so the others may dereference the pointer below.
        if (!browser && action != "close") {
            // The caller is told which transaction is unknown; where it was noticed is for the log only.
            const std::string message = fmt::format("Failed to get Browser object by transaction id {}", requestedId);
            namedLogger("browser")->critical("{} at {}.", message, here(__FILE__, __LINE__));
            return Helper::odataErrorMessage(message + ".", 400, responseBody);
        }
    } else {
        // Happens for any valid action without an id, even "getStatus"; the clean-up below removes
        // the browser again unless a walk was started.
        browser = manager->CreateBrowser(logLevel);
        created = true;
        std::map<unsigned int, VariableGroup> groups;
        // A failed read is no refusal here, since start() reads the groups again and reports the
        // failure itself.
        if (request.configDb->GetVariableGroups(groups)) {
            browser->SetVariableGroups(groups);
        }
        browser->logInputArgumentToFile = logScriptArguments;
    }

    ActionOutcome outcome;
    if (action == "start") {
        outcome = start(request, body, *browser);
    } else if (action == "process") {
        outcome = process(request, *browser);
    } else if (action == "getStatus") {
    } else if (action == "cancel") {
        if (const OperationResult result = browser->Cancel(); !result.isGood()) {
            outcome = refused(400, fmt::format("Failed to cancel browsing, transaction id: {}, error: [{}].",
                                               browser->GetTransactionId(), result.toString()));
        }
    } else if (action == "close") {
        if (browser) {
            // Closed is one of the end states in the switch below, which does the actual removal.
            browser->SetState(Browser::Closed);
        }
    }

    // One copy of the status; a transaction that does not exist shows a fresh one.
    const Browser::BrowseStatus status = browser ? browser->GetStatus() : Browser::BrowseStatus();
    const std::string stateText = browser ? browser->getFullStatus() : status.GetStateAsString(false);
    const uint32_t id = browser ? browser->GetTransactionId() : requestedId;

    // A new browser is kept only after a successful "start", the one case where the client goes on
    // with the id in the reply.
    if (created && (outcome.status != 201 || action != "start")) {
        // Its id never reaches a client that could name it again: removed now, its session closed.
        manager->RemoveBrowser(id);
    } else if (browser && !created) {
        // These states end a transaction, whichever action finds them. A "getStatus" that reports
        // Canceled therefore also removes the browser, and a later request with the same id gets
        // the 400 for an unknown transaction, unless it is "close". BrowseCompleted and Adding are
        // not listed because "process" may still follow.
        switch (status.state) {
        case Browser::Canceled:
        case Browser::BrowseFailed:
        case Browser::Added:
        case Browser::FailedToAdd:
        case Browser::Closed:
            manager->RemoveBrowser(id);
            namedLogger("app")->info("Browser with transaction ID {} has been deleted.", id);
            break;
        default:
            break;
        }
    }
    // Answered only after the clean-up, so a refused action does not leave a finished browser
    // behind.
    if (outcome.status != 201) {
        return Helper::odataErrorMessage(outcome.message, outcome.status, responseBody);
    }
    responseBody = reply(status, stateText, id);
    return 201;
}
