#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "browse/ScriptHostConfinement.h"
#include "browse/ScriptTask.h"

namespace TEV {

// The service's side of the script host (the program quarvo-script-host beside this one): starts
// the host, talks to it over socket pairs and, when a run does not stop, kills it. The host
// interrupts a run past its limit or cancelled; a run that does not answer within
// `ScriptRunLimits::hostKillGrace` after that (one long call of C code never looks at the
// interpreter's signals) is ended by killing the host, and the next run starts a fresh host. A
// host that ends during a run fails that run. What the host writes to its standard output and
// error is capped like `print`, and an answer larger than ScriptHostChannel::maximumAnswerSize is
// refused unread.
//
// The host runs whatever scripts an administrator stored, so nothing it says is trusted: its
// relayed log lines are bounded per run, never above warning, kept on one line and marked as the
// host's; a frame on its channel that is not the answer to the request, or an end of its output,
// has it replaced before the next run. Nothing on the channel is waited for without a deadline: a
// request the host does not take within `hostRequestTime` (it reads its requests at once when idle,
// unless a script's thread took its channel) fails the run and has the host killed.
//
// A host serves the runs of one caller (one walk: the runs of one cancellation; runs without one
// count as one caller): the first run of another caller gets a fresh host, so no thread, changed
// module or open descriptor of a walk's scripts meets the next walk. The host ends when its caller
// says its runs are over (`endCaller`), and when a run returns while threads the script started
// still run, so that nothing of a script runs on after it. The next host is started as soon as the
// one before it is taken, so a walk rarely waits for it.
// Ending a host never blocks: it is killed by process id and by process group and waited for
// `hostReapTime` at the most; one that is still there then is logged and reaped later.
//
// Used by the runner's worker thread only, except the static program setting.
class ScriptHostClient {
public:
    // The program that hosts started from now on run; the empty text runs scripts in this
    // process. By default quarvo-script-host in the folder of the running program.
    static void setProgram(const std::string& path);
    static std::string program();
    // The host's limits as KZL_PYTHON_SCRIPT_MEMORY_MB and KZL_PYTHON_SCRIPT_USER set them; a
    // setting that is no number of megabytes is logged and left at its default.
    static ScriptHostLimits limitsFromEnvironment();
    // Seconds of CPU time the host `host` (a process this one started) has used running scripts:
    // the CPU time of the process that runs them, which in namespaces of its own is the host's
    // child, not the host's first process that only waits for it. A host past half of its CPU
    // limit by this figure is replaced before its next run.
    static double hostCpuSeconds(int host);

    // `timeLimitSeconds` is the runner's setting;
    // the host's limits come from KZL_PYTHON_SCRIPT_MEMORY_MB and KZL_PYTHON_SCRIPT_USER. Once
    // `stopping` is set, no start of a host is waited for; past `stopDeadline` (steady-clock
    // nanoseconds, 0 while the runner is not stopping) a run is cancelled.
    ScriptHostClient(const std::atomic<uint32_t>& timeLimitSeconds, const std::atomic<bool>& stopping,
                     const std::atomic<int64_t>& stopDeadline);
    ~ScriptHostClient();
    ScriptHostClient(const ScriptHostClient&) = delete;
    ScriptHostClient& operator=(const ScriptHostClient&) = delete;

    // Starts a host that imports `modules` and keeps them for later starts; the error, or empty.
    std::string start(const std::vector<std::string>& modules, const std::string& debugHost, uint16_t debugPort);
    // Ends the running host and starts a fresh one (the waiting one, when there is one), as the
    // last `start` did; the error, or empty.
    std::string restart();
    // Whether the host was killed or ended and no new one runs.
    bool isGone() const { return channel < 0; }
    // Process ids of killed hosts that had not ended within `hostReapTime`, reaped at later starts.
    const std::vector<int>& unreapedHosts() const { return unreaped; }
    ScriptRunResult run(const ScriptTask& task);
    // Ends the host when it serves the caller of `task`, whose runs are over.
    void endCaller(const ScriptTask& task);
    // Closes the host's channel, waits a moment for it to go, then kills it.
    void stop();

private:
    // A started host's process and the service's ends of its channels and output.
    struct HostProcess {
        int process = 0;
        int channel = -1;
        int cancelChannel = -1;
        int output = -1;
    };

