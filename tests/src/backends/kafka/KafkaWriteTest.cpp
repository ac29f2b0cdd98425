/*
 * Follows values from the local buffer through the back end's workers to the topics of a mock
 * Kafka cluster, and checks that none is lost unnoticed. A worker reads a batch, which marks its
 * records as in progress, and queues one message per record with its producer. A confirmed
 * delivery completes the record, which then leaves the buffer; a failed delivery or a stopped
 * producer gives it back for another attempt. The tests compare the records left in the buffer,
 * the back end's counters, its log lines and the messages read back from the topic.
 */
#include "support/KafkaTestBackend.h"
#include "support/KafkaTopicReader.h"

#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/SqliteConfigDbManager.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include "core/Helper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using quarvo::test::baseTime;
using quarvo::test::KafkaMockCluster;
using quarvo::test::KafkaTestBackend;
using quarvo::test::LogCapture;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;
using TEV::kzl::LocalbufferManager;

namespace {

// A value of variable `variable` whose payload names both: variable * 100000 + sequence.
TEV::OpcUa::MonitoredItemNotification counted(uint32_t variable, int32_t sequence, bool withSourceTime)
{
    TEV::OpcUa::MonitoredItemNotification item;
    item.clientHandle = variable;
    // Sequences have to stay below 100000 to be recovered by division and remainder: variable 3
    // with sequence 12 gives 300012.
    item.dataValue.value = TEV::OpcUa::Variant(static_cast<int32_t>(variable * 100000 + sequence));
    // Server times have odd offsets and source times even ones, so a message's timestamp shows
    // which of the two was used: sequence 3 gives baseTime + 7 or baseTime + 6.
    item.dataValue.serverTimestamp.fromMillisecondsSinceUnixEpoch(baseTime + 2 * sequence + 1);
    if (withSourceTime) {
        item.dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(baseTime + 2 * sequence);
    }
    return item;
}

class KafkaWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster.createTopic("plant", 3);
        buffer = LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    }

    std::shared_ptr<KafkaTestBackend> backend(const std::string& options = "{}", uint32_t batchSize = 100)
    {
        auto settings = quarvo::test::kafkaSettings(cluster, options);
        settings.numberOfValuesInWriteBatch = batchSize;
        settings.maxWriteInterval = 10;
        auto db = std::make_shared<KafkaTestBackend>(settings);
        db->setLocalBuffer(buffer);
        for (uint32_t variable = 1; variable <= 10; ++variable) {
            // Variable 10 has no key.
            db->name(variable, "plant", static_cast<int32_t>(variable % 3),
                     variable == 10 ? std::string() : "k" + std::to_string(variable));
        }
        return db;
    }

    // `count` values spread over variables 1..10; every second one without a source time.
    void store(size_t count, int32_t firstSequence = 0)
    {
        std::vector<TEV::OpcUa::MonitoredItemNotification> items;
        for (size_t i = 0; i < count; ++i) {
            const int32_t sequence = firstSequence + static_cast<int32_t>(i);
            // Sequence 12 belongs to variable 3 and has a source time; sequence 13 belongs to
            // variable 4 and has none. As the last digit decides both, the variables with even
            // numbers are those without a source time.
            items.push_back(counted(1 + sequence % 10, sequence, sequence % 2 == 0));
        }
        auto flags = quarvo::test::contexts(count);
        ASSERT_TRUE(buffer->Write(items, 7, flags).isGood());
    }

    // Records in progress count too, so 0 means that each record was completed, not merely read.
    int64_t records() { return buffer->getStats().numberOfRecords; }

    TempFolder folder;
    std::shared_ptr<LocalbufferManager> buffer;
    KafkaMockCluster cluster;
};

