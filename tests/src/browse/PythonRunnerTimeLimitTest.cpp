#include "support/PythonRunnerTestSupport.h"

#include "support/ScopedEnvironment.h"
#include "support/WaitUntil.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using TEV::PythonRunner;
using namespace quarvo::test;

namespace {

using Clock = std::chrono::steady_clock;

// A caller has the answer of a run that overran its limit by the limit and the runner's wait
// margin; the rest allows for a loaded machine scheduling the threads late.
constexpr auto answerBound(std::chrono::seconds limit)
{
    return limit + PythonRunner::callerWaitMargin + std::chrono::milliseconds(500);
}

// Sets the runner's time limit for one test and puts the old one back.
class ScopedTimeLimit {
public:
    ScopedTimeLimit(std::shared_ptr<PythonRunner> runner, uint32_t seconds)
        : runner(std::move(runner)), previous(this->runner->GetScriptTimeLimit())
    {
        this->runner->SetScriptTimeLimit(seconds);
    }
    ~ScopedTimeLimit() { runner->SetScriptTimeLimit(previous); }

private:
    std::shared_ptr<PythonRunner> runner;
    uint32_t previous;
};

bool runWorks(PythonRunner& runner)
{
    return runner.RunScript("global result\nresult = 'alive'", "alive.py", "", {}).returnedValue == "\"alive\"";
}

// Scripts that try to keep the worker, end the process or flood its output: each run ends within
// the limit and a second with an error, the process goes on, the output stays capped and the next
// run works.
TEST(PythonRunnerTimeLimit, HostileScriptsEndWithAnErrorAndLaterRunsWork)
{
    struct HostileCase {
        std::string name;
        std::string script;
        // The beginning of the run's answer.
        std::string returnedValue;
        bool succeeded = false;
        // Scripts that end by themselves get time enough for a loaded machine.
        uint32_t limitSeconds = 1;
    };
    const std::string timeLimit = "Exception happened: Script run exceeded the time limit of 1 s.";
    const std::vector<HostileCase> cases = {
        {"endless loop", "while True:\n    pass", timeLimit},
        {"endless loop catching everything",
         "while True:\n    try:\n        while True:\n            pass\n    except BaseException:\n        pass",
         timeLimit},
        {"handlers that start the loop again",
         "global spin\ndef spin():\n    while True:\n        try:\n            while True:\n                pass\n"
         "        except BaseException:\n            spin()\n        finally:\n            spin()\nspin()",
         timeLimit},
        {"a trace function of its own that catches too",
         "import sys\nsys.settrace(lambda *a: None)\nwhile True:\n    try:\n        pass\n    except BaseException:\n"
         "        pass",
         timeLimit},
        {"sleep", "import time\ntime.sleep(60)", timeLimit},
        {"sleep catching everything",
         "import time\nwhile True:\n    try:\n        time.sleep(60)\n    except BaseException:\n        pass",
         timeLimit},
        {"endless output", "while True:\n    print('spam ' * 1000)", timeLimit},
        {"os._exit", "import sys\nsys.modules['os']._exit(7)",
         "Exception happened: PermissionError: os._exit is not permitted in a script."},
        {"a signal to the process", "import sys\nos = sys.modules['os']\nos.kill(os.getpid(), 15)",
         "Exception happened: PermissionError: os.kill is not permitted in a script."},
        {"a signal raised by the signal module", "import sys\nsys.modules['signal'].raise_signal(15)",
         "Exception happened: PermissionError: signal.raise_signal is not permitted in a script."},
        {"sys.exit at the top", "import sys\nsys.exit(7)", "Exception happened: SystemExit: 7"},
        {"deep recursion", "global down\ndef down(n):\n    return down(n + 1)\ndown(0)",
         "Exception happened: RecursionError: maximum recursion depth exceeded", false, 10},
        {"deep recursion through C code with a raised limit",
         "import sys\nsys.setrecursionlimit(10 ** 8)\nclass Deep:\n    def __repr__(self):\n        return repr(self)\n"
         "repr(Deep())",
         "Exception happened: RecursionError: maximum recursion depth exceeded", false, 10},
        {"import of a module not allowed", "import socket",
         "Exception happened: ImportError: Importing of the module [socket] is not permitted."},
        {"megabytes of output", "print('x' * 5000000)\nglobal result\nresult = 'printed'", "\"printed\"", true},
        // One long call of C code that never looks at the interpreter's signals.
        {"a sum of a huge range", "sum(range(10 ** 12))", timeLimit},
        {"a regular expression backtracking for ages", "import re\nre.match('(a+)+$', 'a' * 64 + 'b')", timeLimit},
        {"a long call inside a handler that catches everything",
         "while True:\n    try:\n        pass\n    except BaseException:\n        sum(range(10 ** 12))", timeLimit},
    };
    auto runner = readyRunner();
    ScopedTimeLimit limit(runner, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner->SetScriptTimeLimit(c.limitSeconds);
        const auto started = Clock::now();
        const auto result = runner->RunScript(c.script, "hostile.py", "", {});
        const auto elapsed = Clock::now() - started;
        EXPECT_EQ(result.succeeded, c.succeeded);
        EXPECT_EQ(result.returnedValue.rfind(c.returnedValue, 0), 0u) << result.returnedValue;
        EXPECT_LT(elapsed, answerBound(std::chrono::seconds(c.limitSeconds)));
        // The output is the run's, capped, with a line telling what was cut.
        EXPECT_LE(result.scriptOutput.size(), PythonRunner::maximumScriptOutput + 100);
        EXPECT_TRUE(runWorks(*runner));
    }
    const auto flood = runner->RunScript("print('x' * 5000000)", "flood.py", "", {});
    EXPECT_EQ(flood.scriptOutput, std::string(PythonRunner::maximumScriptOutput, 'x') + "\n[" +
                                      std::to_string(5000001 - PythonRunner::maximumScriptOutput) +
                                      " more characters of output cut]");
    // The run's tracebacks and prints are in its output, not on the process's streams.
    const auto refused = runner->RunScript("print('before')\nimport socket", "refused.py", "", {});
    EXPECT_EQ(refused.scriptOutput.rfind("before\nImporting of the module [socket] is not permitted.\nTraceback", 0),
              0u)
        << refused.scriptOutput;
}

TEST(PythonRunnerTimeLimit, CancelInterruptsTheRunningScriptAtOnce)
{
    auto runner = readyRunner();
    const std::string marker = fileHeldByARunningScript();
    const auto cancellation = std::make_shared<PythonRunner::Cancellation>();
    Clock::time_point cancelledAt;
    auto endless = std::async(std::launch::async, [&] {
        auto result = runner->RunScript("import sys\nheld = open(inputArgument, 'rb')\nwhile True:\n    try:\n"
                                        "        pass\n    except BaseException:\n        pass",
                                        "endless.py", marker, {}, cancellation);
        return std::make_pair(result, Clock::now());
    });
    ASSERT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }, std::chrono::seconds(20)));
    cancelledAt = Clock::now();
    runner->Cancel(cancellation);
    const auto [result, ended] = endless.get();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.returnedValue, "Exception happened: Script run cancelled.");
    EXPECT_LT(ended - cancelledAt, std::chrono::seconds(1));
    // Later runs of the same caller are refused at once, other callers' runs work.
    const auto later = runner->RunScript("global result\nresult = 1", "later.py", "", {}, cancellation);
    EXPECT_FALSE(later.succeeded);
    EXPECT_EQ(later.printOutput, "Script run cancelled.");
    EXPECT_TRUE(runWorks(*runner));
}

