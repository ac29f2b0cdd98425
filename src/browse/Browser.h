#pragma once

#include <opcua/client/Connection.h>
#include <opcua/types/ApplicationDescription.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/BrowseMessages.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "browse/NodeInfo.h"
#include "browse/PythonRunner.h"
#include "configuration/LoggingVariable.h"
#include "configuration/Script.h"
#include "configuration/Server.h"
#include "configuration/VariableGroup.h"

namespace TEV::kzl {

class BrowserTestAccess;

// One browse-and-add transaction: walks the address space of one OPC UA server below a start
// node on a connection of its own, lets the browse filter and variable selection scripts choose,
// and gathers the logged variables to add, to update and to delete.
//
// `Start` returns at once; the start sequence runs on a thread of the transaction's own, and
// from the first request on the completion handlers of its requests drive it on the library's
// callback pool. The start thread and every completion function hold a shared pointer to the
// transaction, so it lives until they and its owners are done.
class Browser : public std::enable_shared_from_this<Browser> {
public:
    enum State : uint32_t {
        Created = 0,
        Browsing = 1,
        BrowseCompleted = 2,
        Canceling = 3,
        Canceled = 4,
        BrowseFailed = 5,
        Adding = 6,
        Added = 7,
        FailedToAdd = 8,
        Closed = 9,
    };

    struct BrowseStatus {
        State state = Created;
        uint32_t discoveredNodes = 0;
        uint32_t browsedNodes = 0;
        uint32_t discoveredVariables = 0;
        uint32_t variablesToChange = 0;
        uint32_t variablesToAdd = 0;
        uint32_t addedVariables = 0;
        uint32_t variablesToUpdate = 0;
        uint32_t updatedVariables = 0;
        uint32_t variablesToDelete = 0;
        uint32_t deletedVariables = 0;
        std::string errorMessage;
        uint32_t runningScriptsCounter = 0;

        // The state's text; with `includeScriptsState` and scripts running, followed by
        // ", running <n> Python script(s).".
        std::string GetStateAsString(bool includeScriptsState) const;
    };

    // Where a node of a forward Browse request stands; travels in the node's request context.
    struct BrowseContext {
        BrowseContext() = default;
        BrowseContext(const BrowseContext&) = default;
        BrowseContext(BrowseContext&&) = default;
        BrowseContext& operator=(const BrowseContext&) = default;
        BrowseContext& operator=(BrowseContext&&) = default;

        uint16_t depth = 0;
        TEV::OpcUa::NodeId parentNodeId;
        std::string parentBrowsePath;
    };

    using BrowseCompletion =
        std::function<bool(std::shared_ptr<TEV::OpcUa::BrowseRequest>&, std::shared_ptr<TEV::OpcUa::BrowseResponse>&)>;
    using BrowseNextCompletion = std::function<bool(std::shared_ptr<TEV::OpcUa::BrowseNextRequest>&,
                                                    std::shared_ptr<TEV::OpcUa::BrowseNextResponse>&)>;

    static constexpr uint32_t defaultMaxParallelRequests = 5;

    Browser(uint32_t transactionId, spdlog::level::level_enum logLevel);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    uint32_t GetTransactionId();

    // Starts the transaction and returns Good; the outcome shows in the status. Refused with
    // BadInvalidState while the transaction is Browsing, Canceling or Adding.
    TEV::OpcUa::OperationResult Start(const TEV::OpcUa::NodeId& startNode, const Script& browseScript,
                                      const Script& variableScript,
                                      std::shared_ptr<TEV::OpcUa::Connection> newConnection);

    bool OnReadCompleted(std::shared_ptr<TEV::OpcUa::ReadRequest>& request,
                         std::shared_ptr<TEV::OpcUa::ReadResponse>& response);
    void StartGetBrowsePath();
    bool OnBrowsePathCompleted(std::shared_ptr<TEV::OpcUa::BrowseRequest>& request,
                               std::shared_ptr<TEV::OpcUa::BrowseResponse>& response);
    TEV::OpcUa::OperationResult StartBrowsing();
    bool OnBrowseCompleted(std::shared_ptr<TEV::OpcUa::BrowseRequest>& request,
                           std::shared_ptr<TEV::OpcUa::BrowseResponse>& response);
    bool OnBrowseNextCompleted(std::shared_ptr<TEV::OpcUa::BrowseNextRequest>& request,
                               std::shared_ptr<TEV::OpcUa::BrowseNextResponse>& response);

