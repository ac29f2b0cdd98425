#include "browse/ScriptHostClient.h"

#include "browse/ScriptHostChannel.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace TEV {

using HostClock = std::chrono::steady_clock;

namespace {

constexpr const char* scriptHostName = "quarvo-script-host";
// How long a host may take to start its interpreter.
constexpr auto hostStartTime = std::chrono::seconds(60);
// How long a host whose channel was closed may take to end before it is killed.
constexpr auto hostStopTime = std::chrono::seconds(2);
// How long a killed host may take to be reaped before the worker goes on without it (a process
// in an uninterruptible sleep ends only when that sleep does).
constexpr auto hostReapTime = std::chrono::seconds(2);
// How long a host asked to end has before it is killed.
constexpr auto hostEndGrace = std::chrono::milliseconds(300);
// How long an idle host may take to read a run's request: it reads one at once, so one that does
// not is no longer reading its channel (a thread of a script put something else in its place).
constexpr auto hostRequestTime = std::chrono::seconds(5);
// How long a host whose run returned with more threads than it started with is watched for them
// to end: a joined Python thread may still be on its way out, and a short-lived one may finish its
// work while the host is idle. One still there then is taken as left running.
constexpr auto hostThreadsSettleTime = std::chrono::seconds(1);
// How often the worker looks at a run's cancellation while it waits for the host.
constexpr int hostPollMilliseconds = 20;
// The host's descriptors of its channels: requests and answers, and cancels.
constexpr int hostChannelDescriptor = 3;
constexpr int hostCancelDescriptor = 4;

// Set by callers' static initialisers too, so made on first use.
struct HostProgramSetting {
    std::mutex mutex;
    bool set = false;
    std::string path;
};

HostProgramSetting& hostProgramSetting()
{
    static HostProgramSetting setting;
    return setting;
}

std::string besideRunningProgram()
{
    boost::system::error_code error;
    const auto self = boost::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(scriptHostName) : (self.parent_path() / scriptHostName).string();
}

std::string levelText(const char* loggerName)
{
    return std::to_string(static_cast<int>(kzl::namedLogger(loggerName)->level()));
}

// What a run's relayed log lines may take: the host runs what an administrator stored, so its
// lines could otherwise fill the service's log, forge entries of their own or drown its errors.
constexpr size_t relayedLinesPerRun = 32;
constexpr size_t relayedLineSize = 1024;
constexpr auto highestRelayedLevel = spdlog::level::warn;

// A relayed text on one line of printable characters, cut to `relayedLineSize`.
std::string relayedText(const std::string& text)
{
    std::string line;
    line.reserve(std::min(text.size(), relayedLineSize) + 16);
    for (const char character : text) {
        if (line.size() >= relayedLineSize) {
            line += " [cut]";
            break;
        }
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\n') {
            line += "\\n";
        } else if (character == '\r') {
            line += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            line += fmt::format("\\x{:02x}", byte);
        } else {
            line += character;
        }
    }
    return line;
}

// What the host's environment keeps of the service's: the locale and time zone, and the options
// of the sanitizers of a test build. Nothing else, so no secret of the service.
std::vector<std::string> hostEnvironment()
{
    std::vector<std::string> kept{"PATH=/usr/bin:/bin"};
    for (const char* name :
         {"LANG", "LC_ALL", "LC_CTYPE", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            kept.push_back(std::string(name) + "=" + value);
        }
    }
    return kept;
}

