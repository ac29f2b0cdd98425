#include "browse/PythonRunner.h"

#include <opcua/runtime/ThreadName.h>

#include "browse/PythonInterpreterSupport.h"
#include "core/Helper.h"

#include <fmt/format.h>

#include <limits>

namespace TEV {

using PythonSupport::logger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* refusedText = "PythonRunner is stopped or not initialized.";
constexpr const char* busyText = "PythonRunner is busy with a script that exceeded its time limit.";
constexpr const char* cancelledText = "Script run cancelled.";
// A run that was interrupted and has not stopped a second later is taken as stuck in a call that
// never looks at the interpreter's signals.
constexpr auto stuckAfter = std::chrono::seconds(1);
// Interruptions repeat this often until the run has ended.
constexpr auto interruptionInterval = std::chrono::milliseconds(100);

bool switchedOn(const std::string& value) { return value == "1" || value == "ON"; }

int64_t nanosecondsOf(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

uint32_t scriptTimeLimitFromEnvironment()
{
    const std::string text = kzl::Helper::getEnvironmentVariable(
        "KZL_PYTHON_SCRIPT_TIMEOUT", std::to_string(PythonRunner::defaultScriptTimeLimitSeconds), true);
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<uint32_t>(std::stoul(text));
    }
    logger("app")->warn("PythonRunner: KZL_PYTHON_SCRIPT_TIMEOUT [{}] is no number of seconds, using {} s.", text,
                        PythonRunner::defaultScriptTimeLimitSeconds);
    return PythonRunner::defaultScriptTimeLimitSeconds;
}

// The script host's limits that the environment may change: KZL_PYTHON_SCRIPT_MEMORY_MB, the
// megabytes of address space a host may take, and KZL_PYTHON_SCRIPT_USER, the user it runs as
// when the service runs as root.
ScriptHostLimits hostLimitsFromEnvironment()
{
    ScriptHostLimits limits;
    const std::string memory = kzl::Helper::getEnvironmentVariable(
        "KZL_PYTHON_SCRIPT_MEMORY_MB", std::to_string(ScriptHostLimits::defaultMemoryMegabytes), true);
    if (!memory.empty() && memory.size() <= 7 && memory.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(memory) > 0) {
        limits.memoryMegabytes = std::stoul(memory);
    } else {
        logger("app")->warn("PythonRunner: KZL_PYTHON_SCRIPT_MEMORY_MB [{}] is no number of megabytes, using {}.",
                            memory, ScriptHostLimits::defaultMemoryMegabytes);
    }
    limits.user = kzl::Helper::getEnvironmentVariable("KZL_PYTHON_SCRIPT_USER", ScriptHostLimits::defaultUser, true);
    return limits;
}

PythonRunner::RunResult refusal(const std::string& text)
{
    PythonRunner::RunResult result;
    result.printOutput = text;
    return result;
}

} // namespace

std::recursive_mutex PythonRunner::mutex;

std::shared_ptr<PythonRunner> PythonRunner::GetInstance(const std::vector<std::string>&, const std::string&, uint16_t)
{
    static const std::shared_ptr<PythonRunner> instance = std::make_shared<PythonRunner>();
    return instance;
}

PythonRunner::PythonRunner()
{
    // Touching the logger registry here makes it outlive the process-wide runner, whose
    // destruction still logs.
    logger("app");
    startDebugger = switchedOn(kzl::Helper::getEnvironmentVariable("KZL_PYTHON_START_DEBUGGER", "0"));
    waitForDebugClientConnection = switchedOn(kzl::Helper::getEnvironmentVariable("KZL_PYTHON_WAIT_FOR_CLIENT", "0"));
    scriptTimeLimitSeconds = scriptTimeLimitFromEnvironment();
    hostLimits = hostLimitsFromEnvironment();
}

PythonRunner::~PythonRunner() { Clean(); }

bool PythonRunner::needToInitialize() const { return !isInitialized; }

