/*
 * Starts a browse of an OPC UA server and keeps its requests moving until nothing is left to do.
 * Start hands the work to a thread that connects, prepares Python if a script is set, and sends
 * the first request. Unless the walk begins at the Root folder, the start node's name is read and
 * its parents are followed upwards to build the browse path before the walk down begins.
 * Completions run under `mutex`, count their request off and end in CompleteRequest, which decides
 * whether the walk is over. `startGeneration` separates the starts: threads and answers of an
 * earlier one find a different number and stop.
 */
#include "browse/Browser.h"

#include "browse/PythonRunner.h"
#include "browse/ScriptFile.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <opcua/runtime/TextUtils.h>
#include <opcua/runtime/ThreadName.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace TEV::kzl {

using TEV::OpcUa::BrowseDirection;
using TEV::OpcUa::BrowseNextRequest;
using TEV::OpcUa::BrowseNextResponse;
using TEV::OpcUa::BrowseRequest;
using TEV::OpcUa::BrowseResponse;
using TEV::OpcUa::Connection;
using TEV::OpcUa::NodeId;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::ReadRequest;
using TEV::OpcUa::ReadResponse;
using TEV::OpcUa::StatusCode;

namespace {

// Numbers fixed by the OPC UA standard: node 84 of namespace 0 is the Root folder, attribute 3 is
// the BrowseName.
constexpr uint32_t rootFolderId = 84;
constexpr uint32_t browseNameAttributeId = 3;

// The top bit marks a bad code: 0x80010000 is bad, while an uncertain code such as 0x40000000
// passes as not bad.
bool isBadStatus(StatusCode code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

std::string statusName(StatusCode code) { return TEV::OpcUa::Utils::toString(code, false); }

const NodeId& rootFolder()
{
    static const NodeId root(rootFolderId, 0);
    return root;
}

// Reads KZL_PYTHON_DEBUG_PORT: a text that is no number gives 0, a number above 65535 gives 65535.
uint16_t debugPortFrom(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    // Decided by length before the conversion, so a long run of digits cannot make std::stoul
    // throw: "123456" gives 65535 here, "70000" gives 65535 by its value below, and "5678" stays
    // 5678.
    if (text.size() > 5) {
        return std::numeric_limits<uint16_t>::max();
    }
    const unsigned long value = std::stoul(text);
    return value > std::numeric_limits<uint16_t>::max() ? std::numeric_limits<uint16_t>::max()
                                                        : static_cast<uint16_t>(value);
}

} // namespace

// Wraps a handler so that it can outlive the call that sent the request. The shared pointer keeps
// the transaction alive until the completion is released, and the generation is the one at the
// time of wrapping. The handlers lock `mutex` again inside this lock, so it has to be a recursive
// one.
template <typename Request, typename Response>
std::function<bool(std::shared_ptr<Request>&, std::shared_ptr<Response>&)>
Browser::Completion(bool (Browser::*handler)(std::shared_ptr<Request>&, std::shared_ptr<Response>&))
{
    // Called with `mutex` held by the sender.
    return [self = shared_from_this(), generation = startGeneration, handler](std::shared_ptr<Request>& request,
                                                                              std::shared_ptr<Response>& response) {
        std::lock_guard lock(self->mutex);
        if (generation != self->startGeneration) {
            // Answer to a request of an earlier start: its count was reset with that start.
            return true;
        }
        return ((*self).*handler)(request, response);
    };
}

template <typename Request, typename Response>
StatusCode Browser::SendRequest(std::shared_ptr<Request>& request,
                                std::function<bool(std::shared_ptr<Request>&, std::shared_ptr<Response>&)> completion)
{
    // The caller holds `mutex`, so the completion cannot run before this returns; a future that
    // is ready already is the library's answer to a request that did not go out.
    std::future<std::shared_ptr<Response>> future = connection->send(request, std::move(completion));
    // A future that is not ready is the normal case: the request is on its way and its outcome
    // reaches the completion, not the caller.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return StatusCode::Good;
    }
    if (isBadStatus(request->header.sendResult)) {
        return request->header.sendResult;
    }
    // The result is a bad code whenever the future was ready: the send result, else the service
    // result, else BadInternalError for an answer that is absent or not bad. Callers can therefore
    // treat a code that is not bad as "sent".
    const std::shared_ptr<Response> answer = future.get();
    return answer && isBadStatus(answer->header.serviceResult) ? answer->header.serviceResult
                                                               : StatusCode::BadInternalError;
}

