// Values through subscriptions: from the node-opcua test server (with node-opcua's own client beside
// it), from an in-process peer that answers every Publish at once with the same recorded 1,000
// values (the client alone: values per second and CPU time per value), and the memory a monitored
// item costs, also after ten re-creations.
#include "AnsweringUaPeer.h"
#include "NodeOpcUaClientRun.h"

#include <OpcUaSdk/client/TestConnection.h>

#include <peers/NodeOpcUaServer.h>
#include <support/TempFolder.h>
#include <support/WaitUntil.h>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

// Root of the source tree, fixed when the program is compiled; the recorded peer bodies and the
// server's setup script are opened relative to it at run time.
const std::string sourceFolder = QUARVO_SOURCE_DIR;

// Builds the unsecured client settings that the benchmarks share. With `direct` set, the endpoint
// and the token's policy id are written in by hand, because the in-process peer can't be asked for
// them; otherwise the client finds them through the server.
ClientConfiguration benchConfiguration(const std::string& url, bool direct)
{
    // One folder for all configurations of the process, removed no earlier than process exit.
    // Connections made later therefore find what the first one stored there, which is part of what
    // the warm-up in MemoryPerItem relies on.
    static const quarvo::test::TempFolder pki("subscriptions-bench-pki");
    ClientConfiguration configuration(url, true);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    configuration.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
    configuration.connectionSettings.reconnectInterval = 500;
    // MemoryPerItem depends on this: it drops the connection and then just waits for the client to
    // come back by itself.
    configuration.connectionSettings.autoReconnect = true;
    if (direct) {
        // The in-process peer has no discovery and no server capabilities.
        configuration.serverInfo.endpointUrl = url;
        configuration.identityToken->policyId = "anonymous";
        configuration.readServerCapabilites = false;
    }
    return configuration;
}

// User plus system time of all threads in the process. The in-process peer's threads are included,
// so InProcessPeerValues has to subtract their share.
uint64_t processCpuMicroseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The two microsecond parts may add up to more than a second, which needs no carry because
    // they are simply added. User 1 s 700,000 µs and system 0 s 600,000 µs give 1,000,000 +
    // 1,300,000 = 2,300,000.
    return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Bytes in use on the heap, the large blocks malloc maps on their own included.
