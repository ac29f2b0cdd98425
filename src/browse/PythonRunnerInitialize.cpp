// Start and end of the embedded interpreter, on the runner's worker thread.
#include "browse/PythonRunner.h"

#include "browse/PythonInterpreterSupport.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace TEV {

using PythonSupport::fetchError;
using PythonSupport::logger;

namespace {

// Each thread keeps its own copy, so no lock is needed. A thread that has filled its copy does not
// notice a later change of the process's folder.
thread_local std::string workingDirectory;

// Used when the caller names no modules; a caller's list replaces it whole. The wrapper calls json
// and linecache but imports them just through this list, so a list given instead has to name both.
const std::vector<std::string> defaultPermittedModules = {"json", "re", "types", "sys", "debugpy", "time", "linecache"};

// Joins the reporting function and its message, so function f with message m gives f: m. Either
// part may be null, and a status with neither gives the empty text.
std::string statusText(const PyStatus& status)
{
    std::string text = status.err_msg != nullptr ? status.err_msg : "";
    if (status.func != nullptr) {
        text = std::string(status.func) + ": " + text;
    }
    return text;
}

// Meant for log lines, not for paths that are opened again: every wide character outside ASCII
// becomes a question mark.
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

// Compares the text alone and resolves no names. The answer decides whether startDebugServer logs
// a warning; it does not stop the server from listening.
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

} // namespace

// The folder is taken at the thread's first call. Python's home, search path and program names are
// built from it, so the process must be in its installation folder before the worker starts the
// interpreter.
std::string PythonRunner::GetWorkingDirectory()
{
    if (workingDirectory.empty()) {
        workingDirectory = boost::filesystem::current_path().generic_string();
        std::replace(workingDirectory.begin(), workingDirectory.end(), '\\', '/');
    }
    return workingDirectory;
}

// Joins by text and does not check that the path exists: with the working folder /srv/app, python
// gives /srv/app/python, and the empty text gives the folder without a closing slash.
std::string PythonRunner::toFullPath(const std::string& relativePath)
{
    return relativePath.empty() ? GetWorkingDirectory() : GetWorkingDirectory() + "/" + relativePath;
}

// The cache owns the module's reference, and callers borrow it until CleanWorkerThread releases
// it. A failed import is logged and not cached, so a later call tries again. The interpreter lock
// must be held.
PyObject* PythonRunner::ImportModule(const std::string& moduleName)
{
    // The mutex is recursive because the start reaches this method while InitializeWorkerThread
    // already holds it.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto cached = pyModules.find(moduleName);
    if (cached != pyModules.end()) {
        return cached->second;
    }
    PyObject* module = PyImport_ImportModule(moduleName.c_str());
    if (module == nullptr) {
        const auto error = fetchError();
        logger("app")->error("PythonRunner: import of module {} failed: {}", moduleName, error.traceback);
        return nullptr;
    }
    pyModules[moduleName] = module;
    return module;
}