// Starts the host with its channel ends as descriptors 3 and 4 and `output` as its standard
// output and error; the error's text, or empty.
std::string spawnHost(const std::string& program, char* const* arguments, int channel, int cancelChannel, int output,
                      pid_t& process)
{
    posix_spawn_file_actions_t actions;
    if (const int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
        return std::strerror(failed);
    }
    posix_spawnattr_t attributes;
    if (const int failed = posix_spawnattr_init(&attributes); failed != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::strerror(failed);
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Each step's result: the first failure is the one reported.
    int failed = posix_spawn_file_actions_adddup2(&actions, channel, hostChannelDescriptor);
    const auto then = [&failed](int result) {
        if (failed == 0) {
            failed = result;
        }
    };
    then(posix_spawn_file_actions_adddup2(&actions, cancelChannel, hostCancelDescriptor));
    then(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    then(posix_spawn_file_actions_adddup2(&actions, output, 1));
    then(posix_spawn_file_actions_adddup2(&actions, output, 2));
    then(posix_spawn_file_actions_addclosefrom_np(&actions, hostCancelDescriptor + 1));
    then(posix_spawnattr_setsigmask(&attributes, &none));
    then(posix_spawnattr_setsigdefault(&attributes, &all));
    then(posix_spawnattr_setpgroup(&attributes, 0));
    then(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    std::vector<std::string> environment = hostEnvironment();
    std::vector<char*> environmentPointers;
    environmentPointers.reserve(environment.size() + 1);
    for (auto& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    if (failed == 0) {
        failed = ::posix_spawn(&process, program.c_str(), &actions, &attributes, arguments, environmentPointers.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed == 0 ? std::string() : std::string(std::strerror(failed));
}

// The process that runs the scripts of the host `host`: the host itself, or, when it runs in
// namespaces of its own, the child that the host's first process waits for (a script cannot
// start processes, so that is its only child).
pid_t scriptProcessOf(pid_t host)
{
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", host, host));
    pid_t child = 0;
    return children >> child && child > 0 ? child : host;
}

// The threads of the process `process`; 0 when unknown.
uint64_t threadsOf(pid_t process)
{
    std::ifstream file("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::strtoull(line.c_str() + 8, nullptr, 10);
        }
    }
    return 0;
}

// Seconds of CPU time the process `process` has used; 0 when unknown.
double cpuSecondsOf(pid_t process)
{
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the program's name, which may hold spaces, start after its last ')'.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    for (int index = 1; index <= 13 && fields >> field; ++index) {
        if (index == 12) {
            userTicks = std::strtoull(field.c_str(), nullptr, 10);
        } else if (index == 13) {
            systemTicks = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ScriptRunResult failedRun(const std::string& text)
{
    ScriptRunResult result;
    result.returnedValue = ScriptRunResult::exceptionText(text);
    return result;
}

} // namespace

ScriptHostLimits ScriptHostClient::limitsFromEnvironment()
{
    ScriptHostLimits limits;
    const std::string memory = kzl::Helper::getEnvironmentVariable(
        "KZL_PYTHON_SCRIPT_MEMORY_MB", std::to_string(ScriptHostLimits::defaultMemoryMegabytes), true);
    if (!memory.empty() && memory.size() <= 7 && memory.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(memory) > 0) {
        limits.memoryMegabytes = std::stoul(memory);
    } else {
        kzl::namedLogger("app")->warn(
            "PythonRunner: KZL_PYTHON_SCRIPT_MEMORY_MB [{}] is no number of megabytes, using {}.", memory,
            ScriptHostLimits::defaultMemoryMegabytes);
    }
    limits.user = kzl::Helper::getEnvironmentVariable("KZL_PYTHON_SCRIPT_USER", ScriptHostLimits::defaultUser, true);
    if (limits.user.empty()) {
        limits.user = ScriptHostLimits::defaultUser;
    }
    return limits;
}

namespace {

int64_t millisecondsSince(HostClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(HostClock::now() - start).count();
}

std::string endedText(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
        return "the script host was ended by its system-call filter (signal SIGSYS) during the run: the script "
               "made a system call that scripts may not make";
    }
    if (WIFSIGNALED(status)) {
        return fmt::format("the script host ended with signal {} during the run", WTERMSIG(status));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The host ends by itself, with 0, only when its channel reads as closed.
        return "the script host's channel was closed during the run (by the script), and the host ended";
    }
    if (WIFEXITED(status)) {
        return fmt::format("the script host ended with exit code {} during the run", WEXITSTATUS(status));
    }
    return "the script host ended during the run";
}

// The three descriptor pairs of a host: its channel, its cancel channel and its output pipe.
struct HostDescriptors {
    int channels[2] = {-1, -1};
    int cancelChannels[2] = {-1, -1};
    int output[2] = {-1, -1};

    void closeAll()
    {
        for (int* descriptor :
             {&channels[0], &channels[1], &cancelChannels[0], &cancelChannels[1], &output[0], &output[1]}) {
            if (*descriptor >= 0) {
                ::close(*descriptor);
                *descriptor = -1;
            }
        }
    }
};

// Makes the descriptors of a host; the error, or empty.
std::string makeHostDescriptors(HostDescriptors& made)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made.channels) != 0) {
        return fmt::format("the script host's channel could not be made: {}", std::strerror(errno));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made.cancelChannels) != 0) {
        const std::string error = std::strerror(errno);
        made.closeAll();
        return fmt::format("the script host's channel could not be made: {}", error);
    }
    if (::pipe2(made.output, O_CLOEXEC) != 0 || ::fcntl(made.output[0], F_SETFL, O_NONBLOCK) != 0) {
        const std::string error = std::strerror(errno);
        made.closeAll();
        return fmt::format("the script host's output pipe could not be made: {}", error);
    }
    return {};
}

} // namespace