TEST_F(KafkaWriteTest, EveryValueBecomesOneMessageAndOneCompletion)
{
    for (const bool useKeys : {true, false}) {
        SCOPED_TRACE(useKeys ? "keys" : "no keys");
        KafkaMockCluster local;
        local.createTopic("plant", 3);
        // Both rounds store sequences 0 to 499 in the same buffer. The wait for an empty buffer
        // keeps the first round's records out of the second, and the new cluster does the same for
        // its messages.
        store(500);
        auto settings = quarvo::test::kafkaSettings(local, useKeys ? "{}" : R"({"useKeyInMessages": false})");
        settings.numberOfValuesInWriteBatch = 100;
        settings.maxWriteInterval = 10;
        auto db = std::make_shared<KafkaTestBackend>(settings);
        db->setLocalBuffer(buffer);
        for (uint32_t variable = 1; variable <= 10; ++variable) {
            db->name(variable, "plant", static_cast<int32_t>(variable % 3),
                     variable == 10 ? std::string() : "k" + std::to_string(variable));
        }
        ASSERT_TRUE(db->Init(false, false));
        // Completion shows in two places, the counter and the buffer, which need not change at the
        // same moment, so both are awaited.
        ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 500 && records() == 0; }, 30s))
            << db->getTotalNumberOfWrittenValues() << " written, " << records() << " left";
        db->StopThreads();

        const auto messages = quarvo::test::readTopic(local.bootstrapServers(), "plant", 3);
        ASSERT_EQ(messages.size(), 500u);
        std::set<int32_t> sequences;
        for (const auto& message : messages) {
            const int32_t number = std::stoi(message.payload);
            // Undoes counted(): 300012 is variable 3 and sequence 12, expected on partition 0 at
            // baseTime + 24; 400013 is variable 4 and sequence 13, expected on partition 1 at
            // baseTime + 27.
            const uint32_t variable = number / 100000;
            const int32_t sequence = number % 100000;
            sequences.insert(sequence);
            EXPECT_EQ(message.partition, static_cast<int32_t>(variable % 3)) << number;
            const bool keyExpected = useKeys && variable != 10;
            EXPECT_EQ(message.hasKey, keyExpected) << number;
            if (keyExpected) {
                EXPECT_EQ(message.key, "k" + std::to_string(variable));
            }
            EXPECT_EQ(message.timestamp, baseTime + 2 * sequence + (sequence % 2 == 0 ? 0 : 1)) << number;
        }
        EXPECT_EQ(sequences.size(), 500u);
    }
}

TEST_F(KafkaWriteTest, OnlyRecordsOfDeletedVariablesAreCompletedUnsentAndCountedLost)
{
    cluster.createTopic(TimeSeriesDb::unknownTopicName, 1);
    quarvo::test::SqliteConfigDbManager database{"kafka-deleted"};
    ASSERT_TRUE(database.initialized);
    // Variables the database has, in a group it lacks: they cannot be named, but they are not
    // deleted. The last one is not among those the test names itself (1 to 10).
    std::vector<LoggingVariable> orphans(11);
    for (auto& orphan : orphans) {
        orphan.serverId = 1;
        orphan.groupId = 777;
    }
    ASSERT_TRUE(database.manager->AddLoggingVariables(orphans));
    const uint32_t orphanId = orphans.back().id;
    // The id must lie above 10, because backend() names variables 1 to 10 itself, and must differ
    // from 42, which stands for the deleted variable and so has to be absent from the database.
    ASSERT_GT(orphanId, 10u);
    ASSERT_NE(orphanId, 42u);
    LogCapture log;
    std::vector<TEV::OpcUa::MonitoredItemNotification> items{counted(1, 0, true), counted(42, 1, true),
                                                             counted(42, 2, true), counted(2, 3, true),
                                                             counted(orphanId, 4, true)};
    auto flags = quarvo::test::contexts(items.size());
    ASSERT_TRUE(buffer->Write(items, 7, flags).isGood());
    auto db = backend();
    db->setConfigManager(database.manager);
    ASSERT_TRUE(db->Init(false, false));
    // The buffer empties for all five records, but only three are written: those of variables 1
    // and 2 and of the orphan. The two records of variable 42 are completed without a message.
    ASSERT_TRUE(waitUntil([&] { return records() == 0 && db->getTotalNumberOfWrittenValues() == 3; }));
    db->StopThreads();
    std::string lines;
    size_t dropLines = 0;
    for (const auto& line : log.lines()) {
        lines += line.text + "\n";
        dropLines += line.text.find("values of deleted variables not sent and counted as lost") != std::string::npos;
    }
    EXPECT_EQ(db->getTotalNumberOfWrittenValues(), 3u) << lines;
    EXPECT_EQ(db->getNumberOfLostValues(), 2u) << "orphan " << orphanId << "\n" << lines;
    EXPECT_GE(dropLines, 1u) << lines;
    EXPECT_EQ(quarvo::test::readTopic(cluster.bootstrapServers(), "plant", 3).size(), 2u);
    EXPECT_EQ(quarvo::test::readTopic(cluster.bootstrapServers(), TimeSeriesDb::unknownTopicName, 1).size(), 1u);
}