// Returns as soon as the start thread exists. A good result says that the start was accepted;
// whether connecting and browsing work out shows later in `status`.
OperationResult Browser::Start(const NodeId& startNode, const Script& browseScript, const Script& variableScript,
                               std::shared_ptr<Connection> newConnection)
{
    std::lock_guard lock(mutex);
    {
        std::lock_guard statusLock(statusMutex);
        // A transaction in the state Created is not refused: a second start during the connecting
        // of the first supersedes it.
        if (status.state == Browsing || status.state == Canceling || status.state == Adding) {
            log()->info("Start refused: the transaction {} is in the state {}.", transactionId,
                        status.GetStateAsString(false));
            return OperationResult(StatusCode::BadInvalidState);
        }
        status.state = Created;
    }
    // From here on, completions, script pages and the start thread of an earlier start no longer
    // match and drop out at their next check.
    const uint64_t generation = ++startGeneration;
    // Each start gets its own object, so ending the runs of one walk does not reach the scripts of
    // the next.
    scriptCancellation = std::make_shared<TEV::PythonRunner::Cancellation>();
    // An earlier start thread may still be connecting: the new one waits for its end before it
    // touches lists, queues or connection, and the earlier one sends nothing once superseded.
    std::shared_ptr<std::thread> earlier = std::move(startThread);
    startThread = std::make_shared<std::thread>([self = shared_from_this(), earlier, generation, startNode,
                                                 browseScript, variableScript, newConnection]() mutable {
        TEV::OpcUa::Utils::setThreadName("browse-start");
        if (earlier && earlier->joinable()) {
            // Joined on the new thread so that the caller of Start does not wait. The join has to
            // come before the reset, as destroying a std::thread that is still joinable terminates
            // the process.
            earlier->join();
        }
        earlier.reset();
        self->RunStartSequence(generation, startNode, browseScript, variableScript, std::move(newConnection));
        // Nothing of the transaction is touched after this: its destructor may run here.
        self.reset();
    });
    return OperationResult();
}

void Browser::TakeScript(const Script& record, std::string& code, std::string& fileName, std::string& fullFileName)
{
    const std::string instanceId = globalConfig.getInstanceId();
    fileName = fmt::format("{}.py", record.name);
    fullFileName = fmt::format("./data/{}/python-scripts/{}", instanceId, fileName);
    std::string note;
    bool fromFile = false;
    // A note means that the record's code is used after all and says why; without one, `fromFile`
    // tells whether the newer file won. Both cases are logged, so the log shows which code a walk
    // ran with.
    code = ScriptFile::codeToRun(instanceId, record.name, record.code, record.modifiedAt, note, fromFile);
    if (!note.empty()) {
        log()->error("The script [{}] is run with the code of its record: {}", record.name, note);
    } else if (fromFile) {
        log()->info("The script [{}] is run with the code of its newer file [{}].", record.name, fullFileName);
    }
}

