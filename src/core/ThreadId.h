#pragma once

#include <cstdint>

// The operating system's id of the calling thread, as log lines and thread lists show it.
// Async-signal-safe.
uint64_t currentThreadId();
