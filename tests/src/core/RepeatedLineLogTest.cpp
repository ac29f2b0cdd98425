// Twenty sources that each cycle through a few lines (a server that cannot be reached fails in
// steps) are held back line by line: each line once, then one summary a window.

#include "core/RepeatedLineLog.h"

#include <support/LogCapture.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(RepeatedLineLogTest, TwentySourcesThatCycleThroughThreeLinesEachAreHeldBackLineByLine)
{
    struct Case {
        int sources;
        int linesPerSource;
    };
    const std::vector<Case> cases{{1, 3}, {20, 3}, {200, 2}};
    for (const Case& c : cases) {
        quarvo::test::LogCapture log;
        // Longer than the rounds take even on a loaded machine: no line comes to its window's end.
        RepeatedLineLog lines(std::chrono::minutes(10));
        const auto logger = spdlog::default_logger();
        constexpr int rounds = 10;
        for (int round = 0; round < rounds; ++round) {
            for (int source = 0; source < c.sources; ++source) {
                for (int step = 0; step < c.linesPerSource; ++step) {
                    lines.log(logger, spdlog::level::warn,
                              "Server " + std::to_string(source) + ": not connected, step " + std::to_string(step));
                }
            }
        }
        const auto distinct = static_cast<size_t>(c.sources) * static_cast<size_t>(c.linesPerSource);
        EXPECT_EQ(log.lines().size(), distinct) << c.sources << " sources";
        lines.setWindow(0ms);
        lines.flush(logger);
        const auto all = log.lines();
        ASSERT_EQ(all.size(), 2 * distinct) << c.sources << " sources";
        // The summaries come in the order the lines were first seen.
        EXPECT_EQ(all[distinct].text.rfind("Server 0: not connected, step 0 ... repeated 9 times in the last ", 0), 0u)
            << all[distinct].text;
        EXPECT_EQ(all.back().text.rfind("Server " + std::to_string(c.sources - 1) + ": not connected, step " +
                                            std::to_string(c.linesPerSource - 1) + " ... repeated 9 times",
                                        0),
                  0u)
            << all.back().text;
    }
}

// A line quiet for a whole window with nothing held back is let go (its next occurrence is logged
// anew, as before); one with repeats held back stays until its summary.
TEST(RepeatedLineLogTest, QuietLinesAreLetGoAndHeldBackRepeatsAreStillSummarised)
{
    quarvo::test::LogCapture log;
    RepeatedLineLog lines(200ms);
    const auto logger = spdlog::default_logger();
    EXPECT_TRUE(lines.log(logger, spdlog::level::err, "quiet"));
    EXPECT_TRUE(lines.log(logger, spdlog::level::err, "busy"));
    EXPECT_FALSE(lines.log(logger, spdlog::level::err, "busy"));
    std::this_thread::sleep_for(250ms);
    // Another line's arrival lets "quiet" go; "busy" is summarised on its next occurrence.
    EXPECT_TRUE(lines.log(logger, spdlog::level::err, "other"));
    EXPECT_FALSE(lines.log(logger, spdlog::level::err, "busy"));
    EXPECT_TRUE(lines.log(logger, spdlog::level::err, "quiet"));
    const auto all = log.lines();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3].text.rfind("busy ... repeated 2 times in the last ", 0), 0u) << all[3].text;
    EXPECT_EQ(all[4].text, "quiet");
    // The same text at another level is a line of its own.
    EXPECT_TRUE(lines.log(logger, spdlog::level::warn, "quiet"));
}