std::string PythonRunner::Initialize(const std::vector<std::string>& modules, const std::string& debugHost,
                                     uint16_t debugPort)
{
    std::shared_future<RunResult> outcome;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (stopFlag) {
            return refusedText;
        }
        if (!isInitialized.exchange(true)) {
            initializeResult = "Not Initialized";
            modulesToImportAtInit = modules;
            // The debugger attaches to this process's interpreter; otherwise scripts run in the host.
            inHost = !startDebugger && !scriptHostProgram().empty();
            setDebugEndpoint(debugHost.empty() ? defaultDebugHost : debugHost, debugPort);
            PythonTask task;
            task.isInitialization = true;
            task.script = "Init";
            initializationFuture = task.prom.get_future().share();
            tasks.push(std::move(task));
            scanThread = std::make_shared<std::thread>(&PythonRunner::workerLoop, this);
        }
        outcome = initializationFuture;
    }
    return outcome.get().returnedValue;
}

std::string PythonRunner::GetInitializationResult() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return initializeResult;
}

PythonRunner::RunResult PythonRunner::RunScript(const std::string& script, const std::string& virtualScriptFileName,
                                                const std::string& arg)
{
    return RunCancellableScript(script, virtualScriptFileName, arg, nullptr);
}

PythonRunner::RunResult PythonRunner::RunCancellableScript(const std::string& script,
                                                           const std::string& virtualScriptFileName,
                                                           const std::string& arg,
                                                           std::shared_ptr<Cancellation> cancellation)
{
    PythonTask task;
    task.script = script;
    task.virtualScriptFileName = virtualScriptFileName;
    task.arg = arg;
    task.usesSharedGlobals = true;
    task.cancellation = std::move(cancellation);
    auto progress = task.progress;
    auto taskCancellation = task.cancellation;
    return waitForRun(RunPyhtonScript(std::move(task)), progress, taskCancellation);
}

PythonRunner::RunResult PythonRunner::RunScript(const std::string& script, const std::string& virtualScriptFileName,
                                                const std::string& arg, const GlobalVariables& globalVariables,
                                                std::shared_ptr<Cancellation> cancellation)
{
    PythonTask task;
    task.script = script;
    task.virtualScriptFileName = virtualScriptFileName;
    task.arg = arg;
    task.globalVariables = globalVariables;
    task.cancellation = std::move(cancellation);
    auto progress = task.progress;
    auto taskCancellation = task.cancellation;
    return waitForRun(RunPyhtonScript(std::move(task)), progress, taskCancellation);
}

void PythonRunner::Cancel(const std::shared_ptr<Cancellation>& cancellation)
{
    if (!cancellation || cancellation->cancelled.exchange(true)) {
        return;
    }
    cancellation->cancelledAt = nanosecondsOf(Clock::now());
    {
        // Queued runs of the caller are answered now.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        std::queue<PythonTask> kept;
        while (!tasks.empty()) {
            if (tasks.front().cancellation == cancellation) {
                tasks.front().prom.set_value(refusal(cancelledText));
            } else {
                kept.push(std::move(tasks.front()));
            }
            tasks.pop();
        }
        tasks.swap(kept);
    }
    std::lock_guard<std::mutex> lock(watchdogMutex);
    if (watchedRunActive && watchedRunCancellation == cancellation) {
        watchedRunCancelled = true;
        watchdogConditionVariable.notify_all();
    }
}

std::future<PythonRunner::RunResult> PythonRunner::RunPyhtonScript(PythonTask task)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto future = task.prom.get_future();
    if (stopFlag || !initialized) {
        task.prom.set_value(refusal(refusedText));
    } else if (task.cancellation && task.cancellation->cancelled) {
        task.prom.set_value(refusal(cancelledText));
    } else if (overrunning) {
        task.prom.set_value(refusal(busyText));
    } else {
        tasks.push(std::move(task));
        logger("console")->debug("PythonRunner: added task to the queue, there are {} tasks now.", tasks.size());
        stateConditionVariable.notify_all();
    }
    return future;
}

