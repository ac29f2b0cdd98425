#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "browse/ScriptDebugger.h"
#include "browse/ScriptTask.h"
#include "browse/ScriptWatchdog.h"

// The interpreter's object type, declared here so that users of the interpreter need no Python
// headers; the name is the one Python's headers give it.
struct _object; // NOLINT(bugprone-reserved-identifier)
typedef _object PyObject;

namespace TEV {

// The process's one embedded Python interpreter, started, used and finalised on one thread (the
// runner's worker): every method but `signalWorker` is called there.
//
// A script run gets its input text in `inputArgument`, its global variables as the dictionary
// `globalVariables`, and answers through the global `result`, which comes back as JSON text. A
// run past its time limit, or cancelled, is interrupted (by the `ScriptWatchdog`) with a signal to
// the worker thread that the interpreter turns into an exception; from then on every instruction
// of the run raises again, so no handler of the script can keep it going. What a run writes to
// standard output and standard error is kept, capped, in its result.
class EmbeddedInterpreter {
public:
    // `timeLimitSeconds` is the runner's setting; `watchdog` and `debugger` are the runner's.
    EmbeddedInterpreter(const std::atomic<uint32_t>& timeLimitSeconds, ScriptWatchdog& watchdog,
                        ScriptDebugger& debugger);
    EmbeddedInterpreter(const EmbeddedInterpreter&) = delete;
    EmbeddedInterpreter& operator=(const EmbeddedInterpreter&) = delete;

    // Starts the interpreter with `modules` permitted to scripts (a default set when empty) and,
    // when the debugger is switched on, the debug server at the debugger's endpoint; the error, or
    // empty. The interpreter may run even when the text is not empty: `isRunning` tells.
    std::string start(const std::vector<std::string>& modules);
    bool isRunning() const { return running; }
    // Finalises the interpreter; the error, or empty.
    std::string stop();

    // The interpreter lock, held by the worker while it runs a batch of scripts and let go while
    // it is idle, so that debug-server threads go on.
    void acquire();
    void release();
    // Waits, up to a minute, for a debug client where the debugger asks for one; the lock held.
    void waitForDebugClient(const std::atomic<bool>& stopping);
    ScriptRunResult execute(const ScriptTask& task);

    // Sends the interruption signal to the worker thread; any thread, no lock needed.
    void signalWorker();

private:
    // Start (EmbeddedInterpreterStart.cpp).
    void chooseModules(const std::vector<std::string>& modules);
    std::string configureAndStart();
    // Loads the modules, starts the debug server and the interruption handler and builds the
    // wrapper of every script; the error, or empty.
    std::string prepareScripts();
    std::string loadStartModules();
    std::string loadMainModule();
    std::string startDebugServer();
    PyObject* importModule(const std::string& moduleName);
    void releaseObjects();

    // Interruption and output (EmbeddedInterpreterInterrupt.cpp).
    std::string installInterruptHandler();
    void removeInterruptHandler();
    // Called by the interpreter on the worker thread when the interruption signal has arrived.
    static PyObject* onInterruptSignal(PyObject* self, PyObject* arguments);
    // Standard output and standard error of a run go into a capped buffer, then back.
    void beginCapture();
    std::string endCapture();

    // A run (EmbeddedInterpreter.cpp).
    std::string buildWrapper() const;
    PyObject* compiledWrapper(const std::string& virtualScriptFileName);
    void releaseCompiledWrappers();
    bool isDebugClientAttachedNow();
    // Binds the run's input, script and global variables; the error text, or empty.
    std::string bindRun(const ScriptTask& task);
    void collectRun(const ScriptTask& task, PyObject* evaluated, ScriptRunResult& result);

    const std::atomic<uint32_t>& timeLimitSeconds;
    ScriptWatchdog& watchdog;
    ScriptDebugger& debugger;
    bool running = false;

    // The modules scripts may import, and those imported at the start: the base modules, then the
    // permitted ones.
    std::vector<std::string> modulesPermittedToImport;
    std::vector<std::string> moduleLoadList;
    std::map<std::string, PyObject*> importedModules;
    PyObject* mainModule = nullptr;
    PyObject* mainDictionary = nullptr;
    // The global variables of the current run, a dictionary of its own for every run.
    PyObject* runGlobals = nullptr;
    // The worker's thread state while it does not hold the interpreter lock.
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
};

} // namespace TEV
