#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "browse/ScriptHostConfinement.h"

// The interpreter's object type, declared here so that users of the runner need no Python headers;
// the name is the one Python's headers give it.
struct _object; // NOLINT(bugprone-reserved-identifier)
typedef _object PyObject;

namespace TEV {

// Host of the process's one embedded Python interpreter. The interpreter lives on one worker
// thread: every call into it, from initialisation to finalisation, is made there. Other threads
// queue tasks and wait for their results.
//
// A script run gets its input text in `inputArgument`, its global variables as the dictionary
// `globalVariables`, and answers through the global `result`, which comes back as JSON text.
// Every run has a time limit (KZL_PYTHON_SCRIPT_TIMEOUT seconds, 30 by default), lifted while a
// debugger client is attached. A run past its limit, or cancelled by its caller, is interrupted
// with a signal to the worker thread that the interpreter turns into an exception; from then on
// every instruction of the run raises again, so no handler of the script can keep it going.
// What a run writes to standard output and standard error is kept, capped, in its result.
//
// Unless the debugger is switched on, the interpreter does not live in this process but in a
// script host (the program quarvo-script-host beside this one), which the worker thread starts
// and talks to over socket pairs. The host interrupts a run as above; a run that does not stop
// within a moment after that (one long call of C code never looks at the interpreter's signals)
// is ended by killing the host's process group, and the next run starts a fresh one. A host that
// ends during a run fails that run. The host confines itself (ScriptHostConfinement.h) before any
// Python runs; what it writes to its standard output and error is capped like `print`, and an
// answer larger than ScriptHostChannel::maximumAnswerSize is refused unread.
class PythonRunner {
public:
    struct RunResult {
        // For a script run: the script ran to its end and its result was turned into JSON.
        bool succeeded = false;
        // The JSON text of the script's `result`, or "Exception happened: " and the exception's text.
        std::string returnedValue;
        // The script's "printOutput" global variable, or the text of a refused run.
        std::string printOutput;
        // The run's global variables as the script left them (only the keys the run was given).
        std::map<std::string, std::string> globalVariables;
        // What the run wrote to standard output and standard error: the first
        // `maximumScriptOutput` characters, then a line telling how many were cut.
        std::string scriptOutput;
    };

    // Shared by the runs of one caller: `Cancel` answers its queued runs at once and interrupts
    // its running one.
    struct Cancellation {
        std::atomic<bool> cancelled{false};
        // Steady-clock nanoseconds of the cancel.
        std::atomic<int64_t> cancelledAt{0};
    };

    using GlobalVariables = std::map<std::string, std::string>;

    static constexpr const char* defaultDebugHost = "127.0.0.1";
    static constexpr uint16_t defaultDebugPort = 5678;
    static constexpr uint32_t defaultScriptTimeLimitSeconds = 30;
    // Extra time a caller waits for a run that exceeded its limit (or was cancelled) before it
    // gives up on it: the run is interrupted at once, so only a call that never looks at the
    // interpreter's signals keeps it longer (in the script host, until the host is killed).
    static constexpr std::chrono::seconds callerWaitMargin{1};
    // Characters of a run's output kept in its result.
    static constexpr size_t maximumScriptOutput = 65536;

    // Time a run in the script host gets, after its interruption, to answer before the host is
    // killed: well within `callerWaitMargin`, so that its caller gets the run's own error.
    static constexpr std::chrono::milliseconds hostKillGrace{700};

    // The script host program that runners initialised from now on start; the empty text runs
    // scripts in this process. By default the program quarvo-script-host in the folder of the
    // running program.
    static void setScriptHostProgram(const std::string& path);
    static std::string scriptHostProgram();

    static std::shared_ptr<PythonRunner> GetInstance(const std::vector<std::string>& modulesPermittedToImport = {},
                                                     const std::string& debugHost = defaultDebugHost,
                                                     uint16_t debugPort = defaultDebugPort);

    PythonRunner();
    ~PythonRunner();
    PythonRunner(const PythonRunner&) = delete;
    PythonRunner& operator=(const PythonRunner&) = delete;

    bool needToInitialize() const;
    // Starts the worker thread, lets it initialise the interpreter and waits for the outcome: an
    // empty text when scripts can run, else the error. Later calls (also concurrent ones) start
    // nothing and return the outcome of the first.
    std::string Initialize(const std::vector<std::string>& modules, const std::string& debugHost, uint16_t debugPort);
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
    RunResult RunScriptFromFile(const std::string& scriptFileName, const std::string& arg);

    void SetGlobalVariable(const std::string& key, const std::string& value);
    std::string GetGlobalVariable(const std::string& key);
    void ClearGlobalVariables();

