#pragma once

// The built program, run in a temporary folder as a user runs it: the run-time files beside it,
// its output in a file, signals and exit status.

#include "core/Helper.h"
#include "peers/NodeOpcUaServer.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

namespace quarvo::test {

namespace fs = boost::filesystem;
using TEV::kzl::Helper;

inline fs::path programFolder()
{
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "quarvo-logger";
}

// One run of quarvo-logger with its output in a file of the folder.
class ProgramRun {
public:
    ProgramRun(const TempFolder& folder, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {})
        : outputFile(folder.file("output-" + std::to_string(++runs) + ".txt"))
    {
        // Everything the child needs is made before fork: a forked copy of a threaded process
        // may only make async-signal-safe calls until exec.
        const std::string program = (programFolder() / "quarvo-logger").string();
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('='));
            if (name != "KZL_CONFIG_FILE" && name != "KZL_CONFIG_SYNC_RATE" && name != "KZL_PORT" &&
                environment.count(name) == 0) {
                variables.push_back(variable);
            }
        }
        for (const auto& [name, value] : environment) {
            std::string variable = name;
            variables.push_back(variable.append("=").append(value));
        }
        // Every run serves HTTP: runs side by side get ports of their own.
        if (environment.count("KZL_PORT") == 0) {
            variables.push_back("KZL_PORT=" + std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort()));
        }
        std::vector<char*> envp;
        envp.reserve(variables.size() + 1);
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = ::fork();
        if (pid == 0) {
            if (::chdir(folder.path().c_str()) != 0) {
                ::_exit(127);
            }
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
    }

    ~ProgramRun()
    {
        if (!status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string output() const
    {
        std::string content;
        Helper::readFileToString(outputFile, content);
        return content;
    }

    bool waitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(120)) const
    {
        return quarvo::test::waitUntil([&] { return output().find(text) != std::string::npos; }, timeout);
    }

    // The exit status, or 128 + the signal that ended the process; nullopt on time-out.
    std::optional<int> waitForExit(std::chrono::seconds timeout = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status && std::chrono::steady_clock::now() < deadline) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status;
    }

    // A thread of the process other than its main thread.
    pid_t workerThread() const
    {
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            const pid_t thread = std::stoi(entry.path().filename().string());
            if (thread != pid) {
                return thread;
            }
        }
        return 0;
    }

    void signalThread(pid_t thread, int signal) const { ::syscall(SYS_tgkill, pid, thread, signal); }

    pid_t pid = 0;

private:
    static inline int runs = 0;
    std::string outputFile;
    std::optional<int> status;
};

// A folder laid out as the README's run command leaves it: the run-time files beside the program.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest()
    {
        for (const auto& entry : fs::directory_iterator(programFolder())) {
            const auto extension = entry.path().extension().string();
            if (extension == ".json" || extension == ".sql" || extension == ".py") {
                fs::copy_file(entry.path(), folder.path() / entry.path().filename());
            }
        }
    }

    void writeConfiguration(const std::string& name, const std::string& text) const
    {
        fs::create_directories(fs::path(folder.file(name)).parent_path());
        std::ofstream(folder.file(name)) << text;
    }

    TempFolder folder{"quarvo-program"};
};

} // namespace quarvo::test
