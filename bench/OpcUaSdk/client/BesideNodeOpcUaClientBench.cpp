// This library's client beside node-opcua's own client, on the same node-opcua test server and
// counters, with the library started on the program's default thread counts (2 I/O, 16 callback
// and 16 timer threads): processor time per value received at 10,000 values/s, the time to create
// 10,000 and 100,000 monitored items, and the resident memory a monitored item costs at 100,000.
// Run these alone (--benchmark_filter=Beside): the library is started here with those thread counts.
#include "NodeOpcUaClientRun.h"

#include <OpcUaSdk/client/TestConnection.h>

#include <opcua/runtime/Sdk.h>

#include <peers/NodeOpcUaServer.h>
#include <support/ProcessCpuTime.h>
#include <support/TempFolder.h>
#include <support/WaitUntil.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::processCpuSeconds;
using quarvo::test::waitUntil;

namespace {

const std::string besideSourceFolder = QUARVO_SOURCE_DIR;

// The library as the program starts it by default.
struct ProgramDefaultSdk {
    ProgramDefaultSdk()
    {
        Utils::initSdk(2, 16, 16, "console", 4, 1048576, 1);
        spdlog::set_level(spdlog::level::err);
    }
    ~ProgramDefaultSdk() { Utils::closeSdk(); }
};

ClientConfiguration besideConfiguration(const std::string& url)
{
    static const quarvo::test::TempFolder pki("beside-node-opcua-bench-pki");
    ClientConfiguration configuration(url, true);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    configuration.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
    return configuration;
}

// A node-opcua server of `counters` counters changing every `period` milliseconds, kept for the run.
quarvo::test::NodeOpcUaServer& besideServer(uint32_t counters, uint32_t period)
{
    static std::map<std::pair<uint32_t, uint32_t>, quarvo::test::NodeOpcUaServer*> servers;
    auto& server = servers[{counters, period}];
    if (!server) {
        quarvo::test::NodeOpcUaServer::Options options;
        options.setupModules = {besideSourceFolder + "/tests/peers/setup/counters.js"};
        options.settings = {"counters.count=" + std::to_string(counters), "counters.period=" + std::to_string(period)};
        options.startTimeout = 300s;
        server = new quarvo::test::NodeOpcUaServer(options);
    }
    return *server;
}

// One subscription (publishing interval 100 ms) of the counters 0 .. count-1 (sampling 50 ms, queue
// 20), created off-line as the program does, so that connect creates it on the server.
struct CounterSubscription {
    CounterSubscription(const ClientConfiguration& configuration, uint32_t count)
    {
        connection = quarvo::test::TestConnection::make(configuration, &Connection::ignoreStateChange);
        auto subscription = std::make_shared<CreateSubscriptionRequest>();
        subscription->requestedPublishingInterval = 100;
        connection
            ->send(
                subscription,
                [this](NotificationMessage& message) {
                    for (const ExtensionObject::Ptr& data : message.notificationData) {
                        if (const auto* changes = dynamic_cast<const DataChangeNotification*>(data.get())) {
                            values += changes->monitoredItems.size();
                        }
                    }
                },
                true)
            .get();
        auto items = std::make_shared<CreateMonitoredItemsRequest>();
        items->subscriptionId = subscription->clientHandle;
        items->itemsToCreate.reserve(count);
        for (uint32_t index = 0; index < count; ++index) {
            items->itemsToCreate.emplace_back(NodeId("Counter." + std::to_string(index), 1), 50.0, 20);
        }
        connection->send(items, true).get();
    }

    ~CounterSubscription() { connection->disconnect(false, true, nullptr).get(); }

