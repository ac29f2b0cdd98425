// Start and end of the embedded interpreter, on the runner's worker thread.
#include "browse/EmbeddedInterpreter.h"

#include "browse/PythonInterpreterSupport.h"
#include "browse/ScriptHostConfinement.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace TEV {

using PythonSupport::fetchError;
using PythonSupport::getPythonVariableValue;
using PythonSupport::logger;
using PythonSupport::setPythonVariableValue;

namespace {

// The working directory at the first start, '/'-separated.
std::string workingDirectory()
{
    // Worked out on the first call and kept, so the home, the search path and the executable all
    // hang on the same folder even if the process changes its directory later.
    static const std::string folder = [] {
        std::string text = boost::filesystem::current_path().generic_string();
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    }();
    return folder;
}

// With a working directory of /opt/app, "python/lib" gives "/opt/app/python/lib"; an empty path
// gives "/opt/app", without a trailing slash.
std::string pathInWorkingDirectory(const std::string& relativePath)
{
    return relativePath.empty() ? workingDirectory() : workingDirectory() + "/" + relativePath;
}

// Used only when the caller names no modules; a list that is given replaces this one and is not
// merged with it.
const std::vector<std::string> defaultPermittedModules = {"json", "re", "types", "sys", "debugpy", "time", "linecache"};

// Either part of a status can be null. A status with function "init" and message "no memory" gives
// "init: no memory"; without a function the message stands alone.
std::string statusText(const PyStatus& status)
{
    std::string text = status.err_msg != nullptr ? status.err_msg : "";
    if (status.func != nullptr) {
        text = std::string(status.func) + ": " + text;
    }
    return text;
}

// For log lines only, as it loses information: each wide character outside ASCII becomes one '?',
// so "/opt/é" reads "/opt/?". Null, the value of a field that was never set, gives an empty text.
std::string wideToString(const wchar_t* text)
{
    if (text == nullptr) {
        return {};
    }
    std::string result;
    for (; *text != L'\0'; ++text) {
        result += (*text < 0x80) ? static_cast<char>(*text) : '?';
    }
    return result;
}

bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

// Binds host, port and interpreter path as variables: the start script never has them spliced in.
const char* debuggerStartScript = R"(
if startDebugger == 'True':
  import debugpy
  debugpy.log_to('./data/debugpy_logs')
  debugpy.configure(python=pathToPython)
  debuggerState = 'Calling listen()'
  print('Starting Debugger at {}:{} ...'.format(host_name, port_number))
  debugpy.listen((host_name, port_number))

  print('Debug server started.')
  debuggerState = 'Debug server started'
  debuggerListening = 'True'

  if waitForDebugClientConnection == 'True':
    debuggerState = 'Waiting for debug client connection'
)";

// Pre-initialization: isolated, UTF-8, no environment; the error text, or empty.
std::string preInitializePython(const std::shared_ptr<spdlog::logger>& app)
{
    std::string result;
    PyPreConfig preConfig;
    PyPreConfig_InitIsolatedConfig(&preConfig);
    // In UTF-8 mode `Py_DecodeLocale` and the byte-string setters of the configuration decode the
    // paths as UTF-8, whatever locale the process runs under.
    preConfig.utf8_mode = 1;
    preConfig.use_environment = 0;
    preConfig.parse_argv = 0;
    // Has to come before the first string is put into a `PyConfig`: those setters pre-initialise
    // Python themselves if nobody has, and the settings above would then come too late.
    const PyStatus status = Py_PreInitialize(&preConfig);
    if (PyStatus_Exception(status)) {
        result = fmt::format("PythonRunner: Py_PreInitialize failed, error: [{}].", statusText(status));
        app->error(result);
    }

    return result;
}

// The module search path: the folders of the program's own Python; the path as text, and the
// error text of the last folder that could not be added.
struct ModuleSearchPath {
    std::string text;
    std::string error;
};

