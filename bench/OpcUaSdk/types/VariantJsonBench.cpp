// JSON rendering of the values the back ends store: a wide structure, a long Double array, and a
// structure that is first expanded from its binary body.
#include "support/StructureDefinitions.h"

#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/Variant.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace TEV::OpcUa;

namespace {

// 100 fields of mixed kinds, as a server's status structure might have.
Variant wideStructure()
{
    std::vector<std::pair<std::string, Variant>> fields;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "field" + std::to_string(i);
        // The remainder cycles through four kinds, so 100 fields give 25 of each; field5, for
        // example, has remainder 1 and holds the Double 0.625 + 1/3.
        switch (i % 4) {
        case 0:
            fields.emplace_back(name, Variant(int32_t(i * 1000 + 7)));
            break;
        case 1:
            // Adding a third leaves a fraction with no exact binary or short decimal form, so the
            // number formatting has many digits to write.
            fields.emplace_back(name, Variant(i * 0.125 + 1.0 / 3.0));
            break;
        case 2:
            fields.emplace_back(name, Variant("value " + std::to_string(i)));
            break;
        default:
            fields.emplace_back(name, Variant(i % 2 == 0));
            break;
        }
    }
    return Variant(fields);
}

void BM_ToJson_Structure100Fields(benchmark::State& state)
{
    // Built before the loop, so that only the rendering is timed.
    const Variant value = wideStructure();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = value.toJson(nullptr, 0);
        // Summed over all iterations, because SetBytesProcessed takes the total of the run and
        // derives the rate from it.
        bytes += json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJson_Structure100Fields);

void BM_ToJson_DoubleArray1000(benchmark::State& state)
{
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i) {
        // The factor keeps the elements from being round numbers: index 2 gives 2.100002.
        values.push_back(i * 1.000001 + 0.1);
    }
    const Variant value(std::move(values));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = value.toJson(nullptr, 0);
        bytes += json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJson_DoubleArray1000);

// The same 100 fields arriving as an ExtensionObject: expansion with the definition, then JSON.
void BM_ExpandAndToJson_Structure100Fields(benchmark::State& state)
{
    std::vector<FieldType> fields;
    std::string body;
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            // Each field is declared in the same pass that appends its bytes, since a binary body
            // carries no field names and is read purely in definition order. Int32 takes 8 hex
            // digits (4 bytes) and Double 16 (8 bytes), so the body comes to 50 * 4 + 50 * 8 = 600
            // bytes.
            fields.push_back(quarvo::test::field("field" + std::to_string(i), "Int32"));
            body += "07000000";
        } else {
            fields.push_back(quarvo::test::field("field" + std::to_string(i), "Double"));
            body += "000000000000f83f";
        }
    }
    // Declared outside the loop because every iteration uses its manager.
    quarvo::test::TestTypes types({quarvo::test::structure("Wide", fields)});
    const Variant value = quarvo::test::TestTypes::value(0, body);
    for (auto _ : state) {
        std::string json = value.toJson(types.manager, 0);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_ExpandAndToJson_Structure100Fields);

} // namespace
