/*
 * Times one integer and one string lookup on a settings object filled with generated options. Both
 * looked-up options stand at the very end of the text, and the text's size times the iterations
 * gives the reported byte rate.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "configuration/JsonSettings.h"

namespace {

// An options text of about 4 KB: every getter call parses all of it again.
JsonSettings fourKilobyteOptions()
{
    JsonSettings settings;
    std::string text = "{\n";
    // The size is tested before each pair is added, so the text ends a little past 4000
    // characters.
    for (int i = 0; text.size() < 4000; ++i) {
        text += "    \"option" + std::to_string(i) + "\": \"value number " + std::to_string(i) + "\",\n";
        text += "    \"number" + std::to_string(i) + "\": " + std::to_string(i * 37) + ",\n";
    }
    // Every generated member ends in a comma, so these last ones close the object as valid JSON.
    text += "    \"maxNodesPerReadRequest\": 1000,\n    \"topic\": \"plant/line/[VariableTag]\"\n}";
    settings.reset(text);
    return settings;
}

void BM_GetOptionInt(benchmark::State& state)
{
    const JsonSettings settings = fourKilobyteOptions();
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.getOptionInt("maxNodesPerReadRequest"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * settings.json.size()));
}
BENCHMARK(BM_GetOptionInt);

void BM_GetOptionString(benchmark::State& state)
{
    const JsonSettings settings = fourKilobyteOptions();
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.getOptionString("topic"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * settings.json.size()));
}
BENCHMARK(BM_GetOptionString);

} // namespace