// Prepares the module lists, starts the interpreter and then the watchdog, and ends without the
// interpreter lock. It must run on the thread that will run the scripts, because the working
// folder and Python's thread state belong to a thread.
std::string PythonRunner::InitializeWorkerThread(const std::vector<std::string>& modules, const std::string& debugHost,
                                                 uint16_t debugPort)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    setDebugEndpoint(debugHost, debugPort);

    modulesPermittedToImport = modules.empty() ? defaultPermittedModules : modules;
    // These modules are loaded whatever the caller lists. Duplicates are dropped within the
    // caller's list alone; a name in both lists, such as re, is loaded once all the same, since
    // ImportModule finds it in its cache the second time.
    moduleLoadList = {"sys", "types", "json", "re", "traceback", "debugpy", "__main__"};
    std::vector<std::string> seen;
    for (const auto& name : modulesPermittedToImport) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            seen.push_back(name);
            moduleLoadList.push_back(name);
        }
    }
    // The wrapper imports both modules itself, and __main__ at a point where the import guard is
    // already in place. Without them in the list the guard would refuse the wrapper's own import
    // and the run would fail.
    for (const char* name : {"sys", "__main__"}) {
        if (std::find(modulesPermittedToImport.begin(), modulesPermittedToImport.end(), name) ==
            modulesPermittedToImport.end()) {
            modulesPermittedToImport.emplace_back(name);
        }
    }

    std::string result;
    // An exception becomes the returned text. The member initialized is set as the last step of
    // the start, so it is still false then.
    try {
        result = configureAndStartInterpreter();
    } catch (const std::exception& error) {
        result = fmt::format("Failed to initialize Python, error: [{}].", error.what());
        logger("app")->error(result);
    }

    // The flag decides here and below, not the text: the text may report a setting that failed
    // although the interpreter started.
    logger("console")->debug(initialized ? "PythonRunner successfully initialized."
                                         : "PythonRunner failed to initialize.");
    if (initialized && startDebugger && waitForDebugClientConnection) {
        std::lock_guard<std::mutex> stateLock(debuggerStateMutex);
        debuggerState = "Waiting for debug client connection";
        isDebugClientConnected = false;
    }
    // Without a running interpreter there is nothing to watch. CleanWorkerThread ends this thread
    // before it finalises the interpreter.
    if (initialized) {
        watchdogThread = std::thread(&PythonRunner::watchdogLoop, this);
    }
    // Idle, the worker holds no interpreter lock: debug-server threads and the time-limit
    // watchdog go on meanwhile.
    releaseInterpreter();
    return result;
}

