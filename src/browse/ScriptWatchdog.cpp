#include "browse/ScriptWatchdog.h"

#include <opcua/runtime/ThreadName.h>

#include "core/NamedLogger.h"

#include <algorithm>
#include <limits>

namespace TEV {

namespace {

using WatchClock = std::chrono::steady_clock;

// A run that was interrupted and has not stopped a second later is taken as stuck in a call that
// never looks at the interpreter's signals.
constexpr auto stuckAfter = std::chrono::seconds(1);
// Interruptions repeat this often until the run has ended.
constexpr auto interruptionInterval = std::chrono::milliseconds(100);

} // namespace

ScriptWatchdog::ScriptWatchdog(const std::atomic<uint32_t>& timeLimitSeconds, Hooks hooks)
    : timeLimitSeconds(timeLimitSeconds), hooks(std::move(hooks))
{}

ScriptWatchdog::~ScriptWatchdog() { stop(); }

void ScriptWatchdog::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopping && !thread.joinable()) {
        thread = std::thread(&ScriptWatchdog::loop, this);
    }
}

void ScriptWatchdog::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        changed.notify_all();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void ScriptWatchdog::beginRun(const ScriptTask& task, uint32_t limitSeconds)
{
    const auto now = WatchClock::now();
    task.progress->callerDeadline =
        limitSeconds == 0
            ? std::numeric_limits<int64_t>::max()
            : steadyNanoseconds(now + std::chrono::seconds(limitSeconds) + ScriptRunLimits::callerWaitMargin);
    std::lock_guard<std::mutex> lock(mutex);
    runActive = true;
    runLimitSeconds = limitSeconds;
    runInterruptions = 0;
    runStart = now;
    runCancellation = task.cancellation;
    // A cancel that came between the queue and here.
    runCancelled = task.cancellation && task.cancellation->cancelled;
    changed.notify_all();
}

ScriptInterruption ScriptWatchdog::endRun()
{
    ScriptInterruption reason = ScriptInterruption::None;
    {
        std::lock_guard<std::mutex> lock(mutex);
        runActive = false;
        runCancellation.reset();
        if (runInterruptions > 0) {
            reason = static_cast<ScriptInterruption>(wanted.load());
        }
        // A signal still on its way finds nothing to interrupt.
        wanted = 0;
    }
    hooks.clearOverrunning();
    return reason;
}

void ScriptWatchdog::cancel(const std::shared_ptr<ScriptCancellation>& cancellation)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (runActive && runCancellation == cancellation) {
        runCancelled = true;
        changed.notify_all();
    }
}

std::string ScriptWatchdog::message(ScriptInterruption reason) const
{
    return reason == ScriptInterruption::Cancel ? std::string(ScriptRunTexts::cancelled)
                                                : ScriptRunTexts::timeLimit(timeLimitSeconds.load());
}

void ScriptWatchdog::loop()
{
    TEV::OpcUa::Utils::setThreadName("script-limit");
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (interruptionDue(lock)) {
            interruptWatchedRun(lock, WatchClock::now());
        }
    }
}

bool ScriptWatchdog::interruptionDue(std::unique_lock<std::mutex>& lock)
{
    if (!runActive || (runLimitSeconds == 0 && !runCancelled)) {
        changed.wait(lock);
        return false;
    }
    // First at the limit or the cancel, then again and again until the run has ended.
    const auto now = WatchClock::now();
    WatchClock::time_point due = runCancelled ? now : runStart + std::chrono::seconds(runLimitSeconds);
    if (runInterruptions > 0) {
        due = std::max(due, runFirstInterruption + interruptionInterval * runInterruptions);
    }
    if (now < due) {
        changed.wait_until(lock, due);
        return false;
    }
    return true;
}

void ScriptWatchdog::interruptWatchedRun(std::unique_lock<std::mutex>& lock, WatchClock::time_point now)
{
    const uint32_t interruptions = ++runInterruptions;
    if (interruptions == 1) {
        runFirstInterruption = now;
        wanted = static_cast<int>(runCancelled ? ScriptInterruption::Cancel : ScriptInterruption::TimeLimit);
    } else if (runCancelled && wanted == static_cast<int>(ScriptInterruption::TimeLimit)) {
        // Cancelled while the time limit's interruption was on its way: the cancel is the news.
        wanted = static_cast<int>(ScriptInterruption::Cancel);
    }
    const bool cancelled = runCancelled;
    // Still running a second after the first interruption: stuck in a call that never looks at
    // the interpreter's signals. Nobody should queue behind it meanwhile.
    const bool stuck = now - runFirstInterruption >= stuckAfter && hooks.markOverrunning();
    hooks.interrupt();
    lock.unlock();
    auto app = kzl::namedLogger("app");
    if (interruptions == 1) {
        app->error("PythonRunner: {} Interrupting it.",
                   message(cancelled ? ScriptInterruption::Cancel : ScriptInterruption::TimeLimit));
    } else if (stuck) {
        app->error("PythonRunner: the interrupted script does not stop; refusing runs until it returns.");
        hooks.refuseQueuedWhileOverrunning();
    }
    lock.lock();
}

} // namespace TEV
