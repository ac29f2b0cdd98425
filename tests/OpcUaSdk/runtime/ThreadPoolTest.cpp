#include <opcua/runtime/ThreadPool.h>
#include <opcua/types/OperationResult.h>

#include "ThreadStartRefusal.h"

#include <support/LogCapture.h>
#include <support/WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::LogCapture;
using quarvo::test::threadStartsLeft;
using quarvo::test::waitUntil;

namespace {

// Occupies a pool's worker until open() is called, so tasks pile up behind it.
struct Gate {
    std::promise<void> started;
    std::promise<void> opened;
    std::shared_future<void> openedFuture = opened.get_future().share();

    void blockOn(ThreadPool& pool)
    {
        auto startedFuture = started.get_future();
        pool.enqueue([this, opened = openedFuture] {
            started.set_value();
            opened.wait();
        });
        ASSERT_EQ(startedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    void open() { opened.set_value(); }
};

} // namespace

TEST(ThreadPoolTest, ZeroThreadsIsRefusedWithCriticalMessage)
{
    LogCapture log;
    try {
        ThreadPool pool(0);
        FAIL() << "a pool without threads was built";
    } catch (const CriticalErrorException& error) {
        EXPECT_STREQ(error.what(), "ThreadPool: Invalid argument threads");
    }
    EXPECT_EQ(log.texts(spdlog::level::critical), std::vector<std::string>{"ThreadPool: Invalid argument threads"});
}

// A thread that cannot start, as when the system has no room for one more, fails the pool's
// construction with the error it met, after the threads already started have ended: none is left
// running to take the process down when its std::thread is destroyed.
TEST(ThreadPoolTest, AThreadThatCannotStartFailsTheConstructionAfterEndingTheOthers)
{
    LogCapture log;
    // Each of the three workers' starts is refused in turn.
    for (int startsLeft = 0; startsLeft < 3; ++startsLeft) {
        threadStartsLeft = startsLeft;
        try {
            const ThreadPool pool(3, "refused");
            threadStartsLeft = -1;
            ADD_FAILURE() << "a pool was built with thread start " << startsLeft + 1 << " refused";
        } catch (const std::system_error& error) {
            threadStartsLeft = -1;
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again) << startsLeft;
        }
    }
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 3U);
    EXPECT_NE(errors[0].find("Could not start thread 1 of the pool refused"), std::string::npos) << errors[0];
    EXPECT_NE(errors[2].find("Could not start thread 3 of the pool refused"), std::string::npos) << errors[2];

    ThreadPool pool(3);
    EXPECT_EQ(pool.enqueue([] { return 7; }).get(), 7);
}

TEST(ThreadPoolTest, EveryWorkerAnnouncesItsNumber)
{
    LogCapture log;
    {
        ThreadPool pool(3);
        for (const char* line :
             {"Starting thread 1 of the pool", "Starting thread 2 of the pool", "Starting thread 3 of the pool"}) {
            EXPECT_TRUE(log.waitFor(line)) << line;
        }
    }
    EXPECT_EQ(log.texts(spdlog::level::info).size(), 3U);
}

TEST(ThreadPoolTest, BacklogOfTenOrMoreIsLoggedOnceNotOnEachPop)
{
    // Two bursts within a minute: the first pop that leaves ten or more says so, the hundreds of
    // pops after it stay quiet until the next minute.
    LogCapture log;
    {
        ThreadPool pool(1);
        for (int burst : {12, 300}) {
            Gate gate;
            gate.blockOn(pool);
            std::vector<std::future<void>> done;
            done.reserve(static_cast<std::size_t>(burst));
            for (int i = 0; i < burst; ++i) {
                done.push_back(pool.enqueue([] {}));
            }
            gate.open();
            for (auto& task : done) {
                ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            }
        }
    }
    EXPECT_EQ(log.texts(spdlog::level::warn), (std::vector<std::string>{"Pop - Thread pool task queue size is 11"}));
}

TEST(ThreadPoolTest, OneWorkerRunsTasksInSubmissionOrderWithCopiedArguments)
{
    LogCapture quiet;
    ThreadPool pool(1);
    std::vector<int> order;
    std::mutex orderMutex;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 100; ++i) {
        std::string prefix = "task ";
        results.push_back(pool.enqueue(
            [&order, &orderMutex](int number, const std::string& text) {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(number);
                return text + std::to_string(number);
            },
            i, prefix));
        prefix = "changed after enqueue";
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(results[i].get(), "task " + std::to_string(i));
    }
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(order, expected);
}

