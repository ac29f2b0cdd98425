#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Ends the process when an orderly stop does not end in time. A stop that waits for ever (a
// destructor that waits for a thread that waits for it) would leave a service manager nothing but
// SIGKILL and the operator no trace: the watchdog logs what is still running, which step the main
// thread is at, what is still being released and every thread of the process with its state,
// and then exits with `exitCode`.
class StopWatchdog {
public:
    // Starts watching `exitFlag`; the time limit runs from the moment the flag is seen set.
    StopWatchdog(const std::atomic<bool>& exitFlag, std::chrono::milliseconds limit, int exitCode);
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

    // What the main thread does from now on; the report names it.
    void setStep(const std::string& step);

private:
    void watch();
    [[noreturn]] void endProcess();

    const std::atomic<bool>& exitFlag;
    const std::chrono::milliseconds limit;
    const int exitCode;

    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex.
    bool ended = false;
    std::string step = "starting";

    std::thread thread;
};
