#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "browse/EmbeddedInterpreter.h"
#include "browse/ScriptDebugger.h"
#include "browse/ScriptHostClient.h"
#include "browse/ScriptTask.h"
#include "browse/ScriptWatchdog.h"

namespace TEV {

// The process's runner of Python scripts. Its worker thread takes queued tasks in order: other
// threads queue them and wait for their results. Unless the debugger is switched on
// (`ScriptDebugger`), the worker hands every run to a script host (`ScriptHostClient`), a child
// process that holds the interpreter; in the script host itself, and in debugger mode, it runs
// them in this process's `EmbeddedInterpreter`, whose runs the `ScriptWatchdog` holds to their
// time limit and cancels.
//
// Every run has a time limit (KZL_PYTHON_SCRIPT_TIMEOUT seconds, 30 by default), lifted while a
// debugger client is attached. A caller stops waiting for a run `callerWaitMargin` after its limit
// or its cancel; a run that does not stop then is refused in favour of nobody else: runs queued
// behind it are refused until it returns. A queued run is waited for as long as the runs ahead of
// it may take (each its limit, the margin and `ScriptRunLimits::hostTurnAllowance`; without a
// limit `GetQueuedWaitWithoutLimit` seconds each): one not taken by then is taken out of the queue
// and refused, so it never runs for nobody. A stop lets runs go on for `ScriptRunLimits::stopGrace`,
// then ends the running one and refuses the rest: the worker's join is bounded.
class PythonRunner {
public:
    using RunResult = ScriptRunResult;
    using Cancellation = ScriptCancellation;
    using GlobalVariables = ScriptGlobalVariables;

    static constexpr const char* defaultDebugHost = ScriptDebugger::defaultHost;
    static constexpr uint16_t defaultDebugPort = ScriptDebugger::defaultPort;
    static constexpr uint32_t defaultScriptTimeLimitSeconds = ScriptRunLimits::defaultScriptTimeLimitSeconds;
    static constexpr std::chrono::seconds callerWaitMargin = ScriptRunLimits::callerWaitMargin;
    static constexpr size_t maximumScriptOutput = ScriptRunLimits::maximumScriptOutput;
    static constexpr std::chrono::milliseconds hostKillGrace = ScriptRunLimits::hostKillGrace;

    // The script host program that runners initialised from now on start; the empty text runs
    // scripts in this process. By default the program quarvo-script-host in the folder of the
    // running program.
    static void SetScriptHostProgram(const std::string& path);
    static std::string ScriptHostProgram();

    // The process's runner.
    static std::shared_ptr<PythonRunner> GetInstance();

    PythonRunner();
    ~PythonRunner();
    PythonRunner(const PythonRunner&) = delete;
    PythonRunner& operator=(const PythonRunner&) = delete;

    bool NeedToInitialize() const;
    // Starts the worker thread, lets it initialise the interpreter (or start the script host) and
    // waits for the outcome: an empty text when scripts can run, else the error. Later calls (also
    // concurrent ones) start nothing and return the outcome of the first.
    std::string Initialize(const std::vector<std::string>& modules, const std::string& debugHost, uint16_t debugPort);
    // The outcome of the start, once a start under way has ended (empty when scripts can run).
    std::string GetInitializationResult() const;

    // Runs a script with the runner's shared global variables, which take the script's changes.
    RunResult RunScript(const std::string& script, const std::string& virtualScriptFileName, const std::string& arg);
    // The same, as one of the runs that `Cancel` with `cancellation` stops.
    RunResult RunCancellableScript(const std::string& script, const std::string& virtualScriptFileName,
                                   const std::string& arg, std::shared_ptr<Cancellation> cancellation);
    // Runs a script with global variables of its own; the result carries them back.
    RunResult RunScript(const std::string& script, const std::string& virtualScriptFileName, const std::string& arg,
                        const GlobalVariables& globalVariables, std::shared_ptr<Cancellation> cancellation = nullptr);
    // Marks the runs of `cancellation` cancelled: queued and later ones are refused, a running one
    // is interrupted. Returns at once.
    void Cancel(const std::shared_ptr<Cancellation>& cancellation);
    // The caller of `cancellation` (a walk) runs no more scripts: the script host that ran its
    // scripts ends, so that nothing they left runs on. Returns at once.
    void EndRuns(const std::shared_ptr<Cancellation>& cancellation);
    RunResult RunScriptFromFile(const std::string& scriptFileName, const std::string& arg);

