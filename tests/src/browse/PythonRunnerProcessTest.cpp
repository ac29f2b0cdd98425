// Tests that need an interpreter of their own: each runs its body again in a child process.
#include "support/PythonRunnerTestSupport.h"

#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <iterator>
#include <thread>

#include <opcua/runtime/FileUtils.h>

using TEV::PythonRunner;
using namespace quarvo::test;

namespace {

uint16_t freeLoopbackPort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    return ntohs(address.sin_port);
}

// Sends a Debug Adapter Protocol "initialize" request to 127.0.0.1:port and returns what came
// back within the time-out (empty when nothing listens).
std::string dapInitialize(uint16_t port, std::chrono::milliseconds timeout)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string reply;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string body =
            R"({"seq": 1, "type": "request", "command": "initialize", "arguments": {"adapterID": "quarvo-test"}})";
        const std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(socket, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (reply.find("\"command\": \"initialize\"") == std::string::npos &&
                   reply.find("\"command\":\"initialize\"") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd readable{socket, POLLIN, 0};
                if (::poll(&readable, 1, 100) > 0) {
                    char buffer[4096];
                    const ssize_t count = ::recv(socket, buffer, sizeof(buffer), 0);
                    if (count <= 0) {
                        break;
                    }
                    reply.append(buffer, static_cast<size_t>(count));
                }
            }
        }
    }
    ::close(socket);
    return reply;
}

TEST(PythonRunnerProcess, CleanAnswersEveryQueuedTaskAndRefusesLaterRuns)
{
    if (!inChildProcess()) {
        expectPassInChildProcess();
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    // A confined script reads only the scripts' folders: the gate is one, made before the host.
    boost::filesystem::create_directories(folder.path() / "data" / "gate" / "python-scripts");
    auto runner = PythonRunner::GetInstance();
    ASSERT_EQ(runner->Initialize({}, "", 5678), "");
    LogCapture log;
    const std::string marker = fileHeldByARunningScript();
    // The first run holds the worker until the others are queued behind it.
    auto first = std::async(std::launch::async, [&] {
        return runner->RunScript("import time\nimport sys\nos = sys.modules['os']\nheld = open(inputArgument, 'rb')\n"
                                 "while not os.path.exists('data/gate/python-scripts/release'):\n"
                                 "    time.sleep(0.01)\n",
                                 "first.py", marker, {});
    });
    ASSERT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }));
    std::vector<std::future<PythonRunner::RunResult>> queued;
    queued.reserve(5);
    for (int i = 0; i < 5; ++i) {
        queued.push_back(std::async(std::launch::async, [&, i] {
            return runner->RunScript("global result\nresult = " + std::to_string(i), "queued.py", "", {});
        }));
    }
    ASSERT_TRUE(log.waitFor("PythonRunner: added task to the queue, there are 5 tasks now."));
    std::thread cleaner([&] { runner->Clean(); });
    // Let the first run end; Clean then finds five tasks queued.
    TEV::OpcUa::Utils::saveStringToFile("", folder.file("data/gate/python-scripts/release"));
    EXPECT_TRUE(first.get().succeeded);
    for (int i = 0; i < 5; ++i) {
        const auto result = queued[i].get();
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(result.returnedValue, std::to_string(i));
    }
    cleaner.join();
    const auto later = runner->RunScript("global result\nresult = 1", "later.py", "", {});
    EXPECT_FALSE(later.succeeded);
    EXPECT_EQ(later.printOutput, "PythonRunner is stopped or not initialized.");
}