double ScriptHostClient::hostCpuSeconds(int host) { return cpuSecondsOf(scriptProcessOf(host)); }

void ScriptHostClient::setProgram(const std::string& path)
{
    auto& setting = hostProgramSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.set = true;
    setting.path = path;
}

std::string ScriptHostClient::program()
{
    auto& setting = hostProgramSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    return setting.set ? setting.path : besideRunningProgram();
}

ScriptHostClient::ScriptHostClient(const std::atomic<uint32_t>& timeLimitSeconds, const std::atomic<bool>& stopping,
                                   const std::atomic<int64_t>& stopDeadline)
    : timeLimitSeconds(timeLimitSeconds), stopping(stopping), stopDeadline(stopDeadline),
      limits(limitsFromEnvironment())
{}

ScriptHostClient::~ScriptHostClient()
{
    stopSpare();
    stopHost(true);
}

void ScriptHostClient::stop()
{
    stopSpare();
    stopHost(false);
}

std::string ScriptHostClient::start(const std::vector<std::string>& startModules, const std::string& startDebugHost,
                                    uint16_t startDebugPort)
{
    modules = startModules;
    debugHost = startDebugHost;
    debugPort = startDebugPort;
    std::string result = restart();
    kzl::namedLogger("console")->debug(result.empty() ? "PythonRunner successfully initialized."
                                                      : "PythonRunner failed to initialize.");
    return result;
}

std::string ScriptHostClient::restart()
{
    stopHost(true);
    reapUnreaped();
    const auto startedAt = HostClock::now();
    if (spare.process > 0) {
        // Started while the last host ran, and most likely ready by now.
        process = spare.process;
        channel = spare.channel;
        cancelChannel = spare.cancelChannel;
        output = spare.output;
        spare = HostProcess();
        prepareForNewHost();
        std::string outcome = awaitInit();
        kzl::namedLogger("app")->debug("PythonRunner: took the waiting script host, process {}, after {} ms.", process,
                                       millisecondsSince(startedAt));
        if (outcome.empty()) {
            // The next caller's host gets the whole of this one's runs to start.
            launchSpare();
            return outcome;
        }
        kzl::namedLogger("app")->warn("PythonRunner: the waiting script host could not start: {}", outcome);
    }
    HostProcess started;
    if (std::string error = launch(started); !error.empty()) {
        return error;
    }
    process = started.process;
    channel = started.channel;
    cancelChannel = started.cancelChannel;
    output = started.output;
    prepareForNewHost();
    std::string outcome = awaitInit();
    kzl::namedLogger("app")->debug("PythonRunner: started the script host, process {}, in {} ms.", started.process,
                                   millisecondsSince(startedAt));
    if (outcome.empty()) {
        launchSpare();
    }
    return outcome;
}

void ScriptHostClient::prepareForNewHost()
{
    input.clear();
    replaceReason.clear();
    hostUsed = false;
    servedWithoutCancellation = false;
    servedCancellation.reset();
}

