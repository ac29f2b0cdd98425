/*
 * Exercises the producing side of the Kafka back end against a mock cluster that the tests can
 * take down and bring back. After Init(false, false) the back end runs its own workers; after
 * Init(false, true) a test calls onStartProcessingThread and so plays the worker itself. In that
 * role it also has to call Poll, because error events and delivery reports are served there,
 * unless a polling thread is configured. What happened is then read from the connection flag, the
 * count of written values and the captured log lines.
 */
#include "support/KafkaTestBackend.h"

#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using quarvo::test::KafkaMockCluster;
using quarvo::test::KafkaTestBackend;
using quarvo::test::LogCapture;
using quarvo::test::waitUntil;

namespace {

// The id's timestamp is the same for every unit, so the counter alone tells units apart. It is
// also added to the source time: counter 5 gives 1700000000005.
TEV::kzl::StorageUnit unitFor(uint32_t variableId, uint64_t counter, double value)
{
    TEV::kzl::StorageUnit unit;
    unit.id.timestamp = 1700000000000;
    unit.id.counter = counter;
    unit.data.clientHandle = variableId;
    unit.data.dataValue.value = TEV::OpcUa::Variant(value);
    unit.data.dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(1700000000000 + counter);
    return unit;
}

class KafkaProducerTest : public ::testing::Test {
protected:
    void SetUp() override { cluster.createTopic("plant", 3); }

    std::shared_ptr<KafkaTestBackend> backend(const std::string& options = "{}")
    {
        auto settings = quarvo::test::kafkaSettings(cluster, options);
        settings.maxWriteInterval = 10;
        auto db = std::make_shared<KafkaTestBackend>(settings);
        db->name(1, "plant", 0, "pump");
        return db;
    }

    // Runs WriteBatch on the test thread, acting as a worker.
    bool write(KafkaTestBackend& db, size_t count, uint64_t firstCounter = 1)
    {
        // A reference, so that a batch made here stays in the back end, where WriteBatch() without
        // arguments finds it. Emptying it at the end keeps the next call from sending the same
        // units again.
        auto& batch = db.testBatch();
        if (!batch) {
            batch = std::make_shared<std::vector<TEV::kzl::StorageUnit>>();
        }
        for (size_t i = 0; i < count; ++i) {
            batch->push_back(unitFor(1, firstCounter + i, static_cast<double>(i)));
        }
        const bool written = db.WriteBatch();
        batch->clear();
        return written;
    }

