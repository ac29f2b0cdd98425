#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "browse/ScriptTask.h"

namespace TEV {

// Why a running script is being interrupted.
enum class ScriptInterruption : int { None = 0, TimeLimit = 1, Cancel = 2 };

// The time limit and cancel of the script running in this process's interpreter, watched on a
// thread of its own ("script-limit"). A run past its limit, or cancelled, is interrupted at once
// and again every 100 ms until it has ended; one that has not ended a second after the first
// interruption is taken as stuck in a call that never looks at the interpreter's signals, and the
// runner refuses runs until it returns.
class ScriptWatchdog {
public:
    // What the watchdog asks of the runner. `interrupt` and `markOverrunning` are called with the
    // watchdog's lock held (they must take no other lock; `markOverrunning` tells whether the run
    // was not yet marked); `refuseQueuedWhileOverrunning` and `clearOverrunning` are called
    // without it.
    struct Hooks {
        // Sends the interruption signal to the thread that runs the script.
        std::function<void()> interrupt;
        std::function<bool()> markOverrunning;
        // Refuses the queued runs while the run is still marked as not stopping.
        std::function<void()> refuseQueuedWhileOverrunning;
        // Takes the mark back once the run has ended.
        std::function<void()> clearOverrunning;
    };

    // `timeLimitSeconds` is the runner's setting, which the texts of an interruption name.
    ScriptWatchdog(const std::atomic<uint32_t>& timeLimitSeconds, Hooks hooks);
    ~ScriptWatchdog();
    ScriptWatchdog(const ScriptWatchdog&) = delete;
    ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

    void start();
    // Ends and joins the thread; a later `start` does not start it again.
    void stop();

    // Watches the run of `task` for `limitSeconds` (0: cancels only) and sets the deadline after
    // which its caller stops waiting.
    void beginRun(const ScriptTask& task, uint32_t limitSeconds);
    // Ends the watch of the current run and takes back an interruption still on its way; the
    // reason the run was interrupted for, `None` when it was not.
    ScriptInterruption endRun();
    // Interrupts the watched run when it is one of `cancellation`'s; any thread.
    void cancel(const std::shared_ptr<ScriptCancellation>& cancellation);

    // Why the running script is to be interrupted, for the handler of the interruption signal.
    ScriptInterruption wantedInterruption() const { return static_cast<ScriptInterruption>(wanted.load()); }
    std::string message(ScriptInterruption reason) const;

private:
    void loop();
    // The next interruption of the watched run, with the lock held; false when none is due yet
    // (the loop then waits).
    bool interruptionDue(std::unique_lock<std::mutex>& lock);
    void interruptWatchedRun(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now);

    const std::atomic<uint32_t>& timeLimitSeconds;
    Hooks hooks;
    std::thread thread;

    // Guards the watched run and `stopping`.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool runActive = false;
    uint32_t runLimitSeconds = 0;
    uint32_t runInterruptions = 0;
    std::chrono::steady_clock::time_point runStart;
    std::chrono::steady_clock::time_point runFirstInterruption;
    std::shared_ptr<ScriptCancellation> runCancellation;
    bool runCancelled = false;
    // A `ScriptInterruption`: set while the run is active, read by the interruption handler on the
    // running thread, cleared at the run's end.
    std::atomic<int> wanted{0};
};

} // namespace TEV
