// The collection manager's last-value cache: updateLastValues per batch of scalars and of
// structures, and the heap memory one cache entry takes at 100,000 entries.
#include "collection/OpcUaManager.h"
#include "support/StructureDefinitions.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <malloc.h>

namespace {

using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::Variant;

// Gives the four bytes as hex digits, lowest byte first: 7 becomes "07000000" and 258 becomes
// "02010000". The cast to unsigned ahead of the shift makes negative values work too, so -1 gives
// "ffffffff".
std::string int32Hex(int32_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A Point is two Int32 members, X before Y, so the callers build its body from two int32Hex texts
// in that order.
quarvo::test::TestTypes pointTypes()
{
    return quarvo::test::TestTypes(
        {quarvo::test::structure("Point", {quarvo::test::field("X", "Int32"), quarvo::test::field("Y", "Int32")})});
}

// Handles run from 1 to count in each batch, so a later batch meets the cache entries made by the
// first one.
std::vector<MonitoredItemNotification> batchOf(size_t count, const std::function<Variant(size_t)>& valueOf)
{
    std::vector<MonitoredItemNotification> batch(count);
    for (size_t i = 0; i < count; ++i) {
        batch[i].clientHandle = static_cast<uint32_t>(i + 1);
        batch[i].dataValue.value = valueOf(i);
    }
    return batch;
}

void BM_UpdateLastValuesScalars(benchmark::State& state)
{
    OpcUaManager manager;
    std::vector<TEV::kzl::DataChangeContext> contexts;
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Item i holds round + i, so each value moves by 1 from one round to the next and none
        // repeats its cached value.
        auto batch =
            batchOf(1000, [&](size_t i) { return Variant(static_cast<double>(round + static_cast<int64_t>(i))); });
        ++round;
        state.ResumeTiming();
        manager.updateLastValues(batch, contexts, nullptr, 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}

void BM_UpdateLastValuesStructures(benchmark::State& state)
{
    // Holds back log messages below error level, whose output would otherwise count as time of the
    // update.
    spdlog::set_level(spdlog::level::err);
    const auto types = pointTypes();
    OpcUaManager manager;
    std::vector<TEV::kzl::DataChangeContext> contexts;
    int32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every other round moves X, so half the members change.
        auto batch = batchOf(100, [&](size_t i) {
            // The integer division keeps X for two rounds: item 5 has X = 5 in rounds 0 and 1 and
            // X = 6 in rounds 2 and 3, while Y stays 7.
            return quarvo::test::TestTypes::value(0, int32Hex(round / 2 + static_cast<int32_t>(i)) + int32Hex(7));
        });
        ++round;
        state.ResumeTiming();
        manager.updateLastValues(batch, contexts, types.manager, 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Heap bytes per cache entry at 100,000 entries, Doubles (range 0) or small structures (range 1).
void BM_CacheMemoryPerEntry(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);
    const auto types = pointTypes();
    constexpr size_t entries = 100000;
    for (auto _ : state) {
        // Built before the first heap reading, so the batch's own memory is in both readings and
        // drops out of the difference.
        auto batch = batchOf(entries, [&](size_t i) {
            return state.range(0) == 0
                       ? Variant(static_cast<double>(i))
                       : quarvo::test::TestTypes::value(0, int32Hex(static_cast<int32_t>(i)) + int32Hex(1));
        });
        std::vector<TEV::kzl::DataChangeContext> contexts;
        malloc_trim(0);
        const size_t before = heapInUse();
        {
            OpcUaManager manager;
            manager.updateLastValues(batch, contexts, types.manager, 1);
            // The contexts are emptied and their storage given up while the manager is still
            // alive, so that the second reading counts the cache and not this vector. A growth of
            // 20,000,000 bytes would give 200 per entry.
            contexts.clear();
            contexts.shrink_to_fit();
            state.counters["bytesPerEntry"] = static_cast<double>(heapInUse() - before) / static_cast<double>(entries);
        }
    }
}

} // namespace

BENCHMARK(BM_UpdateLastValuesScalars)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateLastValuesStructures)->Unit(benchmark::kMicrosecond);
// The result is the bytesPerEntry counter, not the time, so a single iteration will do.
BENCHMARK(BM_CacheMemoryPerEntry)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
