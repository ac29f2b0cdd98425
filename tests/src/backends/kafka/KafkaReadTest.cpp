/*
 * Tests how the back end reads a variable's history from a Kafka partition: which messages belong
 * to the time range and the variable, how payloads turn into values and times, and how long Read
 * waits once no further message comes. MessageWriter puts messages with chosen keys and timestamps
 * on partition 0 of "history". The mock cluster cannot find an offset by time, so scan() lists
 * offsets and timestamps and useScannedOffsets hands them to the back end. Messages therefore have
 * to be written before backend() is called, as later ones are not in that list.
 */
#include "support/KafkaTestBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>

using quarvo::test::baseTime;
using quarvo::test::KafkaMockCluster;
using quarvo::test::KafkaTestBackend;
using TEV::OpcUa::DateTime;

namespace {

constexpr const char* slowMachine = R"({"Consumer": {"timeout": 3000}})";

// Produces messages the way the back end writes them.
class MessageWriter {
public:
    explicit MessageWriter(const std::string& bootstrap) : bootstrap(bootstrap)
    {
        std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
        std::string error;
        conf->set("bootstrap.servers", bootstrap, error);
        conf->set("linger.ms", "0", error);
        producer.reset(RdKafka::Producer::create(conf.get(), error));
    }

    // (offset, timestamp) of every message of the partition, read from its beginning to its end.
    std::vector<std::pair<int64_t, int64_t>> scan()
    {
        std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
        std::string error;
        conf->set("bootstrap.servers", bootstrap, error);
        conf->set("group.id", "scan", error);
        // Without this setting consume() never reports the end of the partition, and each scan
        // would last until the ten-second deadline.
        conf->set("enable.partition.eof", "true", error);
        std::unique_ptr<RdKafka::KafkaConsumer> scanner(RdKafka::KafkaConsumer::create(conf.get(), error));
        std::unique_ptr<RdKafka::TopicPartition> start(
            RdKafka::TopicPartition::create("history", 0, RdKafka::Topic::OFFSET_BEGINNING));
        scanner->assign({start.get()});
        std::vector<std::pair<int64_t, int64_t>> found;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::unique_ptr<RdKafka::Message> message(scanner->consume(100));
            if (message->err() == RdKafka::ERR__PARTITION_EOF) {
                break;
            }
            // A time-out also arrives as a message object, with an error code of its own; neither
            // branch takes it and the loop tries again.
            if (message->err() == RdKafka::ERR_NO_ERROR) {
                found.emplace_back(message->offset(), message->timestamp().timestamp);
            }
        }
        scanner->close();
        return found;
    }

    void write(const std::string& key, const std::string& payload, int64_t timestamp)
    {
        // The client copies the payload, so the const_cast changes nothing and the string may go
        // after the call. An empty key becomes a null pointer, which gives a message without a
        // key, not one with an empty key.
        ASSERT_EQ(producer->produce("history", 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(payload.data()),
                                    payload.size(), key.empty() ? nullptr : key.data(), key.size(), timestamp, nullptr),
                  RdKafka::ERR_NO_ERROR);
        // Flushing after each message gives offsets in the order of the calls and ensures that the
        // message is stored before a later scan().
        ASSERT_EQ(producer->flush(5000), RdKafka::ERR_NO_ERROR);
    }

    std::string bootstrap;
    std::unique_ptr<RdKafka::Producer> producer;
};

DateTime at(int64_t milliseconds)
{
    DateTime time;
    time.fromMillisecondsSinceUnixEpoch(milliseconds);
    return time;
}

class KafkaReadTest : public ::testing::Test {
protected:
    void SetUp() override { cluster.createTopic("history", 1); }

    std::shared_ptr<KafkaTestBackend> backend(const std::string& options = slowMachine)
    {
        auto db = std::make_shared<KafkaTestBackend>(quarvo::test::kafkaSettings(cluster, options));
        db->name(1, "history", 0, "pump");
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns
        // one.
        EXPECT_TRUE(db->Init(false, true));
        db->useScannedOffsets(writer.scan());
        return db;
    }

    KafkaMockCluster cluster;
    MessageWriter writer{cluster.bootstrapServers()};
};

