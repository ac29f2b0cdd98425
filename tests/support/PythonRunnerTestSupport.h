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
#include <stdexcept>
#include <string>
#include <string_view>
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

// The children of a process as /proc lists them for each of its threads ("task/<id>/children"):
// a few short reads, where a look at every process of a busy machine reads hundreds of files.
// Empty when the process has ended.
inline std::vector<std::string> childrenOf(const std::string& process)
{
    namespace fs = boost::filesystem;
    std::vector<std::string> children;
    boost::system::error_code ignored;
    for (fs::directory_iterator task(fs::path("/proc") / process / "task", ignored), end; task != end;
         task.increment(ignored)) {
        std::ifstream list((task->path() / "children").string());
        for (std::string child; list >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

// Whether the process runs the script host's program (its name in /proc/<id>/stat, cut to 15
// characters). Read plainly: a process may end meanwhile.
inline bool runsScriptHost(const std::string& process)
{
    char text[64] = {};
    const int file = ::open(("/proc/" + process + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const ssize_t length = ::read(file, text, sizeof(text) - 1);
    ::close(file);
    return length > 0 &&
           std::string_view(text, static_cast<size_t>(length)).find("(quarvo-script-h") != std::string_view::npos;
}

// The process ids of the script hosts this process started, and of the host each of them runs in
// namespaces of its own.
inline std::vector<std::string> scriptHostsOfThisProcess()
{
    // Without the lists (a kernel built without them) no host would ever be found, and every
    // check that the hosts have gone would pass.
    static const bool childrenListed =
        boost::filesystem::exists("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    if (!childrenListed) {
        throw std::runtime_error("this kernel does not list a process's children in /proc/<id>/task/<id>/children");
    }
    std::vector<std::string> hosts;
    for (const std::string& child : childrenOf(std::to_string(::getpid()))) {
        if (runsScriptHost(child)) {
            hosts.push_back(child);
        }
    }
    const size_t started = hosts.size();
    for (size_t index = 0; index < started; ++index) {
        for (const std::string& child : childrenOf(hosts[index])) {
            if (runsScriptHost(child)) {
                hosts.push_back(child);
            }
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

// GoogleTest's mark of a skipped test. CTest takes a test whose output holds it for skipped, even
// when the test failed: a test that shows the output of a child's GoogleTest run shows it through
// withoutSkipMarks, so that a child's skipped cases fail the test as they should.
inline constexpr const char* skipMark = "[  SKIPPED ]";

inline std::string withoutSkipMarks(std::string output)
{
    for (size_t at = output.find(skipMark); at != std::string::npos; at = output.find(skipMark, at)) {
        output.replace(at, std::string_view(skipMark).size(), "[  skipped ]");
    }
    return output;
}

// Runs the current test in a child process with the given extra environment ("NAME=value ...")
// and expects it to pass; returns the child's output.
inline std::string expectPassInChildProcess(const std::string& environment = "")
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    std::string output = commandOutput("env QUARVO_PYTHON_CHILD=1 " + environment + " '" + self +
                                       "' --gtest_filter=" + info->test_suite_name() + "." + info->name());
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << withoutSkipMarks(output);
    return output;
}

} // namespace quarvo::test