    TEV::OpcUa::OperationResult Cancel();

    BrowseStatus GetStatus();
    std::string getFullStatus();
    State GetState();
    void SetState(const State& state);
    void SetAddedVariables(uint32_t count);
    void SetUpdatedVariables(uint32_t count);
    void SetDeletedVariables(uint32_t count);

    std::vector<LoggingVariable> GetVariablesToAdd();
    std::vector<LoggingVariable> GetVariablesToUpdate();
    std::vector<uint32_t> GetVariablesToDelete();

    void SetMaxDepth(uint16_t depth);
    void SetVariableGroups(const std::map<uint32_t, VariableGroup>& groups);
    void SetExistingLoggingVariables(const std::vector<LoggingVariable>& variables);

    // ---- Settings: written by the creator before Start, not changed afterwards ----
    std::map<uint32_t, VariableGroup> variableGroups;
    bool browseVariables = false;
    VariableGroup variableGroup;
    uint32_t serverId = 0;
    Server server;
    uint32_t maxReferencesPerNode = 0;
    uint32_t maxNodesPerBrowse = 0;
    // 0 is taken as the default.
    uint32_t maxParallelRequests = defaultMaxParallelRequests;
    bool updateExisting = false;
    bool addNew = false;
    bool deleteExistingNotSelected = false;
    bool logInputArgumentToFile = true;

    // The characters that stand doubled in a browse path: the separator itself.
    static const std::set<char> charactersToEscape;

private:
    friend class BrowserTestAccess;

    void InitLogger(spdlog::level::level_enum level);
    void ProcessRequestsQueue();
    void ClearRequestsQueue();

    // The work of the start thread; `generation` tells whether a later Start superseded it.
    void RunStartSequence(uint64_t generation, const TEV::OpcUa::NodeId& startNode, const Script& browseScript,
                          const Script& variableScript, std::shared_ptr<TEV::OpcUa::Connection> newConnection);
    // Picks a script's code and file names (under `mutex`).
    void TakeScript(const Script& record, std::string& code, std::string& fileName, std::string& fullFileName);
    TEV::OpcUa::OperationResult ConnectForStart(const std::shared_ptr<TEV::OpcUa::Connection>& target);
    TEV::OpcUa::OperationResult PreparePythonRunner();
    void SendStartNodeRead();
    TEV::OpcUa::StatusCode SendInverseBrowse(const TEV::OpcUa::NodeId& node, uint32_t maxReferences);
    // The end of every completion handler; `mutex` is held.
    void CompleteRequest(const char* handlerName);
    void SetFailed(const std::string& message);

    // Queues a Browse or BrowseNext request with the handler of its kind (under `mutex`).
    void QueueBrowseRequest(std::shared_ptr<TEV::OpcUa::BrowseRequest> request);
    void QueueBrowseNextRequest(std::shared_ptr<TEV::OpcUa::BrowseNextRequest> request);

    // Sends a request with the transaction's completion; Good when it went out, else the reason.
    // The library completes every request, sent or not, exactly once: the completion counts it off.
    template <typename Request, typename Response>
    TEV::OpcUa::StatusCode
    SendRequest(std::shared_ptr<Request>& request,
                std::function<bool(std::shared_ptr<Request>&, std::shared_ptr<Response>&)> completion);
    // Wraps a handler so that it runs only for requests of the current start.
    template <typename Request, typename Response>
    std::function<bool(std::shared_ptr<Request>&, std::shared_ptr<Response>&)>
    Completion(bool (Browser::*handler)(std::shared_ptr<Request>&, std::shared_ptr<Response>&));

    std::shared_ptr<spdlog::logger> log() const;

