/*
 * Tests the exact message payloads of the Kafka back end, with and without a payload template.
 * Each test lists values with a status and the expected text; check passes them to produce, which
 * writes them to a mock cluster in one batch, waits for delivery and reads the topic back.
 * Payloads are matched to cases by position, so the order of the messages matters.
 */
#include "support/KafkaTestBackend.h"
#include "support/KafkaTopicReader.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

using quarvo::test::baseTime;
using quarvo::test::KafkaMockCluster;
using quarvo::test::KafkaTestBackend;
using quarvo::test::waitUntil;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

struct Case {
    const char* name;
    Variant value;
    StatusCode status;
    std::string expected;
};

// Has the array flag but no content, unlike Variant(), which is an empty scalar. The two give
// different payloads: "null" as a text and 0.
Variant emptyArray()
{
    Variant value;
    value.isArray = true;
    return value;
}

// Produces one message per case through WriteBatch on the test thread and reads them back.
std::vector<std::string> produce(const std::string& options, const std::vector<Case>& cases)
{
    KafkaMockCluster cluster;
    // A single partition, since Kafka keeps the order of messages just within a partition and
    // check compares by index.
    cluster.createTopic("tpl", 1);
    auto settings = quarvo::test::kafkaSettings(cluster, options);
    settings.maxWriteInterval = 10;
    auto db = std::make_shared<KafkaTestBackend>(settings);
    db->name(1, "tpl", 0, "k1");
    EXPECT_TRUE(db->Init(false, true));
    // The test thread plays the part of the processing thread, so it makes the start and exit
    // calls around the write itself.
    db->onStartProcessingThread(1);
    // A reference, so the assignment below replaces the batch inside the back end.
    auto& batch = db->testBatch();
    batch = std::make_shared<std::vector<TEV::kzl::StorageUnit>>();
    uint64_t counter = 0;
    for (const auto& c : cases) {
        TEV::kzl::StorageUnit unit;
        unit.id.timestamp = baseTime;
        // All units have the same timestamp; the counter makes their ids distinct.
        unit.id.counter = ++counter;
        unit.data.clientHandle = 1;
        unit.data.dataValue.value = c.value;
        unit.data.dataValue.statusCode = c.status;
        unit.data.dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(baseTime + 250);
        batch->push_back(unit);
    }
    EXPECT_TRUE(db->WriteBatch());
    // WriteBatch returning true does not mean delivery. The written values are counted while Poll
    // runs, so it is called until every case is accounted for, and only then is the topic read.
    EXPECT_TRUE(waitUntil([&] {
        db->Poll();
        return db->getTotalNumberOfWrittenValues() == cases.size();
    }));
    db->onExitProcessingThread();
    std::vector<std::string> payloads;
    for (const auto& message : quarvo::test::readTopic(cluster.bootstrapServers(), "tpl", 1)) {
        payloads.push_back(message.payload);
    }
    return payloads;
}

void check(const std::string& options, const std::vector<Case>& cases)
{
    const auto payloads = produce(options, cases);
    // Ends check when the counts differ, as the loop would otherwise index past the end of
    // payloads.
    ASSERT_EQ(payloads.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(payloads[i], cases[i].expected) << cases[i].name;
    }
}

TEST(KafkaPayloadTest, TemplateWithValueUnixSecondsAndKey)
{
    const std::string options = R"({"usePayloadTemplate": true, "timestampFormat": "Unix", "precision": "s",
        "payloadTemplate": "{\"v\":[Value],\"t\":[SourceTimestamp],\"k\":[Key]}"})";
    // The common ending of all cases. At precision s the source time loses its additional 250 ms
    // and becomes 1714557600. The template has no quotes around [Key] or [Value]; the back end
    // adds them for texts.
    const std::string rest = ",\"t\":1714557600,\"k\":\"k1\"}";
    // A bad status does not suppress the value: -7 is sent as it is, and only missing values are
    // replaced, by 0 or "null".
    check(options, {
                       {"good Int32", Variant(int32_t(42)), StatusCode::Good, "{\"v\":42" + rest},
                       {"good text, quoted once", Variant("abc"), StatusCode::Good, "{\"v\":\"abc\"" + rest},
                       {"bad empty scalar", Variant(), StatusCode::BadUnexpectedError, "{\"v\":0" + rest},
                       {"bad empty array", emptyArray(), StatusCode::BadUnexpectedError, "{\"v\":\"null\"" + rest},
                       {"bad Float keeps every digit", Variant(3.14159f), StatusCode::BadUnexpectedError,
                        "{\"v\":3.14159" + rest},
                       {"bad Double keeps every digit", Variant(1.23456789012), StatusCode::BadUnexpectedError,
                        "{\"v\":1.23456789012" + rest},
                       {"bad Int32", Variant(int32_t(-7)), StatusCode::BadUnexpectedError, "{\"v\":-7" + rest},
                   });
}

TEST(KafkaPayloadTest, WithoutTemplateThePayloadIsTheValueText)
{
    // Without a template there is no JSON around the value, so the quote inside the text is
    // neither escaped nor enclosed.
    check("{}", {
                    {"good Double", Variant(21.5), StatusCode::Good, "21.5"},
                    {"good text is not quoted", Variant("a\"b"), StatusCode::Good, "a\"b"},
                    {"bad empty scalar", Variant(), StatusCode::BadUnexpectedError, "0"},
                });
}

TEST(KafkaPayloadTest, AStatusCodeValueIsItsCodeWithItsNameWhereTheTemplateHasRoom)
{
    // Here the status code is the value itself, and the status of the sample is Good. Its number
    // 2148139008 is 0x800A0000. In the template it becomes an object even without expandStatus.
    const Variant timeout(StatusCode::BadTimeout);
    check("{}", {{"without template", timeout, StatusCode::Good, "2148139008"}});
    check(
        R"({"usePayloadTemplate": true, "payloadTemplate": "{\"v\":[Value]}"})",
        {{"template", timeout, StatusCode::Good, R"({"v":{"Code":2148139008,"Symbol":"The operation timed out."}})"}});
}

TEST(KafkaPayloadTest, ATextWithNulIsSentWhole)
{
    // The length is given explicitly, because construction from the literal alone would stop at
    // the NUL and leave "a".
    const Variant withNul(std::string("a\0b", 3));
    check("{}", {{"without template", withNul, StatusCode::Good, std::string("a\0b", 3)}});
    check(R"({"usePayloadTemplate": true, "payloadTemplate": "{\"v\":[Value]}"})",
          {{"template", withNul, StatusCode::Good, R"({"v":"a\u0000b"})"}});
}

TEST(KafkaPayloadTest, ExpandedStatusAndEscapedTexts)
{
    // expandStatus turns [Status] into an object with code and symbol. A variable without a tag
    // gives an empty string in quotes, which keeps the JSON valid.
    const std::string options = R"({"usePayloadTemplate": true, "expandStatus": true,
        "payloadTemplate": "{\"s\":[Status],\"v\":[Value],\"tag\":[VariableTag],\"k\":[Key]}"})";
    check(options, {
                       {"status 0", Variant(int32_t(1)), StatusCode::Good,
                        "{\"s\":{\"Code\":0,\"Symbol\":\"Good\"},\"v\":1,\"tag\":\"\",\"k\":\"k1\"}"},
                       {"text with quote and backslash", Variant("a\"b\\c"), StatusCode::Good,
                        "{\"s\":{\"Code\":0,\"Symbol\":\"Good\"},\"v\":\"a\\\"b\\\\c\",\"tag\":\"\",\"k\":\"k1\"}"},
                   });
}

} // namespace
