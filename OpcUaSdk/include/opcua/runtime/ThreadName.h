#pragma once

#include <string>

namespace TEV::OpcUa::Utils {

// Gives the calling thread a short name of its role ("io-1", "cb-3", "timer"), which thread
// lists (`top -H`, a debugger, the stop watchdog's report) show in place of the program's name.
// The system keeps 15 characters; a longer name is cut. Threads started by a named thread
// inherit its name until they set their own.
void setThreadName(const std::string& name);

} // namespace TEV::OpcUa::Utils