void Browser::RunStartSequence(uint64_t generation, const NodeId& startNode, const Script& browseScript,
                               const Script& variableScript, std::shared_ptr<Connection> newConnection)
{
    // Moved out under `mutex` but disconnected after its release: completions of requests still
    // open on the old connection need that lock.
    std::shared_ptr<Connection> previousConnection;
    {
        std::lock_guard lock(mutex);
        if (generation != startGeneration) {
            return;
        }
        ClearRequestsQueue();
        startNodeId = startNode;
        TakeScript(browseScript, browseFilterScript, browseScriptFileName, browseScriptFullFileName);
        TakeScript(variableScript, variableFilterScript, variableScriptFileName, variableScriptFullFileName);
        variableNodeIdsToAdd.clear();
        variablesToAdd.clear();
        variablesToDelete.clear();
        variablesToUpdate.clear();
        variableIdsToUpdate.clear();
        // The counts start from zero because answers and pages of the earlier start no longer
        // count themselves off.
        pendingRequests = 0;
        pagesWithScripts = 0;
        // A start with the same connection keeps it; just a different one causes the old to be
        // disconnected.
        if (connection != newConnection) {
            previousConnection = std::move(connection);
        }
        connection = newConnection;
    }
    if (previousConnection) {
        const auto disconnected = previousConnection->disconnect(false, true, &Connection::handleConnectDisconnect);
        // There is no giving up: an error is logged for each 10 s that pass, and the new start
        // goes on once the old connection is down.
        while (!previousConnection->waitForDisconnection(disconnected, std::chrono::seconds(10))) {
            namedLogger("browser")->error("The previous connection {} has not disconnected after 10 s more.",
                                          previousConnection->GetName());
        }
        previousConnection.reset();
    }

    // Connecting and preparing Python block for as long as they take, so both run without `mutex`
    // and the generation is compared again afterwards.
    OperationResult result = newConnection ? ConnectForStart(newConnection)
                                           : OperationResult(StatusCode::BadInvalidState, "No connection given");
    if (result.isGood()) {
        result = PreparePythonRunner();
    }

    std::lock_guard lock(mutex);
    if (generation != startGeneration) {
        return;
    }
    if (result.isGood()) {
        // A null start node stands for the Root folder.
        if (startNodeId.isNull()) {
            startNodeId = rootFolder();
        }
        startBrowsePath.clear();
        // The Root folder has an empty browse path and can be browsed at once. For another node
        // the path is found first, and OnBrowsePathCompleted starts the walk down.
        if (startNodeId != rootFolder()) {
            SendStartNodeRead();
        } else {
            // StartBrowsing locks `statusMutex` itself, so the lock for the lines below is taken
            // after it has returned.
            result = StartBrowsing();
            std::lock_guard statusLock(statusMutex);
            if (result.isGood()) {
                status.state = Browsing;
                status.errorMessage.clear();
            } else {
                status.state = BrowseFailed;
                status.errorMessage = result.text.text;
            }
        }
    }
    if (!result.isGood()) {
        log()->critical("Browse::Start: failed to start browsing, error: [{}]. Server name [{}], id {}, endpoint URL "
                        "[{}], application mame [{}], application URI [{}], product URI [{}].",
                        result.toString(), server.name, server.id, server.endpointUrl,
                        serverDescription.applicationName.text, serverDescription.applicationUri,
                        serverDescription.productUri);
    }
}

OperationResult Browser::ConnectForStart(const std::shared_ptr<Connection>& target)
{
    auto logResult = [](std::weak_ptr<Connection>, const OperationResult& result) {
        namedLogger("browser")->trace("Connection result is {}", result.toString());
    };
    OperationResult connectResult = target->connect(logResult).get();
    // Whether the connection stands is asked of the connection itself, not read from the result.
    // If it does not, there is one more attempt, and its result replaces the first.
    if (!target->isConnected()) {
        connectResult = target->connect(&Connection::handleConnectDisconnect).get();
    }
    if (!target->isConnected()) {
        std::lock_guard statusLock(statusMutex);
        status.state = BrowseFailed;
        // A good result without a connection would leave no text to show, so a fixed one is used.
        status.errorMessage = connectResult.isGood() ? std::string("BadInternalError") : connectResult.text.text;
        return OperationResult(StatusCode::BadInvalidState);
    }
    const TEV::OpcUa::ClientConfiguration configuration = target->getConfiguration();
    {
        std::lock_guard lock(mutex);
        // 0 means no limit on both sides. The server's figure is taken when none is set here: 0
        // with a server limit of 500 becomes 500, while a setting of 100 stays 100.
        if (configuration.limits.maxNodesPerBrowse != 0 && maxNodesPerBrowse == 0) {
            maxNodesPerBrowse = configuration.limits.maxNodesPerBrowse;
            log()->info("Using operation limit maxNodesPerBrowse = {}", maxNodesPerBrowse);
        }
        serverDescription = configuration.serverDescription;
    }
    log()->critical("Starting browsing of the server [{}] with id {}, endpoint URL [{}], application mame [{}], "
                    "application URI [{}], product URI [{}], at node [{}].",
                    server.name, server.id, server.endpointUrl, serverDescription.applicationName.text,
                    serverDescription.applicationUri, serverDescription.productUri, startNodeId.toString(false));
    return OperationResult();
}