std::string ScriptHostClient::launch(HostProcess& started)
{
    // A script must not reach the service's memory through /proc/<pid>/mem or a debugger's
    // calls, whatever user the host ends up as.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const std::string path = program();
    HostDescriptors descriptors;
    if (std::string error = makeHostDescriptors(descriptors); !error.empty()) {
        return error;
    }
    // The host's ends become its descriptors 3 (requests and answers) and 4 (cancels), its
    // standard output and error a pipe that this side reads and caps; it gets none of the
    // service's other descriptors, standard input from /dev/null, a clean environment, the
    // service's working directory, default signals and a process group of its own (a Ctrl+C of a
    // terminal is the service's to handle; the group is killed whole).
    const std::string descriptorText = std::to_string(hostChannelDescriptor);
    const std::string cancelDescriptorText = std::to_string(hostCancelDescriptor);
    const std::string memoryText = std::to_string(limits.memoryMegabytes);
    char* arguments[] = {const_cast<char*>(path.c_str()),
                         const_cast<char*>("--channel"),
                         const_cast<char*>(descriptorText.c_str()),
                         const_cast<char*>("--cancel"),
                         const_cast<char*>(cancelDescriptorText.c_str()),
                         const_cast<char*>("--memory-mb"),
                         const_cast<char*>(memoryText.c_str()),
                         const_cast<char*>("--user"),
                         const_cast<char*>(limits.user.c_str()),
                         nullptr};
    pid_t spawned = 0;
    const std::string spawnError = spawnHost(path, arguments, descriptors.channels[1], descriptors.cancelChannels[1],
                                             descriptors.output[1], spawned);
    if (!spawnError.empty()) {
        descriptors.closeAll();
        return fmt::format("the script host [{}] could not be started: {}", path, spawnError);
    }
    for (int* hostEnd : {&descriptors.channels[1], &descriptors.cancelChannels[1], &descriptors.output[1]}) {
        ::close(*hostEnd);
    }
    started.process = spawned;
    started.channel = descriptors.channels[0];
    started.cancelChannel = descriptors.cancelChannels[0];
    started.output = descriptors.output[0];
    // Its interpreter starts at once, while this side goes on.
    std::vector<std::string> init{"init", levelText("app"), levelText("console"), debugHost, std::to_string(debugPort)};
    init.insert(init.end(), modules.begin(), modules.end());
    // Into the empty buffer of a new channel: a host that did not take it does not answer either.
    size_t written = 0;
    ScriptHostChannel::sendSome(started.channel, ScriptHostChannel::encode(init), written);
    return {};
}

void ScriptHostClient::launchSpare()
{
    if (spare.process > 0) {
        return;
    }
    if (const std::string error = launch(spare); !error.empty()) {
        kzl::namedLogger("app")->warn("PythonRunner: no script host could be started for the next walk: {}", error);
    }
}

void ScriptHostClient::stopSpare()
{
    for (int* descriptor : {&spare.channel, &spare.cancelChannel, &spare.output}) {
        if (*descriptor >= 0) {
            ::close(*descriptor);
        }
    }
    if (spare.process > 0) {
        reapProcess(spare.process);
    }
    spare = HostProcess();
}

std::string ScriptHostClient::awaitInit()
{
    std::vector<std::string> answer;
    bool ended = false;
    outputKept.clear();
    outputCut = 0;
    relayedLines = 0;
    droppedLines = 0;
    // A stop of the service does not wait for a host's start.
    const auto deadline = HostClock::now() + hostStartTime;
    bool answered = false;
    while (!answered && !ended && !stopping && HostClock::now() < deadline) {
        answered = readMessage(answer, std::min(deadline, HostClock::now() + std::chrono::milliseconds(100)), ended);
    }
    readOutput();
    if (!outputKept.empty()) {
        kzl::namedLogger("app")->info("PythonRunner: the script host wrote at its start: {}", relayedText(outputKept));
    }
    if (!answered || answer.empty() || answer[0] != "init") {
        std::string text = ended                                     ? endText()
                           : !answer.empty() && answer[0] == "error" ? hostErrorText(answer)
                                                                     : "the script host did not answer";
        stopHost(true);
        return text;
    }
    const size_t at = relayLogs(answer, 1);
    std::string outcome = at < answer.size() ? answer[at] : std::string("the script host's answer is incomplete");
    if (!outcome.empty()) {
        stopHost(true);
        return outcome;
    }
    // Every thread of the host's own runs once it answered its start.
    hostThreads = threadsOf(scriptProcessOf(process));
    return outcome;
}

