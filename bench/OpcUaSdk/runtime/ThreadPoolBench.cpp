#include <opcua/runtime/ThreadPool.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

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
    for (auto _ : state)
    {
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
    for (auto _ : state)
    {
        std::atomic<int> remaining{burst};
        std::promise<void> allDone;
        for (int i = 0; i < burst; ++i)
        {
            pool->enqueue([&remaining, &allDone] {
                if (--remaining == 0)
                {
                    allDone.set_value();
                }
            });
        }
        allDone.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * burst);
}

} // namespace

BENCHMARK(enqueueToRunLatency)->Arg(1)->Arg(2)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(throughput)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
