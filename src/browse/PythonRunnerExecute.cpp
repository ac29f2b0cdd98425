// One script run inside the interpreter, on the runner's worker thread.
#include "browse/PythonRunner.h"

#include "browse/PythonInterpreterSupport.h"
#include "browse/ScriptHostChannel.h"

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

#include <opcua/runtime/FileUtils.h>

namespace TEV {

using PythonSupport::fetchError;
using PythonSupport::logger;
using PythonSupport::toUtf8;

namespace {

// The wrapper around every script. The script's source and virtual file name reach it as the
// variables scriptSourceCode and scriptVirtualFileName, so no text of the script or its name is
// ever part of the wrapper's code. Any exception of the script, SystemExit and the time limit's
// TimeoutError included, ends only the run and marks it failed.
constexpr const char* wrapperImportGuard = R"(import builtins
if not 'originalImport' in dir():
	originalImport=builtins.__import__
def wait_for_debug_client():
	print('Waiting for debugger...')
	debugpy.wait_for_client()
	print('Debugger attached!')
def _safe_import(name, *args, **kwargs):
	allowedModules=['_pydev_bundle', '_io', 'io', 'contextlib', '_pydev_bundle.pydev_monkey', '_pydevd_bundle.pydevd_comm_constants', 'traceback', '_pydev_bundle._pydev_saved_modules', 'tokenize', 'ast', '_suggestions', 'encodings.hex_codec', 'codecs', 'binascii', 'collections', 'django.utils.datastructures', 'django.forms']
	# Library code may still import what it imports itself; a script gets no way to the process.
	libraryModules=['os', 'nt', 'subprocess', '_subprocess', 'sysconfig', '_winapi', 'ctypes']
	fromScript = len(args) == 0 or args[0] is None or args[0].get('__name__') == '__main__'
	if name not in _SAFE_MODULES and not('builtins' in name) and not ('debugpy' in name) and not (name in allowedModules) and (fromScript or not (name in libraryModules)):
		print('Importing of the module [{}] is not permitted.'.format(name))
		raise Exception('Importing of the module [{}] is not permitted.'.format(name))
	return originalImport(name, *args, **kwargs)
builtins.__import__=_safe_import
def _safe_len(var):
	return len(var)
__metaclass__ = type
__name__ = '__main__'
def GetItem(x, i):
	return x[i]
def SetItem(x, i, v):
	x[i] = v
def _refuseLargeResult(value):
	# Counts the text the result gives at the least, before any of it is made: a result too
	# large is refused without building its JSON text or copying it anywhere.
	size = 0
	pending = [value]
	while pending:
		item = pending.pop()
		if isinstance(item, str):
			size += len(item) + 2
		elif isinstance(item, dict):
			size += 2 + 4 * len(item)
			if size <= _RESULT_LIMIT:
				pending.extend(item.keys())
				pending.extend(item.values())
		elif isinstance(item, (list, tuple)):
			size += 2 + 2 * len(item)
			if size <= _RESULT_LIMIT:
				pending.extend(item)
		else:
			size += 1
		if size > _RESULT_LIMIT:
			raise ValueError("The script's result is larger than the limit of {} bytes.".format(_RESULT_LIMIT))
def ScriptRunner(inputArg):
	import __main__
	global globals
	globals = __main__.__dict__
	global scriptFailed
	global scriptTraceback
	scriptFailed = True
	scriptTraceback = ''
	try:
		global globalVariables
		sourceCode = scriptSourceCode
		virtualFileName = scriptVirtualFileName
		safe_locals = {}
		if virtualFileName in linecache.cache:
			del linecache.cache[virtualFileName]
		linecache.cache[virtualFileName] = (len(sourceCode), None, sourceCode.splitlines(True), virtualFileName)
		byteCode = compile(sourceCode, virtualFileName, 'exec')
		exec(byteCode, globals, safe_locals)
		_refuseLargeResult([result, list(globalVariables.values())])
		outputArg = json.dumps(result, indent=2)
		scriptFailed = False
	except BaseException as e:
		outputArg = 'Exception happened: {}'.format(e)
		scriptTraceback = traceback.format_exc()
		traceback.print_exc()
	return outputArg
returnedValue = ScriptRunner(inputArgument)
)";

// A flush that fails gives null and sets a Python exception. Py_XDECREF accepts the null, and the
// clear at the end keeps the exception out of the next Python call.
void flushStandardStreams()
{
    for (const char* name : {"stdout", "stderr"}) {
        // PySys_GetObject lends its reference, so the stream is not released here, while the
        // result of flush is owned and must be.
        if (PyObject* stream = PySys_GetObject(name)) {
            PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
            Py_XDECREF(flushed);
        }
    }
    PyErr_Clear();
}

// Binds a text made from bytes that may not be UTF-8 (they come back unchanged).
void bindFileSystemText(PyObject* dict, const std::string& key, const std::string& value)
{
    // DecodeFSDefault turns a byte that is not valid text into a placeholder character instead of
    // failing, where the strict decoding of setPythonVariableValue would refuse it. A text ends at
    // its first zero byte, since a plain C string is passed.
    PyObject* keyObject = PyUnicode_DecodeFSDefault(key.c_str());
    PyObject* valueObject = PyUnicode_DecodeFSDefault(value.c_str());
    if (keyObject != nullptr && valueObject != nullptr) {
        // The dictionary takes references of its own, so both objects are released below whether
        // or not the pair was stored.
        PyDict_SetItem(dict, keyObject, valueObject);
    }
    Py_XDECREF(keyObject);
    Py_XDECREF(valueObject);
    PyErr_Clear();
}

} // namespace

