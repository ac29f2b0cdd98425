// Taking control back from a running script, and keeping its output: the interruption signal and
// its handler, the trace function that stops an interrupted run at every instruction, the guard
// that keeps scripts from ending or signalling the process, and the capped output capture.
#include "browse/EmbeddedInterpreter.h"

#include "browse/PythonInterpreterSupport.h"

#include <fmt/format.h>

#include <pthread.h>
#include <csignal>

namespace TEV {

using PythonSupport::fetchError;
using PythonSupport::logger;
using PythonSupport::toUtf8;

namespace {

// The interpreter whose worker takes the interruption signal (there is one per process).
std::atomic<EmbeddedInterpreter*> interruptedInterpreter{nullptr};
// The text of the exception every event of an interrupted run raises; set before the first
// interruption of a run and read only on the worker thread.
std::string interruptionText;

PyMethodDef interruptHandlerDefinition = {"interrupt_handler", nullptr, METH_VARARGS, nullptr};

// Runs on the worker thread for every line, call, return, exception and (once the frames are
// marked) instruction of an interrupted run: each raises, so no handler of the script runs far
// enough to keep the run alive.
int stopEveryEvent(PyObject*, PyFrameObject* frame, int, PyObject*)
{
    if (frame != nullptr) {
        PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_opcodes", Py_True);
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TimeoutError, interruptionText.c_str());
    return -1;
}

// Helpers of the interpreter's side: the output capture and the guard of the process.
constexpr const char* runnerSupportScript = R"(
class CappedOutput:
	def __init__(self, limit):
		self.limit = limit
		self.parts = []
		self.kept = 0
		self.cut = 0
	def write(self, text):
		if not isinstance(text, str):
			raise TypeError('write() argument must be str, not {}'.format(type(text).__name__))
		room = self.limit - self.kept
		if room > 0:
			piece = text[:room]
			self.parts.append(piece)
			self.kept += len(piece)
			self.cut += len(text) - len(piece)
		else:
			self.cut += len(text)
		return len(text)
	def writelines(self, lines):
		for line in lines:
			self.write(line)
	def flush(self):
		pass
	def isatty(self):
		return False
	def collected(self):
		return (''.join(self.parts), self.cut)

def guardProcess():
	import os, posix, signal, _signal, sys
	def refused(name):
		def call(*args, **kwargs):
			raise PermissionError('{} is not permitted in a script.'.format(name))
		return call
	# Calls that end, replace or signal the process, or start programs that could.
	processCalls = ('_exit', 'abort', 'kill', 'killpg', 'fork', 'forkpty', 'system', 'popen', 'posix_spawn',
		'posix_spawnp', 'execv', 'execve', 'execl', 'execle', 'execlp', 'execlpe', 'execvp', 'execvpe', 'spawnv',
		'spawnve', 'spawnl', 'spawnle', 'spawnlp', 'spawnlpe', 'spawnvp', 'spawnvpe')
	for module in (os, posix):
		for name in processCalls:
			if hasattr(module, name):
				setattr(module, name, refused('os.' + name))
	signalCalls = ('signal', 'raise_signal', 'pthread_kill', 'pthread_sigmask', 'alarm', 'setitimer', 'pause',
		'sigwait', 'sigwaitinfo', 'sigtimedwait', 'set_wakeup_fd', 'siginterrupt', 'pidfd_send_signal')
	for module in (signal, _signal):
		for name in signalCalls:
			if hasattr(module, name):
				setattr(module, name, refused('signal.' + name))
	try:
		import _posixsubprocess
		_posixsubprocess.fork_exec = refused('_posixsubprocess.fork_exec')
	except ImportError:
		pass
	import _thread
	_thread.interrupt_main = refused('_thread.interrupt_main')
	# Recursion through C code beyond the usual depth would overflow the worker's stack.
	recursionLimit = sys.getrecursionlimit()
	setRecursionLimit = sys.setrecursionlimit
	def cappedRecursionLimit(limit):
		setRecursionLimit(min(limit, recursionLimit))
	sys.setrecursionlimit = cappedRecursionLimit
)";

} // namespace

PyObject* EmbeddedInterpreter::onInterruptSignal(PyObject*, PyObject*)
{
    EmbeddedInterpreter* interpreter = interruptedInterpreter.load();
    if (interpreter == nullptr || interpreter->watchdog.wantedInterruption() == ScriptInterruption::None) {
        // A signal of a run that has ended meanwhile.
        Py_RETURN_NONE;
    }
    interruptionText = interpreter->watchdog.message(interpreter->watchdog.wantedInterruption());
    // From now on every event of the run raises: the trace function replaces any of the script,
    // and the frames on the stack stop at their next instruction.
    PyEval_SetProfile(nullptr, nullptr);
    PyEval_SetTrace(stopEveryEvent, nullptr);
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame != nullptr) {
        PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_opcodes", Py_True);
        PyErr_Clear();
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    PyErr_SetString(PyExc_TimeoutError, interruptionText.c_str());
    return nullptr;
}