    // ---- The walk ----
    // The rows of one good result of a Browse or BrowseNext response.
    struct Page {
        BrowseContext context;
        std::vector<NodeInfo> rowsToBrowse;
        std::vector<NodeInfo> variableRows;
        bool browseNext = false;
    };
    // The loop over the results of a response and the browsed nodes they answer (`mutex` held).
    void HandleResults(bool browseNext, const std::vector<TEV::OpcUa::BrowseResult>& results,
                       const std::vector<TEV::OpcUa::BrowseDescription>& descriptions, uint32_t nextTimeoutHint);
    Page DiscoverPage(const TEV::OpcUa::BrowseResult& result, const BrowseContext& context, bool browseNext);
    bool PageNeedsScript(const Page& page);
    // Files the selection and queues the Browse requests below the page (`mutex` held); `choice`
    // holds one flag per row to browse.
    void FilePage(const Page& page, const std::vector<NodeInfo>& selection, const std::vector<bool>& choice);
    LoggingVariable RecordOf(const NodeInfo& row) const;
    // On the script worker: runs the page's scripts without `mutex`, then files it under `mutex`.
    void RunPageScripts(uint64_t generation, const Page& page);
    // The scripts a page runs, with their inputs, taken under `mutex`; nothing when the walk
    // started again meanwhile.
    struct PageScripts {
        std::shared_ptr<TEV::PythonRunner> runner;
        std::shared_ptr<TEV::PythonRunner::Cancellation> cancellation;
        TEV::PythonRunner::GlobalVariables globals;
        std::string selectionInput;
        std::string selectionScript;
        std::string selectionName;
        std::string filterInput;
        std::string filterScript;
        std::string filterName;
    };
    struct PageScriptResults {
        TEV::PythonRunner::RunResult selection;
        TEV::PythonRunner::RunResult filter;
        std::string selectionFailure;
        std::string filterFailure;
    };
    std::optional<PageScripts> preparePageScripts(uint64_t generation, const Page& page);
    PageScriptResults runPageScripts(const PageScripts& scripts);
    // What the scripts printed and, when asked for, their input and answers (`mutex` held).
    void logPageScripts(const PageScripts& scripts, const PageScriptResults& results);
    // Files the page as the scripts chose, or fails the walk with their error (`mutex` held).
    void applyPageScripts(const Page& page, const PageScripts& scripts, const PageScriptResults& results);
    void PostToScriptWorker(std::function<void()> task);

    // The transaction's own thread for script runs, so no callback-pool thread waits for Python.
    // Kept apart from the object: the last task may release the transaction on that thread.
    struct ScriptWorker {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    std::shared_ptr<ScriptWorker> scriptWorker;
    std::shared_ptr<std::thread> scriptWorkerThread;
    // Pages handed to the script worker and not yet filed (under `mutex`).
    uint32_t pagesWithScripts = 0;
    // The script runs of the current start (under `mutex`): a cancel interrupts the running one
    // and refuses the rest.
    std::shared_ptr<TEV::PythonRunner::Cancellation> scriptCancellation =
        std::make_shared<TEV::PythonRunner::Cancellation>();

    uint32_t transactionId;
    BrowseStatus status;
    std::vector<LoggingVariable> variablesToAdd;
    std::unordered_set<std::string> variableNodeIdsToAdd;
    std::vector<LoggingVariable> variablesToUpdate;
    std::unordered_set<uint32_t> variableIdsToUpdate;
    std::unordered_set<uint32_t> variablesToDelete;
    std::recursive_mutex mutex;
    std::recursive_mutex statusMutex;
    TEV::OpcUa::NodeId startNodeId;
    std::string startBrowsePath;
    std::string browseFilterScript;
    std::string variableFilterScript;
    std::string browseScriptFileName;
    std::string variableScriptFileName;
    std::string browseScriptFullFileName;
    std::string variableScriptFullFileName;
    std::shared_ptr<TEV::OpcUa::Connection> connection;
    // Written and read under statusMutex: the status readers show its state.
    std::shared_ptr<TEV::PythonRunner> pythonRunner;
    uint32_t pendingRequests = 0;
    uint16_t maxDepth = 10;
    std::shared_ptr<std::thread> startThread;
    TEV::OpcUa::ApplicationDescription serverDescription;
    spdlog::level::level_enum logLevel;
    std::map<std::string, LoggingVariable> existingVariables;
    std::queue<std::pair<std::shared_ptr<TEV::OpcUa::BrowseRequest>, BrowseCompletion>> browseRequestsQueue;
    std::queue<std::pair<std::shared_ptr<TEV::OpcUa::BrowseNextRequest>, BrowseNextCompletion>> browseNextRequestsQueue;
    // Counts the starts (under `mutex`): a start sequence or a completion of an earlier start
    // finds it changed and leaves the transaction alone.
    uint64_t startGeneration = 0;
};

// Shortens a path that begins with "undefined/Objects" to begin with "Objects".
void CheckBrowsePath(std::string& path);

} // namespace TEV::kzl
