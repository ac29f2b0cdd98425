// Reads on a session against the node-opcua test server (1 and 1,000 values per Read, one Read
// after the other), the same reads through node-opcua's own client for comparison, and sessions
// opened and closed per second.
#include "NodeOpcUaClientRun.h"

#include <OpcUaSdk/client/TestConnection.h>

#include <peers/NodeOpcUaServer.h>
#include <support/TempFolder.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using namespace TEV::OpcUa;
using quarvo::test::TestConnection;

namespace {

// readOf goes round this list, so a Read of more than six values asks for the same nodes again.
const uint32_t serverVariables[] = {2255, 2256, 2258, 2259, 2254, 2267};

// Started by the first call and shared by the benchmarks below; the pointer is never deleted, so
// the server stays up between them.
quarvo::test::NodeOpcUaServer& server()
{
    static auto* running = [] {
        spdlog::set_level(spdlog::level::err);
        return new quarvo::test::NodeOpcUaServer();
    }();
    return *running;
}

ClientConfiguration sessionConfiguration()
{
    // Static, so every configuration made here uses the same certificate folder.
    static const quarvo::test::TempFolder pki("session-bench-pki");
    ClientConfiguration configuration(server().endpointUrl(), true);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    configuration.connectionSettings.reconnectInterval = 600000;
    // A lost connection stays lost, so a reconnect cannot slip into the measured times.
    configuration.connectionSettings.autoReconnect = false;
    return configuration;
}

std::shared_ptr<ReadRequest> readOf(std::size_t nodes)
{
    auto request = std::make_shared<ReadRequest>();
    // For 1,000 nodes the six ids go round 166 times with 4 left over: the first four are read 167
    // times, the last two 166 times.
    for (std::size_t index = 0; index < nodes; ++index) {
        request->nodesToRead.emplace_back(NodeId(serverVariables[index % std::size(serverVariables)], 0),
                                          valueAttributeId);
    }
    return request;
}

void Reads(benchmark::State& state)
{
    const auto nodes = static_cast<std::size_t>(state.range(0));
    auto connection = TestConnection::make(sessionConfiguration(), &Connection::ignoreStateChange);
    const OperationResult connected = connection->connect(nullptr).get();
    if (!connected.isGood()) {
        state.SkipWithError(connected.toString().c_str());
        return;
    }
    for (auto _ : state) {
        // send writes the request id into the request's header, so each Read gets a request of its
        // own; building it is part of the measured time.
        std::shared_ptr<ReadRequest> request = readOf(nodes);
        auto response = connection->send(request).get();
        if (response->results.size() != nodes) {
            state.SkipWithError("unexpected number of results");
            // Leaves the loop instead of returning, so that the disconnect at the end still runs.
            break;
        }
    }
    // kIsRate divides by the elapsed time: 2,000 iterations in 1 s with 1,000 nodes show as 2,000
    // reads and 2,000,000 values per second.
    state.counters["reads"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["values"] =
        benchmark::Counter(static_cast<double>(state.iterations() * nodes), benchmark::Counter::kIsRate);
    connection->disconnect(false, true, nullptr).get();
}
BENCHMARK(Reads)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// node-opcua's client doing the same for two seconds; its own count is the figure.
void NodeOpcUaClientReads(benchmark::State& state)
{
    const auto nodes = static_cast<std::size_t>(state.range(0));
    const auto total = quarvo::bench::runNodeOpcUaClientIterations(
        state, "node-opcua-reads.js", server().endpointUrl() + " " + std::to_string(nodes) + " 2000", "READS");
    if (total) {
        // Divided here by the script's own seconds, which the helper accepts only above 0: 6,000
        // Reads in 2 s give 3,000.
        state.counters["reads"] = benchmark::Counter(total->count / total->seconds);
        state.counters["values"] = benchmark::Counter(total->count * static_cast<double>(nodes) / total->seconds);
    }
}
BENCHMARK(NodeOpcUaClientReads)->Arg(1)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An anonymous session on the unsecured endpoint opened (channel, session, server information)
// and closed again.
void SessionOpenAndClose(benchmark::State& state)
{
    // Made once before the loop, as this call may start the server, which must not count as
    // connect time.
    const ClientConfiguration configuration = sessionConfiguration();
    std::chrono::duration<double, std::milli> connecting{0};
    std::chrono::duration<double, std::milli> closing{0};
    for (auto _ : state) {
        auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        const auto started = std::chrono::steady_clock::now();
        const OperationResult connected = connection->connect(nullptr).get();
        const auto opened = std::chrono::steady_clock::now();
        if (!connected.isGood()) {
            state.SkipWithError(connected.toString().c_str());
            break;
        }
        connection->disconnect(false, true, nullptr).get();
        // Both sums grow only after a good connect. Making and destroying the connection object
        // falls in neither, but does count in the sessions rate.
        connecting += opened - started;
        closing += std::chrono::steady_clock::now() - opened;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["sessions"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
    state.counters["connect_ms"] = benchmark::Counter(connecting.count() / iterations);
    state.counters["close_ms"] = benchmark::Counter(closing.count() / iterations);
}
// Real time, because the benchmark thread mostly waits on futures while other threads and the
// server work.
BENCHMARK(SessionOpenAndClose)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
