// Processor time the library's runtime takes while it has nothing to do: I/O threads without a
// transport, and the callback and timer pools between tasks.
#include <opcua/runtime/IoServiceManager.h>
#include <opcua/runtime/ThreadPool.h>

#include <support/ProcessCpuTime.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

using namespace std::chrono_literals;
using quarvo::test::processCpuSeconds;

namespace {

// Each iteration is one second of wall time; "cpu_percent" is the share of one core that the whole
// process used meanwhile.
void reportIdleCpu(benchmark::State& state)
{
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    state.counters["cpu_percent"] = benchmark::Counter(100.0 * (processCpuSeconds() - cpuBefore) / wall);
}

// The I/O threads of an IoServiceManager (the program starts 2), none of them with a transport.
void IdleIoThreads(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);
    TEV::OpcUa::IoServiceManager manager(static_cast<std::int32_t>(state.range(0)));
    reportIdleCpu(state);
}
BENCHMARK(IdleIoThreads)->Arg(1)->Arg(2)->Arg(8)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A pool of the program's default size (16 threads) that runs one short task every 10 ms, as the
// callback pool of a connection with a few slow values does.
void SparseTasksOnPool(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);
    TEV::OpcUa::ThreadPool pool(static_cast<std::uint64_t>(state.range(0)));
    std::atomic<bool> stop{false};
    std::thread producer([&pool, &stop] {
        while (!stop.load()) {
            pool.enqueue([] {});
            std::this_thread::sleep_for(10ms);
        }
    });
    reportIdleCpu(state);
    stop = true;
    producer.join();
}
BENCHMARK(SparseTasksOnPool)->Arg(16)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
