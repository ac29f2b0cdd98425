/*
 * Starts and closes the SDK with different settings and checks the log text, folders, thread pools
 * and timer that result. Each test hands a lambda to runInFreshProcess, which runs it in a child
 * process; the lambda notes failures in a Checks object, and the child's exit code carries the
 * verdict back to the test. Log checks read the whole file again each time, so their counts add up
 * over all starts and closes in one scenario. Scenarios delete their temporary folder last, after
 * the final read.
 */
#include "support/TextContains.h"

#include <opcua/runtime/Log.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/ThreadPool.h>
#include <opcua/runtime/Timer.h>
#include <opcua/security/SecurityPolicy.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using quarvo::test::contains;

namespace {

namespace Utils = TEV::OpcUa::Utils;
namespace fs = boost::filesystem;

// Matched as exact text, so a change of the version or of the asterisks in the logged line has to
// be made here too.
const std::string banner = "Initializing Tevlon OPC UA SDK, version 2.0.2 *****************************************";

// The library's runtime and its loggers exist once per process, so every
// scenario runs in a fresh process of its own; failed checks are written to
// standard error and end that process with a non-zero code.
class Checks {
public:
    // Collects instead of stopping, so one run reports every failed check. Code after a failed
    // check still runs, which is why conditions test a pointer before they use it.
    void expect(bool condition, const std::string& what)
    {
        if (!condition) {
            failures += "check failed: " + what + "\n";
        }
    }
    std::string failures;
};

void runInFreshProcess(const std::function<void(Checks&)>& scenario)
{
    // In this style the child starts the test program anew and runs only this test up to the death
    // test, instead of continuing from a bare fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit skips static destructors and exit handlers, so the exit code depends on the checks
    // alone. It need not flush streams either, hence the fflush before it. The empty pattern at
    // the end accepts whatever the child wrote to standard error.
    EXPECT_EXIT(
        {
            Checks checks;
            try {
                scenario(checks);
            } catch (const std::exception& error) {
                // Turns an exception into one more failure line, so that its text is printed and
                // the exit code becomes 1.
                checks.failures += std::string("exception: ") + error.what() + "\n";
            }
            std::fputs(checks.failures.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(checks.failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::string readFile(const fs::path& path)
{
    // Lines may still sit in the logger's buffer, so they are flushed before the file is opened. A
    // file that cannot be opened gives an empty text, just as an empty file does.
    spdlog::default_logger()->flush();
    std::ifstream stream(path.string());
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t position = text.find(part); position != std::string::npos; position = text.find(part, position + 1)) {
        ++found;
    }
    return found;
}

// Each % becomes a random hexadecimal digit, which keeps parallel runs apart. Only the name is
// made here; no folder is created.
fs::path temporaryFolder() { return fs::temp_directory_path() / fs::unique_path("quarvo-sdk-%%%%-%%%%"); }

TEST(EndpointSdkStartTest, StartAndCloseWithTheSmallestRuntime)
{
    runInFreshProcess([](Checks& checks) {
        const fs::path root = temporaryFolder();
        // Neither the root nor the two levels below it exist yet, so the start has to create the
        // whole chain.
        const fs::path logFile = root / "logs" / "instance" / "sdk-log.txt";
        // Taken before the first start, because closing empties the map and the restart has to
        // bring it back to this size.
        const auto policyCount = TEV::OpcUa::SecurityPolicy::mapUriToId.size();

        // Thread counts of 0 are expected to give one I/O thread, one callback thread and no timer
        // pool.
        Utils::initSdk(0, 0, 0, logFile.string(), 0, 1024 * 1024, 3);
        checks.expect(fs::is_directory(logFile.parent_path()), "log folders created");
        checks.expect(Utils::getLogFolder() == logFile.parent_path().string(), "log folder recorded");

        const std::string started = readFile(logFile);
        checks.expect(count(started, banner) == 1, "banner once");
        checks.expect(contains(started, "[critical] " + banner), "banner at critical level");
        checks.expect(contains(started, "Initialized IO thread pool with 1 threads."), "I/O thread line");
        checks.expect(contains(started, "Initialized callback thread pool with 1 threads."), "callback pool line");
        checks.expect(!contains(started, "timer thread pool"), "no timer pool line");

        const auto pool = Utils::getCallbackThreadPool();
        const auto timer = Utils::getTimer();
        checks.expect(pool != nullptr && timer != nullptr, "runtime objects exist");
        // Without a timer pool of its own, the timer has to share the callback pool.
        checks.expect(timer && timer->getThreadPool() == pool, "timer runs on the callback pool");

        // A second start changes nothing and logs nothing.
        Utils::initSdk(4, 4, 4, (root / "other" / "log.txt").string(), 0, 1024 * 1024, 3);
        // Pool workers log their own start when they get to it, so compare the
        // start-up lines only.
        const std::string afterSecondStart = readFile(logFile);
        checks.expect(count(afterSecondStart, banner) == 1, "second start logs no banner");
        // The two lines are those of the I/O and callback pools from the first start. The banner
        // begins with "Initializing" and so does not match.
        checks.expect(count(afterSecondStart, "Initialized ") == 2, "second start logs no pool lines");
        checks.expect(!fs::exists(root / "other"), "second start creates no folder");
        checks.expect(Utils::getCallbackThreadPool() == pool && Utils::getTimer() == timer, "same runtime objects");

        Utils::closeSdk();
        const std::string closed = readFile(logFile);
        checks.expect(contains(closed, "[info] Tevlon OPC UA SDK is closed"), "closing line");
        checks.expect(TEV::OpcUa::SecurityPolicy::mapUriToId.empty(), "policy URIs emptied on close");

        // After close the accessors create what is asked for, and a new start
        // brings the runtime back whole.
        const auto lazyPool = Utils::getCallbackThreadPool();
        checks.expect(lazyPool && lazyPool != pool, "new callback pool after close");
        auto context = Utils::claimIoService();
        checks.expect(context != nullptr, "I/O context after close");
        Utils::releaseIoService(context);
        checks.expect(context != nullptr, "caller's pointer kept");

        // The same file is used again and must be appended to, since the banner count below
        // includes the one from the first start. Level 2 is spdlog's info, which still lets the
        // closing line through.
        Utils::initSdk(1, 2, 0, logFile.string(), 2, 1024 * 1024, 3);
        checks.expect(count(readFile(logFile), banner) == 2, "restart logs its banner");
        checks.expect(TEV::OpcUa::SecurityPolicy::mapUriToId.size() == policyCount, "policy URIs back after restart");
        Utils::closeSdk();
        Utils::closeSdk();
        // One line comes from the close before the restart and two from the calls just above, so
        // closing an SDK that is already closed is allowed and still logs.
        checks.expect(count(readFile(logFile), "Tevlon OPC UA SDK is closed") == 3, "every close logs its line");
        fs::remove_all(root);
    });
}

TEST(EndpointSdkStartTest, ThreadCountsAreBoundedAndTimerPoolIsOptional)
{
    runInFreshProcess([](Checks& checks) {
        const fs::path root = temporaryFolder();
        const fs::path logFile = root / "sdk-log.txt";
        // In this overload the log file comes first. The values 12, 3 and 2 return in the log
        // lines as I/O, callback and timer threads, with 12 cut down to 8.
        Utils::initSdk(logFile.string(), 1, 12, 3, 2, 1024 * 1024, 2);
        const std::string log = readFile(logFile);
        checks.expect(contains(log, "Initialized IO thread pool with 8 threads."), "I/O threads capped at 8");
        checks.expect(contains(log, "Initialized callback thread pool with 3 threads."), "callback threads");
        checks.expect(contains(log, "Initialized timer thread pool with 2 threads."), "timer pool line");
        const auto timer = Utils::getTimer();
        checks.expect(timer && timer->getThreadPool() == Utils::getThreadPool(), "timer runs on its own pool");
        checks.expect(Utils::getThreadPool() != Utils::getCallbackThreadPool(), "two pools");
        Utils::closeSdk();
        fs::remove_all(root);
    });
}

TEST(EndpointSdkStartTest, LevelAboveOffLogsNothing)
{
    runInFreshProcess([](Checks& checks) {
        const fs::path root = temporaryFolder();
        const fs::path logFile = root / "sdk-log.txt";
        // The highest spdlog level is off, with the value 6, so 9 lies beyond the range and has to
        // be treated as off.
        Utils::initSdk(0, 0, 0, logFile.string(), 9, 1024 * 1024, 2);
        checks.expect(spdlog::default_logger()->level() == spdlog::level::off, "level off");
        Utils::closeSdk();
        // Read after the close, so the closing line would show up as well as the start-up lines.
        checks.expect(readFile(logFile).empty(), "nothing written");
        fs::remove_all(root);
    });
}

TEST(EndpointSdkStartTest, ConsoleLogHasNoFolder)
{
    runInFreshProcess([](Checks& checks) {
        checks.expect(Utils::getLogFolder() == "./data/logs", "default log folder");
        // The word "console" in place of a path selects a logger without a file, and level 4 is
        // spdlog's err.
        Utils::initSdk(0, 0, 0, "console", 4, 1024 * 1024, 2);
        checks.expect(Utils::getLogFolder().empty(), "no log folder");
        checks.expect(spdlog::default_logger()->name() == "console", "console is the default logger");
        checks.expect(spdlog::default_logger()->level() == spdlog::level::err, "requested level");
        checks.expect(Utils::getLogger() && Utils::getLogger()->level() == spdlog::level::err, "uasdk by name");
        checks.expect(spdlog::default_logger()->name() == "console", "asking for uasdk keeps the default");
        Utils::closeSdk();
    });
}

TEST(EndpointSdkStartTest, UnusableLogSettingsFailBeforeAnythingStarts)
{
    runInFreshProcess([](Checks& checks) {
        const fs::path root = temporaryFolder();
        bool threw = false;
        try {
            // The sixth argument is the maximum file size, and 0 has to make the start throw.
            Utils::initSdk(0, 0, 0, (root / "sdk-log.txt").string(), 2, 0, 2);
        } catch (const std::exception&) {
            threw = true;
        }
        checks.expect(threw, "a maximum file size of 0 is refused");
        // remove_all accepts a path that does not exist, so it works whether or not the refused
        // start had created the folder.
        fs::remove_all(root);
    });
}

} // namespace
