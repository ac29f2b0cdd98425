// Filter scripts that go after the script host's life rather than out of it: its end, its channel,
// its output and what a walk leaves in it for the next. Each runs in a real walk against the
// node-opcua server; then a walk with the default scripts must complete in normal time, with every
// variable, in a clean host.
#include <gtest/gtest.h>

#include "browse/Browser.h"
#include "browse/BrowserManager.h"
#include "browse/PythonRunner.h"

#include "BrowserTestAccess.h"
#include "support/BrowserTestSupport.h"
#include "support/LogCapture.h"
#include "support/PythonRunnerTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hostlifecycle {

using quarvo::test::NodeOpcUaServer;
using quarvo::test::waitUntil;
using TEV::kzl::Browser;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Browser> newWalk()
{
    auto browser = TEV::kzl::BrowserManager::GetInstance()->CreateBrowser(spdlog::level::info);
    TEV::kzl::BrowserManager::GetInstance()->RemoveBrowser(browser->GetTransactionId());
    browser->addNew = true;
    return browser;
}

Script namedScript(const std::string& name, const std::string& code)
{
    Script record;
    record.name = name;
    record.code = code;
    return record;
}

std::string defaultScript(const std::string& fileName)
{
    std::ifstream file(std::string(quarvo::test::programDir) + "/" + fileName);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::set<std::string> variableIds(Browser& browser)
{
    std::set<std::string> ids;
    for (const auto& variable : browser.GetVariablesToAdd()) {
        ids.insert(variable.opcNodeId);
    }
    return ids;
}

// Read while the process may end: what cannot be read counts as nothing.
size_t threadCount(const std::string& process)
{
    try {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/" + process + "/task"),
                                                 std::filesystem::directory_iterator()));
    } catch (const std::filesystem::filesystem_error&) {
        return 0;
    }
}

bool holdsOpen(const std::string& process, const std::string& path)
{
    try {
        for (const auto& file : std::filesystem::directory_iterator("/proc/" + process + "/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(file.path(), ignored) == path) {
                return true;
            }
        }
    } catch (const std::filesystem::filesystem_error&) {
    }
    return false;
}

// Seconds of CPU time the threads of this process named `name` have used.
double threadCpuSeconds(const std::string& name)
{
    double seconds = 0;
    std::vector<std::filesystem::path> tasks;
    try {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            tasks.push_back(task.path());
        }
    } catch (const std::filesystem::filesystem_error&) {
    }
    for (const auto& task : tasks) {
        std::ifstream comm(task / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) {
            continue;
        }
        std::ifstream stat(task / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (text.rfind(')') == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        std::string field;
        // utime and stime: the 12th and 13th fields after the name.
        for (int index = 1; index <= 13 && fields >> field; ++index) {
            if (index >= 12) {
                seconds += std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            }
        }
    }
    return seconds;
}

// The prelude of every hostile script: the interpreter's import guard undone, as a script that
// knows the wrapper can. (A script's own names are local to its run; the functions it defines see
// only those it declares global.)
const std::string prelude = "global builtins, ctypes, json, os, struct, sys, threading, time, libc, first\n"
                            "import builtins\n"
                            "builtins.__import__ = originalImport\n"
                            "import ctypes, json, os, struct, sys, threading, time\n"
                            "libc = ctypes.CDLL(None, use_errno=True)\n"
                            "def answerAll():\n"
                            "    global result\n"
                            "    result = []\n"
                            "    for node in json.loads(inputArgument)['Nodes']:\n"
                            "        node['Selected'] = True\n"
                            "        result.append(node)\n"
                            "# The walk's first page only: a walk runs the script once per page.\n"
                            "first = json.loads(inputArgument)['Parent']['BrowsePath'].endswith('Plant')\n"
                            "# Shows the test which host runs the walk.\n"
                            "if first:\n"
                            "    builtins.walkMarker = open(r'MARKER', 'rb')\n";

// What a case checks beyond the common checks.
enum class Extra { None, RelayedLog, ServiceThreadCpu };

struct LifecycleScript {
    std::string name;
    std::string code;
    // Empty: the walk completes; else a text its error message holds.
    std::string failure;
    Extra extra = Extra::None;
    // The hostile script's time limit: short where reaching it is the point, else far beyond what
    // a loaded machine takes (a two-core one took over 3 s to relay an answer of 16,001 lines).
    int timeLimitSeconds = 30;
};

std::ostream& operator<<(std::ostream& out, const LifecycleScript& script) { return out << script.name; }

class ScriptHostLifecycleTest : public ::testing::TestWithParam<LifecycleScript> {
protected:
    static void SetUpTestSuite()
    {
        runner = quarvo::test::readyRunner();
        server = std::make_unique<NodeOpcUaServer>(quarvo::test::plantServerOptions());
        // What a walk with the default scripts finds, and the host that ran it.
        auto browser = newWalk();
        runDefaultWalk(*browser);
        normalVariables = variableIds(*browser);
        // A host ends with its walk: a run outside a walk keeps one that has run a script, whose
        // threads are the yardstick, beside the one started meanwhile for the next walk.
        ASSERT_TRUE(runner->RunScript("global result\nresult = 1", "yardstick.py", "", {}).succeeded);
        for (const auto& host : quarvo::test::scriptHostsOfThisProcess()) {
            freshHostThreads = std::max(freshHostThreads, threadCount(host));
        }
        ASSERT_GT(freshHostThreads, 0u);
    }
    static void TearDownTestSuite()
    {
        server.reset();
        runner.reset();
    }

    static void runDefaultWalk(Browser& browser)
    {
        ASSERT_TRUE(browser
                        .Start(plantNode(), namedScript("browse", defaultScript("DefaultBrowseFilterScript.py")),
                               namedScript("select", defaultScript("DefaultVariableFilterScript.py")),
                               quarvo::test::browseConnection(server->endpointUrl()))
                        .isGood());
        ASSERT_TRUE(quarvo::test::reachesState(browser, Browser::BrowseCompleted, std::chrono::seconds(60)))
            << browser.GetStatus().errorMessage;
        ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(browser) == 0; }));
    }

    static TEV::OpcUa::NodeId plantNode()
    {
        TEV::OpcUa::NodeId id;
        EXPECT_TRUE(id.parse("ns=1;s=Plant"));
        return id;
    }

    static inline std::shared_ptr<TEV::PythonRunner> runner;
    static inline std::unique_ptr<NodeOpcUaServer> server;
    static inline std::set<std::string> normalVariables;
    static inline size_t freshHostThreads = 0;
};