TEST_F(KafkaWriteTest, InjectedProduceErrorsLoseNothing)
{
    struct Case {
        const char* name;
        int errorCode;
        const char* options;
        bool releasedAndResent;
    };
    const std::vector<Case> cases{
        // NOT_LEADER_FOR_PARTITION: the client retries the request itself.
        {"retriable", 6, "{}", false},
        // MESSAGE_TOO_LARGE: a permanent error; the delivery fails and the record is sent again.
        {"failed delivery", 10, "{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KafkaMockCluster local;
        local.createTopic("plant", 3);
        store(30);
        auto settings = quarvo::test::kafkaSettings(local, c.options);
        settings.numberOfValuesInWriteBatch = 30;
        settings.maxWriteInterval = 10;
        auto db = std::make_shared<KafkaTestBackend>(settings);
        db->setLocalBuffer(buffer);
        for (uint32_t variable = 1; variable <= 10; ++variable) {
            db->name(variable, "plant", 0, "k");
        }
        // Set before Init starts the workers, so that the first produce request meets the error.
        local.failProduceRequests(1, c.errorCode);
        LogCapture log;
        ASSERT_TRUE(db->Init(false, false));
        ASSERT_TRUE(waitUntil([&] { return records() == 0; }, 30s));
        db->StopThreads();
        const auto messages = quarvo::test::readTopic(local.bootstrapServers(), "plant", 1);
        std::set<std::string> payloads;
        for (const auto& message : messages) {
            payloads.insert(message.payload);
        }
        EXPECT_EQ(payloads.size(), 30u);
        EXPECT_EQ(messages.size(), 30u) << "the failed request stored nothing, so nothing arrives twice";
        bool failureLogged = false;
        for (const auto& text : log.texts(spdlog::level::err)) {
            failureLogged = failureLogged || text.rfind("KafkaDb: failed to deliver data with timestamp", 0) == 0;
        }
        // Only the permanent error reaches the back end as a failed delivery; the retried request
        // leaves no such line.
        EXPECT_EQ(failureLogged, c.releasedAndResent);
    }
}

TEST_F(KafkaWriteTest, FullQueueIsWaitedForAndEveryValueDelivered)
{
    LogCapture log;
    store(200);
    // A batch may hold 200 values while the queue takes 5 messages, so writing one batch has to
    // wait for deliveries along the way.
    auto db = backend(R"({"Producer": {"queue.buffering.max.messages": 5}})", 200);
    ASSERT_TRUE(db->Init(false, false));
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }, 30s));
    db->StopThreads();
    const auto warnings = log.texts(spdlog::level::warn);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& text) {
        return text.rfind("KafkaDb: the internal queue is full (has ", 0) == 0;
    }));
    const auto infos = log.texts(spdlog::level::info);
    // This line shows that the wait itself served delivery reports, which is what makes room in
    // the queue.
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& text) {
        return text.rfind("KafkaDb: during polling served ", 0) == 0;
    }));
    EXPECT_EQ(quarvo::test::readTopic(cluster.bootstrapServers(), "plant", 3).size(), 200u);
}

