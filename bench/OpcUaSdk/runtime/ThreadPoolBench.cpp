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

// Four producers (as several I/O threads hand over responses at once) each queue a burst of
// empty tasks; measured until the last task of all of them ran.
void throughputFromSeveralProducers(benchmark::State& state)
{
    constexpr int producers = 4;
    constexpr int burstEach = 2500;
    auto pool = quietPool(state.range(0));
    for (auto _ : state) {
        std::atomic<int> remaining{producers * burstEach};
        std::promise<void> allDone;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&pool, &remaining, &allDone] {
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

BENCHMARK(enqueueToRunLatency)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(throughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughputFromSeveralProducers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(throughputWithFutures)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