namespace {

// Pre-initialization: isolated, UTF-8, no environment; the error text, or empty.
std::string preInitializePython(const std::shared_ptr<spdlog::logger>& app)
{
    // This step has to come before any other use of Python's configuration, because the calls that
    // fill a PyConfig pre-initialise Python themselves if nobody has, with settings of their own.
    std::string result;
    PyPreConfig preConfig;
    PyPreConfig_InitIsolatedConfig(&preConfig);
    // Makes Python decode paths and other byte strings as UTF-8, whatever the locale of the
    // process.
    preConfig.utf8_mode = 1;
    preConfig.use_environment = 0;
    preConfig.parse_argv = 0;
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
    // Colon-separated and used for log lines; Python itself reads the list in the configuration.
    std::string text;
    std::string error;
};

// Replaces the list in the configuration with the given folders, in their order. A folder that
// cannot be added is logged and skipped and the others still go in, so the error text does not
// mean that the list is empty.
ModuleSearchPath setModuleSearchPaths(PyConfig& config, const std::vector<std::string>& paths,
                                      const std::shared_ptr<spdlog::logger>& app)
{
    ModuleSearchPath searchPath;
    app->debug("PythonRunner: PYTHONPATH has {} records.", config.module_search_paths.length);
    // Storing a list of length 0 empties the field before the folders are appended.
    PyConfig_SetWideStringList(&config, &config.module_search_paths, 0, nullptr);
    bool allPathsAdded = true;
    for (const std::string& path : paths) {
        // Gives memory from Python's raw allocator, or null when the text cannot be decoded. The
        // append copies the string, so it is freed in either case, and PyMem_RawFree accepts null.
        wchar_t* wide = Py_DecodeLocale(path.c_str(), nullptr);
        // A failed decoding is turned into a status of its own, so that one branch below handles
        // both kinds of failure.
        const PyStatus status = wide != nullptr ? PyWideStringList_Append(&config.module_search_paths, wide)
                                                : PyStatus_Error("cannot decode the path");
        PyMem_RawFree(wide);
        if (PyStatus_Exception(status)) {
            allPathsAdded = false;
            searchPath.error = fmt::format(
                "Failed to set Python configuration field 'module_search_paths', error: [{}].", statusText(status));
            app->error(searchPath.error);
        } else {
            app->debug("PythonRunner: Added path [{}] to PYTHONPATH", path);
            searchPath.text += (searchPath.text.empty() ? "" : ":") + path;
        }
    }
    if (allPathsAdded) {
        config.module_search_paths_set = 1;
    }
    return searchPath;
}

// The names and encodings of the interpreter; false when it cannot start without them. `result`
// gets the text of the last failure.
bool setInterpreterNames(PyConfig& config, const std::string& program, const std::string& home, std::string& result,
                         const std::shared_ptr<spdlog::logger>& app)
{
    // A failure of the program name or the prefix clears this flag; one of the two encodings is
    // logged and reported in the result but lets the start go on.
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
    // bindFileSystemText decodes with this encoding, so global variables in UTF-8 arrive in a
    // script as the characters they stand for.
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

} // namespace

// Failures of the pre-initialisation, the home folder and the search path are noted and the start
// goes on; from the interpreter's names onward a failure that matters returns at once. The order
// counts: modules need a running interpreter, the debug server needs the dictionary of __main__,
// and initialized comes last because it opens the way for scripts.
std::string PythonRunner::configureAndStartInterpreter()
{
    auto app = logger("app");
    std::string result;
    app->info("Initializing Python ...");

    if (std::string error = preInitializePython(app); !error.empty()) {
        result = std::move(error);
    }

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // Frees the strings that the configuration owns on every way out of this method, the early
    // returns included.
    struct ConfigGuard {
        PyConfig* config;
        ~ConfigGuard() { PyConfig_Clear(config); }
    } configGuard{&config};

    const std::string home = toFullPath("python");
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
    if (PyStatus_Exception(status)) {
        result =
            fmt::format("Failed to set Python configuration field 'home' (equivivalent of PYTHONHOME), error: [{}].",
                        statusText(status));
        app->error(result);
    }

    std::vector<std::string> paths;
    // Python searches the folders in this order and takes the first match. site-packages has to be
    // named here because the site module, which would add it, is switched off below.
    for (const char* relative : {"python", "python/lib", "python/lib/site-packages", "python/lib/lib-dynload"}) {
        paths.push_back(toFullPath(relative));
    }
    const ModuleSearchPath modulePaths = setModuleSearchPaths(config, paths, app);
    if (!modulePaths.error.empty()) {
        result = modulePaths.error;
    }
    const std::string& searchPath = modulePaths.text;
    app->info("PythonRunner: before initialize modified PYTHONHOME = {}, PYTHONPATH = {}", wideToString(config.home),
              searchPath);

    // Serves as the interpreter's program name and as sys.argv[0]; nothing is started from this
    // path here.
    const std::string program = toFullPath("quarvo-logger");
    if (!setInterpreterNames(config, program, home, result, app)) {
        return result;
    }

    config.parse_argv = 0;
    // Without the site module no .pth file is read and no further folder joins the search path.
    config.site_import = 0;
    config.user_site_directory = 0;
    config.use_environment = 0;
    config.pathconfig_warnings = 1;
    config.isolated = 1;
    // With this at 1 Python takes the list of folders as it stands and computes none of its own.
    config.module_search_paths_set = 1;
    // Frozen standard modules carry no __file__, which the debug server needs.
    config.use_frozen_modules = 0;
    // The program owns the process's signals.
    config.install_signal_handlers = 0;
    // Python's signature wants pointers to non-const characters, but it copies the texts. With
    // parse_argv at 0 they go to sys.argv without being read as options.
    char* argv[] = {const_cast<char*>(program.c_str())};
    PyConfig_SetBytesArgv(&config, 1, argv);
    // Becomes sys.executable. Python code that starts another interpreter looks there, and the
    // running process is not itself a Python executable.
    const std::string executable = toFullPath("python/python3");
    PyConfig_SetBytesString(&config, &config.executable, executable.c_str());

    // After success this thread holds the interpreter lock, which the steps below need;
    // InitializeWorkerThread gives it up at its end.
    status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) {
        result = fmt::format("Failed to initialize Python, error: [{}].", statusText(status));
        app->critical(result);
        app->flush();
        return result;
    }
    app->info("PythonRunner: after initialization  PYTHONHOME = {}, PYTHONPATH = {}", home, searchPath);
    app->info("Py_InitializeFromConfig succeeded, version number [{}]", Py_GetVersion());