// A broker that stays connected but stops answering keeps the producer's queue full for as long as
// it lasts: the wait is logged once and then counted per window of the repeated lines, not once or
// twice a second; the values wait in the buffer and all arrive once the broker answers again.
TEST_F(KafkaWriteTest, AHungBrokersFullQueueIsLoggedOnceAWindowAndLosesNoValue)
{
    constexpr auto window = 5s;
    LogCapture log;
    auto db = backend(R"({"Producer": {"queue.buffering.max.messages": 5}})", 50);
    db->setRepeatWindow(window);
    ASSERT_TRUE(db->Init(false, false));
    // One value through first: the producer is connected before the broker hangs.
    store(1);
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }, 30s));
    // Ten minutes, longer than the waits that follow until the broker is restarted, so nothing is
    // confirmed in the meantime.
    cluster.setBrokerRoundTrip(600000);
    // Continues the numbering after the single value 0, so the sequences 0 to 50 are distinct.
    store(50, 1);

    const auto linesStartingWith = [&](spdlog::level::level_enum level, const std::string& start) {
        size_t count = 0;
        for (const auto& text : log.texts(level)) {
            count += text.rfind(start, 0) == 0 ? 1 : 0;
        }
        return count;
    };
    const auto fullQueueLines = [&] {
        // The opening bracket matters: the summary line starts with the same words but goes on
        // with ", waiting: ", and is counted on its own.
        return linesStartingWith(spdlog::level::warn, "KafkaDb: the internal queue is full (has ");
    };
    const auto pollingLines = [&] { return linesStartingWith(spdlog::level::info, "KafkaDb: during polling served "); };
    const auto summaries = [&] {
        return linesStartingWith(spdlog::level::warn, "KafkaDb: the internal queue is full, waiting: ");
    };
    ASSERT_TRUE(waitUntil([&] { return fullQueueLines() >= 1; }, 30s));
    const auto firstLine = std::chrono::steady_clock::now();
    // Three windows of a hung broker at least; without the summary, two lines a second.
    const bool summarised = waitUntil([&] { return summaries() >= 3; }, 60s);
    const auto hungFor = std::chrono::steady_clock::now() - firstLine;
    // One line is allowed for each window begun: 16 s with windows of 5 s give 1 + 3 = 4.
    const size_t windows = 1 + static_cast<size_t>(hungFor / window);
    EXPECT_TRUE(summarised) << fullQueueLines() << " lines in "
                            << std::chrono::duration_cast<std::chrono::seconds>(hungFor).count() << " s";
    EXPECT_LE(fullQueueLines(), windows);
    EXPECT_LE(pollingLines(), windows);
    EXPECT_EQ(records(), 50) << "the values queued and the values the queue refused wait in the buffer";

    // The broker answers again: every value arrives, once the requests of the hung connection are
    // given up.
    cluster.setBrokerRoundTrip(0);
    // Going down and up again breaks the old connection, whose requests would otherwise still wait
    // for their ten-minute answers.
    cluster.setBrokerDown();
    cluster.setBrokerUp();
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }, 120s)) << records() << " records left";
    db->StopThreads();
    EXPECT_GE(linesStartingWith(spdlog::level::info, "KafkaDb: the internal queue takes messages again after "), 1u);
    std::set<int32_t> sequences;
    for (const auto& message : quarvo::test::readTopic(cluster.bootstrapServers(), "plant", 3)) {
        sequences.insert(std::stoi(message.payload) % 100000);
    }
    // 51 distinct sequences with 50 as the largest are exactly 0 to 50. A repeated delivery would
    // not fail here, as the set merges it.
    EXPECT_EQ(sequences.size(), 51u);
    EXPECT_EQ(*sequences.rbegin(), 50);
}

