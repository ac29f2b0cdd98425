/*
 * Runs Python scripts one after another on a single worker thread, either in this process's
 * interpreter or through the script host client. A caller queues a ScriptTask holding a promise
 * and polls the matching future, while the worker takes tasks from the front, runs them and keeps
 * the promise. `mutex` guards the queue, the shared global variables and the start's outcome, and
 * is released while a script runs. Runs are accepted once Initialize has succeeded and until Clean
 * sets stopFlag; outside that span they are answered with a refusal.
 */
#include "browse/PythonRunner.h"

#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/ThreadName.h>

#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace TEV {

namespace {

using RunnerClock = std::chrono::steady_clock;

constexpr const char* refusedText = "PythonRunner is stopped or not initialized.";
constexpr const char* busyText = "PythonRunner is busy with a script that exceeded its time limit.";

std::shared_ptr<spdlog::logger> runnerLogger(const char* name) { return kzl::namedLogger(name); }

uint32_t scriptTimeLimitFromEnvironment()
{
    const std::string text = kzl::Helper::getEnvironmentVariable(
        "KZL_PYTHON_SCRIPT_TIMEOUT", std::to_string(PythonRunner::defaultScriptTimeLimitSeconds), true);
    // At most nine digits are accepted, so the largest value, 999999999, fits uint32_t and
    // std::stoul cannot throw. "0" passes and means no limit; "-5", "1.5" and an empty text fall
    // through to the default.
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<uint32_t>(std::stoul(text));
    }
    runnerLogger("app")->warn("PythonRunner: KZL_PYTHON_SCRIPT_TIMEOUT [{}] is no number of seconds, using {} s.", text,
                              PythonRunner::defaultScriptTimeLimitSeconds);
    return PythonRunner::defaultScriptTimeLimitSeconds;
}

PythonRunner::RunResult refusal(const std::string& text)
{
    // A refusal carries its text in printOutput, whereas the time limit and cancel answers that
    // waitForRun builds itself carry theirs in returnedValue.
    PythonRunner::RunResult result;
    result.printOutput = text;
    return result;
}

} // namespace

// Initialize reads the program once to choose between host and in-process interpreter, so setting
// it later does not change the mode of a runner that has started.
void PythonRunner::SetScriptHostProgram(const std::string& path) { ScriptHostClient::setProgram(path); }

std::string PythonRunner::ScriptHostProgram() { return ScriptHostClient::program(); }

std::shared_ptr<PythonRunner> PythonRunner::GetInstance()
{
    static const std::shared_ptr<PythonRunner> instance = std::make_shared<PythonRunner>();
    return instance;
}

// Members are built in the order the class declares them, not in the order of this list. The time
// limit is handed to the watchdog, the interpreter and the host, and the watchdog and debugger to
// the interpreter, so keep those declared ahead of their users.
PythonRunner::PythonRunner()
    : scriptTimeLimitSeconds(scriptTimeLimitFromEnvironment()), watchdog(scriptTimeLimitSeconds, watchdogHooks()),
      interpreter(scriptTimeLimitSeconds, watchdog, debugger), host(scriptTimeLimitSeconds, stopFlag, stopDeadline)
{
    // Touching the logger registry here makes it outlive the process-wide runner, whose
    // destruction still logs.
    runnerLogger("app");
}

// Joins the worker before the members go away; destroying a std::thread that is still joinable
// would end the process.
PythonRunner::~PythonRunner() { Clean(); }

ScriptWatchdog::Hooks PythonRunner::watchdogHooks()
{
    ScriptWatchdog::Hooks hooks;
    hooks.interrupt = [this] { interpreter.signalWorker(); };
    // True just for the call that turns the flag on: exchange returns the old value, so a second
    // call while the flag is set gives false.
    hooks.markOverrunning = [this] { return !overrunning.exchange(true); };
    hooks.refuseQueuedWhileOverrunning = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        // A run that has ended since leaves the queue alone.
        if (overrunning) {
            refuseQueuedTasks(busyText);
        }
    };
    hooks.clearOverrunning = [this] {
        // Under the queue's lock, so that a refusal of queued runs that the watchdog decided on
        // while this run was active cannot reach runs queued after it ended.
        std::lock_guard<std::mutex> lock(mutex);
        overrunning = false;
    };
    return hooks;
}

