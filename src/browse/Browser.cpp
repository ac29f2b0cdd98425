#include "browse/Browser.h"

#include <opcua/runtime/ThreadName.h>

#include "browse/PythonRunner.h"
#include "configuration/GlobalConfig.h"
#include "core/NamedLogger.h"

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <list>

namespace TEV::kzl {

using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

const std::set<char> Browser::charactersToEscape{'/'};

namespace {

// Set once the first transaction of the process has set up the "browser" logger.
std::atomic<bool> browserLoggerReady{false};

constexpr const char* browserLoggerName = "browser";
constexpr std::chrono::seconds disconnectWait{15};

// The threads that end the sessions of released transactions. Each holds its connection until the
// session is closed; the process joins them on its way out, before the library's own process-wide
// objects (made before the first connection, so ended after this holder) go.
class EndingConnections {
public:
    static EndingConnections& instance()
    {
        static EndingConnections holder;
        return holder;
    }

    void add(std::shared_ptr<TEV::OpcUa::Connection> connection, uint32_t transactionId)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([ending = std::move(connection), transactionId, done]() mutable {
            TEV::OpcUa::Utils::setThreadName("browse-end");
            try {
                auto disconnected = ending->disconnect(false, true, &TEV::OpcUa::Connection::handleConnectDisconnect);
                // Bounded: the process waits for these threads on its way out.
                if (!ending->waitForDisconnection(disconnected, disconnectWait)) {
                    namedLogger(browserLoggerName)
                        ->error("The session of the transaction {} did not close within {} s; the connection is "
                                "released.",
                                transactionId, disconnectWait.count());
                }
            } catch (const std::exception& error) {
                namedLogger(browserLoggerName)
                    ->error("Failed to disconnect, transaction id = {}: {}", transactionId, error.what());
            } catch (const OperationResult& error) {
                namedLogger(browserLoggerName)
                    ->error("Failed to disconnect, transaction id = {}: {}", transactionId, error.toString());
            }
            ending.reset();
            done->store(true);
        });
        std::lock_guard lock(mutex);
        // Threads that have finished are joined here, so the list stays short.
        for (auto entry = threads.begin(); entry != threads.end();) {
            if (entry->second->load()) {
                entry->first.join();
                entry = threads.erase(entry);
            } else {
                ++entry;
            }
        }
        threads.emplace_back(std::move(thread), std::move(done));
    }

    ~EndingConnections()
    {
        std::lock_guard lock(mutex);
        for (auto& entry : threads) {
            entry.first.join();
        }
    }

private:
    EndingConnections() = default;

    std::mutex mutex;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
};

} // namespace

std::string Browser::BrowseStatus::GetStateAsString(bool includeScriptsState) const
{
    std::string text;
    switch (state) {
    case Created:
        text = "Created";
        break;
    case Browsing:
        text = "Browsing";
        break;
    case BrowseCompleted:
        text = "Browse Completed";
        break;
    case Canceling:
        text = "Canceling";
        break;
    case Canceled:
        text = "Canceled";
        break;
    case BrowseFailed:
        text = "Failed";
        break;
    case Adding:
        text = "Adding/Updating Variables";
        break;
    case Added:
        text = "Add/Update Variables Completed";
        break;
    case FailedToAdd:
        text = "Failed To Add/Update Variables";
        break;
    case Closed:
        text = "Closed";
        break;
    default:
        text = "Unknown";
        break;
    }
    if (includeScriptsState && runningScriptsCounter > 0) {
        text +=
            fmt::format(", running {} Python script{}.", runningScriptsCounter, runningScriptsCounter >= 2 ? "s" : "");
    }
    return text;
}

Browser::Browser(uint32_t transactionId, spdlog::level::level_enum logLevel)
    : transactionId(transactionId), logLevel(logLevel)
{
    InitLogger(logLevel);
}

void Browser::InitLogger(spdlog::level::level_enum level)
{
    if (browserLoggerReady.exchange(true)) {
        return;
    }
    const std::filesystem::path folder = std::filesystem::path(globalConfig.getAppLogFileName()).parent_path();
    const std::string fileName = fmt::format("{}/{}", folder.string(), "browser-log.txt");
    try {
        if (!folder.empty()) {
            std::filesystem::create_directories(folder);
        }
        auto logger = spdlog::get(browserLoggerName);
        if (!logger) {
            logger = spdlog::rotating_logger_mt(browserLoggerName, fileName, 16777216, 10, false);
        }
        // Only this logger's lines: the program's other loggers keep their own format.
        logger->set_pattern("[%D %H:%M:%S.%e] [%t] [%l] %v");
        logger->set_level(level);
        logger->flush_on(spdlog::level::warn);
        logger->critical("Browser initialized, transaction id = {}.", transactionId);
    } catch (const std::exception& error) {
        namedLogger("app")->error("Failed to create the browse log file [{}]: {}", fileName, error.what());
    }
}