// Fills the list folder by folder. One that fails is logged and left out while the rest are still
// added, so the returned text names just the folders that Python really got.
ModuleSearchPath setModuleSearchPaths(PyConfig& config, const std::vector<std::string>& paths,
                                      const std::shared_ptr<spdlog::logger>& app)
{
    ModuleSearchPath searchPath;
    app->debug("PythonRunner: PYTHONPATH has {} records.", config.module_search_paths.length);
    // Empties the list, so that it holds nothing but the folders appended below.
    PyConfig_SetWideStringList(&config, &config.module_search_paths, 0, nullptr);
    bool allPathsAdded = true;
    for (const std::string& path : paths) {
        wchar_t* wide = Py_DecodeLocale(path.c_str(), nullptr);
        // A path that cannot be decoded is turned into a failed status, so it takes the same
        // branch as a failed append.
        const PyStatus status = wide != nullptr ? PyWideStringList_Append(&config.module_search_paths, wide)
                                                : PyStatus_Error("cannot decode the path");
        // The append stored a copy, so the decoded text is released here on success and failure
        // alike; for null this does nothing.
        PyMem_RawFree(wide);
        if (PyStatus_Exception(status)) {
            allPathsAdded = false;
            searchPath.error = fmt::format(
                "Failed to set Python configuration field 'module_search_paths', error: [{}].", statusText(status));
            app->error(searchPath.error);
        } else {
            app->debug("PythonRunner: Added path [{}] to PYTHONPATH", path);
            // The separator goes in front of every folder but the first: "/a" and then "/b" give
            // "/a:/b".
            searchPath.text += (searchPath.text.empty() ? "" : ":") + path;
        }
    }
    if (allPathsAdded) {
        // Tells Python to take the list as it stands instead of computing a search path of its
        // own.
        config.module_search_paths_set = 1;
    }
    return searchPath;
}

// The names and encodings of the interpreter; false when it cannot start without them. `result`
// gets the text of the last failure.
bool setInterpreterNames(PyConfig& config, const std::string& program, const std::string& home, std::string& result,
                         const std::shared_ptr<spdlog::logger>& app)
{
    // Only the program name and the prefix can turn this false. A failed encoding leaves its text
    // in `result`, and the start goes on.
    bool startable = true;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
    if (PyStatus_Exception(status)) {
        startable = false;
        result =
            fmt::format("Failed to set Python configuration field 'program_name', error: [{}].", statusText(status));
        app->error(result);
    }
    status = PyConfig_SetBytesString(&config, &config.prefix, home.c_str());
    if (PyStatus_Exception(status)) {
        startable = false;
        result = fmt::format("Failed to set Python field 'prefix', error: [{}].", statusText(status));
        app->error(result);
    }
    status = PyConfig_SetString(&config, &config.filesystem_encoding, L"utf-8");
    if (PyStatus_Exception(status)) {
        result = fmt::format("Failed to set Python configuration field 'filesystem_encoding', error: [{}].",
                             statusText(status));
        app->error(result);
    }
    status = PyConfig_SetString(&config, &config.stdio_encoding, L"utf-8");
    if (PyStatus_Exception(status)) {
        result =
            fmt::format("Failed to set Python configuration field 'stdio_encoding', error: [{}].", statusText(status));
        app->error(result);
    }
    return startable;
}

// The interpreter's settings that keep it apart from the system's Python: no environment, no
// site packages, no signal handlers of its own.
void isolate(PyConfig& config, const std::string& program)
{
    config.parse_argv = 0;
    // Without the site module no .pth file is read and Python adds no site-packages folder itself;
    // packages there can be imported only because `setHomeAndSearchPath` lists that folder.
    config.site_import = 0;
    config.user_site_directory = 0;
    config.use_environment = 0;
    config.pathconfig_warnings = 1;
    config.isolated = 1;
    // Set whatever became of the single folders, so that Python does not fall back to a computed
    // search path when one of them was left out.
    config.module_search_paths_set = 1;
    // Frozen standard modules carry no __file__, which the debug server needs.
    config.use_frozen_modules = 0;
    // The program owns the process's signals.
    config.install_signal_handlers = 0;
    // Gives scripts a `sys.argv` with the program's path as its one entry. The cast only satisfies
    // the parameter type: Python decodes the text into its own copy. As `parse_argv` is 0, nothing
    // in it is read as a Python option.
    char* argv[] = {const_cast<char*>(program.c_str())};
    PyConfig_SetBytesArgv(&config, 1, argv);
    // `sys.executable` then names the interpreter in the program's own folder and not the program
    // that embeds it.
    const std::string executable = pathInWorkingDirectory("python/python3");
    PyConfig_SetBytesString(&config, &config.executable, executable.c_str());
}

