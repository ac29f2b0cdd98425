#pragma once

#include <atomic>
#include <cstdint>

#include "core/ThreadId.h"

// Process-wide flags of the restart and sync loops.
extern std::atomic<bool> exitFlag;
extern std::atomic<bool> restartFlag;
// Operating-system id of the main thread, recorded before the handler is installed.
extern uint64_t mainThreadId;
// Seconds a non-main thread gives the main thread to end the process after repeated signals.
extern int32_t waitTime;

// SIGINT, SIGTERM and SIGHUP set the exit flag; other signals end the process at once on the main
// thread, and by their default action on any other thread.
void signal_handler(int signal);
