#include "PythonRunnerTestSupport.h"

#include "support/ScopedEnvironment.h"
#include "support/WaitUntil.h"

#include <future>
#include <optional>

using TEV::PythonRunner;
using namespace quarvo::test;

namespace {

using Clock = std::chrono::steady_clock;

// Sets the runner's time limit for one test and puts the old one back.
class ScopedTimeLimit {
public:
    ScopedTimeLimit(std::shared_ptr<PythonRunner> runner, uint32_t seconds)
        : runner(std::move(runner)), previous(this->runner->getScriptTimeLimit())
    {
        this->runner->setScriptTimeLimit(seconds);
    }
    ~ScopedTimeLimit() { runner->setScriptTimeLimit(previous); }

private:
    std::shared_ptr<PythonRunner> runner;
    uint32_t previous;
};

bool runWorks(PythonRunner& runner)
{
    return runner.RunScript("global result\nresult = 'alive'", "alive.py", "", {}).returnedValue == "\"alive\"";
}

TEST(PythonRunnerTimeLimit, EndlessScriptsFailAtTheLimitAndLaterRunsWork)
{
    auto runner = readyRunner();
    ScopedTimeLimit limit(runner, 1);
    const std::vector<std::string> endless = {
        "while True:\n    pass",
        // Catching the interruption once does not keep the script alive: it comes again.
        "try:\n    while True:\n        pass\nexcept Exception:\n    while True:\n        pass",
    };
    for (const auto& script : endless) {
        SCOPED_TRACE(script);
        const auto started = Clock::now();
        const auto result = runner->RunScript(script, "endless.py", "", {});
        const auto elapsed = Clock::now() - started;
        EXPECT_FALSE(result.succeeded);
        EXPECT_EQ(result.returnedValue, "Exception happened: Script run exceeded the time limit of 1 s.");
        EXPECT_GE(elapsed, std::chrono::seconds(1));
        EXPECT_LT(elapsed, std::chrono::seconds(1) + PythonRunner::callerWaitMargin);
        EXPECT_TRUE(runWorks(*runner));
    }
}

TEST(PythonRunnerTimeLimit, ScriptStuckInALongCallMakesTheRunnerRefuseUntilItReturns)
{
    auto runner = readyRunner();
    ScopedTimeLimit limit(runner, 1);
    // time.sleep sees the interruption only when it returns, 10 s after the start: its caller gives
    // up at the limit plus the margin, later callers are refused until then.
    auto stuck = std::async(std::launch::async, [runner] {
        const auto started = Clock::now();
        auto result = runner->RunScript("import time\ntime.sleep(10)", "sleepy.py", "", {});
        return std::make_pair(result, Clock::now() - started);
    });
    PythonRunner::RunResult refused;
    EXPECT_TRUE(waitUntil(
        [&] {
            refused = runner->RunScript("global result\nresult = 1", "refused.py", "", {});
            return !refused.succeeded;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(refused.printOutput, "PythonRunner is busy with a script that exceeded its time limit.");
    EXPECT_EQ(refused.returnedValue, "");

    const auto [result, elapsed] = stuck.get();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.returnedValue, "Exception happened: Script run exceeded the time limit of 1 s.");
    EXPECT_GE(elapsed, std::chrono::seconds(1) + PythonRunner::callerWaitMargin);
    EXPECT_LT(elapsed, std::chrono::seconds(10));

    EXPECT_TRUE(waitUntil([&] { return runWorks(*runner); }, std::chrono::seconds(20)));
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
        EXPECT_EQ(runner.getScriptTimeLimit(), c.seconds) << c.value.value_or("(unset)");
    }
}

TEST(PythonRunnerConcurrency, ThreadsWithTheirOwnGlobalsGetTheirOwnAnswers)
{
    auto runner = readyRunner();
    const std::string script = "import json\n"
                               "global result\n"
                               "result = {'arg': inputArgument, 'who': globalVariables['who']}\n"
                               "globalVariables['who'] = globalVariables['who'] + '!'\n";
    std::vector<std::future<int>> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.push_back(std::async(std::launch::async, [runner, script, thread] {
            int good = 0;
            for (int run = 0; run < 100; ++run) {
                const std::string who = std::to_string(thread) + "-" + std::to_string(run);
                const auto result = runner->RunScript(script, "who.py", "arg " + who, {{"who", who}});
                const std::string expected = "{\n  \"arg\": \"arg " + who + "\",\n  \"who\": \"" + who + "\"\n}";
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