// The process's runner is a static whose destructor stops it at the program's exit: a run without
// a time limit stuck in a long call, with a run queued behind it, holds that stop no longer than
// the stop's grace and a host's kill. Both callers are answered.
TEST(PythonRunnerProcess, CleanEndsAStuckRunWithoutLimitWithinItsGrace)
{
    if (!inChildProcess()) {
        expectPassInChildProcess();
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    auto runner = PythonRunner::GetInstance();
    ASSERT_EQ(runner->Initialize({}, "", 5678), "");
    runner->SetScriptTimeLimit(0);
    LogCapture log;
    const std::string marker = fileHeldByARunningScript();
    auto stuck = std::async(std::launch::async, [&] {
        return runner->RunScript("held = open(inputArgument, 'rb')\nsum(range(10 ** 12))", "stuck.py", marker, {});
    });
    ASSERT_TRUE(waitUntil([&] { return aScriptHostHoldsOpen(marker); }, std::chrono::seconds(20)));
    auto queued = std::async(std::launch::async,
                             [&] { return runner->RunScript("global result\nresult = 1", "queued.py", "", {}); });
    ASSERT_TRUE(log.waitFor("PythonRunner: added task to the queue, there are 1 tasks now."));
    const auto stopped = std::chrono::steady_clock::now();
    auto cleaning = std::async(std::launch::async, [&] { return runner->Clean(); });
    // The grace, the kill of the host (0.7 s and its reap) and the end of the spare host, with
    // room for a loaded machine.
    if (cleaning.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the stop still waits for the stuck run";
        std::fflush(nullptr);
        // Nothing would end the stuck run: the child cannot end in order.
        ::_exit(1);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, TEV::ScriptRunLimits::stopGrace);
    const auto stuckResult = stuck.get();
    EXPECT_FALSE(stuckResult.succeeded);
    EXPECT_EQ(stuckResult.returnedValue, "Exception happened: Script run ended: the script runner is stopping.");
    const auto queuedResult = queued.get();
    EXPECT_FALSE(queuedResult.succeeded);
    EXPECT_EQ(queuedResult.printOutput, "PythonRunner is stopped or not initialized.");
    EXPECT_TRUE(waitUntil([] { return scriptHostsOfThisProcess().empty(); }, std::chrono::seconds(10)));
}

TEST(PythonRunnerProcess, HomeWithoutDebugpyFailsInitializationAndRefusesRuns)
{
    if (!inChildProcess()) {
        expectPassInChildProcess();
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder, false);
    auto runner = PythonRunner::GetInstance();
    EXPECT_TRUE(runner->NeedToInitialize());
    EXPECT_EQ(runner->Initialize({}, "", 5678), "Failed to load module debugpy.");
    EXPECT_FALSE(runner->NeedToInitialize());
    EXPECT_EQ(runner->GetInitializationResult(), "Failed to load module debugpy.");
    // Not tried again.
    EXPECT_EQ(runner->Initialize({}, "", 5678), "Failed to load module debugpy.");
    const auto refused = runner->RunScript("global result\nresult = 1", "a.py", "");
    EXPECT_FALSE(refused.succeeded);
    EXPECT_EQ(refused.returnedValue, "");
    EXPECT_EQ(refused.printOutput, "PythonRunner is stopped or not initialized.");
    runner->Clean();
}

TEST(PythonRunnerProcess, ConcurrentInitializeCallsStartOneWorker)
{
    if (!inChildProcess()) {
        expectPassInChildProcess();
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    LogCapture log;
    auto runner = PythonRunner::GetInstance();
    std::vector<std::future<std::string>> callers;
    callers.reserve(4);
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::async(std::launch::async, [runner] {
            return runner->Initialize({"json", "linecache", "types"}, "", 5678);
        }));
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller.get(), "");
    }
    // The host's lines, relayed; the host that waits for the next caller may have started too.
    EXPECT_GE(log.count("[script host] Python Runner: starting worker thread"), 1u);
    EXPECT_GE(log.count("[script host] Initializing Python ..."), 1u);
    EXPECT_EQ(log.count("Python Runner: starting worker thread"), 0u);
    // "sys" and "__main__" join every list of permitted modules; others stay refused.
    EXPECT_EQ(runner->RunScript("import sys\nimport json\nglobal result\nresult = 1", "a.py", "", {}).returnedValue,
              "1");
    EXPECT_EQ(runner->RunScript("import re", "a.py", "", {}).returnedValue,
              "Exception happened: ImportError: Importing of the module [re] is not permitted.");
    runner->Clean();
}

// The debugger switch is read as "1" or "ON" only; the debug server then answers a client on
// 127.0.0.1 while the runner is idle.
TEST(PythonRunnerProcess, DebugServerStartsOnlyWhenSwitchedOn)
{
    if (!inChildProcess()) {
        for (const auto& [value, expectListening] :
             std::vector<std::pair<std::string, bool>>{{"1", true}, {"ON", true}, {"on", false}, {"true", false}}) {
            SCOPED_TRACE(value);
            expectPassInChildProcess("KZL_PYTHON_START_DEBUGGER=" + value +
                                     " QUARVO_EXPECT_LISTENING=" + (expectListening ? "1" : "0"));
        }
        return;
    }
    const bool expectListening = std::string(std::getenv("QUARVO_EXPECT_LISTENING")) == "1";
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    const uint16_t port = freeLoopbackPort();
    auto runner = PythonRunner::GetInstance();
    // An empty host takes the loopback default.
    ASSERT_EQ(runner->Initialize({}, "", port), "");
    if (!expectListening) {
        EXPECT_EQ(runner->GetStatus(), " ");
        EXPECT_EQ(dapInitialize(port, std::chrono::milliseconds(500)), "");
        runner->Clean();
        return;
    }
    EXPECT_EQ(runner->GetStatus(),
              "Debugger is listening on 127.0.0.1:" + std::to_string(port) + ". Debug server started");
    const std::string reply = dapInitialize(port, std::chrono::seconds(20));
    EXPECT_NE(reply.find("\"success\": true"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"type\": \"response\""), std::string::npos) << reply;
    // Scripts still run, with a time limit as long as no client is attached.
    EXPECT_EQ(runner->RunScript("global result\nresult = 2", "a.py", "", {}).returnedValue, "2");
    runner->Clean();
}

