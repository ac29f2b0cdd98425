// Values per second from the local buffer through the Kafka back end to librdkafka's mock cluster,
// each confirmed by its delivery report, beside a bare librdkafka producer sending the same
// messages in the same run. Run pinned to two cores: taskset -c 0,1 bench_src_backends_kafka
#include "support/KafkaTestBackend.h"
#include "support/BufferTestSupport.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

namespace {

// Must stay a multiple of 10,000: BM_KafkaBackEnd cuts the items into slices of exactly that size
// without clamping the last one, so 205,000 would read past the end of the vector.
constexpr size_t valueCount = 200000;

std::vector<TEV::OpcUa::MonitoredItemNotification> values(size_t count)
{
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(count);
    for (size_t i = 0; i < count; ++i) {
        // Handles run from 1 to 100 and start over: item 0 has 1, item 99 has 100, item 100 has 1
        // again. The back-end benchmark names exactly these hundred variables, so widening the
        // range means widening its naming loop too.
        items[i].clientHandle = 1 + static_cast<uint32_t>(i % 100);
        items[i].dataValue.value = TEV::OpcUa::Variant(static_cast<double>(i) * 0.5);
        items[i].dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(1714557600000 + static_cast<int64_t>(i));
    }
    return items;
}

// Argument: workers (a new back end runs two).
void BM_KafkaBackEnd(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);
    const int workers = static_cast<int>(state.range(0));
    // The cluster, the folder and the buffer live through all iterations. Locals are destroyed in
    // reverse order, so the buffer handle is released before its folder and the cluster goes last.
    quarvo::test::KafkaMockCluster cluster;
    cluster.createTopic("bench", 4);
    quarvo::test::TempFolder folder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    if (!buffer->Init(quarvo::test::bufferSettings(folder, R"({"dbSize": 64, "dbMaxSize": 1024})")).isGood()) {
        state.SkipWithError("buffer");
        return;
    }
    const auto items = values(valueCount);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t first = 0; first < items.size(); first += 10000) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> part(items.begin() + first,
                                                                    items.begin() + first + 10000);
            auto flags = quarvo::test::contexts(part.size());
            buffer->Write(part, 7, flags);
        }
        // The settings of a new back end (1,000 values per batch, 1,000 ms write interval) and a
        // buffer that commits to disk, as the program runs them.
        auto settings = quarvo::test::kafkaSettings(cluster, "{\"numberOfThreads\": " + std::to_string(workers) + "}");
        // Each iteration needs its own back end, because the wait below compares the counter of
        // written values with valueCount itself and not with an earlier reading.
        auto db = std::make_shared<quarvo::test::KafkaTestBackend>(settings);
        db->setLocalBuffer(buffer);
        for (uint32_t variable = 1; variable <= 100; ++variable) {
            // Variable 5 goes to partition 1 under the name v5. BM_BareProducer derives the same
            // partition and key from the client handle, so change both together or the two rates
            // no longer compare.
            db->name(variable, "bench", static_cast<int32_t>(variable % 4), "v" + std::to_string(variable));
        }
        state.ResumeTiming();
        // Timed on purpose: the measured span covers starting the back end as well as draining the
        // buffer.
        db->Init(false, false);
        while (db->getTotalNumberOfWrittenValues() < valueCount) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.PauseTiming();
        db->StopThreads();
        db.reset();
        // The timer has to be running again when the iteration ends, since the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * valueCount));
}
// Wall-clock time is what counts here, as the benchmark thread mostly sleeps while other threads
// do the work.
BENCHMARK(BM_KafkaBackEnd)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class CountingReports : public RdKafka::DeliveryReportCb {
public:
    void dr_cb(RdKafka::Message& message) override
    {
        // A message that failed also gets a report; leaving it out of the count is what lets the
        // comparison after the flush notice it.
        if (message.status() == RdKafka::Message::MSG_STATUS_PERSISTED) {
            ++delivered;
        }
    }
    std::atomic<uint64_t> delivered{0};
};

// The same messages (topic, partition, key, timestamp, value text) straight into librdkafka.
void BM_BareProducer(benchmark::State& state)
{
    quarvo::test::KafkaMockCluster cluster;
    cluster.createTopic("bench", 4);
    // Declared before the producer and therefore destroyed after it: the configuration keeps only
    // a pointer to this object.
    CountingReports reports;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string error;
    conf->set("bootstrap.servers", cluster.bootstrapServers(), error);
    conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&reports), error);
    conf->set("batch.num.messages", "1000", error);
    conf->set("queue.buffering.max.ms", "5", error);
    std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), error));
    const auto items = values(valueCount);
    for (auto _ : state) {
        reports.delivered = 0;
        for (const auto& item : items) {
            const std::string key = "v" + std::to_string(item.clientHandle);
            std::string payload = item.dataValue.value.toString(256);
            // RK_MSG_COPY makes librdkafka take its own copy, so key and payload may die at the
            // end of each turn. A full queue retries the same message after serving reports for up
            // to 1 ms; another error leaves the loop, and the message is then missing from the
            // delivered count.
            while (producer->produce("bench", static_cast<int32_t>(item.clientHandle % 4),
                                     RdKafka::Producer::RK_MSG_COPY, payload.data(), payload.size(), key.data(),
                                     key.size(), item.dataValue.sourceTimestamp.toMillisecondsSinceUnixEpoch(),
                                     nullptr) == RdKafka::ERR__QUEUE_FULL) {
                producer->poll(1);
            }
            // Serves waiting delivery reports without blocking. Messages whose reports have not
            // been served still occupy the producer's queue.
            producer->poll(0);
        }
        // Waits up to 60 seconds for outstanding messages and serves their reports, so the last
        // confirmations fall inside the measured time.
        producer->flush(60000);
        if (reports.delivered != valueCount) {
            state.SkipWithError("not every message was delivered");
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * valueCount));
}
BENCHMARK(BM_BareProducer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
