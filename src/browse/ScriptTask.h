#pragma once

// What the script runner's parts hand each other: a queued run, its result, its cancellation and
// the limits every run keeps, wherever it runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace TEV {

struct ScriptRunResult {
    // For a script run: the script ran to its end and its result was turned into JSON.
    bool succeeded = false;
    // The JSON text of the script's `result`, or "Exception happened: " and the exception's text.
    std::string returnedValue;
    // The script's "printOutput" global variable, or the text of a refused run.
    std::string printOutput;
    // The run's global variables as the script left them (only the keys the run was given).
    std::map<std::string, std::string> globalVariables;
    // What the run wrote to standard output and standard error: the first
    // `ScriptRunLimits::maximumScriptOutput` characters, then a line telling how many were cut.
    std::string scriptOutput;

    // The `returnedValue` of a run that failed for `reason`.
    static std::string exceptionText(const std::string& reason) { return "Exception happened: " + reason; }
};

// Shared by the runs of one caller: a cancel answers its queued runs at once and interrupts its
// running one.
struct ScriptCancellation {
    std::atomic<bool> cancelled{false};
    // Steady-clock nanoseconds of the cancel.
    std::atomic<int64_t> cancelledAt{0};
};

using ScriptGlobalVariables = std::map<std::string, std::string>;

namespace ScriptRunLimits {

constexpr uint32_t defaultScriptTimeLimitSeconds = 30;
// Extra time a caller waits for a run that exceeded its limit (or was cancelled) before it gives
// up on it: the run is interrupted at once, so only a call that never looks at the interpreter's
// signals keeps it longer (in the script host, until the host is killed).
constexpr std::chrono::seconds callerWaitMargin{1};
// Characters of a run's output kept in its result.
constexpr size_t maximumScriptOutput = 65536;
// Time a run in the script host gets, after its interruption, to answer before the host is
// killed: well within `callerWaitMargin`, so that its caller gets the run's own error.
constexpr std::chrono::milliseconds hostKillGrace{700};
// What a run may take of the worker beyond its time limit and `callerWaitMargin`: the kill and
// reap of a host that did not stop, and the start of the next one (a host started ahead is
// usually ready; a loaded machine took up to 4.5 s for a start). A queued run's caller counts
// each run ahead of it with its limit and these.
constexpr std::chrono::seconds hostTurnAllowance{10};
// With no time limit, how long a queued run's caller waits for each run ahead of it, unless the
// runner is told otherwise.
constexpr std::chrono::seconds queuedWaitWithoutLimit{60};
// How long runs go on once the runner is stopping: then the running one is cancelled (its host
// killed `hostKillGrace` later) and queued ones are refused, so a stop never waits on a stuck host.
constexpr std::chrono::seconds stopGrace{3};

} // namespace ScriptRunLimits

namespace ScriptRunTexts {

constexpr const char* cancelled = "Script run cancelled.";
constexpr const char* stopped = "Script run ended: the script runner is stopping.";

inline std::string queuedTooLong(int64_t seconds)
{
    return fmt::format("Script run refused: it did not start within {} s, as the runs queued ahead of it took "
                       "longer than their time limits allow.",
                       seconds);
}

inline std::string timeLimit(uint32_t seconds)
{
    return fmt::format("Script run exceeded the time limit of {} s.", seconds);
}

} // namespace ScriptRunTexts

inline int64_t steadyNanoseconds(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// One queued task of the runner's worker: the interpreter's start or a script run.
struct ScriptTask {
    // Shared between the task and the caller waiting for it: when the run started, so that the
    // caller gives up on a run that exceeded its time limit.
    struct Progress {
        // Steady-clock nanoseconds after which the caller stops waiting; 0 until the worker takes
        // the run.
        std::atomic<int64_t> callerDeadline{0};
        // Steady-clock nanoseconds after which a run the worker has not taken yet is taken out of
        // the queue and refused: the runs ahead of it took longer than their limits allow.
        std::atomic<int64_t> queueDeadline{0};
    };

    std::promise<ScriptRunResult> prom;
    std::string script;
    std::string virtualScriptFileName;
    std::string arg;
    bool isInitialization = false;
    // Not a run: the caller of `cancellation` runs no more scripts, and its script host ends.
    bool endsCaller = false;
    // Whether the run's changes go back into the runner's shared global variables.
    bool usesSharedGlobals = false;
    ScriptGlobalVariables globalVariables;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::shared_ptr<ScriptCancellation> cancellation;

    ScriptTask() = default;
    ScriptTask(ScriptTask&&) = default;
    ScriptTask& operator=(ScriptTask&&) = default;
};

} // namespace TEV
