/*
 * Times PythonRunner::RunScript with the default variable filter script on a page of generated
 * nodes, and with a script that does nothing, which shows the fixed cost of a call. Both
 * benchmarks take the shared interpreter from runner() ahead of their loop, so its start is not
 * timed. The page is built once and sent unchanged in each iteration. Real time is measured
 * because a script can run in the script host, whose work is not in this process's CPU time.
 */
#include "browse/PythonRunner.h"

#include "BenchPython.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <opcua/runtime/FileUtils.h>

#include <stdexcept>

namespace {

using quarvo::bench::programDir;
using quarvo::bench::runner;

// One page of the variable selection as the browse sends it: pretty-printed node objects.
std::string page(size_t rows)
{
    std::string nodes;
    for (size_t i = 0; i < rows; ++i) {
        // fmt reads single braces as placeholders, so the braces of the JSON are doubled. The
        // first placeholder takes the comma that parts a node from the one before it and is empty
        // for row 0. Every tenth row is an Object: 1000 rows give 900 variables and 100 objects.
        nodes += fmt::format(R"({}
            {{
                "Id": 0,
                "NodeId": {{ "Namespace": 2, "IdType": 1, "Id": "Device.Channel{}.Value" }},
                "NodeClass": "{}",
                "DisplayName": "Value{}",
                "BrowseName": "Value{}",
                "BrowsePath": "Objects/Device/Channel{}/Value",
                "ReferenceTypeId": {{ "Namespace": 0, "IdType": 0, "Id": 47 }},
                "TypeDefinitionId": {{ "Namespace": 0, "IdType": 0, "Id": 63 }},
                "Exists": false,
                "Selected": false,
                "BrowseMembers": false,
                "Active": true,
                "Historizing": false,
                "Topic": "",
                "Tag": "",
                "Partition": 0,
                "DataCollectionType": 0,
                "DeadbandType": 0,
                "DeadbandValue": 0.0,
                "DiscardOldest": true,
                "EuRange": 0,
                "PublishingInterval": 1000,
                "SamplingInterval": -1,
                "QueueSize": 2,
                "StoreExpandedValues": 1,
                "GroupId": 0
            }})",
                             i == 0 ? "" : ",", i, i % 10 == 9 ? "Object" : "Variable", i, i, i);
    }
    // This text does not pass through fmt, so its braces stay single.
    return R"({
    "Parent": { "NodeId": { "Namespace": 0, "IdType": 0, "Id": 85 }, "BrowsePath": "Objects" },
    "NumberOfExistingVariables": 0,
    "FilterType": "selectVariable",
    "Depth": 1,
    "Nodes": [)" +
           nodes + R"(
    ],
    "Server": { "EndpointUrl": "opc.tcp://localhost:4840", "ApplicationName": "s", "ApplicationUri": "u", "ProductUri": "p" }
})";
}

void BM_RunVariableFilterScriptOnThousandRows(benchmark::State& state)
{
    auto python = runner();
    std::string script;
    TEV::OpcUa::Utils::readFileToString((programDir() / "DefaultVariableFilterScript.py").string(), script, true);
    const std::string input = page(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const auto result =
            python->RunScript(script, "DefaultVariableFilterScript.py", input, {{"totalVariables", "0"}});
        // On failure returnedValue serves as the error text, and the run stops at the first one.
        if (!result.succeeded) {
            state.SkipWithError(result.returnedValue.c_str());
            break;
        }
        benchmark::DoNotOptimize(result.returnedValue.data());
    }
    // One iteration counts as range(0) rows, so the item rate is nodes per second; the byte rate
    // counts the script's input alone.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_RunVariableFilterScriptOnThousandRows)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunEmptyScript(benchmark::State& state)
{
    auto python = runner();
    for (auto _ : state) {
        benchmark::DoNotOptimize(python->RunScript("pass", "empty.py", "", {}).succeeded);
    }
}
BENCHMARK(BM_RunEmptyScript)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