size_t ScriptHostClient::relayLogs(const std::vector<std::string>& answer, size_t at)
{
    if (at >= answer.size()) {
        return at;
    }
    const size_t count = std::strtoul(answer[at].c_str(), nullptr, 10);
    size_t next = at + 1;
    const size_t droppedBefore = droppedLines;
    for (size_t line = 0; line < count && next + 2 < answer.size(); ++line, next += 3) {
        const int level = std::atoi(answer[next + 1].c_str());
        if (level < 0 || level >= static_cast<int>(spdlog::level::off)) {
            continue;
        }
        if (relayedLines >= relayedLinesPerRun) {
            ++droppedLines;
            continue;
        }
        ++relayedLines;
        // Only to the loggers the host's runner writes to, and never louder than a warning.
        const char* loggerName = answer[next] == "console" ? "console" : "app";
        const auto relayedLevel = std::min(static_cast<spdlog::level::level_enum>(level), highestRelayedLevel);
        kzl::namedLogger(loggerName)->log(relayedLevel, "[script host] {}", relayedText(answer[next + 2]));
    }
    if (droppedLines > droppedBefore) {
        kzl::namedLogger("app")->warn(
            "PythonRunner: {} further log lines of the script host dropped: a run relays {} lines at the most.",
            droppedLines - droppedBefore, relayedLinesPerRun);
    }
    return next;
}

std::string ScriptHostClient::hostErrorText(const std::vector<std::string>& answer)
{
    const size_t at = relayLogs(answer, 1);
    return at < answer.size() ? answer[at] : std::string("the script host refused the request");
}