TEST(PythonRunnerProcess, WaitingForADebugClientShowsInTheStatus)
{
    if (!inChildProcess()) {
        expectPassInChildProcess("KZL_PYTHON_START_DEBUGGER=1 KZL_PYTHON_WAIT_FOR_CLIENT=ON");
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    const uint16_t port = freeLoopbackPort();
    auto runner = PythonRunner::GetInstance();
    ASSERT_EQ(runner->Initialize({}, "127.0.0.1", port), "");
    EXPECT_EQ(runner->GetStatus(),
              "Debugger is listening on 127.0.0.1:" + std::to_string(port) + ". Waiting for debug client connection");
    EXPECT_EQ(runner->GetDebuggerState(), "Waiting for debug client connection");
    runner->Clean();
}

TEST(PythonRunnerProcess, DebugServerOnAnotherAddressIsAWarning)
{
    if (!inChildProcess()) {
        expectPassInChildProcess("KZL_PYTHON_START_DEBUGGER=1");
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    LogCapture log;
    auto runner = PythonRunner::GetInstance();
    ASSERT_EQ(runner->Initialize({}, "0.0.0.0", freeLoopbackPort()), "");
    EXPECT_EQ(log.count("PythonRunner: the debug server listens on 0.0.0.0, where other hosts can reach it."), 1u);
    EXPECT_TRUE(runner->IsDebuggerListening());
    runner->Clean();
}

TEST(PythonRunnerProcess, FailingDebugServerStartFailsInitialization)
{
    if (!inChildProcess()) {
        expectPassInChildProcess("KZL_PYTHON_START_DEBUGGER=1");
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    // A port someone else holds.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::listen(holder, 1);
    socklen_t length = sizeof(address);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    auto runner = PythonRunner::GetInstance();
    const std::string result = runner->Initialize({}, "127.0.0.1", ntohs(address.sin_port));
    ::close(holder);
    EXPECT_EQ(result.rfind("Failed to initialize Python Runner, error: [", 0), 0u) << result;
    EXPECT_EQ(runner->RunScript("global result\nresult = 1", "a.py", "").printOutput,
              "PythonRunner is stopped or not initialized.");
    runner->Clean();
}

// Makes the kernel refuse new threads to the calling thread, and to what it starts, as it does to
// a process at its limit of tasks ("Resource temporarily unavailable"); new processes stay allowed.
bool refuseNewThreads()
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // clone3's flags lie in memory: "not implemented" makes the C library fall back to clone.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The low half of the flags (x86-64 is little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// A worker thread that cannot start fails the start with the reason, for the caller and for every
// later one, and runs are refused at once instead of waiting for a start that never ends.
TEST(PythonRunnerProcess, AWorkerThreadThatCannotStartFailsTheStartForEveryCaller)
{
    if (!inChildProcess()) {
        expectPassInChildProcess();
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    auto runner = PythonRunner::GetInstance();
    // Started before threads are refused: ends the child when a call never returns.
    static std::atomic<bool> finished{false};
    std::thread([] {
        for (int tick = 0; tick < 300 && !finished; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!finished) {
            std::fputs("a call of the runner did not return\n", stderr);
            ::_exit(3);
        }
    }).detach();
    ASSERT_TRUE(refuseNewThreads());
    std::string outcome;
    EXPECT_NO_THROW(outcome = runner->Initialize({}, "", 5678));
    EXPECT_EQ(outcome, "the script runner's worker thread could not be started: Resource temporarily unavailable");
    EXPECT_EQ(runner->Initialize({}, "", 5678), outcome);
    EXPECT_EQ(runner->GetInitializationResult(), outcome);
    EXPECT_EQ(runner->RunScript("global result\nresult = 1", "a.py", "").printOutput,
              "PythonRunner is stopped or not initialized.");
    runner->Clean();
    finished = true;
}

// A program folder that the script host's user cannot enter fails the start with its path, not
// only with what the interpreter could not load from it.
TEST(PythonRunnerProcess, AProgramFolderTheScriptHostsUserCannotReadIsNamed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the script host runs as another user only when the program runs as root";
    }
    if (!inChildProcess()) {
        expectPassInChildProcess();
        return;
    }
    TempFolder folder("quarvo-python");
    enterFolderWithPythonHome(folder);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
    auto runner = PythonRunner::GetInstance();
    const std::string outcome = runner->Initialize({}, "", 5678);
    EXPECT_NE(outcome.find("cannot read the folder [" + folder.path().string() + "]: Permission denied"),
              std::string::npos)
        << outcome;
    runner->Clean();
}

} // namespace