TEST_F(KafkaWriteTest, StopFlagEndsTheFullQueueWaitWithinItsBound)
{
    store(50);
    auto db = backend(R"({"Producer": {"queue.buffering.max.messages": 5, "flushTimeout": 1000}})", 50);
    // This thread takes the worker's part, so that the test decides when a batch is read and when
    // the producer ends.
    ASSERT_TRUE(db->Init(false, true));
    db->onStartProcessingThread(1);
    ASSERT_TRUE(db->threadConnected());
    cluster.setBrokerRoundTrip(5000); // nothing drains the queue for now

    auto& batch = db->testBatch();
    std::atomic<bool> cancel{false};
    // Claims all 50 records; until they are completed or released, another ReadBatch does not
    // return them.
    ASSERT_TRUE(buffer->ReadBatch(50, 0, batch, cancel).isGood());
    ASSERT_EQ(batch->size(), 50u);
    // The flag has to come from a second thread, as WriteBatch blocks this one. The 300 ms give it
    // time to fill the queue first.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        db->SetStopFlag();
    });
    const auto start = std::chrono::steady_clock::now();
    db->WriteBatch();
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, 3s) << "one wait is bounded by the larger of flushTimeout and 1000 ms and ends on the stop flag";
    // Ending the producer gives the records still queued or in flight back to the buffer, so it
    // has to come before the read below.
    db->onExitProcessingThread();
    EXPECT_EQ(records(), 50);
    std::atomic<bool> none{false};
    LocalbufferManager::UnitsPtr again;
    ASSERT_TRUE(buffer->ReadBatch(100, 0, again, none).isGood());
    EXPECT_EQ(again->size(), 50u) << "every record went back to the buffer, none stays in progress";
}

TEST_F(KafkaWriteTest, StoppingAProducerReleasesOnlyItsOwnRecords)
{
    store(20);
    auto db = backend(R"({"Producer": {"flushTimeout": 1000}})", 10);
    ASSERT_TRUE(db->Init(false, true));

    // Two workers, each with its own producer and its own batch of 10 records in flight; the broker
    // turns slow once both are connected, so that nothing is confirmed while the test runs.
    std::atomic<bool> slow{false};
    // The order is fixed: connect while the broker still answers quickly, report it, wait for the
    // slow broker, then claim and send ten records. Each ReadBatch marks what it takes, so the two
    // workers get different records.
    auto runWorker = [&](KafkaTestBackend& backend, std::atomic<bool>& connected) {
        backend.onStartProcessingThread(1);
        connected = true;
        EXPECT_TRUE(waitUntil([&] { return slow.load(); }));
        LocalbufferManager::UnitsPtr batch;
        std::atomic<bool> cancel{false};
        EXPECT_TRUE(buffer->ReadBatch(10, 0, batch, cancel).isGood());
        EXPECT_EQ(batch->size(), 10u);
        EXPECT_TRUE(backend.WriteBatch(*batch));
    };
    std::atomic<bool> otherConnected{false};
    std::atomic<bool> otherWrote{false};
    std::atomic<bool> otherMayStop{false};
    std::thread other([&] {
        runWorker(*db, otherConnected);
        otherWrote = true;
        // Keeps this worker's producer alive, with its ten records in flight, until the test
        // thread has looked at the buffer.
        while (!otherMayStop) {
            std::this_thread::sleep_for(1ms);
        }
        db->onExitProcessingThread();
    });
    ASSERT_TRUE(waitUntil([&] { return otherConnected.load(); }));
    std::atomic<bool> connected{false};
    // Needs a thread of its own, since the test thread is busy in runWorker and waits there for
    // the slow flag. The other worker is already connected at this point, so only this one's flag
    // is awaited.
    std::thread slowDown([&] {
        waitUntil([&] { return connected.load(); });
        cluster.setBrokerRoundTrip(5000);
        slow = true;
    });
    runWorker(*db, connected);
    slowDown.join();
    ASSERT_TRUE(waitUntil([&] { return otherWrote.load(); }));
    // The flushTimeout of 1000 ms runs out before the broker's answer after 5000 ms, so the ten
    // records are released, not completed.
    db->onExitProcessingThread();

    // This worker's ten records are back; the other worker's are still on their way.
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr released;
    // Asks for up to 100 records but gets ten, because the other ten are still marked as in
    // progress.
    ASSERT_TRUE(buffer->ReadBatch(100, 0, released, cancel).isGood());
    EXPECT_EQ(released->size(), 10u);
    // Undoes the reading just done; otherwise the last ReadBatch would find only the other
    // worker's ten records.
    ASSERT_TRUE(buffer->CancelReadBatch(released).isGood());
    otherMayStop = true;
    other.join();
    LocalbufferManager::UnitsPtr all;
    ASSERT_TRUE(buffer->ReadBatch(100, 0, all, cancel).isGood());
    EXPECT_EQ(all->size(), 20u);
}