// A script stuck in one long call of C code: the cancel ends its run within the wait margin, and the
// next run works.
TEST(PythonRunnerTimeLimit, CancelEndsAScriptStuckInALongCall)
{
    auto runner = readyRunner();
    const std::string marker = fileHeldByARunningScript();
    const auto cancellation = std::make_shared<PythonRunner::Cancellation>();
    auto stuck = std::async(std::launch::async, [&] {
        auto result = runner->RunScript("held = open(inputArgument, 'rb')\nsum(range(10 ** 12))", "stuck.py", marker,
                                        {}, cancellation);
        return std::make_pair(result, Clock::now());
    });
    ASSERT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }, std::chrono::seconds(20)));
    const auto cancelledAt = Clock::now();
    runner->Cancel(cancellation);
    const auto [result, ended] = stuck.get();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.returnedValue, "Exception happened: Script run cancelled.");
    // The host is killed well within the caller's wait margin; when a loaded machine answers later,
    // the caller stops waiting at the margin: either way long before the sum would end.
    EXPECT_LT(ended - cancelledAt, answerBound(std::chrono::seconds(0)));
    EXPECT_TRUE(runWorks(*runner));
}

// A caller queued behind a run that holds the worker is answered within what the runs ahead of it
// may take: with a time limit its own run follows the stuck one's kill; without one the caller is
// refused once it has waited its bound, and its run is taken out of the queue, never to run for
// nobody.
TEST(PythonRunnerTimeLimit, ACallerQueuedBehindAStuckRunIsAnsweredWithinItsBound)
{
    struct Case {
        std::string name;
        uint32_t limitSeconds;
        // Whether the queued run is refused rather than run after the stuck one.
        bool refused;
    };
    const std::vector<Case> cases = {{"no time limit", 0, true}, {"a limit of 2 s", 2, false}};
    auto runner = readyRunner();
    const uint32_t queuedWait = runner->GetQueuedWaitWithoutLimit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTimeLimit limit(runner, c.limitSeconds);
        runner->SetGlobalVariable("queuedRan", "no");
        const std::string marker = fileHeldByARunningScript();
        const auto cancellation = std::make_shared<PythonRunner::Cancellation>();
        auto stuck = std::async(std::launch::async, [&] {
            return runner->RunScript("held = open(inputArgument, 'rb')\nsum(range(10 ** 12))", "stuck.py", marker, {},
                                     cancellation);
        });
        ASSERT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }, std::chrono::seconds(20)));
        // For the queued caller only: the runs after it wait as long as a host's start takes.
        runner->SetQueuedWaitWithoutLimit(1);
        const auto queuedAt = Clock::now();
        auto queued = std::async(std::launch::async, [&] {
            auto result = runner->RunScript("globalVariables['queuedRan'] = 'yes'\nglobal result\nresult = 'ran'",
                                            "queued.py", "");
            return std::make_pair(result, Clock::now());
        });
        // The bound of one run ahead (1 s without a limit; else the limit, the wait margin and a
        // host's replacement), and as much again for a loaded machine.
        const auto bound = c.limitSeconds == 0 ? std::chrono::seconds(1)
                                               : std::chrono::seconds(c.limitSeconds) + PythonRunner::callerWaitMargin +
                                                     std::chrono::seconds(10);
        const bool answered = queued.wait_for(2 * bound + std::chrono::seconds(2)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the queued caller still waits";
        runner->SetQueuedWaitWithoutLimit(queuedWait);
        // Whatever happened, the stuck run ends now.
        runner->Cancel(cancellation);
        const auto [result, answeredAt] = queued.get();
        EXPECT_FALSE(stuck.get().succeeded);
        if (c.refused) {
            EXPECT_FALSE(result.succeeded);
            EXPECT_EQ(result.printOutput.rfind("Script run refused: it did not start within ", 0), 0u)
                << result.printOutput << result.returnedValue;
            EXPECT_GE(answeredAt - queuedAt, bound);
        } else {
            EXPECT_TRUE(result.succeeded) << result.returnedValue << result.printOutput;
            EXPECT_EQ(result.returnedValue, "\"ran\"");
        }
        EXPECT_TRUE(runWorks(*runner));
        EXPECT_EQ(runner->GetGlobalVariable("queuedRan"), c.refused ? "no" : "yes");
    }
    runner->ClearGlobalVariables();
}