TEST_F(KafkaReadTest, TakesTheVariablesMessagesBetweenTheTimes)
{
    for (int i = 0; i < 6; ++i) {
        writer.write("pump", std::to_string(10 + i), baseTime + i * 1000);
        writer.write("valve", "99", baseTime + i * 1000 + 1);
    }
    auto db = backend();
    std::vector<TsdbRecord> values;
    ASSERT_TRUE(db->Read(values, 1, at(baseTime + 1000), at(baseTime + 4000)));
    // Both ends of the range count: the pump messages at 1000, 2000, 3000 and 4000 ms give 11 to
    // 14. The valve messages, each 1 ms later, are left out by their key.
    ASSERT_EQ(values.size(), 4u);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_DOUBLE_EQ(values[i].doubleValue, 11.0 + i);
        EXPECT_TRUE(values[i].useDoubleValue);
        EXPECT_EQ(*at(baseTime + 1000 + 1000 * int64_t(i)).toBoostPtime(), values[i].time);
    }
    EXPECT_TRUE(db->isConsumerIdle());
}

TEST_F(KafkaReadTest, StartAfterTheNewestMessageGivesNoValuesButSuccess)
{
    writer.write("pump", "1", baseTime);
    auto db = backend();
    // Starts with one record, so the empty result shows that Read clears what the caller passed
    // in.
    std::vector<TsdbRecord> values{TsdbRecord()};
    EXPECT_TRUE(db->Read(values, 1, at(baseTime + 60000), at(baseTime + 120000)));
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(db->isConsumerIdle());
}

TEST_F(KafkaReadTest, TheBrokerAnswersTheLookupByTimeItself)
{
    writer.write("pump", "1", baseTime);
    auto settings = quarvo::test::kafkaSettings(cluster);
    auto db = std::make_shared<KafkaTestBackend>(settings);
    db->name(1, "history", 0, "pump");
    ASSERT_TRUE(db->Init(false, true));
    std::vector<TsdbRecord> values;
    // The mock cluster answers every lookup by time with -1: no start, no values, and no failure.
    EXPECT_TRUE(db->Read(values, 1, at(baseTime - 1000), at(baseTime + 1000)));
    EXPECT_TRUE(db->isConsumerIdle());
}

TEST_F(KafkaReadTest, NoConsumerOrNoConnectionIsAFailure)
{
    auto db = std::make_shared<KafkaTestBackend>(quarvo::test::kafkaSettings(cluster));
    std::vector<TsdbRecord> values;
    EXPECT_FALSE(db->Read(values, 1, at(baseTime), at(baseTime + 1000)));
}

TEST_F(KafkaReadTest, TemplateMembersGiveTheValuesAndTimes)
{
    const std::string time = "2024-05-01 10:00:05.000";
    struct Case {
        std::string payload;
        bool isNumber;
        double number;
        std::string text;
        int64_t timestamp;
    };
    // A JSON number fills doubleValue. A JSON string is kept as text, with the number it begins
    // with, if any, in doubleValue: "12abc" gives 12 and "abc" gives 0. A full time in the payload
    // replaces the message's time (baseTime + 5000 instead of baseTime + 3), while a date alone
    // does not. Text that is no JSON still yields a record, with an empty string.
    const std::vector<Case> cases{
        {R"({"Key": "pump", "Value": 21.5})", true, 21.5, "", baseTime},
        {R"({"Key": "pump", "Value": "abc"})", false, 0, "abc", baseTime + 1},
        {R"({"Key": "pump", "Value": "12abc"})", false, 12, "12abc", baseTime + 2},
        {R"({"Key": "pump", "Value": 1, "Timestamp": ")" + time + R"("})", true, 1, "", baseTime + 5000},
        {R"({"Key": "pump", "Value": 2, "Timestamp": "2024-05-01"})", true, 2, "", baseTime + 4},
        {"not json", false, 0, "", baseTime + 5},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        writer.write("pump", cases[i].payload, baseTime + int64_t(i));
    }
    auto db = backend(R"({"usePayloadTemplate": true, "payloadTemplate": "{}", "Consumer": {"timeout": 3000}})");
    std::vector<TsdbRecord> values;
    ASSERT_TRUE(db->Read(values, 1, at(baseTime), at(baseTime + 10000)));
    // Values keep the order of the messages, not of their times: the fourth has baseTime + 5000
    // and the fifth baseTime + 4.
    ASSERT_EQ(values.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].payload);
        EXPECT_EQ(values[i].useDoubleValue, cases[i].isNumber);
        EXPECT_DOUBLE_EQ(values[i].doubleValue, cases[i].number);
        EXPECT_EQ(values[i].dataType, cases[i].isNumber ? 0 : 12);
        EXPECT_EQ(values[i].stringValue, cases[i].text);
        EXPECT_EQ(values[i].time, *at(cases[i].timestamp).toBoostPtime());
    }
}