    // From here on a failure returns with the interpreter running but initialized still false.
    // CleanWorkerThread asks Python itself whether it is running, so it finalises the interpreter
    // in that case too.
    if (std::string error = loadStartModules(); !error.empty()) {
        return error;
    }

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
    // Built once, after the list of permitted modules is complete. A later change of that list
    // would not reach the wrappers made from this text.
    wrapperText = buildWrapper();
    // ExecuteScript releases this dictionary and makes a new one at each run it starts.
    globalDictionary = PyDict_New();
    initialized = true;
    // Empty, or the text of an earlier setting that failed without stopping the start.
    return result;
}

// After the interpreter started: sys, __main__ and the modules scripts may use; the error text,
// or empty.
std::string PythonRunner::loadStartModules()
{
    auto app = logger("app");
    PyObject* sys = ImportModule("sys");
    if (sys == nullptr) {
        return "PythonRunner: failed to import module sys.";
    }
    if (PyObject_HasAttrString(sys, "prefix")) {
        PyObject* prefix = PyObject_GetAttrString(sys, "prefix");
        app->info("PythonRunner: prefix = {}", PythonSupport::toUtf8(prefix));
        Py_XDECREF(prefix);
    }
    // This reference is owned and is released on both ways out, whereas the list's items are
    // borrowed and must not be used after that.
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
    app->info("PythonRunner: default sys.path = [{}]", joined);

    app->info("PythonRunner: Loading module __main__");
    // Lends its reference, unlike the import behind ImportModule, and so does PyModule_GetDict
    // below. That is why CleanWorkerThread sets both members to null without releasing them.
    main = PyImport_AddModule("__main__");
    if (main == nullptr) {
        PyErr_Clear();
        return "PythonRunner: failed to import module __main__.";
    }
    mainDictonary = PyModule_GetDict(main);
    if (mainDictonary == nullptr) {
        PyErr_Clear();
        return "PythonRunner: failed to get dictionary from module __main__.";
    }
    if (PyObject* sysDictionary = PyModule_GetDict(sys)) {
        app->info("PythonRunner: sys.path = {} at {}.", getPythonVariableValue(sysDictionary, "path"), 1);
    } else {
        PyErr_Clear();
        app->error("PythonRunner: Failed to get sys.dict at {}.", 2);
    }

    // These imports run before the first wrapper installs the import guard, so modules can load
    // whatever they need themselves. A single module that fails to load ends the start.
    for (const auto& name : moduleLoadList) {
        if (name == "sys" || name == "RestrictedPython") {
            continue;
        }
        if (ImportModule(name) == nullptr) {
            return fmt::format("Failed to load module {}.", name);
        }
        app->info("PythonRunner: module [{}] has been loaded.", name);
    }

    // The allow-list of scripts names ast, whose own import of _ast it refuses; loaded here, ast
    // is importable, and tracebacks can mark the failing expressions.
    if (ImportModule("ast") == nullptr) {
        return "Failed to load module ast.";
    }

    return {};
}