PythonRunner::RunResult PythonRunner::waitForRun(std::future<RunResult> future,
                                                 const std::shared_ptr<TaskProgress>& progress,
                                                 const std::shared_ptr<Cancellation>& cancellation)
{
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        // The run is stuck where the interpreter cannot interrupt it; its result, when it comes,
        // goes nowhere.
        const int64_t now = nanosecondsOf(Clock::now());
        const int64_t deadline = progress->callerDeadline;
        if (deadline != 0 && now > deadline) {
            RunResult result;
            result.returnedValue = "Exception happened: " + timeLimitMessage();
            return result;
        }
        const int64_t cancelledAt = cancellation ? cancellation->cancelledAt.load() : 0;
        if (cancelledAt != 0 &&
            now > cancelledAt + std::chrono::duration_cast<std::chrono::nanoseconds>(callerWaitMargin).count()) {
            RunResult result;
            result.returnedValue = std::string("Exception happened: ") + cancelledText;
            return result;
        }
    }
    return future.get();
}

void PythonRunner::SetGlobalVariable(const std::string& key, const std::string& value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    mapGlobalVariables[key] = value;
}

std::string PythonRunner::GetGlobalVariable(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto found = mapGlobalVariables.find(key);
    return found == mapGlobalVariables.end() ? std::string() : found->second;
}

void PythonRunner::ClearGlobalVariables()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    mapGlobalVariables.clear();
}

void PythonRunner::setDebugEndpoint(const std::string& host_name, uint16_t port_number)
{
    std::lock_guard<std::mutex> lock(debuggerStateMutex);
    debugHostName = host_name;
    debugPortNumber = port_number;
}

std::string PythonRunner::getStatus() const
{
    std::lock_guard<std::mutex> lock(debuggerStateMutex);
    std::string status;
    if (isDebuggerListening) {
        status = fmt::format("Debugger is listening on {}:{}.", debugHostName, debugPortNumber);
    }
    return status + " " + debuggerState;
}

bool PythonRunner::getIsDebuggerListening() const { return isDebuggerListening; }

std::string PythonRunner::getDebuggerState() const
{
    std::lock_guard<std::mutex> lock(debuggerStateMutex);
    return debuggerState;
}

void PythonRunner::setScriptTimeLimit(uint32_t seconds) { scriptTimeLimitSeconds = seconds; }

uint32_t PythonRunner::getScriptTimeLimit() const { return scriptTimeLimitSeconds; }

std::string PythonRunner::timeLimitMessage() const
{
    return fmt::format("Script run exceeded the time limit of {} s.", scriptTimeLimitSeconds.load());
}

std::string PythonRunner::Clean()
{
    stopFlag = true;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        stateConditionVariable.notify_all();
    }
    std::lock_guard<std::mutex> joinLock(joinMutex);
    if (scanThread && scanThread->joinable() && scanThread->get_id() != std::this_thread::get_id()) {
        scanThread->join();
    }
    return {};
}

void PythonRunner::refuseQueuedTasksWhileOverrunning(const std::string& reason)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (overrunning) {
        refuseQueuedTasks(reason);
    }
}

void PythonRunner::refuseQueuedTasks(const std::string& reason)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    while (!tasks.empty()) {
        tasks.front().prom.set_value(refusal(reason));
        tasks.pop();
    }
}

void PythonRunner::workerLoop()
{
    // In the service the worker hands the scripts to the script host; in the host it runs them.
    TEV::OpcUa::Utils::setThreadName(inHost ? "python" : "script-host");
    if (!inHost) {
        logger("app")->info("Python Runner: starting worker thread");
    }
    while (!stopFlag) {
        {
            std::unique_lock<std::recursive_mutex> lock(mutex);
            stateConditionVariable.wait_for(lock, std::chrono::milliseconds(1000),
                                            [this] { return !tasks.empty() || stopFlag; });
        }
        ProcessTaskQueue();
        std::lock_guard<std::recursive_mutex> lock(mutex);
        stateConditionVariable.notify_all();
    }
    // Tasks queued before the stop still get run, so every caller has its answer.
    ProcessTaskQueue();
    CleanWorkerThread();
}