    // Seconds the connect took, creation of the subscription and its items included; negative when
    // it failed.
    double connect()
    {
        const auto started = std::chrono::steady_clock::now();
        const OperationResult connected = connection->connect(nullptr).get();
        if (!connected.isGood()) {
            failure = connected.toString();
            return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    std::shared_ptr<quarvo::test::TestConnection> connection;
    std::atomic<uint64_t> values{0};
    std::string failure;
};

size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// 1,000 counters changing every 100 ms: 10,000 values/s for 10 s per iteration.
void BesideNodeOpcUaOurCpuPerValue(benchmark::State& state)
{
    const ProgramDefaultSdk sdk;
    auto& server = besideServer(1000, 100);
    CounterSubscription subscription(besideConfiguration(server.endpointUrl()), 1000);
    if (subscription.connect() < 0 || !waitUntil([&] { return subscription.values > 20000; }, 60s)) {
        state.SkipWithError(("no values: " + subscription.failure).c_str());
        return;
    }
    const uint64_t valuesBefore = subscription.values;
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(10s);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double values = static_cast<double>(subscription.values - valuesBefore);
    state.counters["values_per_s"] = benchmark::Counter(values / wall);
    state.counters["cpu_us_per_value"] = benchmark::Counter(1e6 * (processCpuSeconds() - cpuBefore) / values);
    state.counters["cpu_percent"] = benchmark::Counter(100.0 * (processCpuSeconds() - cpuBefore) / wall);
}
BENCHMARK(BesideNodeOpcUaOurCpuPerValue)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// node-opcua's client on the same server and counters; its processor time is what the node
// process used while it counted.
void BesideNodeOpcUaTheirCpuPerValue(benchmark::State& state)
{
    auto& server = besideServer(1000, 100);
    double values = 0;
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::string output;
        if (!quarvo::bench::runNodeOpcUaClient("node-opcua-subscription.js", server.endpointUrl() + " 1000 10000",
                                               "VALUES", output)) {
            state.SkipWithError(("node-opcua client failed: " + output).c_str());
            return;
        }
        std::istringstream line(output.substr(output.rfind("VALUES ")));
        std::string word;
        double count = 0;
        double wall = 0;
        double processor = 0;
        line >> word >> count >> wall >> processor;
        values += count;
        seconds += wall;
        cpu += processor;
        state.SetIterationTime(wall);
    }
    state.counters["values_per_s"] = benchmark::Counter(values / seconds);
    state.counters["cpu_us_per_value"] = benchmark::Counter(1e6 * cpu / values);
    state.counters["cpu_percent"] = benchmark::Counter(100.0 * cpu / seconds);
}
BENCHMARK(BesideNodeOpcUaTheirCpuPerValue)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counters that stand still: the connect with all items against the connect with one, the time
// until every item's first value has arrived, and the resident memory the items add to the client.
void BesideNodeOpcUaOurCreation(benchmark::State& state)
{
    const ProgramDefaultSdk sdk;
    const auto items = static_cast<uint32_t>(state.range(0));
    auto& server = besideServer(items, 3600000);
    double oneItem = 0;
    double allItems = 0;
    double firstValues = 0;
    double bytesPerItem = 0;
    for (auto _ : state) {
        {
            // Also the warm-up: certificates, pools and the first connection's one-time costs.
            CounterSubscription one(besideConfiguration(server.endpointUrl()), 1);
            oneItem += one.connect();
        }
        std::this_thread::sleep_for(1s);
        const size_t before = residentBytes();
        auto all = std::make_unique<CounterSubscription>(besideConfiguration(server.endpointUrl()), items);
        const double seconds = all->connect();
        if (seconds < 0) {
            state.SkipWithError(all->failure.c_str());
            return;
        }
        allItems += seconds;
        state.SetIterationTime(seconds);
        // Every item's first value: node-opcua sends at most 1000 values per Publish answer.
        const auto connected = std::chrono::steady_clock::now();
        waitUntil([&] { return all->values >= items; }, 300s);
        firstValues += std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
        std::this_thread::sleep_for(1s);
        bytesPerItem += (static_cast<double>(residentBytes()) - static_cast<double>(before)) / items;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["connect_1_item_s"] = benchmark::Counter(oneItem / iterations);
    state.counters["connect_all_items_s"] = benchmark::Counter(allItems / iterations);
    state.counters["first_values_after_connect_s"] = benchmark::Counter(firstValues / iterations);
    state.counters["resident_bytes_per_item"] = benchmark::Counter(bytesPerItem / iterations);
}
BENCHMARK(BesideNodeOpcUaOurCreation)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// node-opcua's client creating the same items (its monitorItems call alone).
void BesideNodeOpcUaTheirCreation(benchmark::State& state)
{
    const auto items = static_cast<uint32_t>(state.range(0));
    auto& server = besideServer(items, 3600000);
    double created = 0;
    for (auto _ : state) {
        std::string output;
        const auto figures = quarvo::bench::runNodeOpcUaClient(
            "node-opcua-subscription.js", server.endpointUrl() + " " + std::to_string(items) + " 100", "CREATED",
            output);
        if (!figures) {
            state.SkipWithError(("node-opcua client failed: " + output).c_str());
            return;
        }
        created += figures->seconds;
        state.SetIterationTime(figures->seconds);
    }
    state.counters["create_s"] = benchmark::Counter(created / static_cast<double>(state.iterations()));
}
BENCHMARK(BesideNodeOpcUaTheirCreation)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