// Turns false with the first Initialize that gets past the stop check and stays so even when that
// start fails; a failed start is not tried again.
bool PythonRunner::NeedToInitialize() const { return !initializeRequested; }

// The first caller queues the start and creates the worker. Later callers have their arguments
// ignored, wait for the same shared future and get the same text.
std::string PythonRunner::Initialize(const std::vector<std::string>& modules, const std::string& debugHost,
                                     uint16_t debugPort)
{
    std::shared_future<RunResult> outcome;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopFlag) {
            return refusedText;
        }
        if (!initializeRequested.exchange(true)) {
            initializeResult = "Not Initialized";
            modulesToImportAtInit = modules;
            // The debugger attaches to this process's interpreter; otherwise scripts run in the host.
            inHost = !debugger.switchedOn() && !ScriptHostProgram().empty();
            debugger.setEndpoint(debugHost.empty() ? defaultDebugHost : debugHost, debugPort);
            ScriptTask task;
            task.isInitialization = true;
            task.script = "Init";
            initializationFuture = task.prom.get_future().share();
            // Queued before the thread exists, but the worker cannot look at the queue until this
            // function gives up the mutex.
            tasks.push_back(std::move(task));
            try {
                workerThread = std::thread(&PythonRunner::workerLoop, this);
            } catch (const std::system_error& error) {
                // Nobody else would keep the start's promise: every caller gets the reason.
                initializeResult =
                    fmt::format("the script runner's worker thread could not be started: {}", error.code().message());
                runnerLogger("app")->critical("Python Runner: failed to initialize, error: [{}]", initializeResult);
                RunResult failed;
                failed.returnedValue = initializeResult;
                // The start is the sole task here, because queueRun and EndRuns add nothing until
                // `initialized` is true, so front() is certain to be it.
                tasks.front().prom.set_value(failed);
                tasks.pop_front();
            }
        }
        outcome = initializationFuture;
    }
    // Waits with the mutex released, since initializeOnWorker has to lock it to store the outcome
    // before it keeps the promise.
    return outcome.get().returnedValue;
}

std::string PythonRunner::GetInitializationResult() const
{
    waitForStart();
    std::lock_guard<std::mutex> lock(mutex);
    return initializeResult;
}

void PythonRunner::waitForStart() const
{
    // The shared future is copied under the lock and waited for outside it, or the worker could
    // not finish the start. Without any Initialize call the copy is not valid and the wait is
    // skipped.
    std::shared_future<RunResult> start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        start = initializationFuture;
    }
    // The worker answers the start before anything else it was given, also when it is stopped.
    if (start.valid()) {
        start.wait();
    }
}

PythonRunner::RunResult PythonRunner::RunScript(const std::string& script, const std::string& virtualScriptFileName,
                                                const std::string& arg)
{
    return RunCancellableScript(script, virtualScriptFileName, arg, nullptr);
}

// Runs with the shared global variables: the worker copies them in when it takes the task, and
// runTask writes changed values back after a success.
PythonRunner::RunResult PythonRunner::RunCancellableScript(const std::string& script,
                                                           const std::string& virtualScriptFileName,
                                                           const std::string& arg,
                                                           std::shared_ptr<Cancellation> cancellation)
{
    ScriptTask task;
    task.script = script;
    task.virtualScriptFileName = virtualScriptFileName;
    task.arg = arg;
    task.usesSharedGlobals = true;
    task.cancellation = std::move(cancellation);
    // Both pointers are copied before the task is moved into the queue. Through `progress` the
    // worker tells the waiting caller its deadlines.
    auto progress = task.progress;
    auto taskCancellation = task.cancellation;
    return waitForRun(queueRun(std::move(task)), progress, taskCancellation);
}

