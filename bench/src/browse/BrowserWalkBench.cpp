// A walk of 100 folders of 100 Double variables each, with addNew, as the GUI's discover action
// runs it: with the default browse and variable filter scripts, and without scripts to see the
// share of the time the scripts take. The server holds every Browse and BrowseNext for 1 ms, as a
// server on the network answers, so that requests pile up and the number in flight is seen.
#include "browse/Browser.h"
#include "browse/BrowserManager.h"

#include "BenchPython.h"
#include "support/BrowserTestSupport.h"

#include <benchmark/benchmark.h>

#include <opcua/runtime/FileUtils.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

using quarvo::test::NodeOpcUaServer;
using TEV::kzl::Browser;
using TEV::kzl::BrowserManager;

// Both numbers go to the server as settings and into the check of the result, 100 * 100 = 10,000
// variables, so a change here reaches both sides.
constexpr uint32_t folders = 100;
constexpr uint32_t variablesPerFolder = 100;

// The server starts at the first call and stays for the process. walkGrid calls this ahead of its
// loop, so the start is in no measured time.
NodeOpcUaServer& gridServer()
{
    static NodeOpcUaServer server([] {
        // Set while the constructor's argument is evaluated, so the delay is in the environment
        // before the server's constructor runs.
        setenv("QUARVO_TEST_SERVICE_DELAY_MS", "1", 1);
        NodeOpcUaServer::Options options;
        const std::filesystem::path setup = std::filesystem::path(QUARVO_TESTS_DIR) / "peers" / "setup";
        options.setupModules = {setup / "grid-of-folders.js", setup / "trace-browse-requests.js"};
        options.settings = {"grid.folders=" + std::to_string(folders),
                            "grid.variables=" + std::to_string(variablesPerFolder)};
        return options;
    }());
    return server;
}

// Reads from the program's folder by its full path, because runner() has moved the working
// directory to a temporary folder.
Script programScript(const std::string& fileName)
{
    Script script;
    script.name = fileName;
    TEV::OpcUa::Utils::readFileToString((quarvo::bench::programDir() / fileName).string(), script.code, true);
    return script;
}

// Seconds of the last walk without scripts, for the share of the scripts.
double secondsWithoutScripts = 0;

void walkGrid(benchmark::State& state, bool withScripts)
{
    // Called for the walk without scripts too, so that the interpreter's start falls outside the
    // timing in both variants.
    quarvo::bench::runner();
    NodeOpcUaServer& server = gridServer();
    const Script browseScript = withScripts ? programScript("DefaultBrowseFilterScript.py") : Script();
    const Script variableScript = withScripts ? programScript("DefaultVariableFilterScript.py") : Script();
    TEV::OpcUa::NodeId start;
    start.parse("ns=1;s=Grid");

    double seconds = 0;
    uint32_t nodes = 0;
    int maxInFlight = 0;
    uint32_t allowedInFlight = 0;
    for (auto _ : state) {
        auto browser = BrowserManager::GetInstance()->CreateBrowser(spdlog::level::warn);
        BrowserManager::GetInstance()->RemoveBrowser(browser->GetTransactionId());
        browser->addNew = true;
        allowedInFlight = browser->maxParallelRequests;
        // The server's output keeps growing over all walks. Its length here lets traceLines take
        // up only what this walk adds.
        const std::size_t mark = server.output().size();
        const auto began = std::chrono::steady_clock::now();
        // The wait begins only after a good start. Created counts as unfinished like Browsing,
        // since the state may not have moved on yet, and an end state other than BrowseCompleted
        // is an error.
        if (!browser->Start(start, browseScript, variableScript, quarvo::test::browseConnection(server.endpointUrl()))
                 .isGood() ||
            !quarvo::test::waitUntil(
                [&] { return browser->GetState() != Browser::Browsing && browser->GetState() != Browser::Created; },
                std::chrono::minutes(10)) ||
            browser->GetState() != Browser::BrowseCompleted) {
            state.SkipWithError(("the walk did not complete: " + browser->GetStatus().errorMessage).c_str());
            return;
        }
        // Taken before the status and the trace are read, so that neither adds to the walk's time.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        const auto status = browser->GetStatus();
        nodes += status.discoveredNodes + status.discoveredVariables;
        if (browser->GetVariablesToAdd().size() != folders * variablesPerFolder) {
            state.SkipWithError("not every variable was filed");
            return;
        }
        for (const auto& line : quarvo::test::traceLines(server.output(), mark)) {
            maxInFlight = std::max(maxInFlight, line.inflight);
        }
    }
    state.counters["nodes_per_s"] = benchmark::Counter(nodes / seconds);
    state.counters["max_in_flight"] = maxInFlight;
    state.counters["allowed_in_flight"] = allowedInFlight;
    const double perWalk = seconds / static_cast<double>(state.iterations());
    if (!withScripts) {
        secondsWithoutScripts = perWalk;
    } else if (secondsWithoutScripts > 0) {
        // With 2 s per walk without scripts and 5 s with them, the share is 1 - 2 / 5 = 0.6. The
        // counter is left out when the walk without scripts has not run before in this process.
        state.counters["script_share"] = 1.0 - secondsWithoutScripts / perWalk;
    }
}

void BM_WalkHundredFoldersWithoutScripts(benchmark::State& state) { walkGrid(state, false); }

void BM_WalkHundredFoldersWithDefaultScripts(benchmark::State& state) { walkGrid(state, true); }

} // namespace

// Registered ahead of the walk with scripts, which needs the seconds stored by this one. Manual
// time makes the library use the value given to SetIterationTime.
BENCHMARK(BM_WalkHundredFoldersWithoutScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkHundredFoldersWithDefaultScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