    void stopHost(bool killAtOnce);
    // Starts a host and sends it the start request; the error, or empty.
    std::string launch(HostProcess& started);
    // Starts the host that the next caller's first run takes, unless one waits already.
    void launchSpare();
    void stopSpare();
    void prepareForNewHost();
    // Waits for the answer to the start request of the running host; the error, or empty.
    std::string awaitInit();
    bool alive();
    // Whether the host has run something for a caller other than the one of `task`.
    bool servesAnotherCaller(const ScriptTask& task) const;
    void noteCaller(const ScriptTask& task);
    // Whether the host has ended, without reaping it.
    bool hasEnded();
    // Kills the host (by process id and process group) and reaps it within `hostReapTime`; its
    // wait status goes to `waitStatus`. One that does not end in that time is left for later.
    void reap();
    // Kills and reaps `host` as above; its wait status.
    int reapProcess(int host);
    void reapUnreaped();
    // Logs the relayed (logger, level, text) triples that follow their count at `answer[at]`,
    // within what the run may still relay; returns the index after them.
    size_t relayLogs(const std::vector<std::string>& answer, size_t at);
    std::string hostErrorText(const std::vector<std::string>& answer);
    std::string endText();
    // Sends the run and waits for its answer (or the host's end: `ended`), sending a cancel and
    // killing the host when due; the error of a run whose host was killed, else empty.
    std::string exchangeRun(const ScriptTask& task, std::vector<std::string>& answer, bool& ended);
    // Whether the host's scripts' process runs more threads than at its start, after a moment for
    // those on their way out.
    bool leftThreadsRunning();
    ScriptRunResult resultOf(const std::string& fileName, const std::vector<std::string>& answer, bool ended);
    // Reads what the host wrote to its standard output and error, keeping up to
    // `ScriptRunLimits::maximumScriptOutput` bytes and counting the rest.
    void readOutput();
    void appendOutput(std::string& scriptOutput);
    // Waits for the host's next message until `deadline`; false when the host ended or the time
    // ran out (`ended` tells which).
    bool readMessage(std::vector<std::string>& fields, std::chrono::steady_clock::time_point deadline, bool& ended);
    std::string timeLimitText() const { return ScriptRunTexts::timeLimit(timeLimitSeconds.load()); }
    static std::string cancelText(bool byStop) { return byStop ? ScriptRunTexts::stopped : ScriptRunTexts::cancelled; }

    const std::atomic<uint32_t>& timeLimitSeconds;
    const std::atomic<bool>& stopping;
    const std::atomic<int64_t>& stopDeadline;
    ScriptHostLimits limits;
    // What every start of a host sends it.
    std::vector<std::string> modules;
    std::string debugHost;
    uint16_t debugPort = 0;

    // The running host: its process, its channels (requests and answers, and cancels) and the
    // read end of the pipe of its standard output and error.
    int process = 0;
    int channel = -1;
    int cancelChannel = -1;
    int output = -1;
    // How the last host ended (a wait status), for the error of the run it failed.
    int waitStatus = 0;
    // The threads of the host's scripts' process once it had started; 0 when unknown.
    uint64_t hostThreads = 0;
    uint64_t runNumber = 0;
    // What was read of the channel and not yet decoded.
    std::string input;
    // What was read of the output since the current run started, and how much was cut.
    std::string outputKept;
    size_t outputCut = 0;
    // Why the host's last answer was refused unread, or empty.
    std::string answerFault;
    // Why the host is replaced before its next run (it closed its output, or wrote to its channel
    // what nobody asked for), or empty.
    std::string replaceReason;
    // The relayed log lines the current run (or start) logged and dropped.
    size_t relayedLines = 0;
    size_t droppedLines = 0;
    // Whether the host has run anything since its start, and for which caller.
    bool hostUsed = false;
    bool servedWithoutCancellation = false;
    std::weak_ptr<ScriptCancellation> servedCancellation;
    std::vector<int> unreaped;
    // A fresh host, started while the running one serves a caller, for the next caller.
    HostProcess spare;
};

} // namespace TEV