OperationResult Browser::PreparePythonRunner()
{
    // A walk without scripts does not touch Python, so it works even where Python cannot be
    // initialized.
    if (browseFilterScript.empty() && variableFilterScript.empty()) {
        return OperationResult();
    }
    const std::vector<std::string> modules{"json", "re", "types", "sys", "debugpy", "time", "linecache"};
    const std::string host =
        Helper::getEnvironmentVariable("KZL_PYTHON_DEBUG_HOST", std::string(TEV::PythonRunner::defaultDebugHost), true);
    const uint16_t port = debugPortFrom(Helper::getEnvironmentVariable(
        "KZL_PYTHON_DEBUG_PORT", std::to_string(TEV::PythonRunner::defaultDebugPort), true));
    std::shared_ptr<TEV::PythonRunner> runner = TEV::PythonRunner::GetInstance();
    {
        std::lock_guard statusLock(statusMutex);
        // Stored under `statusMutex`, the lock under which preparePageScripts and CompleteRequest
        // read it.
        pythonRunner = runner;
    }
    if (runner->NeedToInitialize()) {
        runner->Initialize(modules, host, port);
    }
    // Asked even when this start did not initialize the runner: an empty text means success, and a
    // failure met by an earlier user of the shared instance stops this start too.
    const std::string initialization = runner->GetInitializationResult();
    if (initialization.empty()) {
        return OperationResult();
    }
    const std::string message = fmt::format("Browser: Failed to initialize Python Runner, error: {}.", initialization);
    std::lock_guard statusLock(statusMutex);
    status.state = BrowseFailed;
    status.errorMessage = message;
    return OperationResult(StatusCode::BadInternalError, message);
}

void Browser::SendStartNodeRead()
{
    auto read = std::make_shared<ReadRequest>();
    read->nodesToRead.emplace_back(startNodeId, browseNameAttributeId);
    // Set before sending, so that the completion finds its request counted. The caller holds
    // `mutex`, which Completion and SendRequest rely on.
    pendingRequests = 1;
    const StatusCode sent = SendRequest<ReadRequest, ReadResponse>(read, Completion(&Browser::OnReadCompleted));
    std::lock_guard statusLock(statusMutex);
    if (!isBadStatus(sent)) {
        status.state = Browsing;
        status.errorMessage.clear();
    } else {
        // The library still completes the request, which counts it off.
        status.state = BrowseFailed;
        status.errorMessage = "Failed to send Read request";
    }
}

bool Browser::OnReadCompleted(std::shared_ptr<ReadRequest>& request, std::shared_ptr<ReadResponse>& response)
{
    std::lock_guard lock(mutex);
    if (pendingRequests > 0) {
        --pendingRequests;
    }
    // After a cancel or a failure the answer is just counted off and CompleteRequest settles the
    // state.
    if (GetState() == Browsing) {
        if (isBadStatus(response->header.serviceResult)) {
            SetFailed(fmt::format("Read request failed with error: {}", statusName(response->header.serviceResult)));
        } else if (response->results.size() != request->nodesToRead.size() || response->results.size() != 1) {
            // Checked before results[0] is read in the branches below; an empty result list ends
            // here.
            SetFailed("Response has unexpected number of results");
        } else if (isBadStatus(response->results[0].statusCode)) {
            SetFailed(fmt::format("Read request failed, error: [{}]", statusName(response->results[0].statusCode)));
        } else if (response->results[0].value.isArray ||
                   response->results[0].value.type != TEV::OpcUa::Variant::T_QualifiedName) {
            // A browse name of another type: the server answered something else than was asked.
            SetFailed(fmt::format("Read request failed, error: [{}]", statusName(StatusCode::BadTypeMismatch)));
        } else {
            const TEV::OpcUa::QualifiedName name = response->results[0].value;
            // The path starts with the node's own name and grows to the left as parents are found.
            // The name is escaped because '/' separates the parts of the path.
            startBrowsePath = TEV::OpcUa::Utils::escapeString(name.name, charactersToEscape, '/');
            log()->info("Starting getting full browse path...");
            StartGetBrowsePath();
        }
        ProcessRequestsQueue();
    }
    // If the inverse browse went out above, `pendingRequests` is 1 again, so the walk is not taken
    // for completed here.
    CompleteRequest(nullptr);
    return true;
}

