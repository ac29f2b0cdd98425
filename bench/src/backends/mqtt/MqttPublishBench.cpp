// Values per second from the local buffer to Mosquitto at QoS 1, each record deleted only after its
// acknowledgement, with 1 and 4 workers; beside a bare paho client that publishes the same messages
// with the same in-flight window in the same run. The program and the broker it starts share two
// cores.
#include "backends/mqtt/MqttManager.h"
#include "buffer/LocalbufferManager.h"

#include "peers/MosquittoBroker.h"
#include "support/SqliteConfigDbManager.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr size_t valuesPerRound = 50000;
constexpr uint32_t variables = 100;

bool pinToTwoCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    spdlog::set_level(spdlog::level::warn);
    return sched_setaffinity(0, sizeof(cores), &cores) == 0;
}

// Pinned before the broker starts, so that it inherits the two cores; stopped at exit.
quarvo::test::MosquittoBroker& broker()
{
    static const bool pinned = pinToTwoCores();
    (void)pinned;
    static quarvo::test::MosquittoBroker instance;
    return instance;
}

class BenchMqttManager : public MqttManager {
public:
    explicit BenchMqttManager(const DbSettings& settings) : MqttManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
    using TimeSeriesDb::StartQueueProcessing;
    using TimeSeriesDb::StopQueueProcessing;
    using TimeSeriesDb::topicNameGenerationMode;
};

std::vector<TEV::OpcUa::MonitoredItemNotification> items(const std::vector<LoggingVariable>& configured)
{
    std::vector<TEV::OpcUa::MonitoredItemNotification> result(1000);
    for (size_t i = 0; i < result.size(); ++i) {
        result[i].clientHandle = configured[i % variables].id;
        result[i].dataValue.value = static_cast<int>(i);
        result[i].dataValue.sourceTimestamp.now();
        result[i].dataValue.serverTimestamp.now();
    }
    return result;
}

void BM_BackendToMosquitto(benchmark::State& state)
{
    auto& mosquitto = broker();
    quarvo::test::TempFolder folder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    TEV::kzl::LocalBufferSettings bufferSettings;
    // A buffer that commits to disk and the settings of a new back end, as the program runs them.
    bufferSettings.parse(R"({"dbSize": 2, "dbMaxSize": 64})");
    bufferSettings.folderName = folder.file("localStorage");
    if (!buffer->Init(bufferSettings).isGood()) {
        state.SkipWithError("buffer did not open");
        return;
    }
    // The variables and their topics bench/v1 .. bench/v100 come from a configuration database.
    quarvo::test::SqliteConfigDbManager database{"mqtt-bench"};
    Server server;
    server.name = "Plant";
    server.endpointUrl = "opc.tcp://localhost:4840";
    VariableGroup group;
    group.name = "Line";
    std::vector<LoggingVariable> configured(variables);
    if (!database.initialized || !database.manager->AddServer(server, 1) ||
        !database.manager->AddVariableGroup(group)) {
        state.SkipWithError("the configuration database did not open");
        return;
    }
    for (uint32_t index = 0; index < variables; ++index) {
        configured[index].serverId = server.id;
        configured[index].groupId = group.id;
        configured[index].displayName = "v" + std::to_string(index + 1);
    }
    database.manager->AddLoggingVariables(configured);
    DbSettings settings;
    settings.type = "MQTT";
    settings.host = "127.0.0.1";
    settings.port = mosquitto.plainPort();
    settings.userName.clear();
    settings.password.clear();
    settings.json =
        R"({"usePayloadTemplate": true, "topicTemplate": "bench/[VariableDisplayName]", "numberOfThreads": )" +
        std::to_string(state.range(0)) + "}";
    auto backend = std::make_shared<BenchMqttManager>(settings);
    backend->topicNameGenerationMode = DbSettings::NameGenerationMode::UseTemplateOption;
    backend->setLocalBuffer(buffer);
    backend->setConfigManager(database.manager);
    if (!backend->Init(false, false)) {
        state.SkipWithError("the back end did not start");
        return;
    }
    const auto values = items(configured);
    std::vector<TEV::kzl::DataChangeContext> flags(values.size(), TEV::kzl::DataChangeContext{true, nullptr, 0, 0});
    for (auto _ : state) {
        // The buffer is filled while the workers are stopped; the round runs from their start
        // (which includes connecting their clients) to the last acknowledgement.
        state.PauseTiming();
        backend->StopQueueProcessing();
        const uint64_t before = backend->getTotalNumberOfWrittenValues();
        for (size_t stored = 0; stored < valuesPerRound; stored += values.size()) {
            buffer->Write(values, 1, flags);
        }
        state.ResumeTiming();
        backend->StartQueueProcessing();
        while (backend->getTotalNumberOfWrittenValues() < before + valuesPerRound) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * valuesPerRound));
    backend->SetStopFlag();
}

// Counts acknowledgements and keeps the window of unacknowledged messages.
class Acknowledgements : public mqtt::iaction_listener {
public:
    void on_success(const mqtt::token&) override { done(); }
    void on_failure(const mqtt::token&) override { done(); }
    void waitForRoom(uint64_t window)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return pending < window; });
        ++pending;
    }
    void waitForAll()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return pending == 0; });
    }

private:
    void done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --pending;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t pending = 0;
};

void BM_BarePahoClient(benchmark::State& state)
{
    auto& mosquitto = broker();
    mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(mosquitto.plainPort()), "bench-bare-client");
    mqtt::connect_options options;
    options.set_max_inflight(100);
    options.set_clean_session(true);
    client.connect(options)->wait();
    // The same texts the back end sends: topic by variable, the default JSON payload.
    std::vector<std::string> topics;
    for (uint32_t handle = 1; handle <= variables; ++handle) {
        topics.push_back("bench/v" + std::to_string(handle));
    }
    const std::string payload =
        R"({"Value": 17,"SourceTimestamp": "2026-01-02 03:04:05.678","ServerTimestamp": "2026-01-02 03:04:05.678"})";
    Acknowledgements acknowledgements;
    for (auto _ : state) {
        for (size_t index = 0; index < valuesPerRound; ++index) {
            acknowledgements.waitForRoom(100);
            client.publish(topics[index % variables], payload.data(), payload.size(), 1, false, nullptr,
                           acknowledgements);
        }
        acknowledgements.waitForAll();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * valuesPerRound));
    client.disconnect()->wait();
}

BENCHMARK(BM_BarePahoClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackendToMosquitto)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
