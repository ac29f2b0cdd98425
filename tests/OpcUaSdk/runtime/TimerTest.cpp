#include <opcua/runtime/Timer.h>
#include <opcua/types/OperationResult.h>

#include <support/WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Records when and with which id handlers ran.
struct Recorder {
    std::mutex mutex;
    std::vector<timer_id> ids;
    std::vector<timestamp> times;

    handler_t handler()
    {
        return [this](timer_id id) {
            std::lock_guard<std::mutex> lock(mutex);
            ids.push_back(id);
            times.push_back(Clock::now());
        };
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
    bool waitForCount(std::size_t wanted, std::chrono::milliseconds timeout = 10s)
    {
        return waitUntil([this, wanted] { return count() >= wanted; }, timeout);
    }
};

std::shared_ptr<ThreadPool> makePool(std::uint64_t threads) { return std::make_shared<ThreadPool>(threads); }

double millisecondsBetween(timestamp from, timestamp to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

TEST(TimerTest, IdsCountFromOneAndHandlerGetsItsId)
{
    Recorder recorder;
    Timer timer(makePool(1));
    EXPECT_EQ(timer.add(0, recorder.handler()), 1U);
    EXPECT_EQ(timer.add(0, recorder.handler()), 2U);
    ASSERT_TRUE(recorder.waitForCount(2));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.ids, (std::vector<timer_id>{1, 2}));
}

TEST(TimerTest, PastDueEventRunsAtOnce)
{
    Recorder recorder;
    Timer timer(makePool(1));
    const auto added = Clock::now();
    timer.add(timestamp(added - 1h), recorder.handler());
    ASSERT_TRUE(recorder.waitForCount(1));
    // "At once" with room for a loaded machine; far below any period a caller would use.
    EXPECT_LT(millisecondsBetween(added, recorder.times[0]), 1000.0);
}

TEST(TimerTest, EventsDueAtTheSameTimeRunInOrderOfAdding)
{
    Recorder recorder;
    Timer timer(makePool(1));
    const timestamp when = Clock::now() + 50ms;
    std::vector<timer_id> added;
    added.reserve(20);
    for (int i = 0; i < 20; ++i) {
        added.push_back(timer.add(when, recorder.handler()));
    }
    ASSERT_TRUE(recorder.waitForCount(20));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.ids, added);
}

TEST(TimerTest, EventsRunInOrderOfDueTime)
{
    Recorder recorder;
    Timer timer(makePool(1));
    const timestamp base = Clock::now() + 30ms;
    const timer_id late = timer.add(base + 60ms, recorder.handler());
    const timer_id early = timer.add(base, recorder.handler());
    const timer_id middle = timer.add(base + 30ms, recorder.handler());
    ASSERT_TRUE(recorder.waitForCount(3));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.ids, (std::vector<timer_id>{early, middle, late}));
    EXPECT_GE(recorder.times[0], base);
}

TEST(TimerTest, EarlierEventWakesTheTimerWaitingForALaterOne)
{
    // The timer thread sleeps until its earliest event is due; an event added before it
    // must cut that sleep short. Events added after it need not wake the thread.
    Recorder recorder;
    Timer timer(makePool(1));
    timer.add(timestamp(Clock::now() + 1h), recorder.handler());
    timer.add(timestamp(Clock::now() + 2h), recorder.handler());
    const auto added = Clock::now();
    const timer_id soon = timer.add(timestamp(added + 20ms), recorder.handler());
    ASSERT_TRUE(recorder.waitForCount(1));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.ids, std::vector<timer_id>{soon});
    EXPECT_GE(recorder.times[0], added + 20ms);
}

TEST(TimerTest, NonPositivePeriodRunsOnce)
{
    for (const auto period : {duration(0), duration(-100)}) {
        Recorder recorder;
        Recorder sentinel;
        Timer timer(makePool(1));
        const timestamp when = Clock::now() + 10ms;
        const timer_id id = timer.add(when, recorder.handler(), period);
        // A wrongly re-armed one-shot would run again long before this sentinel.
        timer.add(when + 200ms, sentinel.handler());
        ASSERT_TRUE(sentinel.waitForCount(1));
        EXPECT_EQ(recorder.count(), 1U) << "period " << period.count();
        EXPECT_FALSE(timer.remove(id));
    }
}

TEST(TimerTest, RemoveOfUnknownIdIsFalse)
{
    Timer timer(makePool(1));
    EXPECT_FALSE(timer.remove(42));
    const timer_id id = timer.add(1h, [](timer_id) {});
    EXPECT_TRUE(timer.remove(id));
    EXPECT_FALSE(timer.remove(id));
}

