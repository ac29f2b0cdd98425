/*
 * Measures writing to and reading from DataBuffer: one large block into a new buffer, into a
 * reused one and through an attached transport, then many 4-byte pieces in each direction. The
 * transport used here only empties the buffer when it reaches the chunk size, so the figures
 * contain the cost of the hand-off but no encoding or network work. Reused buffers are cleared or
 * rewound at the start of each iteration, which keeps the work per iteration constant.
 */
#include <opcua/transport/Transport.h>
#include <opcua/types/DataBuffer.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace TEV::OpcUa;

namespace {

constexpr uint32_t oneMegabyte = 1024 * 1024;

// Cuts the message into chunks of the given size, as a channel with that
// receive buffer size would, and drops them.
class DroppingTransport : public Transport {
public:
    explicit DroppingTransport(uint32_t chunkSize) : chunkSize(chunkSize) {}

    // Clears the buffer in place instead of replacing it, so the writer carries on with the same
    // object. Returning true tells the writer that the chunk was taken. With 65,536-byte chunks, 1
    // MiB is cut 16 times.
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer) override
    {
        if (buffer->size() >= chunkSize) {
            buffer->clear();
        }
        return true;
    }
    void checkTotalMessageSize(uint32_t) override {}
    // The largest 32-bit value, so the chunk count never limits a message here.
    uint32_t getMaxSendChunkCount() override { return 0xFFFFFFFF; }

private:
    uint32_t chunkSize;
};

void BM_SputnOneMegabyteWithoutTransport(benchmark::State& state)
{
    const std::vector<uint8_t> payload(oneMegabyte, 0x5A);
    for (auto _ : state) {
        // Created inside the loop on purpose: allocating the storage and letting it grow belong to
        // this measurement, in contrast to the reused buffer below.
        auto buffer = std::make_shared<DataBuffer>();
        buffer->sputn(payload.data(), oneMegabyte);
        benchmark::DoNotOptimize(buffer->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * oneMegabyte);
}
BENCHMARK(BM_SputnOneMegabyteWithoutTransport);

// A buffer that is reused keeps its capacity, as the codec's buffers do.
void BM_SputnOneMegabyteReusedBuffer(benchmark::State& state)
{
    const std::vector<uint8_t> payload(oneMegabyte, 0x5A);
    auto buffer = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        // Without this the buffer would grow by another 1 MiB in each iteration.
        buffer->clear();
        buffer->sputn(payload.data(), oneMegabyte);
        benchmark::DoNotOptimize(buffer->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * oneMegabyte);
}
BENCHMARK(BM_SputnOneMegabyteReusedBuffer);

// The hand-off to a live transport after every byte, cut into 64 KiB chunks.
void BM_SputnOneMegabyteThroughTransport(benchmark::State& state)
{
    const std::vector<uint8_t> payload(oneMegabyte, 0x5A);
    auto transport = std::make_shared<DroppingTransport>(65536);
    for (auto _ : state) {
        auto buffer = std::make_shared<DataBuffer>();
        // Has to happen before the write, since the transport is consulted while bytes are being
        // added.
        buffer->setTransport(transport);
        buffer->sputn(payload.data(), oneMegabyte);
        benchmark::DoNotOptimize(buffer->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * oneMegabyte);
}
BENCHMARK(BM_SputnOneMegabyteThroughTransport);

// How the codec writes: many small pieces.
void BM_SputnSmallPieces(benchmark::State& state)
{
    const uint8_t piece[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto buffer = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        buffer->clear();
        for (int i = 0; i < 1024; ++i) {
            // Writes only the first 4 bytes of the piece, so an iteration produces 1024 * 4 = 4096
            // bytes.
            buffer->sputn(piece, 4);
        }
        benchmark::DoNotOptimize(buffer->data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_SputnSmallPieces);

void BM_SgetnSmallPieces(benchmark::State& state)
{
    // The 4096 bytes are exactly what 1024 reads of 4 bytes consume; change the size and the loop
    // count together.
    auto buffer = std::make_shared<DataBuffer>(4096, 0x11);
    uint32_t value = 0;
    for (auto _ : state) {
        // Rewinds to the start, as the previous iteration left the position at the end of the
        // data.
        buffer->setPosition(0);
        for (int i = 0; i < 1024; ++i) {
            buffer->sgetn(&value, 4);
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_SgetnSmallPieces);

} // namespace