TEST(ThreadPoolTest, OneWorkerKeepsSubmissionOrderWhileItsQueueGrowsAroundItsEnd)
{
    // A first round moves the start of the worker's queue away from its beginning; the
    // second piles up behind a busy worker until the queue has grown several times, with
    // the oldest tasks stored behind the newest.
    LogCapture quiet;
    ThreadPool pool(1);
    std::vector<int> order;
    std::mutex orderMutex;
    int next = 0;
    for (int round : {40, 300}) {
        Gate gate;
        gate.blockOn(pool);
        std::vector<std::future<void>> done;
        done.reserve(static_cast<std::size_t>(round));
        for (int i = 0; i < round; ++i) {
            done.push_back(pool.enqueue([&order, &orderMutex, number = next++] {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(number);
            }));
        }
        gate.open();
        for (auto& task : done) {
            ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
    }
    std::vector<int> expected(static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(order, expected);
}

TEST(ThreadPoolTest, ThrowingTaskReportsThroughItsFutureAndWorkerGoesOn)
{
    ThreadPool pool(1);
    auto failing = pool.enqueue([]() -> int { throw std::runtime_error("task failed"); });
    auto next = pool.enqueue([] { return 7; });
    // The worker is past the failing task (and has dropped its share of it) once the
    // next one has run, so the exception is only touched here afterwards.
    EXPECT_EQ(next.get(), 7);
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "task failed");
                throw;
            }
        },
        std::runtime_error);
}

TEST(ThreadPoolTest, DestructionRunsEveryQueuedTask)
{
    LogCapture quiet;
    std::atomic<int> ran{0};
    auto pool = std::make_unique<ThreadPool>(2);
    std::promise<void> gate;
    std::shared_future<void> gateFuture = gate.get_future().share();
    pool->enqueue([gateFuture] { gateFuture.wait(); });
    pool->enqueue([gateFuture] { gateFuture.wait(); });
    for (int i = 0; i < 200; ++i) {
        pool->enqueue([&ran] { ++ran; });
    }
    gate.set_value();
    pool.reset();
    EXPECT_EQ(ran.load(), 200);
}