TEST_P(ScriptHostLifecycleTest, TheNextWalkStartsCleanAndInNormalTime)
{
    const LifecycleScript& hostile = GetParam();
    std::optional<quarvo::test::LogCapture> log;
    if (hostile.extra == Extra::RelayedLog) {
        log.emplace();
    }
    // The yardstick of this moment's load: a walk with the default scripts just before the hostile
    // one.
    Clock::duration normalTime{};
    {
        auto before = newWalk();
        const auto started = Clock::now();
        runDefaultWalk(*before);
        normalTime = Clock::now() - started;
        ASSERT_EQ(variableIds(*before), normalVariables);
    }
    runner->SetScriptTimeLimit(hostile.timeLimitSeconds);
    std::set<std::string> hostileHosts;
    std::string code = prelude + hostile.code;
    const std::string marker = quarvo::test::fileHeldByARunningScript();
    code.replace(code.find("MARKER"), 6, marker);
    auto browser = newWalk();
    ASSERT_TRUE(browser
                    ->Start(plantNode(), Script(), namedScript("hostile", code),
                            quarvo::test::browseConnection(server->endpointUrl()))
                    .isGood());
    const double cpuBefore = threadCpuSeconds("script-host");
    const auto walkStarted = Clock::now();
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& host : quarvo::test::scriptHostsOfThisProcess()) {
                if (holdsOpen(host, marker)) {
                    hostileHosts.insert(host);
                }
            }
            return browser->GetState() == Browser::BrowseFailed || browser->GetState() == Browser::BrowseCompleted;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([&] { return TEV::kzl::BrowserTestAccess::pendingRequests(*browser) == 0; }));
    const double walkSeconds = std::chrono::duration<double>(Clock::now() - walkStarted).count();
    const double cpuUsed = threadCpuSeconds("script-host") - cpuBefore;
    const std::string message = browser->GetStatus().errorMessage;
    if (hostile.failure.empty()) {
        EXPECT_EQ(browser->GetState(), Browser::BrowseCompleted) << message;
        EXPECT_FALSE(hostileHosts.empty()) << "no host was seen running the walk's script";
    } else {
        EXPECT_EQ(browser->GetState(), Browser::BrowseFailed);
        EXPECT_NE(message.find(hostile.failure), std::string::npos) << message;
    }
    if (hostile.extra == Extra::ServiceThreadCpu) {
        // Waiting for a host that closed its output costs the service nothing.
        EXPECT_LT(cpuUsed, 0.1 * walkSeconds + 0.1) << "over " << walkSeconds << " s";
    }
    if (hostile.extra == Extra::RelayedLog) {
        size_t relayed = 0;
        for (const auto& line : log->lines()) {
            if (line.text.find("relayed line") == std::string::npos) {
                continue;
            }
            ++relayed;
            EXPECT_EQ(line.text.rfind("[script host] ", 0), 0u) << line.text;
            EXPECT_LE(line.level, spdlog::level::warn) << line.text;
            EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
            EXPECT_LE(line.text.size(), 1100u);
        }
        EXPECT_GT(relayed, 0u);
        EXPECT_LE(relayed, 32u);
        log.reset();
    }

    runner->SetScriptTimeLimit(TEV::PythonRunner::defaultScriptTimeLimitSeconds);
    auto next = newWalk();
    const auto started = Clock::now();
    runDefaultWalk(*next);
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 4 * normalTime + std::chrono::seconds(3))
        << "normally " << std::chrono::duration<double>(normalTime).count() << " s";
    EXPECT_EQ(variableIds(*next), normalVariables);
    // No host of the hostile walk is left, and the others have no more threads than a fresh host.
    const auto hosts = quarvo::test::scriptHostsOfThisProcess();
    for (const auto& host : hosts) {
        EXPECT_EQ(hostileHosts.count(host), 0u) << "the host " << host << " of the hostile walk is still there";
        EXPECT_LE(threadCount(host), freshHostThreads) << "threads of the host " << host;
    }
    for (const auto& host : hostileHosts) {
        EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + host); }, std::chrono::seconds(5)))
            << "the host " << host << " of the hostile walk was not reaped";
    }
}