// Puts the permitted modules before the fixed wrapper text, which reads _SAFE_MODULES and
// _RESULT_LIMIT. For json and re it writes two import lines and frozenset(('json','re')). With a
// single name the inner parentheses would hold a plain string, which frozenset splits into
// characters; InitializeWorkerThread prevents that by making sure both sys and __main__ are in the
// list.
std::string PythonRunner::buildWrapper() const
{
    std::string text = "import sys\nimport types\nimport traceback\n";
    std::string names;
    for (const auto& name : modulesPermittedToImport) {
        text += "import " + name + "\n";
        names += (names.empty() ? "'" : ",'") + name + "'";
    }
    text += "_SAFE_MODULES = frozenset((" + names + "))\n";
    text += "_RESULT_LIMIT = " + std::to_string(ScriptHostChannel::maximumScriptResult) + "\n";
    return text + wrapperImportGuard;
}

// The wrapper's text is the same for every script, but the file name becomes part of the compiled
// code and of its tracebacks, hence one entry per name. The cache owns the code object and the
// caller borrows it. When compiling fails, nothing is cached, Python's error stays set and null is
// returned.
PyObject* PythonRunner::compiledWrapper(const std::string& virtualScriptFileName)
{
    const auto cached = compiledWrappers.find(virtualScriptFileName);
    if (cached != compiledWrappers.end()) {
        return cached->second;
    }
    // A browse uses a handful of script names; a bound keeps odd callers from growing the cache.
    constexpr size_t maximumCachedWrappers = 64;
    if (compiledWrappers.size() >= maximumCachedWrappers) {
        // The whole cache is emptied before the new code is compiled, so the pointer returned
        // below is not among those released. With 64 names cached, a 65th leaves itself as the
        // sole entry.
        releaseCompiledWrappers();
    }
    PyObject* code = Py_CompileString(wrapperText.c_str(), fmt::format("{}-caller.py", virtualScriptFileName).c_str(),
                                      Py_file_input);
    if (code != nullptr) {
        compiledWrappers.emplace(virtualScriptFileName, code);
    }
    return code;
}

// Needs the interpreter lock and a live interpreter, which is why CleanWorkerThread calls it
// before Py_FinalizeEx.
void PythonRunner::releaseCompiledWrappers()
{
    for (auto& [name, code] : compiledWrappers) {
        Py_XDECREF(code);
    }
    compiledWrappers.clear();
}