// The home and module search path: the folders of the program's own Python. `result` gets the
// text of the last failure; returns the search path as text.
std::string setHomeAndSearchPath(PyConfig& config, const std::string& home, std::string& result,
                                 const std::shared_ptr<spdlog::logger>& app)
{
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
    if (PyStatus_Exception(status)) {
        result =
            fmt::format("Failed to set Python configuration field 'home' (equivivalent of PYTHONHOME), error: [{}].",
                        statusText(status));
        app->error(result);
    }
    std::vector<std::string> paths;
    // The order is the order of lookup: a module in "python" hides one of the same name in
    // "python/lib" or in site-packages.
    for (const char* relative : {"python", "python/lib", "python/lib/site-packages", "python/lib/lib-dynload"}) {
        paths.push_back(pathInWorkingDirectory(relative));
    }
    const ModuleSearchPath modulePaths = setModuleSearchPaths(config, paths, app);
    // Overwrites a failure text of the home only when a folder failed too, so an earlier error is
    // not lost to an empty one.
    if (!modulePaths.error.empty()) {
        result = modulePaths.error;
    }
    app->debug("PythonRunner: before initialize modified PYTHONHOME = {}, PYTHONPATH = {}", wideToString(config.home),
               modulePaths.text);
    return modulePaths.text;
}

} // namespace

// The pointer returned is borrowed: `importedModules` owns the reference until `releaseObjects`
// drops it, so callers must not release it. A failed import is not remembered, and the next call
// for that name tries again.
PyObject* EmbeddedInterpreter::importModule(const std::string& moduleName)
{
    const auto cached = importedModules.find(moduleName);
    if (cached != importedModules.end()) {
        return cached->second;
    }
    PyObject* module = PyImport_ImportModule(moduleName.c_str());
    if (module == nullptr) {
        const auto error = fetchError();
        logger("app")->error("PythonRunner: import of module {} failed: {}", moduleName, error.traceback);
        return nullptr;
    }
    importedModules[moduleName] = module;
    return module;
}

// Keeps references, so the time limit, the watchdog and the debugger must outlive this object. A
// later change of the time limit is seen through the reference. Python is not touched before
// `start`.
EmbeddedInterpreter::EmbeddedInterpreter(const std::atomic<uint32_t>& timeLimitSeconds, ScriptWatchdog& watchdog,
                                         ScriptDebugger& debugger)
    : timeLimitSeconds(timeLimitSeconds), watchdog(watchdog), debugger(debugger)
{}

// Derives both lists from one. For {"json", "json", "math"}, the permitted list becomes that list
// plus "sys" and "__main__", and the load list becomes the seven base modules, then "json" and
// "math". "json" is then in the load list twice, which costs only a cache lookup in
// `importModule`.
void EmbeddedInterpreter::chooseModules(const std::vector<std::string>& modules)
{
    modulesPermittedToImport = modules.empty() ? defaultPermittedModules : modules;
    moduleLoadList = {"sys", "types", "json", "re", "traceback", "debugpy", "__main__"};
    std::vector<std::string> seen;
    for (const auto& name : modulesPermittedToImport) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            seen.push_back(name);
            moduleLoadList.push_back(name);
        }
    }
    for (const char* name : {"sys", "__main__"}) {
        if (std::find(modulesPermittedToImport.begin(), modulesPermittedToImport.end(), name) ==
            modulesPermittedToImport.end()) {
            modulesPermittedToImport.emplace_back(name);
        }
    }
}

std::string EmbeddedInterpreter::start(const std::vector<std::string>& modules)
{
    chooseModules(modules);
    std::string result;
    try {
        result = configureAndStart();
    } catch (const std::exception& error) {
        result = fmt::format("Failed to initialize Python, error: [{}].", error.what());
        logger("app")->error(result);
    }

    // `running` decides here and not `result`, which may carry the text of a failure that did not
    // keep the interpreter from starting.
    logger("console")->debug(running ? "PythonRunner successfully initialized." : "PythonRunner failed to initialize.");
    if (running && debugger.switchedOn() && debugger.waitsForClient()) {
        debugger.setState("Waiting for debug client connection");
        debugger.setClientConnected(false);
    }
    if (running) {
        watchdog.start();
    }
    // Idle, the worker holds no interpreter lock: debug-server threads and the time-limit
    // watchdog go on meanwhile.
    release();
    return result;
}