// A back end whose payload for one variable cannot be converted.
class UnconvertibleBackend : public KafkaTestBackend {
public:
    using KafkaTestBackend::KafkaTestBackend;
    std::string composeMessagePayload(const TEV::kzl::StorageUnit& unit, const MessageNames& names) override
    {
        if (unit.data.clientHandle == 3) {
            throw TEV::OpcUa::Variant::ConversionException("no number");
        }
        return KafkaTestBackend::composeMessagePayload(unit, names);
    }
};

TEST_F(KafkaWriteTest, UnconvertibleValueIsGivenUpOnceAndTheBatchGoesOn)
{
    TempFolder workFolder;
    const auto previous = std::filesystem::current_path();
    // The file of rejected values is written to a path relative to the current directory, so the
    // test moves into a folder of its own.
    std::filesystem::current_path(workFolder.path().string());
    store(20);
    auto settings = quarvo::test::kafkaSettings(cluster);
    settings.numberOfValuesInWriteBatch = 20;
    settings.maxWriteInterval = 10;
    auto db = std::make_shared<UnconvertibleBackend>(settings);
    db->setLocalBuffer(buffer);
    for (uint32_t variable = 1; variable <= 10; ++variable) {
        db->name(variable, "plant", 0, "k");
    }
    ASSERT_TRUE(db->Init(false, false));
    // Asserted only after the directory is restored: a failure at this place would leave later
    // tests in a folder that is removed. The workers are stopped before that, as they may still
    // write there.
    const bool emptied = waitUntil([&] { return records() == 0; });
    db->StopThreads();
    std::filesystem::current_path(previous);
    ASSERT_TRUE(emptied);
    // Of the sequences 0 to 19, 2 and 12 belong to variable 3; these two are lost and the other 18
    // are sent.
    EXPECT_EQ(db->getTotalNumberOfWrittenValues(), 18u);
    EXPECT_EQ(db->getNumberOfLostValues(), 2u);
    EXPECT_EQ(db->getNumberOfFailedWrites(), 0u);
    std::string rejected;
    TEV::kzl::Helper::readFileToString(workFolder.file("data/Rejected values.txt"), rejected);
    EXPECT_EQ(std::count(rejected.begin(), rejected.end(), '\n'), 2);
    EXPECT_EQ(quarvo::test::readTopic(cluster.bootstrapServers(), "plant", 1).size(), 18u);
}

