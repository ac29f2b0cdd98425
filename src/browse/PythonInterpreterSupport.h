#pragma once

// Helpers of the embedded interpreter's source files around the interpreter's C API. Everything here except
// `logger` must be called with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "core/NamedLogger.h"

namespace TEV::PythonSupport {

// The named logger ("app", "console"), or the default logger where the program has not
// registered it (tests, tools); the same lookup as the configuration database's.
inline std::shared_ptr<spdlog::logger> logger(const char* name) { return TEV::kzl::namedLogger(name); }

// The object's text as UTF-8 bytes; texts that came from undecodable bytes give those bytes back.
// Objects that are no text give their str(); a failure gives the empty text and no pending error.
inline std::string toUtf8(PyObject* object)
{
    if (object == nullptr) {
        return {};
    }
    PyObject* text = PyUnicode_Check(object) ? (Py_INCREF(object), object) : PyObject_Str(object);
    std::string result;
    if (text != nullptr) {
        if (PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape")) {
            result.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
            Py_DECREF(bytes);
        }
        Py_DECREF(text);
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    return result;
}

struct PythonError {
    // "Exception happened: " texts carry `message`, the log carries `traceback`.
    std::string typeName;
    std::string message;
    std::string traceback;
    bool isSystemExit = false;
};

// Takes the pending error off the interpreter and formats it. Never lets the interpreter print it
// itself, which would end the process for SystemExit.
inline PythonError fetchError()
{
    PythonError error;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (type == nullptr) {
        return error;
    }
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace != nullptr && value != nullptr) {
        PyException_SetTraceback(value, trace);
    }
    error.isSystemExit = PyErr_GivenExceptionMatches(type, PyExc_SystemExit) != 0;
    if (PyObject* name = PyObject_GetAttrString(type, "__name__")) {
        error.typeName = toUtf8(name);
        Py_DECREF(name);
    }
    error.message = toUtf8(value);
    if (PyObject* module = PyImport_ImportModule("traceback")) {
        PyObject* lines = PyObject_CallMethod(module, "format_exception", "OOO", type,
                                              value != nullptr ? value : Py_None, trace != nullptr ? trace : Py_None);
        if (lines != nullptr && PyList_Check(lines)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
                error.traceback += toUtf8(PyList_GET_ITEM(lines, i));
            }
        }
        Py_XDECREF(lines);
        Py_DECREF(module);
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    if (error.traceback.empty()) {
        error.traceback = error.typeName + ": " + error.message;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return error;
}

// The text of the variable `variableName` of `dict`: a list's items joined by ';', a non-empty
// text as it is, anything else its repr(); the empty text when there is no such variable.
inline std::string getPythonVariableValue(PyObject* dict, const std::string& variableName)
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

// Binds the UTF-8 text `value` as the variable `variableName` of `dict`; -1 when the text is not
// UTF-8 or cannot be bound, else 0.
inline int setPythonVariableValue(PyObject* dict, const std::string& variableName, const std::string& value)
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

} // namespace TEV::PythonSupport
