// Encoding and decoding of the values that every read, notification and buffered record carries.
#include <opcua/messages/BinaryCodec.h>

#include <benchmark/benchmark.h>

using namespace TEV::OpcUa;

namespace {

// Both timestamps are set and differ, so the encoded value carries two separate time fields
// besides the Double. Constants keep the bytes the same from run to run.
DataValue doubleDataValue()
{
    DataValue value(Variant(21.5));
    value.sourceTimestamp = DateTime(int64_t{133486382456780000});
    value.serverTimestamp = DateTime(int64_t{133486382456790000});
    return value;
}

// One Variant holding 1,000 doubles, so the element type is stored once for the array;
// mixedArray() is the opposite case.
Variant doubleArray()
{
    std::vector<double> values(1000);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<double>(i) * 0.25;
    }
    return Variant(values);
}

// An array whose elements are Variants themselves, so each element carries its own type. The
// remainder of i by 5 picks the type, which gives 20 elements of each kind.
Variant mixedArray()
{
    std::vector<Variant> elements;
    for (int i = 0; i < 100; ++i) {
        switch (i % 5) {
        case 0:
            elements.emplace_back(int32_t{i});
            break;
        case 1:
            elements.emplace_back(i * 1.5);
            break;
        case 2:
            elements.emplace_back(std::string("value ") + std::to_string(i));
            break;
        case 3:
            // Indexes here are 3, 8, 13 and so on, so the values alternate between false and true.
            elements.emplace_back(i % 2 == 0);
            break;
        default:
            elements.emplace_back(DateTime(int64_t{133486382456780000} + i));
            break;
        }
    }
    return Variant(elements);
}

template <typename T>
void encodeBenchmark(benchmark::State& state, const T& value)
{
    BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    for (auto _ : state) {
        // Emptying the buffer instead of making a new one keeps allocation out of the measured
        // time after the first pass.
        buffer->clear();
        codec.encode(buffer, value);
        benchmark::DoNotOptimize(buffer->data());
    }
    // The size after the last pass holds for all passes, because the same value is encoded each
    // time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer->size());
}

template <typename T>
void decodeBenchmark(benchmark::State& state, const T& value)
{
    BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, value);
    for (auto _ : state) {
        // Decoding moves the read position to the end, so without going back the second pass would
        // find nothing to read.
        buffer->setPosition(0);
        // A new object per pass, so building and destroying the decoded value is part of the
        // measured time.
        T decoded;
        codec.decode(buffer, decoded);
        benchmark::DoNotOptimize(&decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer->size());
}

void EncodeDataValueDouble(benchmark::State& state) { encodeBenchmark(state, doubleDataValue()); }
void DecodeDataValueDouble(benchmark::State& state) { decodeBenchmark(state, doubleDataValue()); }
void EncodeDoubleArray1000(benchmark::State& state) { encodeBenchmark(state, doubleArray()); }
void DecodeDoubleArray1000(benchmark::State& state) { decodeBenchmark(state, doubleArray()); }
void EncodeMixedArray100(benchmark::State& state) { encodeBenchmark(state, mixedArray()); }
void DecodeMixedArray100(benchmark::State& state) { decodeBenchmark(state, mixedArray()); }

} // namespace

BENCHMARK(EncodeDataValueDouble);
BENCHMARK(DecodeDataValueDouble);
BENCHMARK(EncodeDoubleArray1000);
BENCHMARK(DecodeDoubleArray1000);
BENCHMARK(EncodeMixedArray100);
BENCHMARK(DecodeMixedArray100);