    KafkaMockCluster cluster;
};

TEST_F(KafkaProducerTest, ConnectionTestReportsTheBrokers)
{
    LogCapture log;
    auto db = backend();
    ASSERT_TRUE(db->Init(false, true));
    EXPECT_EQ(db->getConnecitonState(), TimeSeriesDb::ConnectionState::Connected);
    EXPECT_EQ(db->getLastError(), "");
    bool reported = false;
    for (const auto& line : log.lines()) {
        if (line.text.find("Connected to TSDB") != std::string::npos) {
            reported = true;
            // The match starts after the number of topics, which is left open; the single broker
            // and the line break before its entry are fixed.
            EXPECT_NE(line.text.find("topics and 1 brokers\nBroker: Id = 1, at "), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(db->isConnected()) << "the test's producer state does not stay behind";
}

TEST_F(KafkaProducerTest, UnreachableBrokerFailsTheConnectionTest)
{
    DbSettings settings = quarvo::test::kafkaSettings(cluster);
    settings.port = 1; // nothing listens there
    settings.connectionWaitTimeInSeconds = 1;
    auto db = std::make_shared<KafkaTestBackend>(settings);
    LogCapture log;
    EXPECT_FALSE(db->Init(false, true));
    EXPECT_EQ(db->getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
    EXPECT_FALSE(db->isInitialized());
    const auto critical = log.texts(spdlog::level::critical);
    ASSERT_EQ(critical.size(), 1u) << "the failure is reported once, not per attempt";
    // rfind with position 0 can match at the start only, so this is a prefix test; the text after
    // the bracket comes from the client library and may vary.
    EXPECT_EQ(critical[0].rfind("Failed to connect to Kafka broker at [127.0.0.1:1], error: [", 0), 0u) << critical[0];
    // The client library's own text reaches the status that every reader of the API sees (the connect
    // report or a later error event of the library): no source file or function of it may show there.
    const std::string status = db->getLastError();
    EXPECT_FALSE(status.empty());
    EXPECT_FALSE(std::regex_search(status, std::regex(R"(\.(c|cc|cpp|h|hpp|ipp):[0-9]+| in function )"))) << status;
}

TEST_F(KafkaProducerTest, ErrorEventsOfOneCodeAreLoggedOnceAWindow)
{
    // The client's text of one failure changes from attempt to attempt ("after 2ms in state
    // CONNECT", "1 identical error(s) suppressed"); a broker that stays away must still give one
    // line per kind of error and window, not one per text.
    auto db = backend(R"({"reconnect.backoff.ms": 100, "reconnect.backoff.max.ms": 200})");
    ASSERT_TRUE(db->Init(false, true));
    db->onStartProcessingThread(1);
    ASSERT_TRUE(db->threadConnected());
    LogCapture log;
    cluster.setBrokerDown();
    // Attempts every 100-200 ms: many events within the window.
    const auto until = std::chrono::steady_clock::now() + 8s;
    // A fixed time rather than waitUntil: the point is that no second line appears, and that can
    // only be seen by letting the attempts run on.
    while (std::chrono::steady_clock::now() < until) {
        db->Poll();
        std::this_thread::sleep_for(100ms);
    }
    std::map<std::string, int> byCode;
    for (const auto& line : log.lines()) {
        if (line.text.rfind("RdKafka: error event [", 0) == 0) {
            // The key ends with the first ']', so the text behind it, which differs between
            // attempts, does not split one kind of error into several entries.
            ++byCode[line.text.substr(0, line.text.find(']') + 1)];
        }
    }
    // Without an entry the loop below would check nothing and the test would pass.
    ASSERT_FALSE(byCode.empty()) << "the broker's outage gave no error event";
    for (const auto& [code, lines] : byCode) {
        EXPECT_EQ(lines, 1) << code;
    }
    db->StopThreads();
}

TEST_F(KafkaProducerTest, EachWorkerOwnsItsProducer)
{
    // A new back end runs two workers; "numberOfConnections", else "numberOfThreads", sets their
    // number.
    struct Case {
        const char* options;
        size_t workers;
    };
    for (const Case& c :
         {Case{"{}", 2}, Case{R"({"numberOfThreads": 3})", 3}, Case{R"({"numberOfConnections": 1})", 1}}) {
        SCOPED_TRACE(c.options);
        LogCapture log;
        auto db = backend(c.options);
        ASSERT_TRUE(db->Init(false, false));
        auto count = [&log](const std::string& text) {
            size_t found = 0;
            for (const auto& line : log.lines()) {
                found += line.text == text ? 1 : 0;
            }
            return found;
        };
        // Workers create their callbacks on their own threads, so Init may return earlier. The
        // wait accepts more than expected; the exact count after StopThreads() catches a surplus
        // worker.
        ASSERT_TRUE(waitUntil([&] { return count("KafkaDb: created Event callback handler.") >= c.workers; }));
        db->StopThreads();
        EXPECT_EQ(count("KafkaDb: created Event callback handler."), c.workers);
        EXPECT_EQ(count("KafkaDb: deleted Event callback handler."), c.workers)
            << "each worker releases its own callbacks when it ends";
    }
}

TEST_F(KafkaProducerTest, BrokerOutageClearsTheFlagAndTheConnectionCheckRestoresIt)
{
    auto db = backend(R"({"reconnectInterval": 2000})");
    ASSERT_TRUE(db->Init(false, true));
    db->onStartProcessingThread(1);
    ASSERT_TRUE(db->threadConnected());
    ASSERT_TRUE(write(*db, 10));
    // Poll() belongs in the condition: this thread owns the producer, and the count rises only as
    // its delivery reports are served.
    ASSERT_TRUE(waitUntil([&] {
        db->Poll();
        return db->getTotalNumberOfWrittenValues() == 10;
    }));
    auto* firstProducer = db->findThreadState()->producer.get();

    cluster.setBrokerDown();
    ASSERT_TRUE(waitUntil([&] {
        db->Poll();
        return !db->threadConnected();
    }));
    EXPECT_FALSE(db->isConnected());
    EXPECT_EQ(db->getLastError().rfind("Error: ", 0), 0u) << db->getLastError();
    // Refused while the flag is down, and write() then drops the five units, so they are missing
    // from the final count: 10 before the outage and 5 after the second one make 15.
    EXPECT_FALSE(write(*db, 5, 100));

    // Within the reconnect interval: a metadata probe on the same producer.
    cluster.setBrokerUp();
    ASSERT_TRUE(waitUntil([&] { return db->CheckConnection(true); }));
    EXPECT_EQ(db->findThreadState()->producer.get(), firstProducer);
    EXPECT_EQ(db->getLastError(), "connected");

    // After it: a new producer.
    cluster.setBrokerDown();
    ASSERT_TRUE(waitUntil([&] {
        db->Poll();
        return !db->threadConnected();
    }));
    std::this_thread::sleep_for(2100ms); // the reconnect interval must pass: there is no event for it
    cluster.setBrokerUp();
    ASSERT_TRUE(waitUntil([&] { return db->CheckConnection(true); }));
    EXPECT_NE(db->findThreadState()->producer.get(), firstProducer);
    EXPECT_TRUE(write(*db, 5, 200));
    ASSERT_TRUE(waitUntil([&] {
        db->Poll();
        return db->getTotalNumberOfWrittenValues() == 15;
    }));
    db->onExitProcessingThread();
}

TEST_F(KafkaProducerTest, PollingThreadServesTheDeliveryReports)
{
    auto db = backend(R"({"Producer": {"pollInSeparateThread": true}})");
    ASSERT_TRUE(db->Init(false, true));
    db->onStartProcessingThread(1);
    ASSERT_TRUE(db->findThreadState()->pollThread);
    ASSERT_TRUE(write(*db, 20));
    // No Poll() here, unlike in the tests above: the count can reach 20 only if the polling thread
    // serves the reports.
    EXPECT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 20; }));
    db->onExitProcessingThread();
    EXPECT_EQ(db->findThreadState(), nullptr);
}

} // namespace