    // Worker thread only: the interpreter must be running and this thread must hold its lock.
    static std::string getPythonVariableValue(PyObject* dict, const std::string& variableName);
    static int setPythonVariableValue(PyObject* dict, const std::string& variableName, const std::string& value);

    void setDebugEndpoint(const std::string& host_name, uint16_t port_number);
    std::string getStatus() const;
    bool getIsDebuggerListening() const;
    std::string getDebuggerState() const;

    // Seconds a script may run (0: no limit). Read from KZL_PYTHON_SCRIPT_TIMEOUT at construction.
    void setScriptTimeLimit(uint32_t seconds);
    uint32_t getScriptTimeLimit() const;

    // Stops the worker thread after it has answered every queued task, finalises the interpreter
    // and waits for the thread's end; later runs are refused. Always returns the empty text.
    std::string Clean();

private:
    // Shared between a queued task and the caller waiting for it: when the run started, so that
    // the caller gives up on a run that exceeded its time limit.
    struct TaskProgress {
        // Steady-clock nanoseconds after which the caller stops waiting; 0 until the run starts.
        std::atomic<int64_t> callerDeadline{0};
    };

    struct PythonTask {
        std::promise<RunResult> prom;
        std::string script;
        std::string virtualScriptFileName;
        std::string arg;
        bool isInitialization = false;
        // Whether the run's changes go back into the runner's shared global variables.
        bool usesSharedGlobals = false;
        GlobalVariables globalVariables;
        std::shared_ptr<TaskProgress> progress = std::make_shared<TaskProgress>();
        std::shared_ptr<Cancellation> cancellation;

        PythonTask() = default;
        PythonTask(PythonTask&&) = default;
        PythonTask& operator=(PythonTask&&) = default;
    };

    PyObject* ImportModule(const std::string& moduleName);
    std::future<RunResult> RunPyhtonScript(PythonTask task);
    RunResult waitForRun(std::future<RunResult> future, const std::shared_ptr<TaskProgress>& progress,
                         const std::shared_ptr<Cancellation>& cancellation);
    RunResult ExecuteScript(const PythonTask& task);
    std::string InitializeWorkerThread(const std::vector<std::string>& modules, const std::string& debugHost,
                                       uint16_t debugPort);
    std::string configureAndStartInterpreter();
    std::string loadStartModules();
    std::string startDebugServer();
    std::string CleanWorkerThread();
    void workerLoop();
    void ProcessTaskQueue();
    void waitForDebugClient();
    bool isDebugClientAttachedNow();
    std::string buildWrapper() const;
    PyObject* compiledWrapper(const std::string& virtualScriptFileName);
    void releaseCompiledWrappers();
    void runTask(PythonTask& task);
    void refuseQueuedTasks(const std::string& reason);
    // Refuses the queued runs only while the current run is marked as not stopping; a run that
    // has ended since leaves the queue alone.
    void refuseQueuedTasksWhileOverrunning(const std::string& reason);

    // Time limit watch, on a thread of its own.
    void watchdogLoop();
    void beginWatchedRun(const PythonTask& task, uint32_t limitSeconds);
    // Ends the watch of the current run and takes back an interruption; the reason the run was
    // interrupted for, `Interruption::None` when it was not.
    enum class Interruption : int { None = 0, TimeLimit = 1, Cancel = 2 };
    Interruption endWatchedRun();
    std::string interruptionMessage(Interruption reason) const;

    // Interruption of the running script (PythonRunnerInterrupt.cpp); worker thread, interpreter
    // lock held.
    std::string installInterruptHandler();
    void removeInterruptHandler();
    std::string guardProcess();
    // Called by the interpreter on the worker thread when the interruption signal has arrived.
    static PyObject* onInterruptSignal(PyObject* self, PyObject* arguments);
    // Sends the interruption signal to the worker thread; any thread, no lock needed.
    void signalWorker();
    // Standard output and standard error of a run go into a capped buffer, then back.
    void beginCapture();
    std::string endCapture();
    void stopWatchdog();
    void acquireInterpreter();
    void releaseInterpreter();
    std::string timeLimitMessage() const;

    // The script host (PythonRunnerHost.cpp); worker thread only.
    std::string initializeHost(const std::vector<std::string>& modules, const std::string& debugHost,
                               uint16_t debugPort);
    std::string startHost();
    // Ends the host: closes its channel, waits a moment for it to go, then kills it.
    void stopHost(bool killAtOnce);
    bool hostAlive();
    // Whether the host has ended, without reaping it.
    bool hostHasEnded();
    // Kills the host's process group and reaps the host; its wait status goes to `hostWaitStatus`.
    void reapHost();
    RunResult executeInHost(const PythonTask& task);
    // Reads what the host wrote to its standard output and error, keeping up to
    // `maximumScriptOutput` bytes and counting the rest.
    void readHostOutput();
    void appendHostOutput(std::string& scriptOutput);
    // Waits for the host's next message until `deadline`; false when the host ended or the time
    // ran out (`hostEnded` tells which).
    bool readHostMessage(std::vector<std::string>& fields, std::chrono::steady_clock::time_point deadline,
                         bool& hostEnded);
    std::string hostEndText();