// Gives a variable as text: a missing one, or a null dictionary, gives the empty text, a list of
// 'a' and 'b' gives a;b, and a string gives its characters. Other values give their repr, so the
// number 5 gives 5 and a string without characters gives two quote marks.
std::string PythonRunner::getPythonVariableValue(PyObject* dict, const std::string& variableName)
{
    PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, variableName.c_str()) : nullptr;
    if (value == nullptr) {
        PyErr_Clear();
        return {};
    }
    if (PyList_Check(value)) {
        std::string joined;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            joined += (i == 0 ? "" : ";") + toUtf8(PyList_GET_ITEM(value, i));
        }
        return joined;
    }
    if (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0) {
        return toUtf8(value);
    }
    PyObject* printable = PyObject_Repr(value);
    std::string text = toUtf8(printable);
    Py_XDECREF(printable);
    PyErr_Clear();
    return text;
}

// Returns 0, or -1 with Python's error cleared. After a failure the dictionary keeps whatever the
// name was bound to before, so a caller must check the result wherever a leftover value would do
// harm.
int PythonRunner::setPythonVariableValue(PyObject* dict, const std::string& variableName, const std::string& value)
{
    PyObject* text = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    const int bound = PyDict_SetItemString(dict, variableName.c_str(), text);
    Py_DECREF(text);
    if (bound != 0) {
        PyErr_Clear();
        return -1;
    }
    return 0;
}

// Asks debugpy itself and therefore needs the interpreter lock. Without a debugger, without the
// module or on a failed call the answer is false, which leaves the time limit in force.
bool PythonRunner::isDebugClientAttachedNow()
{
    if (!startDebugger) {
        return false;
    }
    const auto debugpy = pyModules.find("debugpy");
    if (debugpy == pyModules.end()) {
        return false;
    }
    PyObject* connected = PyObject_CallMethod(debugpy->second, "is_client_connected", nullptr);
    // PyObject_IsTrue gives -1 on an error, so the comparison with 1 keeps an error from counting
    // as attached.
    const bool attached = connected != nullptr && PyObject_IsTrue(connected) == 1;
    Py_XDECREF(connected);
    PyErr_Clear();
    return attached;
}

