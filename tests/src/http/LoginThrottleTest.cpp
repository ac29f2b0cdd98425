/*
 * Checks how failed logins turn into waiting times, counted per account and per address, and when
 * those counts lapse. The tests report failures to a throttle and then read the wait for chosen
 * account and address pairs. The throttle's clock returns a fixture field, so adding to that field
 * moves time without sleeping.
 */
#include "http/LoginThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
protected:
    // Declared before the throttle, so it is initialised before the throttle receives a clock that
    // reads it.
    LoginThrottle::TimePoint now{seconds(1000000)};
    LoginThrottle throttle{LoginThrottle::Limits{}, [this] { return now; }};
};

TEST_F(LoginThrottleTest, AccountDelayDoublesFromTheThirdFailureUpToTheMaximum)
{
    const std::vector<std::pair<unsigned, milliseconds>> cases = {
        {1, milliseconds(0)},    {2, milliseconds(0)},    {3, milliseconds(500)},  {4, milliseconds(1000)},
        {5, milliseconds(2000)}, {6, milliseconds(4000)}, {7, milliseconds(4000)}, {12, milliseconds(4000)},
    };
    unsigned failures = 0;
    // The failure total carries over between rows, so the counts must ascend: the row for 12 adds
    // five failures to the seven before.
    for (const auto& [count, wait] : cases) {
        SCOPED_TRACE(count);
        while (failures < count) {
            throttle.failed("worker", "192.0.2.1");
            ++failures;
        }
        // Any address: the account is what is guessed at.
        EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), wait);
        EXPECT_EQ(throttle.waitBefore("worker", "198.51.100.7"), wait);
        EXPECT_EQ(throttle.waitBefore("other", "192.0.2.1"), milliseconds(0));
    }
    // The wait runs from the last failure: 4000 ms less 1500 ms leaves 2500 ms.
    now += milliseconds(1500);
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(2500));
    now += milliseconds(2500);
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(0));
    // The count goes on: the next failure waits the longest delay again.
    throttle.failed("worker", "192.0.2.1");
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(4000));
}

TEST_F(LoginThrottleTest, SuccessClearsTheAccountAndAQuietWindowClearsEverything)
{
    for (int index = 0; index < 4; ++index) {
        throttle.failed("worker", "192.0.2.1");
    }
    throttle.succeeded("worker");
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(0));
    // Had the success kept the four failures, these would be the fifth and sixth and wait 4000 ms.
    throttle.failed("worker", "192.0.2.1");
    throttle.failed("worker", "192.0.2.1");
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(0));

    throttle.failed("worker", "192.0.2.1");
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(500));
    now += throttle.limits().window;
    // On the old count this would be the fourth failure and wait 1000 ms; after a full window it
    // counts as the first.
    throttle.failed("worker", "192.0.2.1");
    EXPECT_EQ(throttle.waitBefore("worker", "192.0.2.1"), milliseconds(0));
}

TEST_F(LoginThrottleTest, AddressPastItsLimitIsRefusedUntilItsWindowPasses)
{
    const unsigned limit = throttle.limits().addressLimit;
    // One failure per id: no account is delayed, the address collects them all.
    for (unsigned index = 0; index + 1 < limit; ++index) {
        throttle.failed("id" + std::to_string(index), "2001:db8::1");
    }
    EXPECT_EQ(throttle.waitBefore("fresh", "2001:db8::1"), milliseconds(0));
    throttle.failed("last", "2001:db8::1");
    EXPECT_EQ(throttle.waitBefore("fresh", "2001:db8::1"), throttle.limits().window);
    EXPECT_EQ(throttle.waitBefore("fresh", "2001:db8::2"), milliseconds(0));
    now += throttle.limits().window - seconds(1);
    EXPECT_EQ(throttle.waitBefore("fresh", "2001:db8::1"), seconds(1));
    now += seconds(1);
    EXPECT_EQ(throttle.waitBefore("fresh", "2001:db8::1"), milliseconds(0));
}

TEST_F(LoginThrottleTest, GuessesAtManyIdsKeepTheTablesBoundedAndTheLatestKeys)
{
    LoginThrottle::Limits limits;
    limits.maximumKeys = 8;
    // Above the 125 failures this address collects, so the wait checked at the end comes from the
    // account.
    limits.addressLimit = 1000;
    LoginThrottle small(limits, [this] { return now; });
    // At most four new ids come between two failures of the account, fewer than the eight keys
    // allowed.
    for (int index = 0; index < 100; ++index) {
        now += milliseconds(1);
        small.failed("random" + std::to_string(index), "192.0.2.1");
        if (index % 4 == 0) {
            // The account under attack fails now and then and keeps its count.
            small.failed("worker", "192.0.2.1");
        }
    }
    EXPECT_GT(small.waitBefore("worker", "192.0.2.1"), milliseconds(0));
}

} // namespace