// Whether the process has ended with all its threads (a zombie not yet reaped by its parent has).
bool processEnded(int process)
{
    const std::string folder = "/proc/" + std::to_string(process);
    std::ifstream stat(folder + "/stat");
    std::string pid;
    std::string name;
    std::string state;
    if (!(stat >> pid >> name >> state)) {
        return true;
    }
    std::error_code error;
    const auto threads = std::distance(std::filesystem::directory_iterator(folder + "/task", error),
                                       std::filesystem::directory_iterator());
    return state == "Z" && threads <= 1;
}

int scriptHostProcess(PythonRunner& runner)
{
    // The host's own process id is that of its PID namespace; the service knows the host by the
    // process it started, the first of this process's hosts.
    const auto result = runner.RunScript("global result\nresult = 1", "pid.py", "", {});
    // A host killed before may still be listed until its waiting parent has reaped it.
    const auto hosts = quarvo::test::scriptHostsOfThisProcess();
    const auto running = std::find_if(hosts.begin(), hosts.end(),
                                      [](const std::string& host) { return !processEnded(std::stoi(host)); });
    return result.succeeded && running != hosts.end() ? std::stoi(*running) : 0;
}

// Scripts run in a process of their own; one that ends, idle or during a run, is replaced.
TEST(PythonRunnerTimeLimit, AScriptHostKilledFromOutsideIsReplaced)
{
    auto runner = readyRunner();
    const int first = scriptHostProcess(*runner);
    ASSERT_GT(first, 0);
    EXPECT_NE(first, ::getpid());
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return processEnded(first); }, std::chrono::seconds(10)));
    const int second = scriptHostProcess(*runner);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    // Killed during a run: that run fails at once with the host's end, the next one works.
    const std::string marker = fileHeldByARunningScript();
    auto sleeping = std::async(std::launch::async, [&] {
        return runner->RunScript("import time\nheld = open(inputArgument, 'rb')\ntime.sleep(60)", "sleeping.py", marker,
                                 {});
    });
    ASSERT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }, std::chrono::seconds(20)));
    const auto killedAt = Clock::now();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    const auto result = sleeping.get();
    EXPECT_LT(Clock::now() - killedAt, std::chrono::seconds(2));
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.returnedValue, "Exception happened: the script host ended with signal 9 during the run");
    EXPECT_TRUE(runWorks(*runner));
    EXPECT_NE(scriptHostProcess(*runner), second);
}