TEST(ThreadPoolTest, TaskSubmittingDuringDrainGetsStoppedPoolError)
{
    auto pool = std::make_unique<ThreadPool>(1);
    ThreadPool* raw = pool.get();
    std::string errorText;
    // Keeps submitting until the destructor has marked the pool stopped; the
    // destructor waits for this task, so the pool object stays valid meanwhile.
    pool->enqueue([raw, &errorText] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                raw->enqueue([] {});
            } catch (const CriticalErrorException& error) {
                errorText = error.what();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    pool.reset();
    EXPECT_EQ(errorText, "enqueue on stopped ThreadPool");
}

TEST(ThreadPoolTest, LastOwnerLettingGoInsideOwnTaskDoesNotAbort)
{
    LogCapture log;
    std::atomic<int> ranAfter{0};
    std::promise<void> gate;
    std::shared_future<void> gateFuture = gate.get_future().share();
    {
        auto pool = std::make_shared<ThreadPool>(1);
        auto keeper = std::make_shared<std::shared_ptr<ThreadPool>>(pool);
        pool->enqueue([keeper, gateFuture] {
            gateFuture.wait();
            keeper->reset();
        });
        for (int i = 0; i < 5; ++i) {
            pool->enqueue([&ranAfter] { ++ranAfter; });
        }
    }
    gate.set_value();
    // The detached worker still drains what was queued behind the destroying task.
    EXPECT_TRUE(waitUntil([&ranAfter] { return ranAfter.load() == 5; }));
    EXPECT_TRUE(log.waitFor("ThreadPool destroyed on its own worker thread; that worker drains the queue detached"));
}

TEST(ThreadPoolTest, TasksQueuedInABurstAllRunAtOnceOnAsManyWorkers)
{
    // Each task waits until every one of them has started, so the burst only ends
    // when each queued task has woken a worker of its own; a pool that wakes too few
    // of its sleeping workers leaves tasks queued behind the waiting ones.
    LogCapture quiet;
    struct Case {
        std::uint64_t workers;
        int tasks;
    };
    for (const Case& c : {Case{2, 2}, Case{8, 8}, Case{16, 5}}) {
        ThreadPool pool(c.workers);
        std::mutex mutex;
        std::condition_variable allStarted;
        int started = 0;
        std::vector<std::future<bool>> results;
        results.reserve(static_cast<std::size_t>(c.tasks));
        for (int i = 0; i < c.tasks; ++i) {
            results.push_back(pool.enqueue([&mutex, &allStarted, &started, tasks = c.tasks] {
                std::unique_lock<std::mutex> lock(mutex);
                if (++started == tasks) {
                    allStarted.notify_all();
                }
                return allStarted.wait_for(lock, std::chrono::seconds(10),
                                           [&started, tasks] { return started == tasks; });
            }));
        }
        for (auto& result : results) {
            EXPECT_TRUE(result.get()) << c.workers << " workers, " << c.tasks << " tasks";
        }
    }
}

TEST(ThreadPoolTest, TasksFromManySubmittersAreNeverLeftInTheQueue)
{
    // Submitters race the workers going to sleep and waking, with pauses in between
    // so that the workers fall asleep again and again; a lost wake-up leaves a task
    // queued with every worker asleep, and the count never completes.
    LogCapture quiet;
    for (std::uint64_t workers : {1U, 3U, 8U}) {
        ThreadPool pool(workers);
        constexpr int submitters = 4;
        constexpr int rounds = 200;
        std::atomic<int> ran{0};
        std::vector<std::thread> threads;
        threads.reserve(submitters);
        for (int s = 0; s < submitters; ++s) {
            threads.emplace_back([&pool, &ran, s] {
                for (int round = 0; round < rounds; ++round) {
                    for (int i = 0; i <= (round + s) % 4; ++i) {
                        pool.enqueue([&ran] { ++ran; });
                    }
                    if (round % 16 == s) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        int expected = 0;
        for (int s = 0; s < submitters; ++s) {
            for (int round = 0; round < rounds; ++round) {
                expected += (round + s) % 4 + 1;
            }
        }
        EXPECT_TRUE(waitUntil([&ran, expected] { return ran.load() == expected; }))
            << workers << " workers: " << ran.load();
    }
}

TEST(ThreadPoolTest, TasksQueuedByABusyWorkerRunOnTheOtherWorkers)
{
    // A task queues the others from inside the pool and then waits until every one of
    // them has started: tasks submitted from a worker must not stay behind that worker
    // while it is busy, and the idle workers must be woken to take them.
    LogCapture quiet;
    for (std::uint64_t workers : {2U, 4U, 8U}) {
        ThreadPool pool(workers);
        const int tasks = static_cast<int>(workers);
        std::mutex mutex;
        std::condition_variable allStarted;
        int started = 0;
        auto waitForAll = [&mutex, &allStarted, &started, tasks] {
            std::unique_lock<std::mutex> lock(mutex);
            if (++started == tasks) {
                allStarted.notify_all();
            }
            return allStarted.wait_for(lock, std::chrono::seconds(10), [&started, tasks] { return started == tasks; });
        };
        auto outer = pool.enqueue([&pool, &waitForAll, tasks] {
            std::vector<std::future<bool>> inner;
            for (int i = 1; i < tasks; ++i) {
                inner.push_back(pool.enqueue(waitForAll));
            }
            bool allRan = waitForAll();
            for (auto& result : inner) {
                allRan = result.get() && allRan;
            }
            return allRan;
        });
        EXPECT_TRUE(outer.get()) << workers << " workers";
    }
}

TEST(ThreadPoolTest, EveryTaskAcceptedWhileThePoolStopsStillRuns)
{
    // Tasks on every worker keep submitting while the destructor stops the pool: each
    // submission either throws or its task runs before the destructor returns.
    LogCapture quiet;
    for (std::uint64_t workers : {1U, 4U}) {
        auto pool = std::make_unique<ThreadPool>(workers);
        ThreadPool* raw = pool.get();
        std::atomic<int> accepted{0};
        std::atomic<int> ran{0};
        std::atomic<int> refused{0};
        for (std::uint64_t w = 0; w < workers; ++w) {
            pool->enqueue([raw, &accepted, &ran, &refused] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (std::chrono::steady_clock::now() < deadline) {
                    try {
                        raw->enqueue([&ran] { ++ran; });
                        ++accepted;
                    } catch (const CriticalErrorException&) {
                        ++refused;
                        return;
                    }
                }
            });
        }
        pool.reset();
        EXPECT_EQ(refused.load(), static_cast<int>(workers));
        EXPECT_EQ(ran.load(), accepted.load()) << workers << " workers";
    }
}
