#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "browse/ScriptHostConfinement.h"
#include "browse/ScriptTask.h"

namespace TEV {

// The service's side of the script host (the program quarvo-script-host beside this one): starts
// the host, talks to it over socket pairs and, when a run does not stop, kills it. The host
// interrupts a run past its limit or cancelled; a run that does not answer within
// `ScriptRunLimits::hostKillGrace` after that (one long call of C code never looks at the
// interpreter's signals) is ended by killing the host's process group, and the next run starts a
// fresh host. A host that ends during a run fails that run. What the host writes to its standard
// output and error is capped like `print`, and an answer larger than
// ScriptHostChannel::maximumAnswerSize is refused unread.
//
// Used by the runner's worker thread only, except the static program setting.
class ScriptHostClient {
public:
    // The program that hosts started from now on run; the empty text runs scripts in this
    // process. By default quarvo-script-host in the folder of the running program.
    static void setProgram(const std::string& path);
    static std::string program();

    // `timeLimitSeconds` is the runner's setting; the limits come from KZL_PYTHON_SCRIPT_MEMORY_MB
    // and KZL_PYTHON_SCRIPT_USER.
    explicit ScriptHostClient(const std::atomic<uint32_t>& timeLimitSeconds);
    ~ScriptHostClient();
    ScriptHostClient(const ScriptHostClient&) = delete;
    ScriptHostClient& operator=(const ScriptHostClient&) = delete;

    // Starts a host that imports `modules` and keeps them for later starts; the error, or empty.
    std::string start(const std::vector<std::string>& modules, const std::string& debugHost, uint16_t debugPort);
    // Starts a fresh host, as the last `start` did; the error, or empty.
    std::string restart();
    // Whether the host was killed or ended and no new one runs.
    bool isGone() const { return channel < 0; }
    ScriptRunResult run(const ScriptTask& task);
    // Closes the host's channel, waits a moment for it to go, then kills it.
    void stop() { stopHost(false); }

private:
    void stopHost(bool killAtOnce);
    std::string sendInit();
    bool alive();
    // Whether the host has ended, without reaping it.
    bool hasEnded();
    // Kills the host's process group and reaps the host; its wait status goes to `waitStatus`.
    void reap();
    std::string endText();
    // Sends the run and waits for its answer (or the host's end: `ended`), sending a cancel and
    // killing the host when due; the error of a run whose host was killed, else empty.
    std::string exchangeRun(const ScriptTask& task, std::vector<std::string>& answer, bool& ended);
    ScriptRunResult resultOf(const std::string& fileName, const std::vector<std::string>& answer, bool ended);
    // Reads what the host wrote to its standard output and error, keeping up to
    // `ScriptRunLimits::maximumScriptOutput` bytes and counting the rest.
    void readOutput();
    void appendOutput(std::string& scriptOutput);
    // Waits for the host's next message until `deadline`; false when the host ended or the time
    // ran out (`ended` tells which).
    bool readMessage(std::vector<std::string>& fields, std::chrono::steady_clock::time_point deadline, bool& ended);
    std::string timeLimitText() const { return ScriptRunTexts::timeLimit(timeLimitSeconds.load()); }

    const std::atomic<uint32_t>& timeLimitSeconds;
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
    uint64_t runNumber = 0;
    // What was read of the channel and not yet decoded.
    std::string input;
    // What was read of the output since the current run started, and how much was cut.
    std::string outputKept;
    size_t outputCut = 0;
    // Why the host's last answer was refused unread, or empty.
    std::string answerFault;
};

} // namespace TEV