std::string EmbeddedInterpreter::configureAndStart()
{
    auto app = logger("app");
    std::string result;
    app->info("Initializing Python ...");

    // A failure here does not end the start. Its text is kept and returned at the end unless a
    // later failure replaces it.
    if (std::string error = preInitializePython(app); !error.empty()) {
        result = std::move(error);
    }

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // Frees the strings held by the configuration on every way out of this method, early returns
    // and exceptions included.
    struct ConfigGuard {
        PyConfig* config;
        ~ConfigGuard() { PyConfig_Clear(config); }
    } configGuard{&config};

    const std::string home = pathInWorkingDirectory("python");
    const std::string searchPath = setHomeAndSearchPath(config, home, result, app);
    const std::string program = pathInWorkingDirectory("quarvo-logger");
    if (!setInterpreterNames(config, program, home, result, app)) {
        return result;
    }
    isolate(config, program);

    const PyStatus status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) {
        result = fmt::format("Failed to initialize Python, error: [{}].", statusText(status));
        if (const std::string unreadable = unreadableFolderOnTheWay(home); !unreadable.empty()) {
            result += " " + unreadable + ".";
        }
        app->critical(result);
        // Writes the log out at once, so that the reason for the failed start does not stay in a
        // buffer.
        app->flush();
        return result;
    }
    app->debug("PythonRunner: after initialization  PYTHONHOME = {}, PYTHONPATH = {}", home, searchPath);
    app->info("Py_InitializeFromConfig succeeded, version number [{}]", Py_GetVersion());
    // An error of this step replaces any earlier text. Without one, the text of an earlier,
    // tolerated failure is returned although the interpreter runs.
    if (std::string error = prepareScripts(); !error.empty()) {
        return error;
    }
    return result;
}

// The order matters: `loadStartModules` sets `mainDictionary`, in which the debug server's script
// runs, and the process guard comes after that server.
std::string EmbeddedInterpreter::prepareScripts()
{
    auto app = logger("app");
    if (std::string error = loadStartModules(); !error.empty()) {
        return error;
    }
    // Comes before the guard because debugpy starts its adapter as a separate process, and once
    // `guardProcess` has run, the calls that start processes are refused.
    std::string startError = startDebugServer();
    if (!startError.empty()) {
        app->error("Failed to initialize Python Runner at {}: {}", 3, startError);
        return fmt::format("Failed to initialize Python Runner, error: [{}].", startError);
    }
    const std::string guardError = installInterruptHandler();
    if (!guardError.empty()) {
        app->error("Failed to initialize Python Runner at {}: {}", 4, guardError);
        return fmt::format("Failed to initialize Python Runner, error: [{}].", guardError);
    }
    wrapperText = buildWrapper();
    runGlobals = PyDict_New();
    // Set last, so after an error above the interpreter counts as not running although Python is
    // initialised; `stop` finalises it even then.
    running = true;
    return {};
}