void PythonRunner::ProcessTaskQueue()
{
    std::unique_lock<std::recursive_mutex> lock(mutex);
    if (tasks.empty()) {
        return;
    }
    if (tasks.front().isInitialization) {
        PythonTask task = std::move(tasks.front());
        tasks.pop();
        const std::vector<std::string> modules = modulesToImportAtInit;
        std::string host;
        uint16_t port = 0;
        {
            std::lock_guard<std::mutex> stateLock(debuggerStateMutex);
            host = debugHostName;
            port = debugPortNumber;
        }
        lock.unlock();
        const std::string text =
            inHost ? initializeHost(modules, host, port) : InitializeWorkerThread(modules, host, port);
        lock.lock();
        initializeResult = text;
        if (!text.empty()) {
            logger("app")->critical("Python Runner: failed to initialize, error: [{}]", text);
        }
        RunResult result;
        result.succeeded = text.empty() && initialized;
        result.returnedValue = text;
        task.prom.set_value(result);
    }
    if (!initialized) {
        while (!tasks.empty()) {
            tasks.front().prom.set_value(refusal(refusedText));
            tasks.pop();
        }
        return;
    }
    if (tasks.empty()) {
        return;
    }
    lock.unlock();

    acquireInterpreter();
    waitForDebugClient();
    while (true) {
        lock.lock();
        if (tasks.empty()) {
            lock.unlock();
            break;
        }
        logger("app")->trace("Python Runner: running script 1 of {}", tasks.size());
        PythonTask task = std::move(tasks.front());
        tasks.pop();
        if (task.cancellation && task.cancellation->cancelled) {
            task.prom.set_value(refusal(cancelledText));
            lock.unlock();
            continue;
        }
        if (task.usesSharedGlobals) {
            task.globalVariables = mapGlobalVariables;
        }
        lock.unlock();
        runTask(task);
    }
    releaseInterpreter();

    lock.lock();
    stateConditionVariable.notify_all();
}

void PythonRunner::runTask(PythonTask& task)
{
    RunResult result;
    try {
        result = inHost ? executeInHost(task) : ExecuteScript(task);
    } catch (const std::exception& error) {
        logger("app")->error("PythonRunner: script {} failed: {}", task.virtualScriptFileName, error.what());
        result = RunResult{};
        result.returnedValue = std::string("Exception happened: ") + error.what();
    }
    if (task.usesSharedGlobals && result.succeeded) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (const auto& [key, value] : result.globalVariables) {
            if (mapGlobalVariables.count(key) != 0) {
                mapGlobalVariables[key] = value;
            }
        }
    }
    task.prom.set_value(std::move(result));
    if (inHost && !stopFlag && hostChannel < 0) {
        // The host was killed or ended during the run: the next run finds a fresh one ready.
        const std::string started = startHost();
        if (!started.empty()) {
            logger("app")->error("PythonRunner: the script host could not be started again: {}", started);
        }
    }
}

void PythonRunner::waitForDebugClient()
{
    if (!startDebugger || !waitForDebugClientConnection || isDebugClientConnected) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(debuggerStateMutex);
        debuggerState = "Waiting for debug client connection";
    }
    for (int poll = 0; poll < 600 && !stopFlag; ++poll) {
        if (isDebugClientAttachedNow()) {
            isDebugClientConnected = true;
            std::lock_guard<std::mutex> lock(debuggerStateMutex);
            debuggerState = "Debug client connected";
            return;
        }
        releaseInterpreter();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        acquireInterpreter();
    }
}

// ---- Time limit and cancel ----

void PythonRunner::beginWatchedRun(const PythonTask& task, uint32_t limitSeconds)
{
    const auto now = Clock::now();
    task.progress->callerDeadline = limitSeconds == 0
                                        ? std::numeric_limits<int64_t>::max()
                                        : nanosecondsOf(now + std::chrono::seconds(limitSeconds) + callerWaitMargin);
    std::lock_guard<std::mutex> lock(watchdogMutex);
    watchedRunActive = true;
    ++watchedRunId;
    watchedRunLimitSeconds = limitSeconds;
    watchedRunInterruptions = 0;
    watchedRunStart = now;
    watchedRunCancellation = task.cancellation;
    // A cancel that came between the queue and here.
    watchedRunCancelled = task.cancellation && task.cancellation->cancelled;
    watchdogConditionVariable.notify_all();
}