PythonRunner::RunResult PythonRunner::RunScript(const std::string& script, const std::string& virtualScriptFileName,
                                                const std::string& arg, const GlobalVariables& globalVariables,
                                                std::shared_ptr<Cancellation> cancellation)
{
    // The caller's own variables go in and usesSharedGlobals is not set, so this run neither asks
    // for the shared ones nor asks to update them.
    ScriptTask task;
    task.script = script;
    task.virtualScriptFileName = virtualScriptFileName;
    task.arg = arg;
    task.globalVariables = globalVariables;
    task.cancellation = std::move(cancellation);
    auto progress = task.progress;
    auto taskCancellation = task.cancellation;
    return waitForRun(queueRun(std::move(task)), progress, taskCancellation);
}

PythonRunner::RunResult PythonRunner::RunScriptFromFile(const std::string& scriptFileName, const std::string& arg)
{
    std::string text;
    const int32_t length = TEV::OpcUa::Utils::readFileToString(scriptFileName, text, true);
    // The line reader closes every text with line breaks: a file of nothing else is empty.
    if (length <= 0 || text.find_first_not_of('\n') == std::string::npos) {
        RunResult result;
        result.returnedValue = "Failed to read file " + scriptFileName;
        return result;
    }
    // The script is known by its bare file name: "/opt/scripts/job.py" runs as "job.py". A read
    // failure has returned above without touching the queue.
    return RunScript(text, boost::filesystem::path(scriptFileName).filename().string(), arg);
}

void PythonRunner::Cancel(const std::shared_ptr<Cancellation>& cancellation)
{
    // The flag is set before the queue is searched. A run being queued at the same moment either
    // sees the flag in queueRun or is already in the queue for the search below, so it cannot slip
    // through. A second call for the same caller does nothing.
    if (!cancellation || cancellation->cancelled.exchange(true)) {
        return;
    }
    cancellation->cancelledAt = steadyNanoseconds(RunnerClock::now());
    {
        // Queued runs of the caller are answered now.
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(tasks, [&cancellation](ScriptTask& task) {
            // Tasks that end the caller stay queued, as the host still has to be told.
            if (task.cancellation != cancellation || task.endsCaller) {
                return false;
            }
            task.prom.set_value(refusal(ScriptRunTexts::cancelled));
            return true;
        });
    }
    // Reaches a run the worker has already taken. The mutex is free by now because the watchdog's
    // hooks lock it themselves.
    watchdog.cancel(cancellation);
}

// Does nothing when scripts run in this process, since just the host is told about callers that
// end.
void PythonRunner::EndRuns(const std::shared_ptr<Cancellation>& cancellation)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!cancellation || !inHost || !initialized || stopFlag) {
        return;
    }
    // Queued behind the caller's runs, also when they were cancelled: nobody waits for it.
    ScriptTask task;
    task.endsCaller = true;
    task.cancellation = cancellation;
    tasks.push_back(std::move(task));
    queueChanged.notify_all();
}

// Hands back a usable future in every case: a refused run's promise is kept at once, so waitForRun
// needs no separate path for it.
std::future<PythonRunner::RunResult> PythonRunner::queueRun(ScriptTask task)
{
    // A run asked for while the runner starts is queued once the start has succeeded.
    waitForStart();
    std::lock_guard<std::mutex> lock(mutex);
    auto future = task.prom.get_future();
    if (stopFlag || !initialized) {
        task.prom.set_value(refusal(refusedText));
    } else if (task.cancellation && task.cancellation->cancelled) {
        task.prom.set_value(refusal(ScriptRunTexts::cancelled));
    } else if (overrunning) {
        task.prom.set_value(refusal(busyText));
    } else {
        // Every run ahead of it, and the one the worker may be running, at most as long as its
        // limit lets it take the worker.
        const uint32_t limit = scriptTimeLimitSeconds.load();
        const auto eachAhead =
            limit == 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::seconds(queuedWaitWithoutLimitSeconds.load()))
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::seconds(limit) + callerWaitMargin + ScriptRunLimits::hostTurnAllowance);
        // The added one stands for the run the worker may hold, which is no longer in the queue.
        // With two tasks queued the factor is 3, so without a script limit and with a queued wait
        // of 60 s the deadline lies 180 s ahead.
        const auto runsAhead = static_cast<int64_t>(tasks.size()) + 1;
        task.progress->queueDeadline = steadyNanoseconds(RunnerClock::now()) + runsAhead * eachAhead.count();
        tasks.push_back(std::move(task));
        runnerLogger("console")->debug("PythonRunner: added task to the queue, there are {} tasks now.", tasks.size());
        queueChanged.notify_all();
    }
    return future;
}