// After the interpreter started: sys, __main__ and the modules scripts may use; the error text,
// or empty.
std::string EmbeddedInterpreter::loadStartModules()
{
    auto app = logger("app");
    PyObject* sys = importModule("sys");
    if (sys == nullptr) {
        return "PythonRunner: failed to import module sys.";
    }
    if (PyObject_HasAttrString(sys, "prefix")) {
        PyObject* prefix = PyObject_GetAttrString(sys, "prefix");
        app->debug("PythonRunner: prefix = {}", PythonSupport::toUtf8(prefix));
        Py_XDECREF(prefix);
    }
    PyObject* sysPath = PyObject_GetAttrString(sys, "path");
    if (sysPath == nullptr || !PyList_Check(sysPath)) {
        Py_XDECREF(sysPath);
        PyErr_Clear();
        return "PythonRunner: failed to get sys.path object.";
    }
    std::string joined;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sysPath); ++i) {
        joined += (i == 0 ? "" : ";") + PythonSupport::toUtf8(PyList_GET_ITEM(sysPath, i));
    }
    Py_DECREF(sysPath);
    app->debug("PythonRunner: default sys.path = [{}]", joined);
    // Needed before `startDebugServer`, which writes its variables into the dictionary that this
    // call finds.
    if (std::string error = loadMainModule(); !error.empty()) {
        return error;
    }
    if (PyObject* sysDictionary = PyModule_GetDict(sys)) {
        app->debug("PythonRunner: sys.path = {} at {}.", getPythonVariableValue(sysDictionary, "path"), 1);
    } else {
        PyErr_Clear();
        app->error("PythonRunner: Failed to get sys.dict at {}.", 2);
    }

    for (const auto& name : moduleLoadList) {
        // sys is already in the cache from the top of this method; RestrictedPython is passed over
        // and not imported here, even when the permitted modules name it.
        if (name == "sys" || name == "RestrictedPython") {
            continue;
        }
        // One module that cannot be imported fails the whole start, so a wrong name among the
        // permitted modules leaves `running` false.
        if (importModule(name) == nullptr) {
            return fmt::format("Failed to load module {}.", name);
        }
        app->debug("PythonRunner: module [{}] has been loaded.", name);
    }

    // The allow-list of scripts names ast, whose own import of _ast it refuses; loaded here, ast
    // is importable, and tracebacks can mark the failing expressions.
    if (importModule("ast") == nullptr) {
        return "Failed to load module ast.";
    }
    return {};
}

std::string EmbeddedInterpreter::loadMainModule()
{
    logger("app")->debug("PythonRunner: Loading module __main__");
    // Both this module and its dictionary are borrowed from the interpreter. That is why
    // `releaseObjects` does not release them and `stop` merely resets the pointers.
    mainModule = PyImport_AddModule("__main__");
    if (mainModule == nullptr) {
        PyErr_Clear();
        return "PythonRunner: failed to import module __main__.";
    }
    mainDictionary = PyModule_GetDict(mainModule);
    if (mainDictionary == nullptr) {
        PyErr_Clear();
        return "PythonRunner: failed to get dictionary from module __main__.";
    }
    return {};
}

// The script runs even with the debugger switched off; its outer condition is then false, and only
// the variables set below remain in `__main__`.
std::string EmbeddedInterpreter::startDebugServer()
{
    const ScriptDebugger::Endpoint endpoint = debugger.endpoint();
    const bool switchedOn = debugger.switchedOn();
    if (switchedOn) {
        if (!isLoopback(endpoint.host)) {
            logger("app")->warn("PythonRunner: the debug server listens on {}, where other hosts can reach it.",
                                endpoint.host);
        }
        boost::system::error_code ignored;
        boost::filesystem::create_directories("./data/debugpy_logs", ignored);
    }
    // The switches are passed as the texts "True" and "False", and the script compares them as
    // strings; a Python bool would not match.
    setPythonVariableValue(mainDictionary, "startDebugger", switchedOn ? "True" : "False");
    setPythonVariableValue(mainDictionary, "waitForDebugClientConnection",
                           debugger.waitsForClient() ? "True" : "False");
    setPythonVariableValue(mainDictionary, "debuggerListening", "False");
    setPythonVariableValue(mainDictionary, "debugClientConnected", "False");
    setPythonVariableValue(mainDictionary, "debuggerState", "Not listening");
    setPythonVariableValue(mainDictionary, "pathToPython", pathInWorkingDirectory("python/python"));
    if (setPythonVariableValue(mainDictionary, "host_name", endpoint.host) != 0) {
        return "the debug host name is not valid UTF-8 text";
    }
    // The port is passed as an integer, which `debugpy.listen` needs for its address. The
    // dictionary takes a reference of its own, so this one is released afterwards.
    PyObject* portNumber = PyLong_FromLong(endpoint.port);
    PyDict_SetItemString(mainDictionary, "port_number", portNumber);
    Py_XDECREF(portNumber);

    PyObject* outcome = PyRun_String(debuggerStartScript, Py_file_input, mainDictionary, mainDictionary);
    if (outcome == nullptr) {
        const auto error = fetchError();
        std::fputs(error.traceback.c_str(), stderr);
        return error.typeName + ": " + error.message;
    }
    Py_DECREF(outcome);
    // Reached only when the script raised nothing. A port already in use, for example, makes
    // `listen` raise, and the debugger is then not marked as listening.
    if (switchedOn) {
        debugger.markListening();
        debugger.setState("Debug server started");
    }
    return {};
}

