/*
 * Times the buffer's record format in both directions without a database: a notification and its
 * context are encoded to bytes, and such bytes are decoded into a StorageUnit. Argument 0 takes a
 * small number, 1 a text of 1024 characters. The encoder writes to the same DataBuffer in each
 * iteration, while the decoder reads one record made ahead of its loop.
 */
#include "BufferBenchSupport.h"

#include <benchmark/benchmark.h>

using namespace TEV::kzl;

namespace {

// A Double with its time stamps (plain record) and a 1 KB text (compressed record).
TEV::OpcUa::MonitoredItemNotification sample(bool large)
{
    TEV::OpcUa::MonitoredItemNotification item;
    item.clientHandle = 42;
    if (large) {
        // Replaces the whole item, so the client handle becomes 1 here instead of 42.
        item = bench::values(1, 1024)[0];
    } else {
        item.dataValue.value = 3;
        item.dataValue.sourceTimestamp.now();
        item.dataValue.serverTimestamp.now();
    }
    return item;
}

void BM_EncodeRecord(benchmark::State& state)
{
    const auto item = sample(state.range(0) != 0);
    const DataChangeContext context{true, nullptr, 0, 7};
    auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
    size_t bytes = 0;
    for (auto _ : state) {
        const MDB_val value = LocalbufferManager::fromMonitoredItemToSlice(item, context, buffer);
        bytes = value.mv_size;
        benchmark::DoNotOptimize(value.mv_data);
    }
    state.counters["recordBytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRecord)->Arg(0)->Arg(1)->ArgName("compressed");

void BM_DecodeRecord(benchmark::State& state)
{
    const auto item = sample(state.range(0) != 0);
    auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
    LocalbufferManager::fromMonitoredItemToSlice(item, DataChangeContext{true, nullptr, 0, 7}, buffer);
    // The slice returned above is not used: the record is copied from the buffer, which must
    // therefore hold this one record and nothing else.
    std::vector<uint8_t> bytes(buffer->data(), buffer->data() + buffer->size());
    StorageUnit unit;
    for (auto _ : state) {
        LocalbufferManager::fromSliceToMonitoredItem(MDB_val{bytes.size(), bytes.data()}, unit);
        benchmark::DoNotOptimize(unit.data.clientHandle);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecord)->Arg(0)->Arg(1)->ArgName("compressed");

} // namespace