size_t heapInUse()
{
    // uordblks leaves out blocks that malloc maps separately, such as the storage of a very long
    // vector, so hblkhd is added. The sum is allocated memory, not the resident size of the
    // process.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A connection with one subscription of `items` items (client handles 1 to items) created off-line,
// counting the values its callback receives and the creation answers.
struct Subscribed {
    // Both requests are sent before anyone calls connect(), so each get() waits for the off-line
    // acceptance and not for a server. The callbacks capture `this`, so the object has to stay at
    // its address; its atomic members already rule out copying and moving.
    Subscribed(const ClientConfiguration& configuration, const std::vector<NodeId>& nodes)
    {
        connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
        auto subscription = std::make_shared<CreateSubscriptionRequest>();
        subscription->requestedPublishingInterval = 100;
        connection
            ->send(
                subscription,
                [this](NotificationMessage& message) {
                    for (const ExtensionObject::Ptr& data : message.notificationData) {
                        // A message can carry several notifications of different kinds, and just
                        // the data changes hold values. One with 1,000 monitored items raises the
                        // counter by 1,000.
                        if (const auto* changes = dynamic_cast<const DataChangeNotification*>(data.get())) {
                            values += changes->monitoredItems.size();
                        }
                    }
                },
                true)
            .get();
        auto request = std::make_shared<CreateMonitoredItemsRequest>();
        // No server has assigned a subscription id yet, so the items refer to their subscription
        // by its client handle.
        request->subscriptionId = subscription->clientHandle;
        request->itemsToCreate.reserve(nodes.size());
        for (size_t index = 0; index < nodes.size(); ++index) {
            request->itemsToCreate.emplace_back(nodes[index], 50.0, 20);
            request->itemsToCreate.back().monitoringParameters.clientHandle = static_cast<uint32_t>(index + 1);
        }
        connection
            ->send(request, true,
                   [this](std::shared_ptr<CreateMonitoredItemsRequest>&,
                          std::shared_ptr<CreateMonitoredItemsResponse>& response) {
                       // The off-line acceptance arrives with GoodCompletesAsynchronously and is
                       // not counted. The counter thus stands at 1 after the first connection has
                       // created the items and grows by one with each re-creation, which is what
                       // reconnectOnce waits for.
                       if (response->header.serviceResult != StatusCode::GoodCompletesAsynchronously) {
                           ++creations;
                       }
                       return true;
                   })
            .get();
    }

    std::shared_ptr<TestConnection> connection;
    // Atomic because the callbacks add to it while the benchmark's thread polls it.
    std::atomic<uint64_t> values{0};
    std::atomic<uint64_t> creations{0};
};

// The same node `count` times. The items differ in their client handles alone, which is enough for
// a peer that sends recorded values.
std::vector<NodeId> numericNodes(size_t count) { return std::vector<NodeId>(count, NodeId(2258, 0)); }

// Names run from Counter.0 to Counter.<count - 1> in namespace 1, so the server has to be started
// with at least `count` counters; counterServer() is given the same number.
std::vector<NodeId> counterNodes(size_t count)
{
    std::vector<NodeId> nodes;
    nodes.reserve(count);
    for (size_t index = 0; index < count; ++index) {
        nodes.emplace_back("Counter." + std::to_string(index), 1);
    }
    return nodes;
}

// Starts the peer on first use and shares it among the benchmarks. It is never deleted, so
// references and its endpoint stay valid until the process ends. State set on it, such as held
// Publish answers, carries over to the next benchmark.
quarvo::bench::AnsweringUaPeer& peer()
{
    static auto* running = [] {
        spdlog::set_level(spdlog::level::err);
        return new quarvo::bench::AnsweringUaPeer(sourceFolder + "/bench/OpcUaSdk/client/subscription-peer-bodies.txt");
    }();
    return *running;
}

// A node-opcua server with the given number of counters changing every `period` milliseconds.
quarvo::test::NodeOpcUaServer& counterServer(uint32_t counters, uint32_t period = 100)
{
    // Servers are kept by count and period and stay up for the whole run. The two node-opcua value
    // benchmarks therefore share the server for {1000, 100}, while MemoryPerItem, with its far
    // longer period, gets one of its own. The map has no lock; calls come from the benchmark's
    // thread.
    static std::map<std::pair<uint32_t, uint32_t>, quarvo::test::NodeOpcUaServer*> servers;
    // operator[] inserts a null pointer for a new key, which the check below takes as the sign to
    // start a server.
    auto& server = servers[{counters, period}];
    if (!server) {
        spdlog::set_level(spdlog::level::err);
        quarvo::test::NodeOpcUaServer::Options options;
        options.setupModules = {sourceFolder + "/tests/peers/setup/counters.js"};
        options.settings = {"counters.count=" + std::to_string(counters), "counters.period=" + std::to_string(period)};
        server = new quarvo::test::NodeOpcUaServer(options);
    }
    return *server;
}

// The client alone: every Publish is answered at once with 1,000 values.
void InProcessPeerValues(benchmark::State& state)
{
    Subscribed subscribed(benchConfiguration(peer().endpointUrl(), true), numericNodes(1000));
    const OperationResult connected = subscribed.connection->connect(nullptr).get();
    if (!connected.isGood()) {
        state.SkipWithError(connected.toString().c_str());
        return;
    }
    // Keeps connecting and creating the items out of the measurement. The result can be ignored:
    // if no values come, the first wait in the loop reports it.
    waitUntil([&] { return subscribed.values > 10000; }, 10s);
    const uint64_t startValues = subscribed.values;
    const uint64_t startCpu = processCpuMicroseconds();
    const uint64_t startPeerCpu = peer().cpuMicroseconds();
    for (auto _ : state) {
        // The target is set from the current count, not from the previous target, so values that
        // arrived beyond one target don't shorten the next iteration. If the last wait ended at
        // 111,000, the next target is 211,000.
        const uint64_t target = subscribed.values + 100000;
        if (!waitUntil([&] { return subscribed.values >= target; }, 30s)) {
            state.SkipWithError("values stopped");
            break;
        }
    }
    const double values = static_cast<double>(subscribed.values - startValues);
    // The peer runs in this process, so its time is taken out to leave the client's. Each
    // difference spans the same window as `values`.
    const double cpu = static_cast<double>(processCpuMicroseconds() - startCpu) -
                       static_cast<double>(peer().cpuMicroseconds() - startPeerCpu);
    // As a rate, the count is divided by the elapsed time, which is wall time because of
    // UseRealTime; the CPU figure below is already a quotient and stays a plain counter.
    state.counters["values"] = benchmark::Counter(values, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_value"] = benchmark::Counter(cpu / values);
    subscribed.connection->disconnect(false, true, nullptr).get();
}
BENCHMARK(InProcessPeerValues)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Values from node-opcua: 1,000 or 5,000 counters, each changing every 100 ms, with 2 (the default)
// or 5 Publish requests outstanding.
void NodeOpcUaServerValues(benchmark::State& state)
{
    const auto counters = static_cast<uint32_t>(state.range(0));
    auto& server = counterServer(counters);
    ClientConfiguration configuration = benchConfiguration(server.endpointUrl(), false);
    configuration.connectionSettings.parallelPublishRequests = static_cast<uint32_t>(state.range(1));
    Subscribed subscribed(configuration, counterNodes(counters));
    const OperationResult connected = subscribed.connection->connect(nullptr).get();
    if (!connected.isGood()) {
        state.SkipWithError(connected.toString().c_str());
        return;
    }
    // Lets the connection and the creation of the items finish before the counters are read.
    waitUntil([&] { return subscribed.values > 1000; }, 20s);
    const uint64_t startValues = subscribed.values;
    const uint64_t startCpu = processCpuMicroseconds();
    // Each iteration is one second of waiting while values arrive in the background, so the time
    // per iteration says nothing; the counters are the result.
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);
    }
    const double values = static_cast<double>(subscribed.values - startValues);
    state.counters["values"] = benchmark::Counter(values, benchmark::Counter::kIsRate);
    // Unlike in InProcessPeerValues, no peer time is subtracted here.
    state.counters["cpu_us_per_value"] =
        benchmark::Counter(static_cast<double>(processCpuMicroseconds() - startCpu) / values);
    subscribed.connection->disconnect(false, true, nullptr).get();
}
// The arguments are counters and outstanding Publish requests. The two runs with 5,000 counters
// differ in the requests alone. With a change every 100 ms, 1,000 counters offer at most 10,000
// values per second and 5,000 at most 50,000, which bounds the "values" rate.
BENCHMARK(NodeOpcUaServerValues)
    ->Args({1000, 2})
    ->Args({5000, 2})
    ->Args({5000, 5})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// node-opcua's own client on the same server and counters.
