#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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
    TEV::PythonRunner::setScriptHostProgram(QUARVO_SCRIPT_HOST);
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

// The process's runner, initialised with the default modules in a folder of its own.
inline std::shared_ptr<TEV::PythonRunner> readyRunner()
{
    // Made before the runner, so it is removed only after the interpreter has been finalised.
    static TempFolder folder("quarvo-python");
    static const std::string outcome = [] {
        enterFolderWithPythonHome(folder);
        auto runner = TEV::PythonRunner::GetInstance();
        return runner->needToInitialize() ? runner->Initialize({}, "", 5678) : std::string("already initialised");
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