    void SetGlobalVariable(const std::string& key, const std::string& value);
    std::string GetGlobalVariable(const std::string& key);
    void ClearGlobalVariables();

    std::string GetStatus() const;
    bool IsDebuggerListening() const;
    std::string GetDebuggerState() const;

    // Seconds a script may run (0: no limit). Read from KZL_PYTHON_SCRIPT_TIMEOUT at construction.
    void SetScriptTimeLimit(uint32_t seconds);
    uint32_t GetScriptTimeLimit() const;
    // With no time limit: seconds a queued run's caller waits for each run ahead of it
    // (`ScriptRunLimits::queuedWaitWithoutLimit` by default).
    void SetQueuedWaitWithoutLimit(uint32_t seconds);
    uint32_t GetQueuedWaitWithoutLimit() const;

    // Stops the worker thread after it has answered every queued task, finalises the interpreter
    // (or stops the script host) and waits for the thread's end; later runs are refused. Runs go
    // on for `ScriptRunLimits::stopGrace`; then the running one is ended and queued ones are
    // refused. Always returns the empty text.
    std::string Clean();

private:
    std::future<RunResult> queueRun(ScriptTask task);
    // Waits for the outcome of a start asked for earlier (by this or another caller); returns at
    // once when no start was asked for.
    void waitForStart() const;
    RunResult waitForRun(std::future<RunResult> future, const std::shared_ptr<ScriptTask::Progress>& progress,
                         const std::shared_ptr<Cancellation>& cancellation);
    // Takes the run of `progress` out of the queue; false when the worker has taken it.
    bool dropQueued(const std::shared_ptr<ScriptTask::Progress>& progress);
    // Whether the stop's grace for runs has passed.
    bool pastStopGrace() const;
    ScriptWatchdog::Hooks watchdogHooks();

    // Worker thread.
    void workerLoop();
    void processTaskQueue();
    // Runs the initialisation task at the queue's front; the lock is let go meanwhile.
    void initializeOnWorker(std::unique_lock<std::mutex>& lock);
    // Runs the queued scripts until the queue is empty.
    void runQueuedScripts();
    void runTask(ScriptTask& task);
    void refuseQueuedTasks(const std::string& reason);
    void cleanOnWorker();

    // Settings, fixed at construction or atomic.
    std::atomic<uint32_t> scriptTimeLimitSeconds{defaultScriptTimeLimitSeconds};
    std::atomic<uint32_t> queuedWaitWithoutLimitSeconds{
        static_cast<uint32_t>(ScriptRunLimits::queuedWaitWithoutLimit.count())};
    ScriptDebugger debugger;

    // Guards the task queue and the fields below it. Never held while a script runs, so callers
    // are answered (or refused) while the worker is busy.
    mutable std::mutex mutex;
    std::condition_variable queueChanged;
    std::deque<ScriptTask> tasks;
    // Whether scripts run in a script host rather than in this process; fixed at initialisation.
    bool inHost = false;
    // Whether scripts can run: the interpreter or the host has started.
    bool initialized = false;
    std::string initializeResult;
    std::vector<std::string> modulesToImportAtInit;
    std::shared_future<RunResult> initializationFuture;
    // The variables that runs without global variables of their own share.
    GlobalVariables sharedGlobalVariables;
    // Set (under the watchdog's lock) when a run went past its limit and has not returned yet:
    // runs are refused meanwhile; cleared under `mutex`.
    std::atomic<bool> overrunning{false};

    // Whether the first `Initialize` came; set once.
    std::atomic<bool> initializeRequested{false};
    std::atomic<bool> stopFlag{false};
    // Steady-clock nanoseconds after which a stop ends the running run and refuses queued ones;
    // set before `stopFlag`, 0 until then.
    std::atomic<int64_t> stopDeadline{0};
    std::thread workerThread;
    // Serialises the join of the worker thread in `Clean`.
    std::mutex joinMutex;

    // The parts the worker runs scripts with (the watchdog and interpreter in this process, or
    // the host), used on the worker thread but for the watchdog's cancel and the worker's signal.
    ScriptWatchdog watchdog;
    EmbeddedInterpreter interpreter;
    ScriptHostClient host;
};

} // namespace TEV
