/*
 * Measures converting DateTime and NodeId values to text and back. The formatting and parsing
 * cases mostly use the same values, so the two directions can be compared, and each result goes to
 * DoNotOptimize so that the compiler cannot drop the conversion.
 */
#include <opcua/types/DateTime.h>
#include <opcua/types/NodeId.h>

#include <benchmark/benchmark.h>

using namespace TEV::OpcUa;

namespace {

void DateTimeToStringUtc(benchmark::State& state)
{
    // In 100 ns steps since 1601 this is 2021-03-04 05:06:07.1234567 UTC, the instant that
    // DateTimeParse reads.
    DateTime time(132593079671234567);
    for (auto _ : state) {
        benchmark::DoNotOptimize(time.toString(false, true, 0, 0, DateTime::HundredNanoseconds));
        // Moves on by 100 ns, so each iteration formats a different value and the last digit
        // changes.
        ++time.value;
    }
}
BENCHMARK(DateTimeToStringUtc);

void DateTimeToStringLocal(benchmark::State& state)
{
    DateTime time(132593079671234567);
    for (auto _ : state) {
        benchmark::DoNotOptimize(time.toString(true, false, 'T', 0, DateTime::Milliseconds));
        // At millisecond precision the text changes only once in 10,000 of these steps.
        ++time.value;
    }
}
BENCHMARK(DateTimeToStringLocal);

void DateTimeParse(benchmark::State& state)
{
    const std::string text = "2021-03-04T05:06:07.1234567Z";
    DateTime time;
    for (auto _ : state) {
        benchmark::DoNotOptimize(time.parse(text).value);
    }
}
BENCHMARK(DateTimeParse);

void NodeIdToStringNumeric(benchmark::State& state)
{
    // The unsigned suffix makes the identifier a numeric one; NodeIdParseNumeric parses the text
    // of this same id.
    const NodeId id(2253u, 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(id.toString());
    }
}
BENCHMARK(NodeIdToStringNumeric);

void NodeIdToStringString(benchmark::State& state)
{
    const NodeId id("Plant.Line3.Pump.Speed", 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(id.toString());
    }
}
BENCHMARK(NodeIdToStringString);

void NodeIdParseNumeric(benchmark::State& state)
{
    const std::string text = "ns=2;i=2253";
    // Lives outside the loop, so every parse after the first overwrites an id that is already
    // filled.
    NodeId id;
    for (auto _ : state) {
        benchmark::DoNotOptimize(id.parse(text));
    }
}
BENCHMARK(NodeIdParseNumeric);

void NodeIdParseString(benchmark::State& state)
{
    // Text form of the id that NodeIdToStringString formats.
    const std::string text = "ns=3;s=Plant.Line3.Pump.Speed";
    NodeId id;
    for (auto _ : state) {
        benchmark::DoNotOptimize(id.parse(text));
    }
}
BENCHMARK(NodeIdParseString);

void NodeIdParseGuid(benchmark::State& state)
{
    const std::string text = "ns=1;g={01234567-89ab-cdef-0123-456789abcdef}";
    NodeId id;
    for (auto _ : state) {
        benchmark::DoNotOptimize(id.parse(text));
    }
}
BENCHMARK(NodeIdParseGuid);

} // namespace