// Polls every 20 ms so that it can give up on its own when a deadline passes. Giving up does not
// stop a run that has started; the worker still keeps the promise later, and dropping this future
// does not block.
PythonRunner::RunResult PythonRunner::waitForRun(std::future<RunResult> future,
                                                 const std::shared_ptr<ScriptTask::Progress>& progress,
                                                 const std::shared_ptr<Cancellation>& cancellation)
{
    const int64_t waitStart = steadyNanoseconds(RunnerClock::now());
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        const int64_t now = steadyNanoseconds(RunnerClock::now());
        const int64_t deadline = progress->callerDeadline;
        const int64_t queueDeadline = progress->queueDeadline;
        // A callerDeadline of 0 means the worker has not taken the task yet. If it takes it just
        // after that read, dropQueued finds nothing and returns false, and the caller goes on
        // waiting for the run.
        if (deadline == 0 && queueDeadline != 0 && now > queueDeadline && dropQueued(progress)) {
            // Never run: the runs ahead held the worker past what their limits allow.
            const int64_t waited = (now - waitStart) / 1000000000;
            runnerLogger("app")->error("PythonRunner: a queued run did not start within {} s; refused.", waited);
            return refusal(ScriptRunTexts::queuedTooLong(waited));
        }
        // The run is stuck where the interpreter cannot interrupt it; its result, when it comes,
        // goes nowhere.
        if (deadline != 0 && now > deadline) {
            RunResult result;
            result.returnedValue = RunResult::exceptionText(ScriptRunTexts::timeLimit(scriptTimeLimitSeconds.load()));
            return result;
        }
        // Zero stands for not cancelled. A cancelled run gets callerWaitMargin to end by itself
        // and deliver its own result before the caller leaves.
        const int64_t cancelledAt = cancellation ? cancellation->cancelledAt.load() : 0;
        if (cancelledAt != 0 &&
            now > cancelledAt + std::chrono::duration_cast<std::chrono::nanoseconds>(callerWaitMargin).count()) {
            RunResult result;
            result.returnedValue = RunResult::exceptionText(ScriptRunTexts::cancelled);
            return result;
        }
    }
    return future.get();
}

bool PythonRunner::dropQueued(const std::shared_ptr<ScriptTask::Progress>& progress)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Tasks are matched by their shared progress object, which is unique to a run. The erased
    // promise is broken, so the caller must not call get() on its future after a true result.
    return std::erase_if(tasks, [&progress](const ScriptTask& task) { return task.progress == progress; }) > 0;
}

bool PythonRunner::pastStopGrace() const
{
    // Zero means that no stop has been requested, so the grace cannot have passed.
    const int64_t deadline = stopDeadline;
    return deadline != 0 && steadyNanoseconds(RunnerClock::now()) > deadline;
}

void PythonRunner::SetGlobalVariable(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Creating a name here also opens it to write-back: runTask updates names that exist and adds
    // none.
    sharedGlobalVariables[key] = value;
}

std::string PythonRunner::GetGlobalVariable(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = sharedGlobalVariables.find(key);
    // An unknown name and a name holding the empty text give the same answer.
    return found == sharedGlobalVariables.end() ? std::string() : found->second;
}

void PythonRunner::ClearGlobalVariables()
{
    std::lock_guard<std::mutex> lock(mutex);
    sharedGlobalVariables.clear();
}

std::string PythonRunner::GetStatus() const { return debugger.status(); }

bool PythonRunner::IsDebuggerListening() const { return debugger.isListening(); }

std::string PythonRunner::GetDebuggerState() const { return debugger.state(); }

// Zero means no limit. Callers' deadlines are worked out when a run is queued and again when it is
// taken, so runs already queued keep the queue deadline they got under the old value.
void PythonRunner::SetScriptTimeLimit(uint32_t seconds) { scriptTimeLimitSeconds = seconds; }

uint32_t PythonRunner::GetScriptTimeLimit() const { return scriptTimeLimitSeconds; }

