/*
 * Drives the MQTT back end against a broker process that goes away and comes back, and checks what
 * a subscriber on that broker receives. Both tests take the same path: values go into a local
 * buffer, the initialised back end publishes them from there, and the subscriber's lines, a topic
 * and a payload, are compared with the values written. The variables enter a configuration
 * database first, because their ids serve as client handles and their display names make the
 * topics. The subscription has to stand before the first value is written, and the subscriber's
 * session has to outlive the outage.
 */
#include "MqttTestSupport.h"

#include "support/BufferTestSupport.h"
#include "support/SqliteConfigDbManager.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

using quarvo::test::MosquittoBroker;
using quarvo::test::MosquittoSubscriber;
using quarvo::test::waitUntil;
using TEV::kzl::LocalbufferManager;

namespace {

// How long the broker stays away: 30 s, or the seconds of QUARVO_MQTT_OUTAGE_SECONDS.
std::chrono::seconds outageLength()
{
    // Text that is not a number makes atoi return 0, so the broker then comes back at once.
    const char* text = std::getenv("QUARVO_MQTT_OUTAGE_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::atoi(text) : 30);
}

TEST(MqttOutageTest, EveryValueArrivesAcrossABrokerOutage)
{
    constexpr uint32_t variables = 10;
    MosquittoBroker::Options options;
    // Belongs with the subscriber's "-c" and its fixed client id: if the broker forgot the session
    // at its restart, messages published before the subscriber has reconnected would be lost to
    // it, and the test would blame the back end.
    options.persistence = true;
    MosquittoBroker broker(options);
    // A client id of this process: a persistent session of another test's checker is never taken over.
    MosquittoSubscriber subscriber(
        broker.plainPort(), {"-t", "outage/#", "-q", "1", "-c", "-i", "quarvo-checker-" + std::to_string(::getpid())});
    ASSERT_TRUE(subscriber.waitSubscribed());

    // The variables and their topics come from a configuration database, as in the program.
    quarvo::test::SqliteConfigDbManager database{"mqtt-outage"};
    ASSERT_TRUE(database.initialized) << database.manager->getInitErrorMessage();
    std::vector<LoggingVariable> configured(variables);
    for (uint32_t index = 0; index < variables; ++index) {
        configured[index].displayName = "v" + std::to_string(index + 1);
    }
    // The collector uses the ids in `configured` as client handles, so this has to come before the
    // first write.
    ASSERT_TRUE(database.addPlantVariables(configured));

    quarvo::test::TempFolder folder;
    auto buffer = LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    auto db = quarvo::test::mqttBackend(
        broker.plainPort(),
        R"({"minRetryInterval":1,"maxRetryInterval":2,"topicTemplate":"outage/[VariableDisplayName]"})");
    db->topicNameGenerationMode = DbSettings::NameGenerationMode::UseTemplateOption;
    db->settings.maxWriteInterval = 100;
    db->settings.numberOfValuesInWriteBatch = 100;
    db->setLocalBuffer(buffer);
    db->setConfigManager(database.manager);
    // No call below writes a batch: from here on the back end takes the records from the buffer by
    // itself, so buffer, configuration and write settings are given to it beforehand.
    ASSERT_TRUE(db->Init(false, false));

    // Ten counting variables, one value each every 50 ms, for as long as the test runs.
    // A joining thread: the collector also ends with the test when a broker restart throws.
    std::atomic<int32_t> written{0};
    // All variables get the same count in a round, so a topic and a count together name exactly
    // one value. Gaps and duplicates can then be found without a list of what was sent.
    std::jthread collector([&](std::stop_token stop) {
        for (int32_t count = 1; !stop.stop_requested(); ++count) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> items(variables);
            for (uint32_t index = 0; index < variables; ++index) {
                items[index].clientHandle = configured[index].id;
                items[index].dataValue.value = count;
                items[index].dataValue.sourceTimestamp.now();
            }
            auto flags = quarvo::test::contexts(variables);
            EXPECT_TRUE(buffer->Write(items, 7, flags).isGood());
            // Set after the write has returned, so the number never runs ahead of the buffer.
            written = count;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // Twenty lines are two rounds of ten variables: values demonstrably flow before the broker
    // goes.
    EXPECT_TRUE(waitUntil([&] { return subscriber.lines().size() >= 20; }, std::chrono::seconds(30)));
    broker.stop();
    // The collector keeps writing meanwhile. At 50 ms a round, 30 s add up to nearly 600 rounds,
    // or 6000 values, for the buffer to hold.
    std::this_thread::sleep_for(outageLength());
    broker.start();
    const int32_t afterRestart = written.load();
    // Forty more rounds take at least 2 s, so new values come in while the backlog is being sent.
    waitUntil([&] { return written.load() >= afterRestart + 40; }, std::chrono::seconds(30));
    collector.request_stop();
    collector.join();
    // Read after the join, when no further round can start: `last` is the final count. With 700
    // rounds, 7000 different lines are expected.
    const int32_t last = written.load();

    const size_t expected = static_cast<size_t>(last) * variables;
    std::map<std::string, int> received;
    const bool complete = waitUntil(
        [&] {
            // lines() is gone through from the start at each poll, so the counts begin anew;
            // otherwise every poll would add the earlier lines again as duplicates.
            received.clear();
            for (const auto& line : subscriber.lines()) {
                ++received[line];
            }
            // A value can reach the subscriber before its record has left the buffer, so both are
            // waited for.
            return received.size() >= expected && buffer->getStats().numberOfRecords == 0;
        },
        std::chrono::seconds(120));
    db->SetStopFlag();
    db.reset();
    size_t duplicates = 0;
    for (const auto& entry : received) {
        // A line received three times counts as two duplicates. They are only reported, since QoS
        // 1 allows a message to be delivered more than once.
        duplicates += static_cast<size_t>(entry.second - 1);
    }
    std::cout << "MQTT outage: " << expected << " values, " << received.size() << " distinct arrived, " << duplicates
              << " duplicate(s)" << std::endl;
    std::vector<std::string> missing;
    for (uint32_t index = 1; index <= variables; ++index) {
        for (int32_t count = 1; count <= last; ++count) {
            const std::string line = "outage/v" + std::to_string(index) + " " + std::to_string(count);
            if (received.count(line) == 0) {
                missing.push_back(line);
            }
        }
    }
    const std::string brokerLog = broker.log();
    // Shows at most the last 3000 characters; the comparison keeps the subtraction from wrapping
    // round for a shorter log.
    EXPECT_TRUE(complete) << "the last lines of the broker's log:\n"
                          << brokerLog.substr(brokerLog.size() > 3000 ? brokerLog.size() - 3000 : 0);
    // The message is put together only when the check fails, so front() and back() are not called
    // on an empty list.
    EXPECT_TRUE(missing.empty()) << missing.size() << " value(s) missing, the first " << missing.front()
                                 << ", the last " << missing.back();
    EXPECT_EQ(received.size(), expected) << "nothing arrives that was not sent";
    EXPECT_EQ(buffer->getStats().numberOfRecords, 0);
}

// With the client library's default back-off (15 s growing to 300 s), a broker killed and back
// after 50 s would be tried again only about 70 s after that: the back end's reconnect interval
// bounds it.
TEST(MqttOutageTest, ValuesFlowAgainWithinTheReconnectIntervalOfTheBrokersReturn)
{
    MosquittoBroker::Options options;
    options.persistence = true;
    MosquittoBroker broker(options);
    MosquittoSubscriber subscriber(
        broker.plainPort(), {"-t", "back/#", "-q", "1", "-c", "-i", "quarvo-back-" + std::to_string(::getpid())});
    ASSERT_TRUE(subscriber.waitSubscribed());
    quarvo::test::SqliteConfigDbManager database{"mqtt-back"};
    ASSERT_TRUE(database.initialized) << database.manager->getInitErrorMessage();
    std::vector<LoggingVariable> configured(1);
    configured[0].displayName = "v";
    ASSERT_TRUE(database.addPlantVariables(configured));

    quarvo::test::TempFolder folder;
    auto buffer = LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    auto db = quarvo::test::mqttBackend(broker.plainPort(),
                                        R"({"reconnectInterval":1000,"topicTemplate":"back/[VariableDisplayName]"})");
    db->topicNameGenerationMode = DbSettings::NameGenerationMode::UseTemplateOption;
    db->settings.maxWriteInterval = 100;
    db->setLocalBuffer(buffer);
    db->setConfigManager(database.manager);
    ASSERT_TRUE(db->Init(false, false));
    // The assertion in here leaves only the lambda: after a failed write the test itself runs on.
    auto store = [&](int32_t count) {
        std::vector<TEV::OpcUa::MonitoredItemNotification> items(1);
        items[0].clientHandle = configured[0].id;
        items[0].dataValue.value = count;
        items[0].dataValue.sourceTimestamp.now();
        auto flags = quarvo::test::contexts(1);
        ASSERT_TRUE(buffer->Write(items, 7, flags).isGood());
    };
    auto arrived = [&](int32_t count) {
        const auto lines = subscriber.lines();
        return std::find(lines.begin(), lines.end(), "back/v " + std::to_string(count)) != lines.end();
    };
    store(1);
    // Proves that connection, topic and subscription work before the broker is killed, so that a
    // later failure can only concern the return.
    ASSERT_TRUE(waitUntil([&] { return arrived(1); }, std::chrono::seconds(30)));
    broker.kill();
    // Written when the broker is already gone, so this value can arrive only over a new
    // connection.
    store(2);
    std::this_thread::sleep_for(std::chrono::seconds(50));
    broker.start();
    // Taken when start() has returned, so the time spent in that call does not count against the
    // limit.
    const auto back = std::chrono::steady_clock::now();
    // The reconnect interval and a second, and a little for a loaded machine.
    EXPECT_TRUE(waitUntil([&] { return arrived(2); }, std::chrono::seconds(4)));
    std::cout << "MQTT: the value stored during the outage arrived "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
              << " ms after the broker was back" << std::endl;
    db->SetStopFlag();
    db.reset();
}

} // namespace