    static std::string GetWorkingDirectory();
    static std::string toFullPath(const std::string& relativePath);

    bool initialized = false;
    // Whether scripts run in a script host rather than in this process; fixed at initialisation.
    bool inHost = false;
    int hostChannel = -1;
    int hostCancelChannel = -1;
    // The read end of the pipe of the host's standard output and error, and what was read of it
    // since the current run started.
    int hostOutput = -1;
    std::string hostOutputKept;
    size_t hostOutputCut = 0;
    // Why the host's last answer was refused unread, or empty.
    std::string hostAnswerFault;
    // Read from KZL_PYTHON_SCRIPT_MEMORY_MB and KZL_PYTHON_SCRIPT_USER at construction.
    ScriptHostLimits hostLimits;
    uint64_t hostRunNumber = 0;
    int hostProcess = 0;
    // How the last host ended (a wait status), for the error of the run it failed.
    int hostWaitStatus = 0;
    std::string hostInput;
    std::vector<std::string> hostModules;
    std::string hostDebugHost;
    uint16_t hostDebugPort = defaultDebugPort;
    std::map<std::string, PyObject*> pyModules;
    std::vector<std::string> modulesPermittedToImport;
    PyObject* main = nullptr;
    PyObject* mainDictonary = nullptr;
    GlobalVariables mapGlobalVariables;
    PyObject* globalDictionary = nullptr;

    // Guards the fields of the runner and the task queue. Never held while a script runs, so
    // callers are answered (or refused) while the worker is busy.
    static std::recursive_mutex mutex;

    std::string initializeResult;
    std::string debugHostName;
    uint16_t debugPortNumber = defaultDebugPort;
    std::vector<std::string> modulesToImportAtInit;
    // Modules imported at initialisation: the base modules and then the permitted ones.
    std::vector<std::string> moduleLoadList;
    std::atomic<bool> stopFlag{false};
    std::shared_ptr<std::thread> scanThread;
    std::mutex joinMutex;
    std::condition_variable_any stateConditionVariable;
    std::queue<PythonTask> tasks;
    std::atomic<bool> isInitialized{false};
    std::shared_future<RunResult> initializationFuture;
    bool startDebugger = false;
    bool waitForDebugClientConnection = false;
    std::atomic<bool> isDebuggerListening{false};
    std::atomic<bool> isDebugClientConnected{false};
    std::string debuggerState;
    mutable std::mutex debuggerStateMutex;

    // The worker's interpreter thread state while it does not hold the interpreter lock.
    void* savedThreadState = nullptr;
    std::string wrapperText;
    // The wrapper compiled under each virtual file name seen lately (it differs only in its name).
    std::map<std::string, PyObject*> compiledWrappers;

    // The signal that interrupts the worker, its thread, and the objects of the output capture.
    int interruptSignal = 0;
    std::thread::native_handle_type workerNativeThread{};
    PyObject* outputCaptureClass = nullptr;
    PyObject* activeCapture = nullptr;
    PyObject* savedStandardOutput = nullptr;
    PyObject* savedStandardError = nullptr;
    // Why the running script is being interrupted (an `Interruption`); set by the watchdog while
    // the run is active, read by the interruption handler on the worker, cleared at the run's end.
    std::atomic<int> wantedInterruption{0};

    std::atomic<uint32_t> scriptTimeLimitSeconds{defaultScriptTimeLimitSeconds};
    // Set when a run went past its limit and has not returned yet: runs are refused meanwhile.
    std::atomic<bool> overrunning{false};
    std::thread watchdogThread;
    std::mutex watchdogMutex;
    std::condition_variable watchdogConditionVariable;
    bool watchdogStop = false;
    bool watchedRunActive = false;
    uint64_t watchedRunId = 0;
    uint32_t watchedRunLimitSeconds = 0;
    uint32_t watchedRunInterruptions = 0;
    std::chrono::steady_clock::time_point watchedRunStart;
    std::chrono::steady_clock::time_point watchedRunFirstInterruption;
    std::shared_ptr<Cancellation> watchedRunCancellation;
    bool watchedRunCancelled = false;
};

} // namespace TEV