void PythonRunner::SetQueuedWaitWithoutLimit(uint32_t seconds) { queuedWaitWithoutLimitSeconds = seconds; }

uint32_t PythonRunner::GetQueuedWaitWithoutLimit() const { return queuedWaitWithoutLimitSeconds; }

std::string PythonRunner::Clean()
{
    int64_t notStopping = 0;
    // Just the first call sets the deadline, so calling Clean again does not extend the grace. It
    // is set ahead of stopFlag so that whoever sees the flag also finds a deadline.
    stopDeadline.compare_exchange_strong(notStopping,
                                         steadyNanoseconds(RunnerClock::now() + ScriptRunLimits::stopGrace));
    stopFlag = true;
    {
        // Locking before the notify closes a gap: a worker that has tested stopFlag but is not yet
        // waiting holds the mutex, so the notify comes after it has begun to wait.
        std::lock_guard<std::mutex> lock(mutex);
        queueChanged.notify_all();
    }
    // A mutex of its own lets one caller at a time test and join the thread. Holding `mutex`
    // during the join would deadlock, as the worker needs it to finish.
    std::lock_guard<std::mutex> joinLock(joinMutex);
    // A thread cannot join itself, so a call made on the worker just requests the stop.
    if (workerThread.joinable() && workerThread.get_id() != std::this_thread::get_id()) {
        workerThread.join();
    }
    return {};
}

// ---- The worker thread ----

void PythonRunner::refuseQueuedTasks(const std::string& reason)
{
    // The caller must hold `mutex`. Tasks that end a caller get an answer too, which goes nowhere
    // because no one took their future.
    while (!tasks.empty()) {
        tasks.front().prom.set_value(refusal(reason));
        tasks.pop_front();
    }
}

void PythonRunner::workerLoop()
{
    // In the service the worker hands the scripts to the script host; in the host it runs them.
    TEV::OpcUa::Utils::setThreadName(inHost ? "script-host" : "python");
    if (!inHost) {
        runnerLogger("app")->info("Python Runner: starting worker thread");
    }
    while (!stopFlag) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A wake by the one-second timeout with nothing queued is harmless, as
            // processTaskQueue returns at once on an empty queue.
            queueChanged.wait_for(lock, std::chrono::milliseconds(1000), [this] { return !tasks.empty() || stopFlag; });
        }
        processTaskQueue();
    }
    // Tasks queued before the stop still get run within the stop's grace, and the rest refused, so
    // every caller has its answer.
    processTaskQueue();
    // The interpreter and the host are started, used and stopped on this one thread.
    cleanOnWorker();
}

void PythonRunner::processTaskQueue()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (tasks.empty()) {
        return;
    }
    // The start can be at the front and nowhere else, as nothing is queued before it.
    if (tasks.front().isInitialization) {
        initializeOnWorker(lock);
    }
    if (!initialized) {
        refuseQueuedTasks(refusedText);
        return;
    }
    if (tasks.empty()) {
        return;
    }
    // runQueuedScripts locks the mutex anew for each task, and locking it twice on one thread
    // would deadlock.
    lock.unlock();
    runQueuedScripts();
}

// Expects the lock held and returns with it held, but releases it during the start so that other
// threads can use the runner's data meanwhile.
void PythonRunner::initializeOnWorker(std::unique_lock<std::mutex>& lock)
{
    ScriptTask task = std::move(tasks.front());
    tasks.pop_front();
    const std::vector<std::string> modules = modulesToImportAtInit;
    const ScriptDebugger::Endpoint endpoint = debugger.endpoint();
    lock.unlock();
    std::string text;
    bool started = false;
    if (inHost) {
        text = host.start(modules, endpoint.host, endpoint.port);
        started = text.empty();
    } else {
        text = interpreter.start(modules);
        started = interpreter.isRunning();
    }
    lock.lock();
    // Set before the promise is kept: a run waiting in queueRun wakes on the promise and then
    // tests this flag.
    initialized = started;
    initializeResult = text;
    if (!text.empty()) {
        runnerLogger("app")->critical("Python Runner: failed to initialize, error: [{}]", text);
    }
    RunResult result;
    // An in-process interpreter may be running and still have returned a text. The runner then
    // accepts scripts, although the start is logged and reported as not succeeded.
    result.succeeded = text.empty() && initialized;
    result.returnedValue = text;
    task.prom.set_value(result);
}