// Must run with the interpreter lock held and before `Py_FinalizeEx`, since releasing a Python
// object needs a living interpreter.
void EmbeddedInterpreter::releaseObjects()
{
    // Imports made while the interpreter shuts down need the interpreter's own import.
    PyObject* restored = mainDictionary == nullptr ? nullptr
                                                   : PyRun_String("import builtins\n"
                                                                  "if 'originalImport' in dir():\n"
                                                                  "\tbuiltins.__import__ = originalImport\n",
                                                                  Py_file_input, mainDictionary, mainDictionary);
    // Null stands for two cases, no main dictionary or a script that raised; the clean-up
    // continues in both, and a pending exception is dropped.
    if (restored == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(restored);
    releaseCompiledWrappers();
    for (auto& [name, module] : importedModules) {
        Py_XDECREF(module);
    }
    importedModules.clear();
    Py_CLEAR(runGlobals);
    Py_CLEAR(outputCaptureClass);
}

std::string EmbeddedInterpreter::stop()
{
    std::string result;
    // Asks Python and not `running`, so that an interpreter whose `prepareScripts` failed is
    // finalised as well.
    if (Py_IsInitialized()) {
        acquire();
        try {
            // The watchdog may be waiting for the interpreter lock.
            Py_BEGIN_ALLOW_THREADS watchdog.stop();
            Py_END_ALLOW_THREADS releaseObjects();
            std::this_thread::sleep_for(std::chrono::microseconds(10));
            // A negative value reports errors such as output that could not be flushed. The
            // interpreter is finalised all the same, so the steps below still apply.
            if (Py_FinalizeEx() < 0) {
                result = "Py_FinalizeEx call failed.";
            }
            // Follows the finalisation because Python, on its way down, puts signals that had a
            // Python handler back to their default action, which would undo the ignoring set here.
            removeInterruptHandler();
        } catch (const std::exception& error) {
            result = fmt::format("Failed to clean Python, error: [{}].", error.what());
        }
        savedThreadState = nullptr;
        mainModule = nullptr;
        mainDictionary = nullptr;
        running = false;
    }
    modulesPermittedToImport.clear();
    return result;
}

// A saved thread state means that the lock was let go. Without one the call does nothing, so
// acquiring twice is harmless; otherwise it blocks until the other threads give up the lock.
void EmbeddedInterpreter::acquire()
{
    if (savedThreadState != nullptr) {
        PyEval_RestoreThread(static_cast<PyThreadState*>(savedThreadState));
        savedThreadState = nullptr;
    }
}

void EmbeddedInterpreter::release()
{
    // The first condition makes a second release do nothing; the second lets `start` call this
    // after a failed initialisation, when there is no thread state to save.
    if (savedThreadState == nullptr && Py_IsInitialized()) {
        savedThreadState = PyEval_SaveThread();
    }
}

void EmbeddedInterpreter::waitForDebugClient(const std::atomic<bool>& stopping)
{
    if (!debugger.switchedOn() || !debugger.waitsForClient() || debugger.isClientConnected()) {
        return;
    }
    debugger.setState("Waiting for debug client connection");
    // 600 polls of 100 milliseconds make the minute. When it runs out, the method returns without
    // an error and the state text still says waiting; `stopping` is looked at before each poll, so
    // a shutdown waits for about one pause.
    for (int poll = 0; poll < 600 && !stopping; ++poll) {
        if (isDebugClientAttachedNow()) {
            debugger.setClientConnected(true);
            debugger.setState("Debug client connected");
            return;
        }
        // The lock is let go during the pause so that the debug server's threads can take the
        // connection, and taken back before the next check, which leaves it held on every return.
        release();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        acquire();
    }
}

} // namespace TEV
