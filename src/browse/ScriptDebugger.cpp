/*
 * Reads the debugger's two switches once at construction and keeps its endpoint and state text
 * behind one mutex, handing out copies so that no caller holds a reference to guarded data.
 */
#include "browse/ScriptDebugger.h"

#include "core/Helper.h"

#include <fmt/format.h>

namespace TEV {

namespace {

// The comparison is exact: "on" or "true" leaves a switch off.
bool environmentSwitch(const char* name)
{
    const std::string value = kzl::Helper::getEnvironmentVariable(name, "0");
    return value == "1" || value == "ON";
}

} // namespace

ScriptDebugger::ScriptDebugger()
    : startDebugger(environmentSwitch("KZL_PYTHON_START_DEBUGGER")),
      waitForClientConnection(environmentSwitch("KZL_PYTHON_WAIT_FOR_CLIENT"))
{}

void ScriptDebugger::setEndpoint(const std::string& host, uint16_t port)
{
    std::lock_guard<std::mutex> lock(mutex);
    address = {host, port};
}

ScriptDebugger::Endpoint ScriptDebugger::endpoint() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return address;
}

void ScriptDebugger::setState(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    stateText = text;
}

std::string ScriptDebugger::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stateText;
}

std::string ScriptDebugger::status() const
{
    // One lock covers address and text, so both belong to the same moment; calling endpoint() or
    // state() here would lock the non-recursive mutex twice.
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    if (listening) {
        text = fmt::format("Debugger is listening on {}:{}.", address.host, address.port);
    }
    return text + " " + stateText;
}

} // namespace TEV
