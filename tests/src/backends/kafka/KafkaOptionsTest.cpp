/*
 * Tests how the Kafka back end sorts its JSON options. Top-level members become common properties
 * for both producer and consumer, the sections Producer and Consumer add to them or override them,
 * and members meant for the back end itself set its fields instead. Most tests call just
 * parseOptions and look at the resulting maps, which needs no broker. The last one runs Init on a
 * mock cluster and searches the log for secret values.
 */
#include "support/KafkaTestBackend.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using quarvo::test::KafkaMockCluster;
using quarvo::test::KafkaTestBackend;
using quarvo::test::LogCapture;

namespace {

using Properties = std::map<std::string, std::string>;

// The default port differs from 9092, which the back end uses for port 0, so an expected
// "broker:9093" proves that the configured port was taken.
DbSettings optionSettings(const std::string& options, const std::string& host = "broker", uint32_t port = 9093)
{
    DbSettings settings;
    settings.type = "Kafka";
    settings.host = host;
    settings.port = port;
    settings.json = options;
    return settings;
}

// Finds the text anywhere in a line and at whatever level it was logged.
bool logged(const LogCapture& log, const std::string& text)
{
    for (const auto& line : log.lines()) {
        if (line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(KafkaOptionsTest, CommonProducerAndConsumerPropertiesAreSeparated)
{
    KafkaTestBackend db(optionSettings(R"({"acks": "all", "linger.ms": 5, "enable.idempotence": true,
        "Producer": {"acks": "1", "flushTimeout": 5000},
        "Consumer": {"fetch.wait.max.ms": 0}})"));
    ASSERT_TRUE(db.parseOptions());
    // Numbers and booleans are turned into text, as the client takes its properties as strings.
    const Properties common{{"acks", "all"}, {"linger.ms", "5"}, {"enable.idempotence", "true"}};
    EXPECT_EQ(db.getCommonOptions(), common);
    // The producer's own acks replaces the common one, while linger.ms is inherited. flushTimeout
    // is missing here because it sets producerFlushTimeout.
    EXPECT_EQ(db.getProducerOptions(), (Properties{{"acks", "1"}, {"linger.ms", "5"}, {"enable.idempotence", "true"}}));
    EXPECT_EQ(db.producerFlushTimeout, 5000u);
    EXPECT_EQ(
        db.getConsumerOptions(),
        (Properties{{"acks", "all"}, {"linger.ms", "5"}, {"enable.idempotence", "true"}, {"fetch.wait.max.ms", "0"}}));
    // The 0 of fetch.wait.max.ms reaches the client unchanged, but the internal timeout is 1.
    EXPECT_EQ(db.consumerInternalTimeout, 1u);
}

TEST(KafkaOptionsTest, MembersOfTheBackEndAndSpecialMembersNeverReachTheClient)
{
    // The two maps are the full expected contents, so a member that slipped through would show up
    // as an additional entry.
    struct Case {
        const char* options;
        Properties common;
        Properties producer;
    };
    // Worth noting: an unknown name such as x.y is passed on, an empty metadata.broker.list is
    // filled from host and port, and 18446744073709551615 keeps all its digits, which a detour
    // through double would lose.
    const std::vector<Case> cases{
        {R"({"topicTemplate": "t/[VariableId]", "payloadTemplate": "{}", "pollInSeparateThread": true, "": 1})",
         {},
         {}},
        {R"({"timeout": "2500"})", {}, {}},
        {R"({"Producer": {"timeout": 7, "pollInSeparateThread": true, "x.y": "z"}})", {}, {{"x.y", "z"}}},
        {R"({"metadata.broker.list": ""})",
         {{"metadata.broker.list", "broker:9093"}},
         {{"metadata.broker.list", "broker:9093"}}},
        {R"({"big": 18446744073709551615, "fraction": 0.25, "negative": -3})",
         {{"big", "18446744073709551615"}, {"fraction", "0.25"}, {"negative", "-3"}},
         {{"big", "18446744073709551615"}, {"fraction", "0.25"}, {"negative", "-3"}}},
        {"not json", {}, {}},
    };
    for (const auto& c : cases) {
        KafkaTestBackend db(optionSettings(c.options));
        // Text that is not JSON also gives true, with no options set.
        ASSERT_TRUE(db.parseOptions()) << c.options;
        EXPECT_EQ(db.getCommonOptions(), c.common) << c.options;
        EXPECT_EQ(db.getProducerOptions(), c.producer) << c.options;
    }
}

// At the top level the member is swallowed without effect: it neither sets the flag nor becomes a
// property.
TEST(KafkaOptionsTest, PollingThreadIsChosenOnlyInsideProducer)
{
    KafkaTestBackend top(optionSettings(R"({"pollInSeparateThread": true})"));
    top.parseOptions();
    EXPECT_FALSE(top.pollInSeparateThread);
    KafkaTestBackend inside(optionSettings(R"({"Producer": {"pollInSeparateThread": true}})"));
    inside.parseOptions();
    EXPECT_TRUE(inside.pollInSeparateThread);
}

TEST(KafkaOptionsTest, TimeoutTextSetsTheSettingAndTheConsumerTimeout)
{
    KafkaTestBackend db(optionSettings(R"({"timeout": "2500", "Consumer": {"internalTimeout": "0"}})"));
    db.parseOptions();
    EXPECT_EQ(db.settings.timeout, 2500u);
    EXPECT_EQ(db.consumerTimeout, 2500u);
    // An internal timeout of 0 does not take effect; the value is 1.
    EXPECT_EQ(db.consumerInternalTimeout, 1u);
}

// An array, a null and an object, one in each section. Each is left out with a warning naming its
// section, and parsing goes on to the next section.
TEST(KafkaOptionsTest, UnsupportedTypesAreDroppedWithTheirWarning)
{
    // Has to exist before parseOptions, which writes the warnings.
    LogCapture log;
    KafkaTestBackend db(optionSettings(R"({"bootstrap.servers": ["a", "b"], "Producer": {"p": null},
        "Consumer": {"c": {}}})"));
    db.parseOptions();
    EXPECT_TRUE(db.getCommonOptions().empty());
    EXPECT_TRUE(logged(log, "Kafka common option bootstrap.servers ignored (data type is not supported)."));
    EXPECT_TRUE(logged(log, "Kafka Producer option p ignored (data type is not supported)."));
    EXPECT_TRUE(logged(log, "Kafka Consumer option c ignored (data type is not supported)."));
}

TEST(KafkaOptionsTest, BrokerListComesFromHostAndPort)
{
    struct Case {
        std::string host;
        uint32_t port;
        std::string expected;
    };
    // Port 0 stands for the default 9092. An empty host gives an empty list rather than a bare
    // ":9092".
    for (const auto& c : std::vector<Case>{{"h", 0, "h:9092"}, {"h", 19092, "h:19092"}, {"", 9092, ""}}) {
        KafkaTestBackend db(optionSettings(R"({"metadata.broker.list": ""})", c.host, c.port));
        db.parseOptions();
        EXPECT_EQ(db.getCommonOptions().at("metadata.broker.list"), c.expected) << c.host << ":" << c.port;
    }
}

TEST(KafkaOptionsTest, SecretsNeverAppearInTraceOrDebugOutput)
{
    KafkaMockCluster cluster;
    LogCapture log;
    // All secret values share the same final digits, so one search per log line covers every one
    // of them.
    auto settings = quarvo::test::kafkaSettings(cluster, R"({"ssl.key.password": "key-pass-4711",
        "sasl.oauthbearer.client.secret": "client-secret-4711", "Producer": {"unknown.password.option": "bad-4711"},
        "Consumer": {"no.such.secret": "consumer-secret-4711"}})");
    settings.userName = "user";
    settings.password = "sasl-pass-4711";
    auto db = std::make_shared<KafkaTestBackend>(settings);
    // Init succeeds although the client refuses two of the options; those are just logged.
    ASSERT_TRUE(db->Init(false, true));
    // Guards against an empty proof: if the configuration were not dumped at all, the search for
    // secrets would pass without having tested anything.
    bool sawDump = false;
    for (const auto& line : log.lines()) {
        sawDump = sawDump || line.text.find("\tOption ") != std::string::npos;
        EXPECT_EQ(line.text.find("4711"), std::string::npos) << line.text;
    }
    EXPECT_TRUE(sawDump) << "the producer's configuration is dumped at debug level";
    // The names of refused options stay readable, while their values are masked.
    EXPECT_TRUE(logged(log, "KafkaDb: failed to set option unknown.password.option to ***"));
    EXPECT_TRUE(logged(log, "KafkaDb: failed to set consumer option no.such.secret to ***"));
}

} // namespace