std::string EmbeddedInterpreter::installInterruptHandler()
{
    // A real-time signal that nothing else in the program uses. The interpreter takes it on this
    // thread only (the one that started it): a blocking call such as time.sleep wakes up with
    // EINTR, asks the interpreter for pending signals and raises what the handler raises.
    interruptSignal = SIGRTMIN + 5;
    workerNativeThread = pthread_self();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, interruptSignal);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

    interruptHandlerDefinition.ml_meth = &EmbeddedInterpreter::onInterruptSignal;
    PyObject* handler = PyCFunction_New(&interruptHandlerDefinition, nullptr);
    PyObject* signalModule = importModule("signal");
    PyObject* installed = handler != nullptr && signalModule != nullptr
                              ? PyObject_CallMethod(signalModule, "signal", "iO", interruptSignal, handler)
                              : nullptr;
    Py_XDECREF(handler);
    if (installed == nullptr) {
        const auto error = fetchError();
        return fmt::format("the interruption signal handler could not be installed: {}", error.message);
    }
    Py_DECREF(installed);
    interruptedInterpreter = this;

    PyObject* namespaceDictionary = PyDict_New();
    PyDict_SetItemString(namespaceDictionary, "__builtins__", PyEval_GetBuiltins());
    PyObject* ran = PyRun_String(runnerSupportScript, Py_file_input, namespaceDictionary, namespaceDictionary);
    PyObject* guarded = nullptr;
    if (ran != nullptr) {
        outputCaptureClass = PyDict_GetItemString(namespaceDictionary, "CappedOutput");
        Py_XINCREF(outputCaptureClass);
        if (PyObject* guard = PyDict_GetItemString(namespaceDictionary, "guardProcess")) {
            guarded = PyObject_CallNoArgs(guard);
        }
    }
    std::string failure;
    if (ran == nullptr || guarded == nullptr || outputCaptureClass == nullptr) {
        failure = fmt::format("the script guard could not be installed: {}", fetchError().message);
    }
    Py_XDECREF(guarded);
    Py_XDECREF(ran);
    Py_DECREF(namespaceDictionary);
    return failure;
}

void EmbeddedInterpreter::removeInterruptHandler()
{
    interruptedInterpreter = nullptr;
    // The interpreter is gone: a late signal must not reach the default action, which ends the
    // process.
    if (interruptSignal != 0) {
        std::signal(interruptSignal, SIG_IGN);
    }
}

void EmbeddedInterpreter::signalWorker()
{
    if (interruptSignal != 0) {
        pthread_kill(workerNativeThread, interruptSignal);
    }
}

void EmbeddedInterpreter::beginCapture()
{
    Py_CLEAR(activeCapture);
    if (outputCaptureClass == nullptr) {
        return;
    }
    activeCapture =
        PyObject_CallFunction(outputCaptureClass, "n", static_cast<Py_ssize_t>(ScriptRunLimits::maximumScriptOutput));
    if (activeCapture == nullptr) {
        PyErr_Clear();
        return;
    }
    savedStandardOutput = PySys_GetObject("stdout");
    savedStandardError = PySys_GetObject("stderr");
    Py_XINCREF(savedStandardOutput);
    Py_XINCREF(savedStandardError);
    PySys_SetObject("stdout", activeCapture);
    PySys_SetObject("stderr", activeCapture);
}

std::string EmbeddedInterpreter::endCapture()
{
    if (activeCapture == nullptr) {
        return {};
    }
    PySys_SetObject("stdout", savedStandardOutput != nullptr ? savedStandardOutput : Py_None);
    PySys_SetObject("stderr", savedStandardError != nullptr ? savedStandardError : Py_None);
    Py_CLEAR(savedStandardOutput);
    Py_CLEAR(savedStandardError);
    std::string text;
    PyObject* collected = PyObject_CallMethod(activeCapture, "collected", nullptr);
    Py_ssize_t cut = 0;
    if (collected != nullptr && PyTuple_Check(collected) && PyTuple_GET_SIZE(collected) == 2) {
        text = toUtf8(PyTuple_GET_ITEM(collected, 0));
        cut = PyLong_AsSsize_t(PyTuple_GET_ITEM(collected, 1));
    }
    Py_XDECREF(collected);
    PyErr_Clear();
    Py_CLEAR(activeCapture);
    if (cut > 0) {
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        text += fmt::format("[{} more characters of output cut]", cut);
    }
    return text;
}

} // namespace TEV