// The parent of the process `process`; 0 when it has gone.
long parentOf(const std::string& process)
{
    std::ifstream stat("/proc/" + process + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t nameEnd = text.rfind(')');
    std::istringstream fields(nameEnd == std::string::npos ? std::string() : text.substr(nameEnd + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return parent;
}

// Whether the process `process` holds open the file at `path` (the same file, which a host may see
// at another path in its own file system).
bool holdsOpen(const std::string& process, const std::string& path)
{
    struct stat wanted {};
    if (::stat(path.c_str(), &wanted) != 0) {
        return false;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator file("/proc/" + process + "/fd", error), end; !error && file != end;
         file.increment(error)) {
        struct stat held {};
        if (::stat(file->path().c_str(), &held) == 0 && held.st_dev == wanted.st_dev && held.st_ino == wanted.st_ino) {
            return true;
        }
    }
    return false;
}

// A busy thread on each CPU this process may use, for its life.
class BusyCpus {
public:
    BusyCpus()
    {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int count = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
        spinners.reserve(static_cast<size_t>(count));
        for (int spinner = 0; spinner < count; ++spinner) {
            spinners.emplace_back([this] {
                while (busy.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCpus()
    {
        busy = false;
        for (auto& spinner : spinners) {
            spinner.join();
        }
    }
    BusyCpus(const BusyCpus&) = delete;
    BusyCpus& operator=(const BusyCpus&) = delete;

private:
    std::atomic<bool> busy{true};
    std::vector<std::thread> spinners;
};

// Hosts killed by the service while the test keeps every CPU it may use busy: a host in namespaces
// of its own is reaped by the process that waits for it there before that process is killed, so
// no process of a killed host is left to the system's init. For the test this process adopts what
// its descendants leave, so a host left by its waiting process comes here, where it stays seen
// (and is reaped at the end), rather than to an init that may or may not reap it.
TEST(PythonRunnerTimeLimit, HostsKilledUnderLoadLeaveNoProcessToInit)
{
    auto runner = readyRunner();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Each process of the killed hosts, and whether any ran in namespaces of its own.
    std::set<std::string> killed;
    bool namespaced = false;
    const std::string marker = fileHeldByARunningScript();
    for (int kill = 0; kill < 4; ++kill) {
        SCOPED_TRACE(kill);
        const auto cancellation = std::make_shared<PythonRunner::Cancellation>();
        auto stuck = std::async(std::launch::async, [&] {
            return runner->RunScript("held = open(inputArgument, 'rb')\nsum(range(10 ** 12))", "stuck.py", marker, {},
                                     cancellation);
        });
        std::set<std::string> running;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const auto& host : scriptHostsOfThisProcess()) {
                    if (holdsOpen(host, marker)) {
                        running.insert(host);
                        running.insert(std::to_string(parentOf(host)));
                    }
                }
                return !running.empty();
            },
            std::chrono::seconds(60)));
        // The host this process started has it as its parent; it is the parent of the process it
        // runs the scripts in when it has namespaces of its own.
        running.erase(std::to_string(::getpid()));
        namespaced = namespaced || running.size() > 1;
        killed.insert(running.begin(), running.end());
        {
            // Busy while the host is killed and reaped; the next host starts on free CPUs, so
            // that the test takes seconds.
            const BusyCpus load;
            runner->Cancel(cancellation);
            EXPECT_EQ(stuck.get().returnedValue, "Exception happened: Script run cancelled.");
        }
    }
    // Every process of a killed host is gone, reaped by its own parent; one this process adopted
    // stays until it is reaped here.
    std::set<std::string> left;
    waitUntil(
        [&] {
            left.clear();
            for (const auto& process : killed) {
                if (std::filesystem::exists("/proc/" + process)) {
                    left.insert(process);
                }
            }
            return left.empty();
        },
        std::chrono::seconds(10));
    for (const auto& process : left) {
        ADD_FAILURE() << "process " << process << " of a killed host is left, its parent now " << parentOf(process);
        if (parentOf(process) == static_cast<long>(::getpid())) {
            ::waitpid(std::stoi(process), nullptr, WNOHANG);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!namespaced) {
        GTEST_SKIP() << "the script hosts run without namespaces of their own here";
    }
    EXPECT_TRUE(runWorks(*runner));
}

// Seconds of CPU time this process's thread that waits for the script host has used.
double hostWaiterCpuSeconds()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "script-host") {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        std::string field;
        double ticks = 0;
        // utime and stime: the 12th and 13th fields after the name.
        for (int index = 1; index <= 13 && fields >> field; ++index) {
            ticks += index >= 12 ? std::stod(field) : 0;
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return 0;
}

// A host that closed its standard output and error costs the waiting service nothing, and is
// replaced before its next run, whose output past print arrives again.
TEST(PythonRunnerTimeLimit, AScriptHostThatClosedItsOutputIsReplacedBeforeItsNextRun)
{
    auto runner = readyRunner();
    const double cpuBefore = hostWaiterCpuSeconds();
    const auto started = Clock::now();
    // A host in a PID namespace of its own is process 1 in each host: a mark left in the
    // interpreter tells the hosts apart.
    const auto closing = runner->RunScript("import builtins, sys, time\nos = sys.modules['os']\nos.close(1)\n"
                                           "os.close(2)\nbuiltins.closedItsOutput = True\ntime.sleep(2)\n"
                                           "global result\nresult = 'closed'",
                                           "closing.py", "", {});
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(closing.succeeded) << closing.returnedValue;
    EXPECT_LT(hostWaiterCpuSeconds() - cpuBefore, 0.1 * seconds + 0.1) << "over " << seconds << " s";
    const auto printing = runner->RunScript("import sys\nprint('printed')\nsys.__stdout__.write('past print\\n')\n"
                                            "sys.__stdout__.flush()\nimport builtins\nglobal result\n"
                                            "result = hasattr(builtins, 'closedItsOutput')",
                                            "printing.py", "", {});
    ASSERT_TRUE(printing.succeeded) << printing.returnedValue;
    EXPECT_EQ(printing.returnedValue, "false");
    EXPECT_NE(printing.scriptOutput.find("past print"), std::string::npos) << printing.scriptOutput;
}

// The check that replaces a host near its CPU limit reads the CPU time of the process that runs
// the scripts, not of the host's first process, which in namespaces of its own only waits for it:
// a script that burns a CPU-second adds that to the figure of its host.
TEST(PythonRunnerTimeLimit, TheHostsCpuCheckReadsTheProcessThatRunsTheScripts)
{
    auto runner = readyRunner();
    // Runs outside a walk share a host: the one that holds the marker runs the burning script too.
    const std::string marker = fileHeldByARunningScript();
    ASSERT_TRUE(
        runner->RunScript("import builtins\nbuiltins.cpuMark = open(inputArgument, 'rb')", "mark.py", marker, {})
            .succeeded);
    int host = 0;
    for (const auto& process : scriptHostsOfThisProcess()) {
        if (holdsOpen(process, marker)) {
            const long parent = parentOf(process);
            host = parent == static_cast<long>(::getpid()) ? std::stoi(process) : static_cast<int>(parent);
        }
    }
    ASSERT_GT(host, 0);
    const double before = TEV::ScriptHostClient::hostCpuSeconds(host);
    const auto burnt = runner->RunScript("import builtins, time\nstart = time.process_time()\n"
                                         "while time.process_time() - start < 1.0:\n    pass\n"
                                         "builtins.cpuMark.close()",
                                         "burn.py", "", {});
    ASSERT_TRUE(burnt.succeeded) << burnt.returnedValue;
    EXPECT_GE(TEV::ScriptHostClient::hostCpuSeconds(host) - before, 0.9) << "before the script: " << before << " s";
}

TEST(PythonRunnerTimeLimit, TimeLimitComesFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        uint32_t seconds;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 30}, {"", 30}, {"5", 5}, {"0", 0}, {"ten", 30}, {"-1", 30}, {"99999999999", 30},
    };
    for (const auto& c : cases) {
        ScopedEnvironment variable("KZL_PYTHON_SCRIPT_TIMEOUT", c.value);
        PythonRunner runner;
        EXPECT_EQ(runner.GetScriptTimeLimit(), c.seconds) << c.value.value_or("(unset)");
    }
}

TEST(PythonRunnerConcurrency, ThreadsWithTheirOwnGlobalsGetTheirOwnAnswers)
{
    auto runner = readyRunner();
    const std::string script = "import json\n"
                               "global result\n"
                               "result = {'arg': inputArgument, 'who': globalVariables['who']}\n"
                               "globalVariables['who'] = globalVariables['who'] + '!'\n";
    constexpr int threadCount = 8;
    std::vector<std::future<int>> threads;
    threads.reserve(threadCount);
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.push_back(std::async(std::launch::async, [runner, script, thread] {
            int good = 0;
            for (int run = 0; run < 100; ++run) {
                const std::string who = std::to_string(thread) + "-" + std::to_string(run);
                const auto result = runner->RunScript(script, "who.py", "arg " + who, {{"who", who}});
                std::string expected = "{\n  \"arg\": \"arg ";
                expected.append(who).append("\",\n  \"who\": \"").append(who).append("\"\n}");
                if (result.succeeded && result.returnedValue == expected &&
                    result.globalVariables == PythonRunner::GlobalVariables{{"who", who + "!"}}) {
                    ++good;
                }
            }
            return good;
        }));
    }
    for (auto& thread : threads) {
        EXPECT_EQ(thread.get(), 100);
    }
}

} // namespace
