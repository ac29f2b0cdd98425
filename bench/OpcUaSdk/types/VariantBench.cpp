/*
 * Measures building, copying, assigning and comparing Variant values, for single values and for
 * arrays of 1000 elements. Sources are prepared before the timed loop. Where a Variant is created
 * inside the loop, its destruction at the end of the iteration is timed as well.
 */
#include <opcua/types/Variant.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace TEV::OpcUa;

namespace {

constexpr size_t arraySize = 1000;

std::vector<double> doubles()
{
    std::vector<double> values(arraySize);
    for (size_t i = 0; i < arraySize; ++i) {
        // Gives 0, 0.5, 1.0 and so on up to 499.5.
        values[i] = static_cast<double>(i) * 0.5;
    }
    return values;
}

std::vector<std::string> strings()
{
    std::vector<std::string> values;
    values.reserve(arraySize);
    for (size_t i = 0; i < arraySize; ++i) {
        // Results in 27 to 29 characters, more than common standard libraries store inside the
        // string object, so each element needs its own heap allocation.
        values.push_back("value number " + std::to_string(i) + " of the array");
    }
    return values;
}

void BM_BuildScalarDouble(benchmark::State& state)
{
    double x = 1.5;
    for (auto _ : state) {
        Variant v(x);
        benchmark::DoNotOptimize(v);
        // Changes the input each time, so the compiler cannot reuse a Variant built from a
        // constant.
        x += 1.0;
    }
}
BENCHMARK(BM_BuildScalarDouble);

void BM_BuildScalarString(benchmark::State& state)
{
    const std::string text = "a value long enough to need the heap";
    for (auto _ : state) {
        Variant v(text);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BuildScalarString);

void BM_CopyScalarDouble(benchmark::State& state)
{
    const Variant source(2.5);
    for (auto _ : state) {
        Variant copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyScalarDouble);

void BM_AssignScalarDouble(benchmark::State& state)
{
    const Variant source(2.5);
    // Already holds a double, so this measures replacing a value with one of the same type, not
    // filling an empty Variant.
    Variant target(1.0);
    for (auto _ : state) {
        target = source;
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(BM_AssignScalarDouble);

void BM_CompareScalarDouble(benchmark::State& state)
{
    // Both operands are equal, so the comparison cannot end early on a difference.
    const Variant a(2.5);
    const Variant b(2.5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_CompareScalarDouble);

void BM_BuildDoubleArray(benchmark::State& state)
{
    const std::vector<double> values = doubles();
    for (auto _ : state) {
        Variant v(values);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BuildDoubleArray);

void BM_CopyDoubleArray(benchmark::State& state)
{
    // The array is built once here; comparing the result with BM_BuildDoubleArray shows what
    // copying costs against building from a vector.
    const Variant source(doubles());
    for (auto _ : state) {
        Variant copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyDoubleArray);

void BM_CompareDoubleArray(benchmark::State& state)
{
    // Two arrays built separately with equal content: no difference ends the comparison early, and
    // the operands do not start out as copies of one another.
    const Variant a(doubles());
    const Variant b(doubles());
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_CompareDoubleArray);

void BM_BuildStringArray(benchmark::State& state)
{
    const std::vector<std::string> values = strings();
    for (auto _ : state) {
        Variant v(values);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BuildStringArray);

void BM_CopyStringArray(benchmark::State& state)
{
    const Variant source(strings());
    for (auto _ : state) {
        Variant copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyStringArray);

void BM_CompareStringArray(benchmark::State& state)
{
    // Equal strings in both arrays mean that every pair has to be compared to its last character
    // before the result is known to be true.
    const Variant a(strings());
    const Variant b(strings());
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_CompareStringArray);

void BM_CopyVariantArray(benchmark::State& state)
{
    // An array whose elements are themselves Variants, each holding an int32_t, in contrast to the
    // arrays of plain doubles and strings above. Filling it is setup and is not timed.
    std::vector<Variant> elements;
    for (size_t i = 0; i < arraySize; ++i) {
        elements.emplace_back(static_cast<int32_t>(i));
    }
    const Variant source(elements);
    for (auto _ : state) {
        Variant copy(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyVariantArray);

} // namespace