TEST(TimerTest, RemovedEventNeverRuns)
{
    Recorder removed;
    Recorder sentinel;
    Timer timer(makePool(1));
    const timestamp when = Clock::now() + 100ms;
    const timer_id id = timer.add(when, removed.handler(), 10ms);
    EXPECT_TRUE(timer.remove(id));
    timer.add(when + 100ms, sentinel.handler());
    ASSERT_TRUE(sentinel.waitForCount(1));
    EXPECT_EQ(removed.count(), 0U);
}

TEST(TimerTest, PeriodicHandlerRemovingItselfStopsFurtherRuns)
{
    std::atomic<int> runs{0};
    std::promise<bool> removed;
    Recorder sentinel;
    Timer timer(makePool(2));
    const timer_id id = timer.add(
        0,
        [&](timer_id own) {
            if (++runs == 3) {
                removed.set_value(timer.remove(own));
            }
        },
        100);
    auto removedFuture = removed.get_future();
    ASSERT_EQ(removedFuture.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(removedFuture.get());
    timer.add(300, sentinel.handler());
    ASSERT_TRUE(sentinel.waitForCount(1));
    EXPECT_EQ(runs.load(), 3);
    EXPECT_FALSE(timer.remove(id));
}

TEST(TimerTest, SlowPeriodicHandlerKeepsItsSchedule)
{
    // The handler takes longer than the period; re-arming from the previous due
    // time keeps every start on the grid, re-arming after the run would shift
    // each start by the surplus 100 ms.
    constexpr auto period = 200ms;
    constexpr int runsWanted = 6;
    Recorder recorder;
    Timer timer(makePool(4));
    const timestamp first = Clock::now() + 50ms;
    const timer_id id = timer.add(
        first,
        [&recorder](timer_id id) {
            recorder.handler()(id);
            std::this_thread::sleep_for(300ms);
        },
        period);
    ASSERT_TRUE(recorder.waitForCount(runsWanted));
    timer.remove(id);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (int k = 0; k < runsWanted; ++k) {
        const double late = millisecondsBetween(first + k * period, recorder.times[k]);
        EXPECT_GE(late, 0.0) << "run " << k << " started early";
    }
    // Lateness does not add up from run to run: re-arming after each run would stretch
    // the four periods between the second and the last run by 4 x 100 ms. A single late
    // start on a loaded machine (the first one waits for the pool's threads) is no drift,
    // so the span is measured from the second run and allowed half of that surplus.
    const double span = millisecondsBetween(recorder.times[1], recorder.times[runsWanted - 1]);
    const double expected = static_cast<double>((runsWanted - 2) * period.count());
    EXPECT_LT(span, expected + 200.0) << "the schedule drifted";
}

TEST(TimerTest, TimerBehindScheduleCatchesUpBackToBack)
{
    // First due 3.5 periods ago: the runs due at -3.5, -2.5, -1.5 and -0.5 periods
    // go out at once, the next one half a period from now.
    constexpr auto period = 1000ms;
    Recorder recorder;
    Timer timer(makePool(2));
    const auto now = Clock::now();
    const timestamp first = now - 3500ms;
    const timer_id id = timer.add(first, recorder.handler(), period);
    ASSERT_TRUE(recorder.waitForCount(5));
    timer.remove(id);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_LT(millisecondsBetween(now, recorder.times[3]), 450.0);
    EXPECT_GE(millisecondsBetween(now, recorder.times[4]), 499.0);
}

TEST(TimerTest, DestroyedTimerRunsNoneOfItsPendingEvents)
{
    auto pool = makePool(2);
    Recorder recorder;
    {
        Timer timer{std::shared_ptr<ThreadPool>(pool)};
        for (int i = 0; i < 10; ++i) {
            timer.add(std::chrono::milliseconds(1000 + i), recorder.handler(), duration(10));
        }
        timer.add(1h, recorder.handler());
    }
    // The timer thread is joined by now, so nothing can dispatch later; a marker
    // task on the pool proves that nothing was handed over on the way out.
    pool->enqueue([] {}).wait();
    EXPECT_EQ(recorder.count(), 0U);
}

TEST(TimerTest, ThrowingHandlerAffectsNoOtherEvent)
{
    Recorder recorder;
    Timer timer(makePool(1));
    timer.add(
        0, [](timer_id) { throw std::runtime_error("handler failed"); }, 5);
    timer.add(20, recorder.handler(), 10);
    EXPECT_TRUE(recorder.waitForCount(5));
}

TEST(TimerTest, HandlerAddingEventToItsOwnTimerWorks)
{
    Recorder recorder;
    Timer timer(makePool(1));
    timer.add(0, [&](timer_id) { timer.add(0, recorder.handler()); });
    EXPECT_TRUE(recorder.waitForCount(1));
}

TEST(TimerTest, TimerWithoutPoolIsRefused)
{
    EXPECT_THROW(Timer(std::shared_ptr<ThreadPool>()), CriticalErrorException);
}
