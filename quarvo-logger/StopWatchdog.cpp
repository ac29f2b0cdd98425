/*
 * Watches the exit flag from a thread of its own and ends the process when the stop takes longer
 * than the limit. The thread first polls the flag, then waits for the destructor to report the end
 * of the stop, and on a timeout writes a report and exits. One mutex guards the end mark and the
 * step name, and the watching thread gives it up only while it waits.
 */
#include "StopWatchdog.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <spdlog/spdlog.h>

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ThreadName.h>

namespace {

std::string firstLineOf(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// One line per thread: id, name, scheduler state and the kernel function it waits in.
std::vector<std::string> threadsOfThisProcess()
{
    std::vector<std::string> lines;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry("/proc/self/task", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string folder = entry->path().string();
        const std::string stat = firstLineOf(folder + "/stat");
        // The state follows the name in parentheses, which may itself hold blanks.
        const auto nameEnd = stat.rfind(')');
        // In "42 (a b) S 1" the last parenthesis is at index 7, so the state is the character at
        // 9. A thread that has gone meanwhile yields an empty line and "?".
        const std::string state =
            nameEnd != std::string::npos && nameEnd + 2 < stat.size() ? stat.substr(nameEnd + 2, 1) : "?";
        std::string line = "thread ";
        line += entry->path().filename().string();
        line += " [";
        line += firstLineOf(folder + "/comm");
        line += "] state ";
        line += state;
        line += ", waiting in ";
        line += firstLineOf(folder + "/wchan");
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace

StopWatchdog::StopWatchdog(const std::atomic<bool>& exitFlag, std::chrono::milliseconds limit, int exitCode)
    : exitFlag(exitFlag), limit(limit), exitCode(exitCode), thread([this] { watch(); })
{}

// Setting the mark under the mutex keeps the wake-up from falling between the watcher's check and
// its wait. The join then keeps the members alive until the thread is done with them.
StopWatchdog::~StopWatchdog()
{
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    wake.notify_all();
    thread.join();
}

void StopWatchdog::setStep(const std::string& newStep)
{
    std::lock_guard lock(mutex);
    step = newStep;
}

void StopWatchdog::watch()
{
    TEV::OpcUa::Utils::setThreadName("stop-watchdog");
    std::unique_lock lock(mutex);
    // The signal handler can only set the flag: it is looked at a few times a second.
    while (!ended && !exitFlag) {
        // An early wake-up does no harm, as the loop checks both conditions again. The limit can
        // start about 100 ms after the flag was set.
        wake.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (ended) {
        return;
    }
    // True means the object was destroyed within the limit, so the stop succeeded.
    if (wake.wait_for(lock, limit, [this] { return ended; })) {
        return;
    }
    // The mutex stays locked from here to the exit, so the step can be read, and a setStep() or
    // destructor call that comes now blocks until the process ends.
    endProcess();
}

void StopWatchdog::endProcess()
{
    // A thread that hangs may hold a logger's lock: whatever the report meets, the process ends.
    std::thread([code = exitCode] {
        TEV::OpcUa::Utils::setThreadName("stop-exit");
        // Five seconds for the report; if it finishes earlier, the exit at its end comes first.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ::_exit(code);
    }).detach();

    std::ostringstream report;
    report << "The orderly stop did not end within " << limit.count() / 1000.0 << " seconds; exiting with status "
           << exitCode << ". Main thread: " << step << ".";
    for (const std::string& object : TEV::OpcUa::Utils::pendingReleases()) {
        report << "\n  still being released: " << object;
    }
    for (const std::string& line : threadsOfThisProcess()) {
        report << "\n  " << line;
    }
    const std::string text = report.str();
    // Standard error comes before the loggers, so the report is already out if one of them blocks.
    std::cerr << text << std::endl;
    if (auto logger = spdlog::get("app")) {
        logger->critical("{}", text);
        logger->flush();
    }
    if (auto logger = spdlog::default_logger()) {
        logger->critical("{}", text);
        logger->flush();
    }
    ::_exit(exitCode);
}