std::shared_ptr<spdlog::logger> Browser::log() const { return namedLogger(browserLoggerName); }

Browser::~Browser()
{
    // The start thread holds the transaction until its very end: when the last pointer goes on
    // another thread, the start thread has nothing left to do but to return.
    if (startThread && startThread->joinable()) {
        if (startThread->get_id() == std::this_thread::get_id()) {
            startThread->detach();
        } else {
            startThread->join();
        }
    }
    if (scriptWorker) {
        {
            std::lock_guard lock(scriptWorker->mutex);
            scriptWorker->stopping = true;
        }
        scriptWorker->wake.notify_all();
        // Every queued page holds the transaction, so the worker has nothing left but to return;
        // on the worker itself (its last page released the transaction) it is left to do so.
        if (scriptWorkerThread->get_id() == std::this_thread::get_id()) {
            scriptWorkerThread->detach();
        } else if (scriptWorkerThread->joinable()) {
            scriptWorkerThread->join();
        }
    }
    {
        std::lock_guard statusLock(statusMutex);
        pythonRunner.reset();
    }
    ClearRequestsQueue();
    if (connection) {
        // The last pointer may go inside a completion handler on the library's callback pool, or
        // on the start thread: waiting there for the disconnect could wait for that very pool.
        // A thread of its own ends the session and lets the connection go.
        EndingConnections::instance().add(std::move(connection), transactionId);
    }
    log()->critical("Browser is deleted, transaction id = {}, server id = {}.", transactionId, serverId);
}

uint32_t Browser::GetTransactionId()
{
    std::lock_guard statusLock(statusMutex);
    return transactionId;
}

OperationResult Browser::Cancel()
{
    std::lock_guard lock(mutex);
    ClearRequestsQueue();
    std::shared_ptr<TEV::PythonRunner> runner;
    {
        std::lock_guard statusLock(statusMutex);
        if (status.state != Browsing) {
            log()->info("Invalid state: received cancel request when browsing is not in progress.");
            return OperationResult(StatusCode::BadInvalidState);
        }
        status.state = Canceling;
        log()->info("Canceling browsing...");
        runner = pythonRunner;
    }
    // The running script stops now, not at its time limit; the pages still waiting run none.
    if (runner) {
        runner->Cancel(scriptCancellation);
    }
    return OperationResult();
}

Browser::BrowseStatus Browser::GetStatus()
{
    std::lock_guard statusLock(statusMutex);
    return status;
}

std::string Browser::getFullStatus()
{
    std::shared_ptr<TEV::PythonRunner> runner;
    std::string text;
    {
        std::lock_guard statusLock(statusMutex);
        text = status.GetStateAsString(true);
        runner = pythonRunner;
    }
    if (runner) {
        const std::string runnerStatus = runner->GetStatus();
        if (!runnerStatus.empty()) {
            return fmt::format("{}. {}", text, runnerStatus);
        }
    }
    return text;
}

Browser::State Browser::GetState()
{
    std::lock_guard statusLock(statusMutex);
    return status.state;
}

void Browser::SetState(const State& state)
{
    std::lock_guard statusLock(statusMutex);
    status.state = state;
}

void Browser::SetAddedVariables(uint32_t count)
{
    std::lock_guard statusLock(statusMutex);
    status.addedVariables = count;
}

void Browser::SetUpdatedVariables(uint32_t count)
{
    std::lock_guard statusLock(statusMutex);
    status.updatedVariables = count;
}

void Browser::SetDeletedVariables(uint32_t count)
{
    std::lock_guard statusLock(statusMutex);
    status.deletedVariables = count;
}

std::vector<LoggingVariable> Browser::GetVariablesToAdd()
{
    std::lock_guard lock(mutex);
    return variablesToAdd;
}

std::vector<LoggingVariable> Browser::GetVariablesToUpdate()
{
    std::lock_guard lock(mutex);
    return variablesToUpdate;
}

std::vector<uint32_t> Browser::GetVariablesToDelete()
{
    std::lock_guard lock(mutex);
    return std::vector<uint32_t>(variablesToDelete.begin(), variablesToDelete.end());
}

void Browser::SetMaxDepth(uint16_t depth) { maxDepth = depth; }

void Browser::SetVariableGroups(const std::map<uint32_t, VariableGroup>& groups)
{
    std::lock_guard lock(mutex);
    variableGroups = groups;
}

void Browser::SetExistingLoggingVariables(const std::vector<LoggingVariable>& variables)
{
    existingVariables.clear();
    for (const LoggingVariable& variable : variables) {
        existingVariables.emplace(variable.opcNodeId, variable);
    }
}

void Browser::ClearRequestsQueue()
{
    std::lock_guard lock(mutex);
    browseRequestsQueue = {};
    browseNextRequestsQueue = {};
}

void CheckBrowsePath(std::string& path)
{
    static const std::string prefix = "undefined/Objects";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        path.replace(0, prefix.size(), "Objects");
    }
}

} // namespace TEV::kzl
