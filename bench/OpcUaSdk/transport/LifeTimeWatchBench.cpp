// The watch's cost on every I/O completion and pool task: entering it and ending the run, alone
// and with several threads entering one watch at once (a transport's completions on the I/O
// threads). The plain lock of the weak copy is the floor that any handler pays.
#include <opcua/transport/LifeTimeWatch.h>

#include <benchmark/benchmark.h>

#include <memory>

using namespace TEV::OpcUa;

namespace {

// One watch for every thread of a run, made once whichever thread comes first.
std::weak_ptr<LifeTimeWatch> sharedWatch()
{
    static const auto watch = std::make_shared<LifeTimeWatch>();
    return watch;
}

void BM_LifeTimeWatch_LockOnly(benchmark::State& state)
{
    const std::weak_ptr<LifeTimeWatch> weak = sharedWatch();
    for (auto _ : state) {
        const std::shared_ptr<LifeTimeWatch> locked = weak.lock();
        benchmark::DoNotOptimize(locked->isValid());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LifeTimeWatch_LockOnly)->Threads(1)->Threads(4)->UseRealTime();

void BM_LifeTimeWatch_EnterAndEnd(benchmark::State& state)
{
    const std::weak_ptr<LifeTimeWatch> weak = sharedWatch();
    for (auto _ : state) {
        const LifeTimeWatch::Handler handler = LifeTimeWatch::enter(weak);
        benchmark::DoNotOptimize(handler->isValid());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LifeTimeWatch_EnterAndEnd)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