PythonRunner::Interruption PythonRunner::endWatchedRun()
{
    Interruption reason = Interruption::None;
    {
        std::lock_guard<std::mutex> lock(watchdogMutex);
        watchedRunActive = false;
        watchedRunCancellation.reset();
        if (watchedRunInterruptions > 0) {
            reason = static_cast<Interruption>(wantedInterruption.load());
        }
        // A signal still on its way finds nothing to interrupt.
        wantedInterruption = 0;
    }
    if (reason != Interruption::None) {
        // The worker holds the interpreter lock: the trace function that stops every event goes.
        // (A run that was not interrupted keeps a debugger's.)
        PyEval_SetTrace(nullptr, nullptr);
    }
    {
        // Under the queue's lock, so that a refusal of queued runs that the watchdog decided on
        // while this run was active cannot reach runs queued after it ended.
        std::lock_guard<std::recursive_mutex> queueLock(mutex);
        overrunning = false;
    }
    return reason;
}

std::string PythonRunner::interruptionMessage(Interruption reason) const
{
    return reason == Interruption::Cancel ? std::string(cancelledText) : timeLimitMessage();
}

void PythonRunner::watchdogLoop()
{
    TEV::OpcUa::Utils::setThreadName("script-limit");
    std::unique_lock<std::mutex> lock(watchdogMutex);
    while (!watchdogStop) {
        if (!watchedRunActive || (watchedRunLimitSeconds == 0 && !watchedRunCancelled)) {
            watchdogConditionVariable.wait(lock);
            continue;
        }
        // First at the limit or the cancel, then again and again until the run has ended.
        const auto now = Clock::now();
        Clock::time_point due =
            watchedRunCancelled ? now : watchedRunStart + std::chrono::seconds(watchedRunLimitSeconds);
        if (watchedRunInterruptions > 0) {
            due = std::max(due, watchedRunFirstInterruption + interruptionInterval * watchedRunInterruptions);
        }
        if (now < due) {
            watchdogConditionVariable.wait_until(lock, due);
            continue;
        }
        const uint32_t interruptions = ++watchedRunInterruptions;
        if (interruptions == 1) {
            watchedRunFirstInterruption = now;
            wantedInterruption = static_cast<int>(watchedRunCancelled ? Interruption::Cancel : Interruption::TimeLimit);
        } else if (watchedRunCancelled && wantedInterruption == static_cast<int>(Interruption::TimeLimit)) {
            // Cancelled while the time limit's interruption was on its way: the cancel is the news.
            wantedInterruption = static_cast<int>(Interruption::Cancel);
        }
        const bool cancelled = watchedRunCancelled;
        // Still running a second after the first interruption: stuck in a call that never looks
        // at the interpreter's signals. Nobody should queue behind it meanwhile.
        const bool stuck = now - watchedRunFirstInterruption >= stuckAfter && !overrunning.exchange(true);
        signalWorker();
        lock.unlock();
        if (interruptions == 1) {
            logger("app")->error("PythonRunner: {} Interrupting it.",
                                 cancelled ? std::string(cancelledText) : timeLimitMessage());
        } else if (stuck) {
            logger("app")->error("PythonRunner: the interrupted script does not stop; refusing runs until it returns.");
            refuseQueuedTasksWhileOverrunning(busyText);
        }
        lock.lock();
    }
}

void PythonRunner::stopWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(watchdogMutex);
        watchdogStop = true;
        watchdogConditionVariable.notify_all();
    }
    if (watchdogThread.joinable()) {
        // The watchdog may be waiting for the interpreter lock.
        Py_BEGIN_ALLOW_THREADS watchdogThread.join();
        Py_END_ALLOW_THREADS
    }
}

void PythonRunner::acquireInterpreter()
{
    if (savedThreadState != nullptr) {
        PyEval_RestoreThread(static_cast<PyThreadState*>(savedThreadState));
        savedThreadState = nullptr;
    }
}

void PythonRunner::releaseInterpreter()
{
    if (savedThreadState == nullptr && Py_IsInitialized()) {
        savedThreadState = PyEval_SaveThread();
    }
}

} // namespace TEV
