/*
 * Walks an OPC UA address space level by level and collects the variables to add, update or
 * delete. A completed Browse or BrowseNext response goes through HandleResults, which turns each
 * good result into a page; the page is filed at once, or handed to the script worker first when a
 * script applies to it. Filing a page records its variables and queues Browse requests for the
 * next level, whose responses come back the same way. Both completion callbacks hold the mutex
 * throughout, while the status counters have a lock of their own, taken briefly inside it.
 */
#include "browse/Browser.h"

#include "browse/PythonRunner.h"
#include "browse/Serializer.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <opcua/runtime/TextUtils.h>

#include <fmt/format.h>

#include <unordered_set>

namespace TEV::kzl {

using TEV::OpcUa::BrowseDescription;
using TEV::OpcUa::BrowseNextRequest;
using TEV::OpcUa::BrowseNextResponse;
using TEV::OpcUa::BrowseRequest;
using TEV::OpcUa::BrowseResponse;
using TEV::OpcUa::BrowseResult;
using TEV::OpcUa::NodeClass;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::StatusCode;

namespace {

// Tests the top bit of the status code, which OPC UA sets for bad severity. An uncertain code such
// as 0x40000000 has it clear, so its results are still processed.
bool isBadWalkStatus(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

std::string walkStatusName(StatusCode code) { return TEV::OpcUa::Utils::toString(code, false); }

const NodeId& hasEventSource()
{
    // Numeric node id 36 in namespace 0 is the standard HasEventSource reference type.
    static const NodeId id(36, 0);
    return id;
}

const NodeId& hasNotifier()
{
    // Numeric node id 48 in namespace 0 is the standard HasNotifier reference type.
    static const NodeId id(48, 0);
    return id;
}

} // namespace

// Pairs the response with the nodes of its own request, so the request must still hold
// nodesToBrowse in the order sent. The pending count goes down and CompleteRequest runs whatever
// the state is; a response that arrives when the state is no longer Browsing does nothing else.
bool Browser::OnBrowseCompleted(std::shared_ptr<BrowseRequest>& request, std::shared_ptr<BrowseResponse>& response)
{
    std::lock_guard lock(mutex);
    if (pendingRequests > 0) {
        --pendingRequests;
    }
    if (GetState() == Browsing) {
        if (isBadWalkStatus(response->header.serviceResult)) {
            const std::string message =
                fmt::format("Browsing failed, error: {}.", walkStatusName(response->header.serviceResult));
            log()->error(message);
            SetFailed(message);
        } else {
            const std::size_t results = response->results.size();
            const std::size_t nodes = request->nodesToBrowse.size();
            // Results are matched to nodes by position alone, so a differing count makes the
            // pairing meaningless. With 3 results for 5 nodes the browse is set failed; with 0
            // results for 5 nodes there is just a warning and the queue goes on.
            if (results == nodes) {
                // Becomes the timeout hint of a follow-up BrowseNext; it stays 0 when there is no
                // connection to read the setting from.
                uint32_t timeout = 0;
                if (connection) {
                    timeout = connection->getConfiguration().connectionSettings.timeoutBrowse;
                }
                HandleResults(false, response->results, request->nodesToBrowse, timeout);
            } else if (results > 0) {
                const std::string message = fmt::format(
                    "Browsing call succeeded, but the response is not as expected: number of results {} does not "
                    "match with number of nodes to browse {}.",
                    results, nodes);
                log()->error(message);
                SetFailed(message);
            } else {
                log()->warn("Browsing call succeeded, but the response is not as expected : number of results {} does "
                            "not match with number of nodes to browse {}.",
                            results, nodes);
            }
            ProcessRequestsQueue();
        }
    }
    CompleteRequest("OnBrowseCompleted");
    return true;
}

// A BrowseNext request holds continuation points, not nodes, so the browsed nodes travel in its
// context as the vector that HandleResults put there. As with Browse, the pending count and
// CompleteRequest are handled even after the state has left Browsing.
bool Browser::OnBrowseNextCompleted(std::shared_ptr<BrowseNextRequest>& request,
                                    std::shared_ptr<BrowseNextResponse>& response)
{
    std::lock_guard lock(mutex);
    if (pendingRequests > 0) {
        --pendingRequests;
    }
    if (GetState() == Browsing) {
        if (isBadWalkStatus(response->header.serviceResult)) {
            const std::string message =
                fmt::format("BrowseNext failed, error: {}.", walkStatusName(response->header.serviceResult));
            log()->error(message);
            SetFailed(message);
        } else {
            // This form of any_cast gives null instead of throwing when the context is empty or
            // holds another type. The type named here must therefore stay exactly the one
            // HandleResults stores.
            const auto* descriptions = std::any_cast<std::vector<BrowseDescription>>(&request->context);
            if (descriptions == nullptr) {
                log()->critical("Browser: failed to get browse context object from BrowseNext request at {}, "
                                "error: [{}].",
                                __LINE__, "the request carries no list of browsed nodes");
            }
            if (response->results.empty()) {
                log()->warn("BrowseNext call succeeded, but the response is not as expected: number of results is "
                            "empty.");
            } else if (descriptions != nullptr) {
                // Cuts both lists to the shorter one, so 3 results against 2 descriptions are
                // handled as 2 pairs. Unlike a Browse response, a differing count is no failure
                // here.
                const std::size_t pairs = std::min(response->results.size(), descriptions->size());
                const std::vector<BrowseResult> results(response->results.begin(), response->results.begin() + pairs);
                const std::vector<BrowseDescription> nodes(descriptions->begin(), descriptions->begin() + pairs);
                // Passes on the hint this request carried, so a long chain of continuations keeps
                // the timeout of its first BrowseNext.
                HandleResults(true, results, nodes, request->header.timeoutHint);
            }
            ProcessRequestsQueue();
        }
    }
    CompleteRequest("OnBrowseNextCompleted");
    return true;
}

// Handles one response, with results and descriptions matched by index. Continuation points from
// the good results are gathered into a single BrowseNext request, queued after the loop.
void Browser::HandleResults(bool browseNext, const std::vector<BrowseResult>& results,
                            const std::vector<BrowseDescription>& descriptions, uint32_t nextTimeoutHint)
{
    auto next = std::make_shared<BrowseNextRequest>();
    std::vector<BrowseDescription> nextDescriptions;
    for (std::size_t index = 0; index < results.size() && index < descriptions.size(); ++index) {
        const BrowseResult& result = results[index];
        const BrowseDescription& description = descriptions[index];
        if (isBadWalkStatus(result.statusCode)) {
            const std::string node = description.nodeId.toString(false);
            const std::string message =
                browseNext ? fmt::format("BrowseNext call for the node with id [{}] failed, error: [{}].", node,
                                         walkStatusName(result.statusCode))
                           : fmt::format("Browsing of the node with id [{}] failed, error: [{}].", node,
                                         walkStatusName(result.statusCode));
            log()->error(message);
            SetFailed(message);
            // A bad node sets the browse failed, but the remaining results of this response are
            // still handled.
            continue;
        }
        // Without a stored context the page is still processed with a default one, so its rows do
        // not get the parent's path.
        BrowseContext context;
        if (const auto* stored = std::any_cast<BrowseContext>(&description.context)) {
            context = *stored;
        } else if (browseNext) {
            log()->critical("Browser: failed to get browse context object from BrowseNext request # {} at {}, "
                            "error: [{}].",
                            index, __LINE__, "the browsed node carries no context");
        } else {
            log()->error("Browser: failed to get browse context object at {}, error: [{}].", __LINE__,
                         "the browsed node carries no context");
        }
        Page page = DiscoverPage(result, context, browseNext);
        {
            // The counts are taken before a script can narrow the page. When variables are browsed
            // too, one variable may count under both figures.
            std::lock_guard statusLock(statusMutex);
            status.discoveredNodes += static_cast<uint32_t>(page.rowsToBrowse.size());
            status.discoveredVariables += static_cast<uint32_t>(page.variableRows.size());
        }
        if (PageNeedsScript(page)) {
            ++pagesWithScripts;
            // The task holds a shared pointer, so the browser stays alive until the script has
            // run, and it carries the generation of the start it belongs to. The page is moved
            // into the task and must not be used below this point.
            PostToScriptWorker([self = shared_from_this(), generation = startGeneration, page = std::move(page)]() {
                self->RunPageScripts(generation, page);
            });
        } else {
            // With no script to decide, every row is chosen for descent.
            const std::vector<bool> everyRow(page.rowsToBrowse.size(), true);
            FilePage(page, page.variableRows, everyRow);
        }
        // The continuation is collected without waiting for a script on this page. The same
        // description goes along, so the next page gets the same parent path and depth.
        if (!result.continuationPoint.empty()) {
            next->continuationPoints.push_back(result.continuationPoint);
            nextDescriptions.push_back(description);
        }
    }
    if (!next->continuationPoints.empty()) {
        // The descriptions must stay in the order of the continuation points, since
        // OnBrowseNextCompleted pairs them by index.
        next->context = std::move(nextDescriptions);
        next->header.timeoutHint = nextTimeoutHint;
        QueueBrowseNextRequest(next);
    }
}

// Sorts the references of one result into variableRows, which are candidates for recording, and
// rowsToBrowse, which are candidates for descent. Objects go to the second list alone; variables
// go to the first, and to the second as well when browseVariables is set.
Browser::Page Browser::DiscoverPage(const BrowseResult& result, const BrowseContext& context, bool browseNext)
{
    Page page;
    page.context = context;
    page.browseNext = browseNext;
    std::unordered_set<std::string> variablesToBrowse;
    for (const auto& reference : result.references) {
        const bool isObject = reference.nodeClass == NodeClass::object;
        const bool isVariable = reference.nodeClass == NodeClass::variable;
        if (!isObject && !isVariable) {
            continue;
        }
        NodeInfo row(reference);
        row.isSelected = true;
        const std::string key = reference.nodeId.toString();
        // Variables reached through an event reference are left out, while objects reached the
        // same way stay in the walk.
        if (isVariable &&
            (reference.referenceTypeId == hasEventSource() || reference.referenceTypeId == hasNotifier())) {
            continue;
        }
        if (isVariable) {
            // Looked up by the full node id text. A known variable takes over its stored record; a
            // new one starts from the settings of the variable group.
            const auto existing = existingVariables.find(key);
            if (existing != existingVariables.end()) {
                row.SyncWithExistingRecord(existing->second);
            } else {
                row.existing = false;
                row.SyncWithVariableGroup(variableGroup);
            }
        }
        // Joins the parent path and the escaped name with a slash: parent "Plant" and name "Pump"
        // give "Plant/Pump", while an empty parent gives "Pump" with no leading slash.
        row.browsePath = context.parentBrowsePath;
        if (!row.browsePath.empty()) {
            row.browsePath += "/";
        }
        row.browsePath += TEV::OpcUa::Utils::escapeString(reference.browseName.name, charactersToEscape, '/');
        CheckBrowsePath(row.browsePath);
        if (isObject) {
            page.rowsToBrowse.push_back(std::move(row));
        } else {
            // On a first page a variable enters the descent list once, even if several references
            // lead to it. On a continuation page duplicates pass here and FilePage drops them. The
            // row is copied because it is moved into variableRows just below.
            if (browseVariables && (browseNext || variablesToBrowse.insert(key).second)) {
                page.rowsToBrowse.push_back(row);
            }
            page.variableRows.push_back(std::move(row));
        }
    }
    return page;
}

// Decides whether the page has to go through the script worker. The variable filter counts only if
// the page has variables, the browse filter only if there are rows and the depth limit still
// allows a descent.
bool Browser::PageNeedsScript(const Page& page)
{
    std::shared_ptr<TEV::PythonRunner> runner;
    {
        // The runner is copied under the lock and tested outside it, so the lock is held no longer
        // than the copy takes.
        std::lock_guard statusLock(statusMutex);
        runner = pythonRunner;
    }
    if (!runner) {
        return false;
    }
    const bool selection = !page.variableRows.empty() && !variableFilterScript.empty();
    const bool filter = page.context.depth < maxDepth && !page.rowsToBrowse.empty() && !browseFilterScript.empty();
    return selection || filter;
}

// Builds the record to be stored from a row, taking the names and node id from the server's
// reference and the logging settings from the row itself. Only the server id comes from the
// browser.
LoggingVariable Browser::RecordOf(const NodeInfo& row) const
{
    LoggingVariable record;
    record.browseName = row.referenceDescription.browseName.name;
    record.displayName = row.referenceDescription.displayName.text;
    record.browsePath = row.browsePath;
    record.historizing = row.historizing;
    record.dataCollectionType = row.dataCollectionType;
    record.deadbandType = row.deadbandType;
    record.deadbandValue = row.deadbandValue;
    record.discardOldest = row.discardOldest;
    record.euRange = row.euRange;
    record.id = row.id;
    record.partition = row.partition;
    record.publishingInterval = row.publishingInterval;
    record.queueSize = row.queueSize;
    record.samplingInterval = row.samplingInterval;
    record.storeExpandedValues = row.storeExpandedValues;
    record.tag = row.tag;
    record.topic = row.topic;
    record.groupId = row.variableGroupId;
    record.opcNodeId = row.referenceDescription.nodeId.toString();
    record.serverId = serverId;
    return record;
}

// Records the selected variables, then queues the descent to the next level. The flags in choice
// belong to page.rowsToBrowse by index, not to selection. The row pointers gathered here point
// into both arguments, which must stay unchanged during the call.
void Browser::FilePage(const Page& page, const std::vector<NodeInfo>& selection, const std::vector<bool>& choice)
{
    std::vector<const NodeInfo*> members;
    std::unordered_set<std::string> memberTexts;
    for (const NodeInfo& row : selection) {
        if (row.isSelected) {
            LoggingVariable record = RecordOf(row);
            if (row.existing) {
                // The insert comes second in the condition, so an id is marked only when updates
                // are wanted, and a variable met on several paths is updated once.
                if (updateExisting && variableIdsToUpdate.insert(row.id).second) {
                    variablesToUpdate.push_back(std::move(record));
                }
            } else if (addNew && variableNodeIdsToAdd.count(record.opcNodeId) == 0) {
                // The id must be noted before the record is moved from on the next line.
                variableNodeIdsToAdd.insert(record.opcNodeId);
                variablesToAdd.push_back(std::move(record));
            }
        } else if (row.existing && deleteExistingNotSelected) {
            variablesToDelete.insert(row.id);
        }
        // Does not depend on isSelected: a variable left out of logging can still have its members
        // browsed.
        if (row.browseMembers) {
            const std::string key = row.referenceDescription.nodeId.toString();
            if (page.browseNext || memberTexts.insert(key).second) {
                members.push_back(&row);
            }
        }
    }
    {
        // The totals are taken from the collections and not counted up, so variables skipped as
        // duplicates do not inflate them.
        std::lock_guard statusLock(statusMutex);
        status.variablesToAdd = static_cast<uint32_t>(variablesToAdd.size());
        status.variablesToUpdate = static_cast<uint32_t>(variablesToUpdate.size());
        status.variablesToDelete = static_cast<uint32_t>(variablesToDelete.size());
        status.variablesToChange = status.variablesToAdd + status.variablesToUpdate + status.variablesToDelete;
    }
    // Comes after the recording, so variables on the deepest level are still filed. With maxDepth
    // 3, a page at depth 2 queues nodes at depth 3, and their pages stop here.
    if (page.context.depth >= maxDepth) {
        return;
    }

    // The descent list: each node at most once by its node id text.
    std::vector<const NodeInfo*> descent;
    std::unordered_set<std::string> taken;
    // On a first page the members claim their ids beforehand, so a row chosen for the same node is
    // skipped and the member entry below stands for it. On a continuation page the chosen rows
    // come first and members fill in what is left.
    if (!page.browseNext) {
        for (const NodeInfo* member : members) {
            taken.insert(member->referenceDescription.nodeId.toString());
        }
    }
    const std::size_t pairs = std::min(page.rowsToBrowse.size(), choice.size());
    for (std::size_t index = 0; index < pairs; ++index) {
        const NodeInfo& row = page.rowsToBrowse[index];
        const std::string key = row.referenceDescription.nodeId.toString();
        if (choice[index]) {
            if (taken.insert(key).second) {
                descent.push_back(&row);
            }
        } else if (!page.browseNext) {
            log()->trace("Skipping node {} with node id {} - not selected by the browse script.", row.browsePath, key);
        }
    }
    for (const NodeInfo* member : members) {
        // First-page members are already unique and already in taken, so testing them again would
        // drop them all.
        if (!page.browseNext || taken.insert(member->referenceDescription.nodeId.toString()).second) {
            descent.push_back(member);
        }
    }
    if (descent.empty()) {
        if (page.browseNext) {
            log()->trace("No nodes selected to continue browsing deeper.");
        } else {
            log()->warn("No nodes to browse below parent node with path [{}] and node Id [{}] at {}.",
                        page.context.parentBrowsePath, page.context.parentNodeId.toString(false), __LINE__);
        }
        return;
    }
    auto request = std::make_shared<BrowseRequest>();
    request->requestedMaxReferencesPerNode = maxReferencesPerNode;
    for (const NodeInfo* row : descent) {
        {
            std::lock_guard statusLock(statusMutex);
            ++status.browsedNodes;
        }
        BrowseDescription description(row->referenceDescription.nodeId.nodeId);
        BrowseContext context;
        // Each response row is one level below its parent; the path stored here becomes the prefix
        // for the names found under this node.
        context.depth = static_cast<uint16_t>(page.context.depth + 1);
        context.parentNodeId = row->referenceDescription.nodeId.nodeId;
        context.parentBrowsePath = row->browsePath;
        description.context = std::move(context);
        request->nodesToBrowse.push_back(std::move(description));
        // Sends a full request and starts another. With a limit of 100, 250 nodes go out as 100,
        // 100 and 50; a limit of 0 puts them all into one request.
        if (maxNodesPerBrowse != 0 && request->nodesToBrowse.size() >= maxNodesPerBrowse) {
            QueueBrowseRequest(request);
            request = std::make_shared<BrowseRequest>();
            request->requestedMaxReferencesPerNode = maxReferencesPerNode;
        }
    }
    // Empty when the node count is an exact multiple of the limit, as with 200 nodes at 100 each.
    if (!request->nodesToBrowse.empty()) {
        QueueBrowseRequest(request);
    }
}

} // namespace TEV::kzl