// The broker goes away for a while (30 s, or QUARVO_KAFKA_OUTAGE_MINUTES minutes) while values keep
// arriving; deliveries time out during it and are sent again. Every value must arrive.
TEST_F(KafkaWriteTest, OutageLosesNoValue)
{
    std::chrono::milliseconds outage = 30s;
    if (const char* minutes = std::getenv("QUARVO_KAFKA_OUTAGE_MINUTES")) {
        // atoi gives 0 for text that is no number, which makes the outage zero minutes long.
        outage = std::chrono::minutes(std::atoi(minutes));
    }
    LogCapture log;
    // The message time-out of 3 s is far shorter than the default outage of 30 s, so messages on
    // their way when the broker goes have to fail and be sent again.
    auto db = backend(R"({"reconnectInterval": 2000, "message.timeout.ms": 3000,
        "Producer": {"flushTimeout": 3000}})",
                      50);
    ASSERT_TRUE(db->Init(false, false));

    std::atomic<bool> writing{true};
    std::atomic<int32_t> produced{0};
    std::thread writer([&] {
        while (writing) {
            const int32_t first = produced;
            std::vector<TEV::OpcUa::MonitoredItemNotification> items;
            items.reserve(10);
            for (int32_t i = 0; i < 10; ++i) {
                items.push_back(counted(1 + (first + i) % 10, first + i, true));
            }
            auto flags = quarvo::test::contexts(items.size());
            if (buffer->Write(items, 7, flags).isGood()) {
                // Counts stored batches only. After a failed Write the same numbers are tried
                // again, so 0 to produced - 1 have no gap when they are checked at the end.
                produced += 10;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() >= 200; }, 30s));
    // A slow broker first, so that messages are on their way when it goes: their deliveries time
    // out during the outage and they are sent again.
    cluster.setBrokerRoundTrip(1500);
    const uint64_t beforeSlow = db->getTotalNumberOfWrittenValues();
    // The writer has to run 200 values ahead of the count taken when the broker turned slow, which
    // leaves time for messages to get under way.
    ASSERT_TRUE(waitUntil([&] { return produced > static_cast<int32_t>(beforeSlow) + 200; }, 30s));
    cluster.setBrokerDown();
    const auto downSince = std::chrono::steady_clock::now();
    // Values keep arriving and stay in the buffer while the broker is away.
    while (std::chrono::steady_clock::now() - downSince < outage) {
        std::this_thread::sleep_for(100ms);
    }
    cluster.setBrokerRoundTrip(0);
    cluster.setBrokerUp();
    const uint64_t writtenAtRestart = db->getTotalNumberOfWrittenValues();
    // More than 100 new deliveries while the writer still runs show that the back end recovered by
    // itself, before the remaining records are drained.
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() > writtenAtRestart + 100; }, 60s));
    writing = false;
    writer.join();
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }, 120s)) << records() << " records left";
    db->StopThreads();

    const auto messages = quarvo::test::readTopic(cluster.bootstrapServers(), "plant", 3);
    std::map<int32_t, int> arrivals;
    for (const auto& message : messages) {
        ++arrivals[std::stoi(message.payload) % 100000];
    }
    size_t duplicates = 0;
    for (int32_t sequence = 0; sequence < produced; ++sequence) {
        // operator[] creates a missing entry with 0, so a lost value fails here. More than one
        // arrival is allowed and counted as a duplicate.
        ASSERT_GE(arrivals[sequence], 1) << "value " << sequence << " was lost";
        duplicates += arrivals[sequence] - 1;
    }
    size_t failedDeliveries = 0;
    for (const auto& text : log.texts(spdlog::level::err)) {
        failedDeliveries += text.rfind("KafkaDb: failed to deliver data", 0) == 0 ? 1 : 0;
    }
    std::cout << "Kafka outage of " << outage.count() << " ms: " << produced << " values, " << messages.size()
              << " messages, " << failedDeliveries << " failed deliveries sent again, " << duplicates << " duplicates"
              << std::endl;
    // Holds even if the topic has duplicates: a message that the broker stored but confirmed too
    // late is sent again, yet its value is counted once.
    EXPECT_EQ(db->getTotalNumberOfWrittenValues(), static_cast<uint64_t>(produced.load()))
        << "every value has exactly one delivery the broker confirmed";
    EXPECT_LE(duplicates, failedDeliveries) << "a duplicate comes only from a message reported undelivered";
    EXPECT_GT(failedDeliveries, 0u) << "the outage caught messages on their way";
}

} // namespace