void PythonRunner::runQueuedScripts()
{
    if (!inHost) {
        // Acquired once for the whole drain, not per script. The loop is left by break so that the
        // release at the end is reached; a return inside it would skip that.
        interpreter.acquire();
        interpreter.waitForDebugClient(stopFlag);
    }
    while (true) {
        std::unique_lock<std::mutex> lock(mutex);
        if (tasks.empty()) {
            break;
        }
        // Checked before every task, so once the grace is over the remaining callers are refused
        // instead of waiting for more scripts.
        if (pastStopGrace()) {
            refuseQueuedTasks(refusedText);
            break;
        }
        runnerLogger("app")->trace("Python Runner: running script 1 of {}", tasks.size());
        ScriptTask task = std::move(tasks.front());
        tasks.pop_front();
        if (task.endsCaller) {
            lock.unlock();
            host.endCaller(task);
            continue;
        }
        if (task.cancellation && task.cancellation->cancelled) {
            task.prom.set_value(refusal(ScriptRunTexts::cancelled));
            continue;
        }
        // Copied when the task is taken, not when it was queued, so a run sees what the shared
        // runs ahead of it wrote back.
        if (task.usesSharedGlobals) {
            task.globalVariables = sharedGlobalVariables;
        }
        // Taken: its caller now waits for the run, which starts once a host is ready, and its
        // limit (the run's start sets the exact deadline).
        const uint32_t limit = scriptTimeLimitSeconds.load();
        // Written under the same lock that removed the task from the queue; a value other than 0
        // tells the caller that its run was taken. Without a limit the largest int64_t serves,
        // which no clock reading exceeds.
        task.progress->callerDeadline = limit == 0
                                            ? std::numeric_limits<int64_t>::max()
                                            : steadyNanoseconds(RunnerClock::now() + std::chrono::seconds(limit) +
                                                                callerWaitMargin + ScriptRunLimits::hostTurnAllowance);
        lock.unlock();
        runTask(task);
    }
    if (!inHost) {
        interpreter.release();
    }
}

void PythonRunner::runTask(ScriptTask& task)
{
    RunResult result;
    try {
        // Exceptions become a result here, because one that escaped would end the worker and leave
        // the caller's promise unkept.
        result = inHost ? host.run(task) : interpreter.execute(task);
    } catch (const std::exception& error) {
        runnerLogger("app")->error("PythonRunner: script {} failed: {}", task.virtualScriptFileName, error.what());
        result = RunResult{};
        result.returnedValue = RunResult::exceptionText(error.what());
    }
    if (task.usesSharedGlobals && result.succeeded) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [key, value] : result.globalVariables) {
            // Names the script made up are not added. With a=1 shared and a run ending with a=2
            // and b=3, a becomes 2 and b is dropped. A name cleared during the run stays gone.
            if (sharedGlobalVariables.count(key) != 0) {
                sharedGlobalVariables[key] = value;
            }
        }
    }
    // Kept after the write-back, so a caller that returns and reads a shared variable finds the
    // new value, and before the restart, so it does not wait for a new host.
    task.prom.set_value(std::move(result));
    if (inHost && !stopFlag && host.isGone()) {
        // The host was killed or ended during the run: the next run finds a fresh one ready.
        const std::string started = host.restart();
        if (!started.empty()) {
            runnerLogger("app")->error("PythonRunner: the script host could not be started again: {}", started);
        }
    }
}

void PythonRunner::cleanOnWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stopFlag is already set and queueRun and EndRuns test it under this mutex, so nothing
        // can be queued after this refusal.
        refuseQueuedTasks(refusedText);
    }
    if (inHost) {
        host.stop();
    }
    // Also called when scripts ran in the host, so it has to cope with an interpreter that was not
    // started.
    interpreter.stop();
    std::lock_guard<std::mutex> lock(mutex);
    initialized = false;
}

} // namespace TEV