void NodeOpcUaClientValues(benchmark::State& state)
{
    const auto counters = static_cast<uint32_t>(state.range(0));
    auto& server = counterServer(counters);
    const auto total = quarvo::bench::runNodeOpcUaClientIterations(
        state, "node-opcua-subscription.js", server.endpointUrl() + " " + std::to_string(counters) + " 5000", "VALUES");
    if (total) {
        // The rate comes from the count and the seconds that the run returned, so it is set as a
        // plain value; kIsRate would divide it by time once more.
        state.counters["values"] = benchmark::Counter(total->count / total->seconds);
    }
}
BENCHMARK(NodeOpcUaClientValues)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Heap per monitored item once created, and again after ten re-creations (the peer drops the
// connection or the server restarts; the client reconnects and creates everything again). No values
// flow meanwhile (the in-process peer holds the Publish requests, node-opcua's counters stand still),
// so that the figures hold the items, not notifications in flight.
void MemoryPerItem(benchmark::State& state, bool inProcess)
{
    const auto items = static_cast<size_t>(state.range(0));
    std::string url;
    std::vector<NodeId> nodes;
    if (inProcess) {
        url = peer().endpointUrl();
        nodes = numericNodes(items);
        // The peer is shared, so this has to be undone at the end of the function.
        peer().answerPublishes(false);
    } else {
        // 3,600,000 ms is one hour, so no counter changes during a run.
        url = counterServer(static_cast<uint32_t>(items), 3600000).endpointUrl();
        nodes = counterNodes(items);
    }
    // The pause lets work still under way on other threads finish and free its memory before the
    // heap is read.
    const auto settledHeap = [] {
        std::this_thread::sleep_for(1s);
        return heapInUse();
    };
    // `round` is the total of creations to reach, not the number of reconnects: the first
    // connection brought it to 1, so the first drop waits for 2. Waiting for isConnected() as well
    // makes sure that the next drop meets an established connection.
    const auto reconnectOnce = [&](Subscribed& subscribed, uint64_t round) {
        if (inProcess) {
            peer().dropConnection();
        } else {
            counterServer(static_cast<uint32_t>(items), 3600000).restart();
        }
        return waitUntil([&] { return subscribed.creations >= round; }, 120s) &&
               waitUntil([&] { return subscribed.connection->isConnected(); }, 10s);
    };
    for (auto _ : state) {
        {
            // Warm-up: certificates, pools and the first connection's one-time costs.
            Subscribed warmUp(benchConfiguration(url, inProcess), {nodes.front()});
            warmUp.connection->connect(nullptr).get();
            waitUntil([&] { return warmUp.creations >= 1; }, 30s);
            warmUp.connection->disconnect(false, true, nullptr).get();
        }
        // Taken after the warm-up connection is gone and with `nodes` already built, so neither
        // counts towards the items.
        const size_t before = settledHeap();
        // The difference to `before` also holds the connection and the subscription themselves.
        // Their fixed cost is spread over the items: 1,000,000 bytes would add 100 bytes per item
        // at 10,000 items but 10 at 100,000.
        auto subscribed = std::make_unique<Subscribed>(benchConfiguration(url, inProcess), nodes);
        const OperationResult connected = subscribed->connection->connect(nullptr).get();
        if (!connected.isGood() || !waitUntil([&] { return subscribed->creations >= 1; }, 60s)) {
            state.SkipWithError(connected.toString().c_str());
            break;
        }
        const size_t created = settledHeap();
        bool recreated = true;
        // Rounds 2 to 11 are ten re-creations on top of the first creation; the loop ends early at
        // the first one that fails.
        for (uint64_t round = 2; round <= 11 && recreated; ++round) {
            recreated = reconnectOnce(*subscribed, round);
        }
        if (!recreated) {
            state.SkipWithError("no re-creation");
            break;
        }
        const size_t after = settledHeap();
        // Computed in double, so a heap smaller than `before` gives a negative figure instead of
        // wrapping around. Growth from 50,000,000 to 62,000,000 bytes with 10,000 items gives
        // 1,200 bytes per item.
        const auto perItem = [&](size_t heap) {
            return (static_cast<double>(heap) - static_cast<double>(before)) / static_cast<double>(items);
        };
        state.counters["bytes_per_item"] = benchmark::Counter(perItem(created));
        state.counters["bytes_per_item_after_10"] = benchmark::Counter(perItem(after));
        subscribed->connection->disconnect(false, true, nullptr).get();
    }
    // The error paths in the loop leave with break, not return, so that this line is reached and a
    // later InProcessPeerValues gets its values.
    peer().answerPublishes(true);
}
// A single iteration is enough, as the result is in the counters and each iteration contains ten
// reconnects.
BENCHMARK_CAPTURE(MemoryPerItem, in_process, true)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MemoryPerItem, node_opcua, false)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
