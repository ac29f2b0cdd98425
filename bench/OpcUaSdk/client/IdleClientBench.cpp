// Processor time of a connected client that has little to do: the library started with the
// program's default thread counts (2 I/O threads, 16 callback and 16 timer threads), one
// connection to the node-opcua test server and one monitored item changing once a second.
#include <OpcUaSdk/client/TestConnection.h>

#include <opcua/runtime/Sdk.h>

#include <peers/NodeOpcUaServer.h>
#include <support/ProcessCpuTime.h>
#include <support/TempFolder.h>
#include <support/WaitUntil.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::processCpuSeconds;

namespace {

// Each iteration is 5 s of wall time; "cpu_percent" is the share of one core the client's process
// used meanwhile (the server is a process of its own).
void IdleConnectedClient(benchmark::State& state)
{
    Utils::initSdk(2, 16, 16, "console", 4, 1048576, 1);
    spdlog::set_level(spdlog::level::err);
    const std::string sourceFolder = QUARVO_SOURCE_DIR;
    quarvo::test::NodeOpcUaServer::Options options;
    options.setupModules = {sourceFolder + "/tests/peers/setup/counters.js"};
    // A single counter changing every 1000 ms, so values_per_s comes out near 1.
    options.settings = {"counters.count=1", "counters.period=1000"};
    quarvo::test::NodeOpcUaServer server(options);
    const quarvo::test::TempFolder pki("idle-client-bench-pki");

    ClientConfiguration configuration(server.endpointUrl(), true);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    configuration.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
    auto connection = quarvo::test::TestConnection::make(configuration, &Connection::ignoreStateChange);
    // Atomic because the notification callback adds to it from the library's threads while this
    // function polls it.
    std::atomic<std::uint64_t> values{0};
    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    subscription->requestedPublishingInterval = 1000;
    connection
        ->send(
            subscription,
            [&values](NotificationMessage& message) {
                // One message can carry several notifications; the cast gives null for kinds other
                // than data changes, which are then not counted.
                for (const ExtensionObject::Ptr& data : message.notificationData) {
                    if (const auto* changes = dynamic_cast<const DataChangeNotification*>(data.get())) {
                        values += changes->monitoredItems.size();
                    }
                }
            },
            true)
        .get();
    auto items = std::make_shared<CreateMonitoredItemsRequest>();
    // Nothing is connected yet, so the items name their subscription by its client handle; the
    // connect below creates both on the server.
    items->subscriptionId = subscription->clientHandle;
    items->itemsToCreate.emplace_back(NodeId("Counter.0", 1), 1000.0, 1);
    items->itemsToCreate.back().monitoringParameters.clientHandle = 1;
    connection
        ->send(items, true,
               [](std::shared_ptr<CreateMonitoredItemsRequest>&, std::shared_ptr<CreateMonitoredItemsResponse>&) {
                   return true;
               })
        .get();

    const OperationResult connected = connection->connect(nullptr).get();
    // The first value may be just the item's initial one; waiting for a second shows that changes
    // arrive before measuring begins. A failed connect skips the wait, and the message below tells
    // the two cases apart.
    if (!connected.isGood() || !quarvo::test::waitUntil([&values] { return values.load() >= 2; }, 20s)) {
        state.SkipWithError(connected.isGood() ? "no values" : connected.toString().c_str());
        connection->disconnect(false, true, nullptr).get();
        Utils::closeSdk();
        return;
    }
    // Read only once values flow, so the cost of starting the library, the server and the
    // connection stays out of the figures.
    const std::uint64_t valuesBefore = values.load();
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(5s);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // Processor seconds over wall seconds: 0.05 s used in a 10 s run gives 0.5. Work on several
    // cores adds up, so the figure can pass 100.
    state.counters["cpu_percent"] = benchmark::Counter(100.0 * (processCpuSeconds() - cpuBefore) / wall);
    state.counters["values_per_s"] = benchmark::Counter(static_cast<double>(values.load() - valuesBefore) / wall);
    // The callback refers to the local counter, so the disconnect is waited for before this
    // function returns.
    connection->disconnect(false, true, nullptr).get();
    connection.reset();
    Utils::closeSdk();
}
// Two fixed iterations of 5 s make one window of 10 s; real time is used since the benchmark
// thread itself just sleeps.
BENCHMARK(IdleConnectedClient)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
