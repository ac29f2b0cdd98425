// One script run inside the interpreter, on the runner's worker thread.
#include "browse/EmbeddedInterpreter.h"

#include "browse/PythonInterpreterSupport.h"
#include "browse/ScriptHostChannel.h"

#include <fmt/format.h>

namespace TEV {

using PythonSupport::fetchError;
using PythonSupport::getPythonVariableValue;
using PythonSupport::logger;
using PythonSupport::setPythonVariableValue;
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
		raise ImportError('Importing of the module [{}] is not permitted.'.format(name))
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
def _describeException(e):
	# The type's name and its text: a MemoryError or a bare KeyError() has no text of its own.
	name = type(e).__name__
	try:
		text = str(e)
	except BaseException:
		text = ''
	return '{}: {}'.format(name, text) if text else name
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
		outputArg = 'Exception happened: ' + _describeException(e)
		scriptTraceback = traceback.format_exc()
		traceback.print_exc()
	return outputArg
returnedValue = ScriptRunner(inputArgument)
)";

// Pushes out what Python still buffers. The stream is a borrowed reference, so just the result of
// the call is released; an exception from flush is dropped, so that it does not stay pending for
// later Python calls.
void flushStandardStreams()
{
    for (const char* name : {"stdout", "stderr"}) {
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
    PyObject* keyObject = PyUnicode_DecodeFSDefault(key.c_str());
    PyObject* valueObject = PyUnicode_DecodeFSDefault(value.c_str());
    // An entry that cannot be decoded is left out without a report. PyDict_SetItem takes
    // references of its own, so both objects are released below in either case.
    if (keyObject != nullptr && valueObject != nullptr) {
        PyDict_SetItem(dict, keyObject, valueObject);
    }
    Py_XDECREF(keyObject);
    Py_XDECREF(valueObject);
    PyErr_Clear();
}

} // namespace

// Puts together the wrapper source: imports, two constants, then the fixed text. The fixed text
// uses json and linecache without importing them, so these names must come from the module list or
// already stand in the main dictionary.
std::string EmbeddedInterpreter::buildWrapper() const
{
    std::string text = "import sys\nimport types\nimport traceback\n";
    std::string names;
    for (const auto& name : modulesPermittedToImport) {
        text += "import " + name + "\n";
        // Builds a quoted list with commas between the names: modules a and b give 'a','b' inside
        // the tuple.
        names += (names.empty() ? "'" : ",'") + name + "'";
    }
    text += "_SAFE_MODULES = frozenset((" + names + "))\n";
    // Hands the C++ limit to _refuseLargeResult, so the Python check follows the same constant.
    text += "_RESULT_LIMIT = " + std::to_string(ScriptHostChannel::maximumScriptResult) + "\n";
    return text + wrapperImportGuard;
}

// Returns the wrapper compiled under a name derived from the script's, so a traceback shows which
// script the wrapper ran for. The cache owns the code object: callers must not release it, and
// must not keep it across another call, which may empty the cache.
PyObject* EmbeddedInterpreter::compiledWrapper(const std::string& virtualScriptFileName)
{
    const auto cached = compiledWrappers.find(virtualScriptFileName);
    if (cached != compiledWrappers.end()) {
        return cached->second;
    }
    // A browse uses a handful of script names; a bound keeps odd callers from growing the cache.
    constexpr size_t maximumCachedWrappers = 64;
    if (compiledWrappers.size() >= maximumCachedWrappers) {
        // Empties the whole cache when a 65th name arrives; names still in use are compiled again
        // on their next run.
        releaseCompiledWrappers();
    }
    PyObject* code = Py_CompileString(wrapperText.c_str(), fmt::format("{}-caller.py", virtualScriptFileName).c_str(),
                                      Py_file_input);
    // A failed compilation is not cached, so the next run tries again. The null goes back to
    // execute, with the Python exception still pending.
    if (code != nullptr) {
        compiledWrappers.emplace(virtualScriptFileName, code);
    }
    return code;
}

void EmbeddedInterpreter::releaseCompiledWrappers()
{
    for (auto& [name, code] : compiledWrappers) {
        Py_XDECREF(code);
    }
    compiledWrappers.clear();
}

// Any doubt counts as not attached: debugging switched off, debugpy not imported, or a call that
// raised. It clears the pending Python exception, so it must not be called while one is still
// wanted.
bool EmbeddedInterpreter::isDebugClientAttachedNow()
{
    if (!debugger.switchedOn()) {
        return false;
    }
    const auto debugpy = importedModules.find("debugpy");
    if (debugpy == importedModules.end()) {
        return false;
    }
    PyObject* connected = PyObject_CallMethod(debugpy->second, "is_client_connected", nullptr);
    const bool attached = connected != nullptr && PyObject_IsTrue(connected) == 1;
    Py_XDECREF(connected);
    PyErr_Clear();
    return attached;
}

// Prepares the main dictionary for one run. An empty return means ready; any other text is the
// refusal that execute hands back as the returned value.
std::string EmbeddedInterpreter::bindRun(const ScriptTask& task)
{
    if (setPythonVariableValue(mainDictionary, "inputArgument", task.arg) != 0) {
        return "Exception happened: the input argument is not valid UTF-8 text.";
    }
    if (setPythonVariableValue(mainDictionary, "scriptSourceCode", task.script) != 0 ||
        setPythonVariableValue(mainDictionary, "scriptVirtualFileName", task.virtualScriptFileName) != 0) {
        return "Exception happened: the script or its file name is not valid UTF-8 text.";
    }
    // The main dictionary outlives the run. Without this reset, a script that leaves result alone
    // would hand back the value of an earlier run.
    setPythonVariableValue(mainDictionary, "result", "None");

    // A dictionary of its own for every run: runs never see each other's global variables.
    Py_XDECREF(runGlobals);
    // The reference kept here is separate from the one in the main dictionary, so collectRun still
    // reads this dictionary if the script binds globalVariables to something else.
    runGlobals = PyDict_New();
    for (const auto& [key, value] : task.globalVariables) {
        bindFileSystemText(runGlobals, key, value);
    }
    PyDict_SetItemString(mainDictionary, "globalVariables", runGlobals);
    // The wrapper's import guard takes an import as the script's own when the importing globals
    // carry this name, so a value left by an earlier script must not remain.
    setPythonVariableValue(mainDictionary, "__name__", "__main__");
    return {};
}

