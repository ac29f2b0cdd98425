#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "browse/PythonRunner.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"

namespace quarvo::test {

// The interpreter starts once per process and looks for its home, "python", in the working
// directory. Tests work in a temporary folder whose "python" is the built program's.
inline const std::string programDir = QUARVO_PROGRAM_DIR;

// Scripts run in the script host of this build (the runner looks beside the running program,
// which for a test program is not the program's folder).
inline const bool scriptHostOfThisBuild = [] {
    TEV::PythonRunner::SetScriptHostProgram(QUARVO_SCRIPT_HOST);
    return true;
}();

inline void enterFolderWithPythonHome(const TempFolder& folder, bool withPackages = true)
{
    namespace fs = boost::filesystem;
    const fs::path builtHome = fs::path(programDir) / "python";
    const fs::path home = folder.path() / "python";
    if (withPackages) {
        fs::create_symlink(builtHome, home);
    } else {
        // The standard library without the package folder, so without debugpy.
        fs::create_directories(home / "lib" / "site-packages");
        for (const auto& entry : fs::directory_iterator(builtHome / "lib")) {
            const std::string name = entry.path().filename().string();
            if (name != "site-packages") {
                fs::create_symlink(fs::canonical(entry.path()), home / "lib" / name);
            }
        }
    }
    fs::current_path(folder.path());
}

// A confined script writes no file; to show that it runs, it holds a file open that it may read:
// this one of the interpreter's home, which nothing else in the script host keeps open.
inline std::string fileHeldByARunningScript()
{
    return boost::filesystem::canonical(boost::filesystem::current_path() / "python" / "lib" / "LICENSE.txt").string();
}

// The process ids of the script hosts this process started.
inline std::vector<std::string> scriptHostsOfThisProcess()
{
    namespace fs = boost::filesystem;
    std::vector<std::string> hosts;
    // Each process of the host's program with its parent.
    std::vector<std::pair<std::string, long>> parents;
    boost::system::error_code ignored;
    for (fs::directory_iterator process("/proc", ignored), end; process != end; process.increment(ignored)) {
        const std::string name = process->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The fields after the program's name, which ends with the last ')': state, parent.
        // Read plainly: a process may end meanwhile.
        char text[1024] = {};
        const int file = ::open((process->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        const ssize_t length = ::read(file, text, sizeof(text) - 1);
        ::close(file);
        const std::string stat(text, length > 0 ? static_cast<size_t>(length) : 0);
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || stat.find("(quarvo-script-h") == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(nameEnd + 1));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        parents.emplace_back(name, parent);
    }
    // The hosts this process started, and the host each runs in namespaces of its own.
    for (const auto& [process, parent] : parents) {
        if (parent == static_cast<long>(::getpid())) {
            hosts.push_back(process);
        }
    }
    const size_t started = hosts.size();
    for (const auto& [process, parent] : parents) {
        if (std::find(hosts.begin(), hosts.begin() + static_cast<std::ptrdiff_t>(started), std::to_string(parent)) !=
            hosts.begin() + static_cast<std::ptrdiff_t>(started)) {
            hosts.push_back(process);
        }
    }
    return hosts;
}

// Whether a script host of this process holds `path` open (the same file, which the host may see
// at another path in its own file system).
inline bool aScriptHostHoldsOpen(const std::string& path)
{
    namespace fs = boost::filesystem;
    struct stat wanted {};
    if (::stat(path.c_str(), &wanted) != 0) {
        return false;
    }
    boost::system::error_code ignored;
    for (const std::string& host : scriptHostsOfThisProcess()) {
        for (fs::directory_iterator file(fs::path("/proc") / host / "fd", ignored), end; file != end;
             file.increment(ignored)) {
            struct stat held {};
            if (::stat(file->path().c_str(), &held) == 0 && held.st_dev == wanted.st_dev &&
                held.st_ino == wanted.st_ino) {
                return true;
            }
        }
    }
    return false;
}

// The names of the threads of the process `process` ("self" or a process id), as `ps -L` shows
// them.
inline std::vector<std::string> threadNamesOf(const std::string& process)
{
    namespace fs = boost::filesystem;
    std::vector<std::string> names;
    boost::system::error_code ignored;
    for (fs::directory_iterator task(fs::path("/proc") / process / "task", ignored), end; task != end;
         task.increment(ignored)) {
        std::ifstream comm((task->path() / "comm").string());
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

// The process's runner, initialised with the default modules in a folder of its own.
inline std::shared_ptr<TEV::PythonRunner> readyRunner()
{
    // Made before the runner, so it is removed only after the interpreter has been finalised.
    static TempFolder folder("quarvo-python");
    static const std::string outcome = [] {
        enterFolderWithPythonHome(folder);
        auto runner = TEV::PythonRunner::GetInstance();
        return runner->NeedToInitialize() ? runner->Initialize({}, "", 5678) : std::string("already initialised");
    }();
    EXPECT_EQ(outcome, "");
    return TEV::PythonRunner::GetInstance();
}

// Tests that need an interpreter of their own run again in a child process: the child sees
// QUARVO_PYTHON_CHILD set and runs the body.
inline bool inChildProcess() { return std::getenv("QUARVO_PYTHON_CHILD") != nullptr; }

// Runs the current test in a child process with the given extra environment ("NAME=value ...")
// and expects it to pass; returns the child's output.
inline std::string expectPassInChildProcess(const std::string& environment = "")
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    std::string output = commandOutput("env QUARVO_PYTHON_CHILD=1 " + environment + " '" + self +
                                       "' --gtest_filter=" + info->test_suite_name() + "." + info->name());
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return output;
}

} // namespace quarvo::test