bool ScriptHostClient::hasEnded()
{
    siginfo_t ended{};
    // Without reaping it: until then its process id, and so its group's, cannot be reused.
    while (::waitid(P_PID, static_cast<id_t>(process), &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    return ended.si_pid == process;
}

void ScriptHostClient::reap()
{
    waitStatus = reapProcess(process);
    process = 0;
}

int ScriptHostClient::reapProcess(int host)
{
    const auto started = HostClock::now();
    // Whether the host has ended, without reaping it: until it is reaped its process id, and so
    // its group's, cannot be taken by another process.
    const auto endedBy = [host](HostClock::time_point deadline) {
        while (true) {
            siginfo_t ended{};
            const int result = ::waitid(P_PID, static_cast<id_t>(host), &ended, WEXITED | WNOHANG | WNOWAIT);
            if ((result == 0 && ended.si_pid == host) || (result < 0 && errno != EINTR)) {
                return true;
            }
            if (HostClock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // A host in namespaces of its own is the process that waits for it there: asked to end, it
    // kills the host and reaps it, so that nothing is left for the system's init to reap. The
    // host is killed from here too, so that its end does not wait for that process to be run.
    // Until that process reaps it the host's process id stays its own. The waiting process is
    // killed only once it had the time to reap: on a loaded machine it may not run for a while,
    // and killed before it reaped, it would leave the host to init.
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", host, host));
    bool waitsForAHost = false;
    for (pid_t child = 0; children >> child;) {
        ::kill(child, SIGKILL);
        waitsForAHost = true;
    }
    ::kill(host, SIGTERM);
    const bool endedAtOnce = endedBy(started + (waitsForAHost ? hostReapTime : hostEndGrace));
    // The host and whatever it may have started share its process group: it goes whole. By its
    // process id too, as a script may have moved the host into another group.
    ::killpg(host, SIGKILL);
    if (!endedAtOnce) {
        ::kill(host, SIGKILL);
        endedBy(HostClock::now() + hostReapTime);
    }
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(host, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == host) {
        return status;
    }
    if (reaped == 0) {
        kzl::namedLogger("app")->error("PythonRunner: the script host (process {}) has not ended {} ms after it was "
                                       "killed; going on without it, it is reaped once it ends.",
                                       host,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(hostReapTime).count());
        unreaped.push_back(host);
    }
    return W_EXITCODE(0, SIGKILL);
}

void ScriptHostClient::reapUnreaped()
{
    std::erase_if(unreaped, [](int host) {
        int status = 0;
        const pid_t reaped = ::waitpid(host, &status, WNOHANG);
        return reaped == host || (reaped < 0 && errno == ECHILD);
    });
}

void ScriptHostClient::stopHost(bool killAtOnce)
{
    for (int* descriptor : {&channel, &cancelChannel, &output}) {
        if (*descriptor >= 0) {
            ::close(*descriptor);
            *descriptor = -1;
        }
    }
    if (process <= 0) {
        return;
    }
    const auto deadline = HostClock::now() + (killAtOnce ? std::chrono::seconds(0) : hostStopTime);
    while (!hasEnded() && HostClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reap();
}

bool ScriptHostClient::alive()
{
    if (process <= 0 || channel < 0) {
        return false;
    }
    auto app = kzl::namedLogger("app");
    if (!replaceReason.empty()) {
        app->info("PythonRunner: {}; starting a new script host.", replaceReason);
        stopHost(true);
        return false;
    }
    // An idle host has nothing to say: a readable channel holds a frame nobody asked for, or its end.
    pollfd readable{channel, POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) {
        char byte = 0;
        const bool said = ::recv(channel, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        app->warn(said ? "PythonRunner: the script host wrote to its channel between runs; starting a new one."
                       : "PythonRunner: the script host ended while idle; starting a new one.");
        stopHost(true);
        return false;
    }
    if (hasEnded()) {
        app->warn("PythonRunner: the script host ended while idle; starting a new one.");
        stopHost(true);
        return false;
    }
    // A host near the end of its CPU time is replaced before a run meets that end.
    const double used = hostCpuSeconds(process);
    if (used < static_cast<double>(ScriptHostLimits::cpuSeconds) / 2) {
        return true;
    }
    app->info("PythonRunner: the script host has used {:.0f} s of CPU time; starting a new one.", used);
    stopHost(false);
    return false;
}

void ScriptHostClient::endCaller(const ScriptTask& task)
{
    if (process <= 0 || !hostUsed || servesAnotherCaller(task)) {
        return;
    }
    // Whatever its scripts left (a thread, a signal handler, a timer) ends with it. The next
    // caller takes the host started for it meanwhile.
    kzl::namedLogger("app")->debug("PythonRunner: the walk's runs are over; ending its script host, process {}.",
                                   process);
    stopHost(true);
}

bool ScriptHostClient::servesAnotherCaller(const ScriptTask& task) const
{
    if (!hostUsed) {
        return false;
    }
    if (!task.cancellation) {
        return !servedWithoutCancellation;
    }
    // An expired caller is another one, also when a new one took its address.
    return servedWithoutCancellation || servedCancellation.lock() != task.cancellation;
}

void ScriptHostClient::noteCaller(const ScriptTask& task)
{
    hostUsed = true;
    servedWithoutCancellation = !task.cancellation;
    servedCancellation = task.cancellation;
}

std::string ScriptHostClient::endText()
{
    if (process > 0) {
        // The channel closed: the host is going or gone.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (hasEnded()) {
                reap();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return endedText(waitStatus);
}

void ScriptHostClient::readOutput()
{
    char chunk[65536];
    while (output >= 0) {
        const ssize_t count = ::read(output, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0) {
            // Every writing end is closed: the host closed its standard output and error, which
            // its next runs would miss. Closed here, so that no wait wakes for it again.
            ::close(output);
            output = -1;
            replaceReason = "the script host closed its standard output";
            return;
        }
        if (count < 0) {
            return;
        }
        constexpr size_t limit = ScriptRunLimits::maximumScriptOutput;
        const size_t room = limit - std::min(limit, outputKept.size());
        const size_t kept = std::min(room, static_cast<size_t>(count));
        outputKept.append(chunk, kept);
        outputCut += static_cast<size_t>(count) - kept;
    }
}

bool ScriptHostClient::readMessage(std::vector<std::string>& fields, HostClock::time_point deadline, bool& ended)
{
    ended = false;
    answerFault.clear();
    while (true) {
        const auto decoded = ScriptHostChannel::decode(input, fields, ScriptHostChannel::maximumAnswerSize);
        if (decoded == ScriptHostChannel::Decoded::Frame) {
            return true;
        }
        if (decoded == ScriptHostChannel::Decoded::Malformed) {
            // Not read any further: the host is killed with what it sent.
            answerFault = fmt::format("the script host's answer is malformed or larger than {} bytes",
                                      ScriptHostChannel::maximumAnswerSize);
            ended = true;
            return false;
        }
        const auto now = HostClock::now();
        if (now >= deadline) {
            return false;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd readable[2] = {{channel, POLLIN, 0}, {output, POLLIN, 0}};
        const int ready =
            ::poll(readable, output >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(wait + 1, hostPollMilliseconds)));
        if (ready > 0 && output >= 0 && readable[1].revents != 0) {
            readOutput();
        }
        if (ready > 0 && readable[0].revents != 0 && !ScriptHostChannel::receive(channel, input)) {
            ended = true;
            return false;
        }
    }
}

ScriptRunResult ScriptHostClient::run(const ScriptTask& task)
{
    if (!alive() || servesAnotherCaller(task)) {
        const std::string started = restart();
        if (!started.empty()) {
            kzl::namedLogger("app")->error("PythonRunner: the script host could not be started again: {}", started);
            return failedRun(started);
        }
    }
    noteCaller(task);
    // The next walk's host, unless it is starting already.
    launchSpare();
    std::vector<std::string> answer;
    bool ended = false;
    const std::string killed = exchangeRun(task, answer, ended);
    if (!killed.empty()) {
        return failedRun(killed);
    }
    return resultOf(task.virtualScriptFileName, answer, ended);
}

std::string ScriptHostClient::exchangeRun(const ScriptTask& task, std::vector<std::string>& answer, bool& ended)
{
    const uint32_t limit = timeLimitSeconds.load();
    const auto start = HostClock::now();
    const auto killAt = limit == 0 ? HostClock::time_point::max()
                                   : start + std::chrono::seconds(limit) + ScriptRunLimits::hostKillGrace;
    task.progress->callerDeadline =
        limit == 0 ? std::numeric_limits<int64_t>::max()
                   : steadyNanoseconds(start + std::chrono::seconds(limit) + ScriptRunLimits::callerWaitMargin);
    const std::string number = std::to_string(++runNumber);
    std::vector<std::string> request{"run",  levelText("app"), levelText("console"),       std::to_string(limit),
                                     number, task.script,      task.virtualScriptFileName, task.arg};
    for (const auto& [key, value] : task.globalVariables) {
        request.push_back(key);
        request.push_back(value);
    }
    // What the host wrote while idle belongs to no run.
    readOutput();
    outputKept.clear();
    outputCut = 0;
    relayedLines = 0;
    droppedLines = 0;
    const std::string frame = ScriptHostChannel::encode(request);
    size_t written = 0;
    const auto requestDeadline = start + hostRequestTime;
    bool cancelSent = false;
    // Whether the cancel is the stop's: a stopping runner does not wait on a run without end.
    bool stopCancel = false;
    HostClock::time_point cancelKillAt = HostClock::time_point::max();
    ended = false;
    while (!ended) {
        const auto now = HostClock::now();
        const int64_t stopAt = stopDeadline.load();
        const bool pastStop = stopAt != 0 && steadyNanoseconds(now) > stopAt;
        if (((task.cancellation && task.cancellation->cancelled) || pastStop) && !cancelSent) {
            cancelSent = true;
            stopCancel = !(task.cancellation && task.cancellation->cancelled);
            cancelKillAt = now + ScriptRunLimits::hostKillGrace;
            // Never waited for: a host that does not read its cancels is killed at `cancelKillAt`.
            size_t cancelWritten = 0;
            ScriptHostChannel::sendSome(cancelChannel, ScriptHostChannel::encode({"cancel", number}), cancelWritten);
        }
        const auto killDeadline = std::min(killAt, cancelKillAt);
        if (written < frame.size()) {
            if (now >= std::min(killDeadline, requestDeadline)) {
                // An idle host reads its requests at once: this one reads something else.
                auto app = kzl::namedLogger("app");
                std::string text =
                    now >= requestDeadline
                        ? fmt::format("the script host did not take the run's request within {} s, so it was "
                                      "replaced (a script's thread may have taken its channel)",
                                      std::chrono::duration_cast<std::chrono::seconds>(hostRequestTime).count())
                    : now >= cancelKillAt ? cancelText(stopCancel)
                                          : timeLimitText();
                app->error("PythonRunner: script {}: {}; killing the script host.", task.virtualScriptFileName, text);
                stopHost(true);
                return text;
            }
            const auto sent = ScriptHostChannel::sendSome(channel, frame, written);
            if (sent == ScriptHostChannel::Sent::Gone) {
                ended = true;
                break;
            }
            if (sent == ScriptHostChannel::Sent::Pending) {
                // Room on the channel, or output to read, whichever comes first.
                pollfd ready[2] = {{channel, POLLOUT, 0}, {output, POLLIN, 0}};
                ::poll(ready, output >= 0 ? 2 : 1, hostPollMilliseconds);
                readOutput();
                continue;
            }
        }
        if (now >= killDeadline) {
            // Interrupted and still not answering: stuck where the interpreter cannot stop it.
            auto app = kzl::namedLogger("app");
            app->error("PythonRunner: script {} does not stop after its interruption; killing the script host.",
                       task.virtualScriptFileName);
            stopHost(true);
            std::string text = now >= cancelKillAt ? cancelText(stopCancel) : timeLimitText();
            app->error("Script {}: {}", task.virtualScriptFileName, text);
            return text;
        }
        if (readMessage(answer, std::min(killDeadline, now + std::chrono::milliseconds(hostPollMilliseconds)), ended)) {
            break;
        }
    }
    return {};
}

bool ScriptHostClient::leftThreadsRunning()
{
    if (process <= 0 || hostThreads == 0) {
        return false;
    }
    const pid_t scripts = scriptProcessOf(process);
    const auto deadline = HostClock::now() + hostThreadsSettleTime;
    while (threadsOf(scripts) > hostThreads) {
        if (HostClock::now() >= deadline) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

ScriptRunResult ScriptHostClient::resultOf(const std::string& fileName, const std::vector<std::string>& answer,
                                           bool ended)
{
    if (ended || answer.empty() || answer[0] != "result") {
        const std::string text = !answerFault.empty()                      ? answerFault
                                 : ended                                   ? endText()
                                 : !answer.empty() && answer[0] == "error" ? hostErrorText(answer)
                                                                           : "the script host's answer is not a result";
        kzl::namedLogger("app")->error("Script {} failed: {}", fileName, text);
        stopHost(true);
        return failedRun(text);
    }
    if (!input.empty()) {
        // More than the answer: written by the script, not by the host.
        replaceReason = "the script host wrote to its channel more than its answer";
    }
    size_t at = relayLogs(answer, 1);
    if (answer.size() < at + 4) {
        stopHost(true);
        return failedRun("the script host's answer is incomplete");
    }
    ScriptRunResult result;
    result.succeeded = answer[at] == "1";
    result.returnedValue = answer[at + 1];
    result.printOutput = answer[at + 2];
    result.scriptOutput = answer[at + 3];
    for (at += 4; at + 1 < answer.size(); at += 2) {
        result.globalVariables[answer[at]] = answer[at + 1];
    }
    appendOutput(result.scriptOutput);
    if (leftThreadsRunning()) {
        // Nothing of a script runs after its run has returned: not on the next caller's time,
        // not on the service's CPUs.
        kzl::namedLogger("app")->warn(
            "PythonRunner: script {} returned with threads of its own still running; ending its script host.",
            fileName);
        stopHost(true);
    }
    return result;
}

void ScriptHostClient::appendOutput(std::string& scriptOutput)
{
    // What the run wrote past `print`, straight to the host's descriptors 1 and 2: capped alike.
    readOutput();
    const auto newLine = [&scriptOutput] {
        if (!scriptOutput.empty() && scriptOutput.back() != '\n') {
            scriptOutput += '\n';
        }
    };
    if (!outputKept.empty()) {
        newLine();
        scriptOutput += outputKept;
    }
    if (outputCut > 0) {
        newLine();
        scriptOutput += fmt::format("[{} more bytes of output cut]", outputCut);
    }
    outputKept.clear();
    outputCut = 0;
}

} // namespace TEV
