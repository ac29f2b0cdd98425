#include <opcua/runtime/ThreadPool.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using TEV::OpcUa::ThreadPool;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<ThreadPool> quietPool(std::int64_t threads)
{
    // The backlog warnings would dominate the throughput figures.
    spdlog::set_level(spdlog::level::err);
    return std::make_unique<ThreadPool>(static_cast<std::uint64_t>(threads));
}

// Time from the enqueue call until the task starts on an idle pool: the wake-up
// cost every response and timer event pays.
void enqueueToRunLatency(benchmark::State& state)
{
    auto pool = quietPool(state.range(0));
    for (auto _ : state) {
        Clock::time_point started;
        const auto submitted = Clock::now();
        pool->enqueue([&started] { started = Clock::now(); }).wait();
        state.SetIterationTime(std::chrono::duration<double>(started - submitted).count());
    }
}

// One producer queues a burst of empty tasks; measured until the last one ran.
void throughput(benchmark::State& state)
{
    constexpr int burst = 10000;
    auto pool = quietPool(state.range(0));
    for (auto _ : state) {
        std::atomic<int> remaining{burst};
        std::promise<void> allDone;
        for (int i = 0; i < burst; ++i) {
            pool->enqueue([&remaining, &allDone] {
                if (--remaining == 0) {
                    allDone.set_value();
                }
            });
        }
        allDone.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * burst);
}

// Several producers (as the I/O threads hand over responses at once) each queue a burst of empty
// tasks; measured until the last task of all of them ran.
void throughputFromSeveralProducers(benchmark::State& state)
{
    const auto producers = static_cast<int>(state.range(1));
    const int burstEach = 10000 / producers;
    auto pool = quietPool(state.range(0));
    for (auto _ : state) {
        std::atomic<int> remaining{producers * burstEach};
        std::promise<void> allDone;
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(producers));
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&pool, &remaining, &allDone, burstEach] {
                for (int i = 0; i < burstEach; ++i) {
                    pool->enqueue([&remaining, &allDone] {
                        if (--remaining == 0) {
                            allDone.set_value();
                        }
                    });
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        allDone.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * producers * burstEach);
}

// One producer queues a burst of tasks that return a value and then waits for every future,
// as a caller of many asynchronous operations does.
void throughputWithFutures(benchmark::State& state)
{
    constexpr int burst = 10000;
    auto pool = quietPool(state.range(0));
    std::vector<std::future<int>> results;
    results.reserve(burst);
    for (auto _ : state) {
        results.clear();
        for (int i = 0; i < burst; ++i) {
            results.push_back(pool->enqueue([i] { return i; }));
        }
        long sum = 0;
        for (auto& result : results) {
            sum += result.get();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * burst);
}

} // namespace

// The program runs its callback and timer pools with 16 threads each by default, fed by its two I/O
// threads and its one timer thread; the smaller pools show how the design scales.
BENCHMARK(enqueueToRunLatency)->RangeMultiplier(2)->Range(1, 16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(throughput)->RangeMultiplier(2)->Range(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughputFromSeveralProducers)
    ->ArgNames({"threads", "producers"})
    ->ArgsProduct({{1, 2, 4, 8, 16}, {2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(throughputWithFutures)->RangeMultiplier(2)->Range(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