// Runs one task from binding to result. The Python failure is fetched first, then the output and
// values are collected, and an interruption has the last word over both.
ScriptRunResult EmbeddedInterpreter::execute(const ScriptTask& task)
{
    ScriptRunResult result;
    if (!running) {
        result.returnedValue = "Exception happened: PythonRunner is not initialized.";
        return result;
    }
    // This script text is a request, not code: it reads the main dictionary variable named by the
    // argument, as earlier runs left it, and runs nothing.
    if (task.script == "getVariableValue") {
        result.succeeded = true;
        result.returnedValue = getPythonVariableValue(mainDictionary, task.arg);
        return result;
    }
    const std::string& fileName = task.virtualScriptFileName;
    auto app = logger("app");
    app->debug("Running virtual script {}.", fileName);
    if (std::string refused = bindRun(task); !refused.empty()) {
        result.returnedValue = std::move(refused);
        return result;
    }

    // With a debug client attached the watchdog gets 0 in place of the configured seconds. The
    // query comes before compiling because it clears Python's pending exception, which would lose
    // a compile error.
    const uint32_t limit = isDebugClientAttachedNow() ? 0 : timeLimitSeconds.load();
    PyObject* code = compiledWrapper(fileName);
    beginCapture();
    watchdog.beginRun(task, limit);
    // The main dictionary serves as both globals and locals, so scriptFailed and returnedValue end
    // up where collectRun looks for them. When compilation failed nothing is evaluated, yet the
    // watchdog and the capture are still closed in the usual way.
    PyObject* evaluated = code != nullptr ? PyEval_EvalCode(code, mainDictionary, mainDictionary) : nullptr;
    const ScriptInterruption interruption = watchdog.endRun();
    if (interruption != ScriptInterruption::None) {
        // The trace function that stops every event goes. (A run that was not interrupted keeps a
        // debugger's.)
        PyEval_SetTrace(nullptr, nullptr);
    }
    PythonSupport::PythonError error;
    // An exception of the script itself is caught inside the wrapper and gives a non-null value
    // here. The pending exception is taken before further Python calls are made.
    if (evaluated == nullptr) {
        error = fetchError();
    }
    result.scriptOutput = endCapture();
    if (evaluated == nullptr) {
        // Only an interruption, which stops the wrapper's own lines too, or a fault of the wrapper.
        if (interruption == ScriptInterruption::None) {
            app->error("Script {} failed outside its own code: {}", fileName, error.traceback);
        }
        result.returnedValue = ScriptRunResult::exceptionText(
            error.message.empty() ? error.typeName : fmt::format("{}: {}", error.typeName, error.message));
    }
    collectRun(task, evaluated, result);
    // Must follow collectRun: the wrapper, or the script itself, may have caught the interruption
    // and ended normally, and the run would then look like a plain failure or even a success.
    if (interruption != ScriptInterruption::None) {
        result.succeeded = false;
        result.returnedValue = ScriptRunResult::exceptionText(watchdog.message(interruption));
        app->error("Script {}: {}", fileName, watchdog.message(interruption));
    }
    flushStandardStreams();
    Py_XDECREF(evaluated);
    return result;
}

// Reads the outcome that the wrapper left in the main dictionary. The dictionary lookups return
// borrowed references, so the entries are not released here.
void EmbeddedInterpreter::collectRun(const ScriptTask& task, PyObject* evaluated, ScriptRunResult& result)
{
    if (PyObject* printOutput = PyDict_GetItemString(runGlobals, "printOutput")) {
        result.printOutput = toUtf8(printOutput);
    }
    if (evaluated != nullptr) {
        PyObject* failed = PyDict_GetItemString(mainDictionary, "scriptFailed");
        // Succeeds only on a scriptFailed that is present and false; a missing flag or one that
        // cannot be evaluated counts as failure.
        result.succeeded = failed != nullptr && PyObject_IsTrue(failed) == 0;
        result.returnedValue = getPythonVariableValue(mainDictionary, "returnedValue");
        if (!result.succeeded) {
            logger("app")->error("Script {} failed: {}", task.virtualScriptFileName,
                                 getPythonVariableValue(mainDictionary, "scriptTraceback"));
        }
    }
    // Starts from the values sent in. If a script changes "1" to "2" and then raises, the caller
    // gets "1" back.
    result.globalVariables = task.globalVariables;
    if (!result.succeeded) {
        return;
    }
    // Only keys that came with the task are returned. A key the script added is not picked up, and
    // one it deleted keeps its old value.
    for (auto& [key, value] : result.globalVariables) {
        // The key must be decoded in the same way as in bindFileSystemText, or a name with bytes
        // outside UTF-8 would not be found.
        PyObject* keyObject = PyUnicode_DecodeFSDefault(key.c_str());
        PyObject* entry = keyObject != nullptr ? PyDict_GetItemWithError(runGlobals, keyObject) : nullptr;
        if (entry != nullptr) {
            value = toUtf8(entry);
        }
        Py_XDECREF(keyObject);
        PyErr_Clear();
    }
}

} // namespace TEV