StatusCode Browser::SendInverseBrowse(const NodeId& node, uint32_t maxReferences)
{
    auto browse = std::make_shared<BrowseRequest>();
    browse->requestedMaxReferencesPerNode = maxReferences;
    TEV::OpcUa::BrowseDescription description(node);
    description.browseDirection = BrowseDirection::inverse;
    browse->nodesToBrowse.push_back(std::move(description));
    // Raised before the send and not lowered on failure, since the library completes a request
    // that did not go out as well and the handler counts it off.
    ++pendingRequests;
    return SendRequest<BrowseRequest, BrowseResponse>(browse, Completion(&Browser::OnBrowsePathCompleted));
}

void Browser::StartGetBrowsePath()
{
    std::lock_guard lock(mutex);
    // 0 asks for the parents without a limit on their number.
    const StatusCode sent = SendInverseBrowse(startNodeId, 0);
    std::lock_guard statusLock(statusMutex);
    if (!isBadStatus(sent)) {
        status.state = Browsing;
        return;
    }
    status.state = BrowseFailed;
    status.errorMessage = fmt::format("Failed to send inverse browse request, error: [{}].", statusName(sent));
    log()->error(status.errorMessage);
}

bool Browser::OnBrowsePathCompleted(std::shared_ptr<BrowseRequest>& request, std::shared_ptr<BrowseResponse>& response)
{
    std::lock_guard lock(mutex);
    if (pendingRequests > 0) {
        --pendingRequests;
    }
    if (GetState() == Browsing) {
        if (isBadStatus(response->header.serviceResult)) {
            const std::string message = fmt::format("Browse::OnBrowsePathCompleted: browsing failed, error: [{}].",
                                                    statusName(response->header.serviceResult));
            log()->critical(message);
            SetFailed(message);
        } else if (response->results.size() != request->nodesToBrowse.size() || response->results.size() != 1) {
            SetFailed("Browsing failed: received invalid response-2.");
        } else if (response->results[0].references.empty()) {
            // A node without a parent cannot be traced to the Root folder, so its path would stay
            // incomplete and the walk fails.
            SetFailed("Browsing failed: received invalid response.");
        } else {
            // Each answer adds one level, following the first parent given. For Motor in
            // Objects/Plant the path goes from "Motor" to "Plant/Motor" to "Objects/Plant/Motor";
            // the next parent is Root, whose name is left out, and the walk down begins.
            const TEV::OpcUa::ReferenceDesciption& parent = response->results[0].references.front();
            if (parent.browseName.name != "Root") {
                startBrowsePath = fmt::format(
                    "{}/{}", TEV::OpcUa::Utils::escapeString(parent.browseName.name, charactersToEscape, '/'),
                    startBrowsePath);
                CheckBrowsePath(startBrowsePath);
            }
            // The climb ends by node id, not by name: a node elsewhere that is called "Root" is
            // left out of the path but does not stop the climb.
            if (parent.nodeId.nodeId == rootFolder()) {
                StartBrowsing();
            } else if (isBadStatus(SendInverseBrowse(parent.nodeId.nodeId, maxReferencesPerNode))) {
                SetFailed("Failed to send inverse browse request");
            } else {
                SetState(Browsing);
            }
        }
    }
    CompleteRequest(nullptr);
    return true;
}

OperationResult Browser::StartBrowsing()
{
    std::lock_guard lock(mutex);
    ClearRequestsQueue();
    auto browse = std::make_shared<BrowseRequest>();
    browse->requestedMaxReferencesPerNode = maxReferencesPerNode;
    TEV::OpcUa::BrowseDescription description(startNodeId);
    BrowseContext context;
    // Depth counts from 1 for the children of the start node, and the context carries the path
    // their own paths are built on.
    context.depth = 1;
    context.parentNodeId = startNodeId;
    context.parentBrowsePath = startBrowsePath;
    description.context = context;
    browse->nodesToBrowse.push_back(std::move(description));
    // Assigned, not added: the queues were just cleared, and the request sent here is the one the
    // walk begins with.
    pendingRequests = 1;
    const StatusCode sent = SendRequest<BrowseRequest, BrowseResponse>(browse, Completion(&Browser::OnBrowseCompleted));
    std::lock_guard statusLock(statusMutex);
    if (!isBadStatus(sent)) {
        status.state = Browsing;
        return OperationResult();
    }
    status.state = BrowseFailed;
    OperationResult result(StatusCode::BadCommunicationError, "Failed to send initial browse request");
    status.errorMessage = result.toString();
    log()->error(status.errorMessage);
    return result;
}