// Passes the task to the wrapper through variables of __main__, evaluates the wrapper under the
// watchdog and reads the outcome back from the same dictionary. Those variables outlive a run, so
// whatever the next run depends on has to be bound anew here.
PythonRunner::RunResult PythonRunner::ExecuteScript(const PythonTask& task)
{
    RunResult result;
    if (!initialized) {
        result.returnedValue = "Exception happened: PythonRunner is not initialized.";
        return result;
    }
    // This text is a command, not a script: it reads the variable of __main__ that the argument
    // names, without running Python code. An unknown name still succeeds, with the empty text.
    if (task.script == "getVariableValue") {
        result.succeeded = true;
        result.returnedValue = getPythonVariableValue(mainDictonary, task.arg);
        return result;
    }
    const std::string& fileName = task.virtualScriptFileName;
    auto app = logger("app");
    app->debug("Running virtual script {}.", fileName);

    if (setPythonVariableValue(mainDictonary, "inputArgument", task.arg) != 0) {
        result.returnedValue = "Exception happened: the input argument is not valid UTF-8 text.";
        return result;
    }
    // Going on after a failure would run the source that an earlier task left in these variables.
    if (setPythonVariableValue(mainDictonary, "scriptSourceCode", task.script) != 0 ||
        setPythonVariableValue(mainDictonary, "scriptVirtualFileName", fileName) != 0) {
        result.returnedValue = "Exception happened: the script or its file name is not valid UTF-8 text.";
        return result;
    }
    // Replaces the result of the run before. The script runs with separate locals, so a plain
    // assignment does not reach this variable; the script has to declare it global. Left
    // untouched, it is the text None, which json.dumps returns in quotes.
    setPythonVariableValue(mainDictonary, "result", "None");

    // A dictionary of its own for every run: runs never see each other's global variables.
    Py_XDECREF(globalDictionary);
    globalDictionary = PyDict_New();
    for (const auto& [key, value] : task.globalVariables) {
        bindFileSystemText(globalDictionary, key, value);
    }
    // __main__ gets a reference of its own beside the member's. A script that rebinds the name
    // globalVariables does not change which dictionary is read back below.
    PyDict_SetItemString(mainDictonary, "globalVariables", globalDictionary);
    // The import guard recognises a script's own imports by this name, so a value changed by an
    // earlier run must not stay.
    setPythonVariableValue(mainDictonary, "__name__", "__main__");

    const uint32_t limit = isDebugClientAttachedNow() ? 0 : scriptTimeLimitSeconds.load();
    PyObject* code = compiledWrapper(fileName);
    beginCapture();
    // The watch starts after the wrapper is compiled and the capture is set up, so neither uses up
    // the script's time.
    beginWatchedRun(task, limit);
    // The dictionary of __main__ serves as globals and locals alike, which is what lets
    // returnedValue and scriptFailed be read from it afterwards.
    PyObject* evaluated = code != nullptr ? PyEval_EvalCode(code, mainDictonary, mainDictonary) : nullptr;
    const Interruption interruption = endWatchedRun();
    const bool timedOut = interruption != Interruption::None;
    PythonSupport::PythonError error;
    if (evaluated == nullptr) {
        error = fetchError();
    }
    result.scriptOutput = endCapture();

    if (PyObject* printOutput = PyDict_GetItemString(globalDictionary, "printOutput")) {
        result.printOutput = toUtf8(printOutput);
    }
    // A non-null outcome means that the wrapper reached its end, not that the script succeeded:
    // ScriptRunner catches the script's exceptions and records them in scriptFailed.
    if (evaluated != nullptr) {
        PyObject* failed = PyDict_GetItemString(mainDictonary, "scriptFailed");
        // A missing flag counts as a failure, and so does the -1 that PyObject_IsTrue gives on an
        // error.
        result.succeeded = failed != nullptr && PyObject_IsTrue(failed) == 0;
        result.returnedValue = getPythonVariableValue(mainDictonary, "returnedValue");
        if (!result.succeeded) {
            app->error("Script {} failed: {}", fileName, getPythonVariableValue(mainDictonary, "scriptTraceback"));
        }
    } else {
        // Only an interruption, which stops the wrapper's own lines too, or a fault of the wrapper.
        if (!timedOut) {
            app->error("Script {} failed outside its own code: {}", fileName, error.traceback);
        }
        result.returnedValue = "Exception happened: " + error.message;
    }
    // The keys of the task decide what comes back. If a came in as 1 and the script sets a to '2'
    // and b to '3', the result holds a as 2 and no b. A key the script deleted keeps its incoming
    // value, as do all keys after a failed run.
    result.globalVariables = task.globalVariables;
    if (result.succeeded) {
        for (auto& [key, value] : result.globalVariables) {
            PyObject* keyObject = PyUnicode_DecodeFSDefault(key.c_str());
            PyObject* entry = keyObject != nullptr ? PyDict_GetItemWithError(globalDictionary, keyObject) : nullptr;
            if (entry != nullptr) {
                value = toUtf8(entry);
            }
            Py_XDECREF(keyObject);
            PyErr_Clear();
        }
    }
    // Comes last so that it overrides the outcome above: the wrapper catches the interruption's
    // exception like any other and can reach its end normally.
    if (timedOut) {
        result.succeeded = false;
        result.returnedValue = "Exception happened: " + interruptionMessage(interruption);
        app->error("Script {}: {}", fileName, interruptionMessage(interruption));
    }
    flushStandardStreams();
    Py_XDECREF(evaluated);
    return result;
}

// The last part of the path becomes the virtual file name, so scripts/a.py runs as a.py. The run
// uses the shared global variables, and a file that cannot be read is answered here without
// queueing a run.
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
    return RunScript(text, boost::filesystem::path(scriptFileName).filename().string(), arg);
}

} // namespace TEV