// The start script runs even with the debugger off: it tests startDebugger itself and then does
// nothing. Returns the empty text, or the error's type and message.
std::string PythonRunner::startDebugServer()
{
    std::string host;
    uint16_t port = 0;
    {
        // The endpoint is copied so that the mutex is not held while Python code runs below.
        std::lock_guard<std::mutex> lock(debuggerStateMutex);
        host = debugHostName;
        port = debugPortNumber;
    }
    if (startDebugger) {
        if (!isLoopback(host)) {
            logger("app")->warn("PythonRunner: the debug server listens on {}, where other hosts can reach it.", host);
        }
        // A folder that exists is no error, and a failure to create it does not end the start at
        // this point.
        boost::system::error_code ignored;
        boost::filesystem::create_directories("./data/debugpy_logs", ignored);
    }
    // setPythonVariableValue binds texts alone, so the switches are the words True and False, and
    // the script compares them as strings.
    setPythonVariableValue(mainDictonary, "startDebugger", startDebugger ? "True" : "False");
    setPythonVariableValue(mainDictonary, "waitForDebugClientConnection",
                           waitForDebugClientConnection ? "True" : "False");
    setPythonVariableValue(mainDictonary, "debuggerListening", "False");
    setPythonVariableValue(mainDictonary, "debugClientConnected", "False");
    setPythonVariableValue(mainDictonary, "debuggerState", "Not listening");
    setPythonVariableValue(mainDictonary, "pathToPython", toFullPath("python/python"));
    if (setPythonVariableValue(mainDictonary, "host_name", host) != 0) {
        return "the debug host name is not valid UTF-8 text";
    }
    // Bound as a number rather than a text, because debugpy.listen needs an integer port. The
    // dictionary keeps its own reference.
    PyObject* portNumber = PyLong_FromLong(port);
    PyDict_SetItemString(mainDictonary, "port_number", portNumber);
    Py_XDECREF(portNumber);

    PyObject* outcome = PyRun_String(debuggerStartScript, Py_file_input, mainDictonary, mainDictonary);
    if (outcome == nullptr) {
        const auto error = fetchError();
        std::fputs(error.traceback.c_str(), stderr);
        return error.typeName + ": " + error.message;
    }
    Py_DECREF(outcome);
    // An exception in listen has already returned above, so the server is reported as listening
    // only after the script came to its end.
    if (startDebugger) {
        isDebuggerListening = true;
        std::lock_guard<std::mutex> lock(debuggerStateMutex);
        debuggerState = "Debug server started";
    }
    return {};
}

// Answers the waiting tasks first, then takes the interpreter down in the reverse sense of the
// start: watchdog, import guard, held references, finalisation. All of it happens under the mutex
// and, for the interpreter, with its lock held.
std::string PythonRunner::CleanWorkerThread()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Every queued task must get an answer, since a promise destroyed without a value makes its
    // caller's future throw. The reason stands in printOutput, not in returnedValue.
    while (!tasks.empty()) {
        RunResult refused;
        refused.printOutput = "PythonRunner is stopped or not initialized.";
        tasks.front().prom.set_value(refused);
        tasks.pop();
    }
    std::string result;
    if (inHost) {
        stopHost(false);
        initialized = false;
    }
    // Asks Python rather than the member initialized, so an interpreter whose start failed halfway
    // is finalised as well.
    if (Py_IsInitialized()) {
        acquireInterpreter();
        try {
            // The watchdog interrupts code in this interpreter, so its thread has to end while the
            // interpreter still exists.
            stopWatchdog();
            // Imports made while the interpreter shuts down need the interpreter's own import.
            PyObject* restored = mainDictonary == nullptr ? nullptr
                                                          : PyRun_String("import builtins\n"
                                                                         "if 'originalImport' in dir():\n"
                                                                         "\tbuiltins.__import__ = originalImport\n",
                                                                         Py_file_input, mainDictonary, mainDictonary);
            if (restored == nullptr) {
                PyErr_Clear();
            }
            Py_XDECREF(restored);
            // From here on the references that the runner owns are released, as their objects
            // belong to the interpreter and must not be touched once it is finalised.
            releaseCompiledWrappers();
            for (auto& [name, module] : pyModules) {
                Py_XDECREF(module);
            }
            pyModules.clear();
            Py_CLEAR(globalDictionary);
            Py_CLEAR(outputCaptureClass);
            std::this_thread::sleep_for(std::chrono::microseconds(10));
            // A negative value reports an error such as buffered output that could not be written;
            // the members below are reset either way.
            if (Py_FinalizeEx() < 0) {
                result = "Py_FinalizeEx call failed.";
            }
            removeInterruptHandler();
        } catch (const std::exception& error) {
            result = fmt::format("Failed to clean Python, error: [{}].", error.what());
        }
        // The interpreter lock taken above is not given back: finalising ends it together with the
        // thread state, and these pointers would lead to objects that are gone.
        savedThreadState = nullptr;
        main = nullptr;
        mainDictonary = nullptr;
        initialized = false;
    }
    modulesPermittedToImport.clear();
    return result;
}

} // namespace TEV