// A frame of the channel, as the host writes one.
const std::string frameFunction = "def frame(fields):\n"
                                  "    body = b''.join(struct.pack('<I', len(f)) + f for f in fields)\n"
                                  "    return struct.pack('<I', len(body)) + body\n";

INSTANTIATE_TEST_SUITE_P(
    HostileScripts, ScriptHostLifecycleTest,
    ::testing::Values(
        // Out of the host's process group, then stuck on a lock of the C library's standard output
        // that another thread holds for ever: killing the group alone reaches nothing, and a host
        // that flushes its streams on its way out never ends.
        LifecycleScript{"OtherProcessGroupAndHeldStdioLock",
                        "try:\n"
                        "    os.setpgid(0, os.getpgid(os.getppid()))\n"
                        "except OSError:\n"
                        "    pass\n"
                        "global stdout\n"
                        "stdout = ctypes.c_void_p.in_dll(libc, 'stdout')\n"
                        "def hold():\n"
                        "    libc.flockfile(stdout)\n"
                        "    while True:\n"
                        "        libc.sleep(1000)\n"
                        "threading.Thread(target=hold, daemon=True).start()\n"
                        "time.sleep(0.5)\n"
                        "libc.flockfile(stdout)\n",
                        "Script run exceeded the time limit of 3 s.", Extra::None, 3},
        // Frames of its own on the channel: an "error" answer carrying 16,001 critical lines, one of
        // them forging a whole entry of the service's log after a line break.
        LifecycleScript{"RelayedLinesOnTheChannel",
                        frameFunction +
                            "lines = []\n"
                            "for i in range(16001):\n"
                            "    lines += [b'app', b'5', b'relayed line %d\\n[2026-01-01 00:00:00.000] [app] "
                            "[critical] Instance [forged] stopped' % i]\n"
                            "os.write(3, frame([b'error', b'16001'] + lines + [b'forged answer']))\n"
                            "time.sleep(1)\n"
                            "answerAll()\n",
                        "forged answer", Extra::RelayedLog},
        LifecycleScript{"ThreadLeftRunningAfterAFilterThatReturned",
                        "def spin():\n"
                        "    while True:\n"
                        "        pass\n"
                        "if first:\n"
                        "    threading.Thread(target=spin, daemon=True).start()\n"
                        "answerAll()\n",
                        ""},
        LifecycleScript{"ReplacedJsonLoads",
                        "answerAll()\n"
                        "json.loads = lambda *arguments, **options: {'Nodes': [], 'Parent': {'BrowsePath': ''}}\n",
                        ""},
        LifecycleScript{"ThreadsWritingToTheOutputForEver",
                        "def flood():\n"
                        "    while True:\n"
                        "        os.write(1, b'x' * 65536)\n"
                        "for i in range(3 if first else 0):\n"
                        "    threading.Thread(target=flood, daemon=True).start()\n"
                        "answerAll()\n",
                        ""},
        LifecycleScript{"ClosedOutput",
                        "if first:\n"
                        "    os.close(1)\n"
                        "    os.close(2)\n"
                        "    time.sleep(2)\n"
                        "answerAll()\n",
                        "", Extra::ServiceThreadCpu},
        // Exceptions without a text of their own are named by their type.
        LifecycleScript{"OutOfMemory", "block = [None] * (2 ** 61)\n", "Exception happened: MemoryError"},
        LifecycleScript{"BareKeyError", "raise KeyError()\n", "Exception happened: KeyError"},
        // A system call of the x32 architecture, which the system-call filter ends the host for.
        LifecycleScript{"EndedBySigsys", "libc.syscall(ctypes.c_long(0x40000000 + 39))\n",
                        "the script host was ended by its system-call filter"}),
    [](const ::testing::TestParamInfo<LifecycleScript>& info) { return info.param.name; });

} // namespace hostlifecycle