void Browser::QueueBrowseRequest(std::shared_ptr<BrowseRequest> request)
{
    std::lock_guard lock(mutex);
    // The completion is made when queueing, not when sending, so it belongs to the start that
    // queued the request. It also holds the transaction alive while the entry waits.
    browseRequestsQueue.emplace(std::move(request), Completion(&Browser::OnBrowseCompleted));
}

void Browser::QueueBrowseNextRequest(std::shared_ptr<BrowseNextRequest> request)
{
    std::lock_guard lock(mutex);
    browseNextRequestsQueue.emplace(std::move(request), Completion(&Browser::OnBrowseNextCompleted));
}

void Browser::ProcessRequestsQueue()
{
    std::lock_guard lock(mutex);
    const uint32_t limit = maxParallelRequests == 0 ? defaultMaxParallelRequests : maxParallelRequests;
    // Continuations go first, as the server holds a continuation point for each until it is
    // fetched. With a limit of 5, 3 requests in flight, 1 continuation and 4 browses queued, the
    // continuation and one browse are sent and 3 browses wait.
    while (!browseNextRequestsQueue.empty() && pendingRequests < limit) {
        auto [request, completion] = std::move(browseNextRequestsQueue.front());
        browseNextRequestsQueue.pop();
        ++pendingRequests;
        const StatusCode sent = SendRequest<BrowseNextRequest, BrowseNextResponse>(request, std::move(completion));
        // The request stays counted in `pendingRequests`: its completion still comes and counts it
        // off.
        if (isBadStatus(sent)) {
            std::lock_guard statusLock(statusMutex);
            log()->error("Failed to send BrowseNext request, error: {}", statusName(sent));
            status.state = BrowseFailed;
            status.errorMessage = fmt::format("FAILED to send BrowseNext request, error: [{}]", statusName(sent));
        }
    }
    while (!browseRequestsQueue.empty() && pendingRequests < limit) {
        auto [request, completion] = std::move(browseRequestsQueue.front());
        browseRequestsQueue.pop();
        ++pendingRequests;
        const StatusCode sent = SendRequest<BrowseRequest, BrowseResponse>(request, std::move(completion));
        if (isBadStatus(sent)) {
            std::lock_guard statusLock(statusMutex);
            log()->error("Failed to send Browse Reqeust to browse child nodes at {}", statusName(sent));
            status.state = BrowseFailed;
            status.errorMessage = fmt::format("FAILED to send Browse request, error: [{}]", statusName(sent));
        }
    }
}

// Changes the state and its message, nothing else. Requests in flight still complete, but their
// handlers see that the walk is no longer browsing and file nothing.
void Browser::SetFailed(const std::string& message)
{
    std::lock_guard statusLock(statusMutex);
    status.state = BrowseFailed;
    status.errorMessage = message;
}

void Browser::CompleteRequest(const char* handlerName)
{
    std::shared_ptr<TEV::PythonRunner> runner;
    std::shared_ptr<TEV::PythonRunner::Cancellation> cancellation;
    {
        std::lock_guard lock(mutex);
        std::lock_guard statusLock(statusMutex);
        // Done only when nothing is in flight, nothing waits to be sent and no page waits for its
        // scripts.
        const bool queued = !browseRequestsQueue.empty() || !browseNextRequestsQueue.empty();
        // Handlers lower their own count before calling this, so the last one finds zero. While
        // work remains, `runner` stays null and no runs are ended.
        if (pendingRequests == 0 && pagesWithScripts == 0 && !queued) {
            // A failed walk keeps its state and message here; just a running or a cancelling one
            // moves to its final state.
            if (status.state == Browsing) {
                status.state = BrowseCompleted;
                log()->info("Browsing completed.");
            } else if (status.state == Canceling) {
                status.state = Canceled;
                log()->info("Browsing cancelled.");
            }
            runner = pythonRunner;
            cancellation = scriptCancellation;
        }
        // The message stays set after a failure, so requests that complete later log it again.
        if (!status.errorMessage.empty()) {
            if (handlerName != nullptr) {
                log()->error("Browser::{}: failed with error [{}].", handlerName, status.errorMessage);
            } else {
                log()->error(status.errorMessage);
            }
        }
    }
    // The walk runs no more scripts: whatever they left ends with their host. Outside the
    // transaction's locks, as the runner takes its own.
    if (runner) {
        runner->EndRuns(cancellation);
    }
}

} // namespace TEV::kzl
