#pragma once

#include "browse/PythonRunner.h"

#include "support/TempFolder.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace quarvo::bench {

// The program's folder in this build: bench/<program> sits beside quarvo-logger/.
inline boost::filesystem::path programDir()
{
    return boost::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quarvo-logger";
}

// The process's interpreter, started once in a folder whose "python" is the built program's.
inline std::shared_ptr<TEV::PythonRunner> runner()
{
    static quarvo::test::TempFolder folder("quarvo-python-bench");
    static const auto ready = [] {
        boost::filesystem::create_symlink(programDir() / "python", folder.path() / "python");
        boost::filesystem::current_path(folder.path());
        // QUARVO_BENCH_SCRIPTS_IN_PROCESS=1 measures scripts run in this process, for comparison.
        const char* inProcess = std::getenv("QUARVO_BENCH_SCRIPTS_IN_PROCESS");
        TEV::PythonRunner::SetScriptHostProgram(inProcess != nullptr && std::string(inProcess) == "1"
                                                    ? std::string()
                                                    : (programDir() / "quarvo-script-host").string());
        auto instance = TEV::PythonRunner::GetInstance();
        const std::string error = instance->Initialize({}, "", TEV::PythonRunner::defaultDebugPort);
        if (!error.empty()) {
            throw std::runtime_error(error);
        }
        return instance;
    }();
    return ready;
}

} // namespace quarvo::bench