TEST_F(KafkaReadTest, QuietTimeGrowsWithTheOtherKeysMet)
{
    struct Case {
        size_t otherKeys;
        uint32_t expected;
    };
    // With a time-out of 1000 and a poll time-out of 10, 7 other keys allow half the time-out and
    // 11 or more all of it.
    for (const auto& c : std::vector<Case>{{1, 10}, {3, 20}, {7, 500}, {11, 1000}, {12, 1000}}) {
        EXPECT_EQ(KafkaDb::allowedQuietTime(c.otherKeys, 1000, 10), c.expected) << c.otherKeys;
    }
    // Half of 10 would be 5; the lower bound lifts it to 20.
    EXPECT_EQ(KafkaDb::allowedQuietTime(7, 10, 10), 20u) << "never less than twice the poll time-out";
}

TEST_F(KafkaReadTest, OtherKeysOnThePartitionAreSkippedAndLengthenTheWait)
{
    struct Case {
        int otherKeys;
        int64_t minimumWait;
    };
    // A consumer time-out of 3 s: a loaded machine may take more than the default second to
    // fetch the first message.
    for (const auto& c : std::vector<Case>{{1, 0}, {3, 0}, {7, 1500}, {12, 3000}}) {
        SCOPED_TRACE(c.otherKeys);
        // Each case has its own cluster, since keys left by an earlier case would count as other
        // keys too.
        KafkaMockCluster local;
        local.createTopic("history", 1);
        MessageWriter localWriter(local.bootstrapServers());
        localWriter.write("pump", "1", baseTime);
        for (int k = 0; k < c.otherKeys; ++k) {
            localWriter.write("other" + std::to_string(k), "5", baseTime + 1 + k);
        }
        auto db = std::make_shared<KafkaTestBackend>(quarvo::test::kafkaSettings(local, slowMachine));
        db->name(1, "history", 0, "pump");
        ASSERT_TRUE(db->Init(false, true));
        db->useScannedOffsets(localWriter.scan());
        std::vector<TsdbRecord> values;
        const auto start = std::chrono::steady_clock::now();
        // The range ends long after the last message, so no message past its end stops the read,
        // and it has to wait out the quiet time. With a time-out of 3000 ms, 7 other keys make
        // that at least 1500 ms and 12 the full 3000 ms.
        ASSERT_TRUE(db->Read(values, 1, at(baseTime), at(baseTime + 100000)));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(values.size(), 1u);
        EXPECT_GE(took, c.minimumWait);
    }
}

TEST_F(KafkaReadTest, WithoutKeysInMessagesTheTemplateKeyMemberDecides)
{
    writer.write("", R"({"Value": 1})", baseTime);
    writer.write("", R"({"Key": "pump", "Value": 2})", baseTime + 1);
    writer.write("", R"({"Key": "", "Value": 3})", baseTime + 2);
    auto db = backend(R"({"usePayloadTemplate": true, "payloadTemplate": "{}", "useKeyInMessages": false,
        "Consumer": {"timeout": 3000}})");
    std::vector<TsdbRecord> values;
    ASSERT_TRUE(db->Read(values, 1, at(baseTime), at(baseTime + 1000)));
    // Messages without a "Key" member or with an empty one are taken; the one naming "pump" is
    // skipped, although variable 1 has that name.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values[0].doubleValue, 1);
    EXPECT_DOUBLE_EQ(values[1].doubleValue, 3);
}

} // namespace
