/*
 * Checks how the MQTT back end turns stored values into topics and payloads, and how it hands a
 * batch to the broker. The first tests only compose text on a back end that is not connected. The
 * fixture's tests write records to a local buffer, read them into the batch, call WriteBatch() and
 * compare what the subscriber received with what the buffer still holds. Connecting, writing and
 * stopping have to happen on one thread, so the tests that hold up or stop the broker run the back
 * end on a writer thread and steer it from the test thread.
 */
#include "MqttTestSupport.h"

#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/SqliteConfigDbManager.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using quarvo::test::MosquittoBroker;
using quarvo::test::MosquittoSubscriber;
using quarvo::test::mqttBackend;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;
using TEV::kzl::LocalbufferManager;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// The top two bits of an OPC UA status code give its severity, and binary 10 means bad; the
// remaining bits name no particular reason.
const auto badStatus = static_cast<StatusCode>(0x80000000u);

// The times are fixed so that whole payloads can be compared, and source and server time differ so
// that a mix-up would show. The default handle 1 is the key under which the tests below enter
// their variable.
TEV::kzl::StorageUnit unit(Variant value, StatusCode status = StatusCode::Good, uint32_t handle = 1)
{
    TEV::kzl::StorageUnit result;
    result.data.clientHandle = handle;
    result.data.dataValue.value = std::move(value);
    result.data.dataValue.statusCode = status;
    result.data.dataValue.sourceTimestamp.parse("2024-05-06 07:08:09.123");
    result.data.dataValue.serverTimestamp.parse("2024-05-06 07:08:10.456");
    return result;
}

Variant floatValue(float number)
{
    Variant value;
    value = number;
    return value;
}

Variant text(const std::string& content)
{
    Variant value;
    value = content;
    return value;
}

// No Init() runs here, so the options have to be parsed by hand. Port 1 is a mere filler, as these
// tests do not connect.
std::shared_ptr<quarvo::test::TestMqttManager> parsed(const std::string& options)
{
    auto db = mqttBackend(1, options);
    db->parseJsonSettings(db->settings);
    return db;
}

TEST(MqttPublishTest, PayloadTable)
{
    struct Case {
        std::string options;
        TEV::kzl::StorageUnit unit;
        std::string payload;
    };
    const std::string withTemplate = R"("usePayloadTemplate":true,"payloadTemplate":)";
    // Without a template a text is sent bare; a template puts it in as a JSON string with quotes.
    // An empty value with a bad status becomes 0, while a number with a bad status keeps its value
    // and its format. The source time 07:08:09.123 on 2024-05-06 is 1714979289 in Unix seconds and
    // 1714979289123 in milliseconds, which is the precision used when none is given. The
    // placeholder [ClientTimestamp] stays in the text as it is.
    const std::vector<Case> cases = {
        {R"({})", unit(text("plain text")), "plain text"},
        {"{" + withTemplate + R"("[Value]"})", unit(text("plain text")), "\"plain text\""},
        {"{" + withTemplate + R"("[Value]"})", unit(Variant(), badStatus), "0"},
        {R"({"decimalFormatSpecifier":"{:.2f}"})", unit(floatValue(3.14159f)), "3.14"},
        {R"({"decimalFormatSpecifier":"{:.2f}"})", unit(floatValue(3.14159f), badStatus), "3.14"},
        {R"({})", unit(floatValue(3.14159f), badStatus), "3.14159"},
        {"{" + withTemplate + R"("[Status]"})", unit(Variant(int32_t(1))), "0"},
        {"{" + withTemplate + R"("[SourceTimestamp]","timestampFormat":"unix","precision":"s"})", unit(Variant(1)),
         "1714979289"},
        {"{" + withTemplate + R"("[SourceTimestamp]","timestampFormat":"unix"})", unit(Variant(1)), "1714979289123"},
        {"{" + withTemplate + R"("[ClientTimestamp]"})", unit(Variant(1)), "[ClientTimestamp]"},
        {R"({"usePayloadTemplate":true})", unit(Variant(int32_t(5))),
         R"({"Value": 5,"SourceTimestamp": "2024-05-06 07:08:09.123","ServerTimestamp": "2024-05-06 07:08:10.456"})"},
    };
    for (const auto& c : cases) {
        // Each case gets a back end of its own, so no option carries over to the next.
        EXPECT_EQ(parsed(c.options)->composePayload(c.unit), c.payload) << c.options;
    }
    const std::string expanded =
        parsed("{" + withTemplate + R"("[Status]","expandStatus":true})")->composePayload(unit(Variant(int32_t(1))));
    // Only the beginning is compared, since the wording of the symbol is not fixed here; the parse
    // below then shows that the rest closes properly.
    EXPECT_EQ(expanded.rfind(R"({"Code":0,"Symbol":")", 0), 0u) << expanded;
    rapidjson::Document document;
    EXPECT_FALSE(document.Parse(expanded.c_str()).HasParseError()) << expanded;
}

TEST(MqttPublishTest, NamesWithQuotesAndBackslashesArriveAsValidJson)
{
    // The template has no quotes around the placeholders: the back end has to add them and escape
    // what is inside.
    auto db = parsed(
        R"({"usePayloadTemplate":true,"payloadTemplate":"{\"s\":[ServerName],\"d\":[VariableDisplayName],\"v\":[Value]}"})");
    Server server;
    server.id = 2;
    server.name = R"(plant "north" \ hall)";
    LoggingVariable variable;
    variable.id = 1;
    variable.serverId = 2;
    variable.displayName = R"(temp\"x)";
    // Stands in for the configuration database: the unit's handle 1 leads to the variable, and its
    // serverId 2 to the server.
    db->mapServers[2] = server;
    db->mapVariables[1] = variable;
    const std::string payload = db->composePayload(unit(Variant(2.5)));
    rapidjson::Document document;
    // Has to end the test on failure, because the members read below exist only in a parsed
    // document.
    ASSERT_FALSE(document.Parse(payload.c_str()).HasParseError()) << payload;
    EXPECT_EQ(std::string(document["s"].GetString()), server.name);
    EXPECT_EQ(std::string(document["d"].GetString()), variable.displayName);
    EXPECT_EQ(document["v"].GetDouble(), 2.5);
}

TEST(MqttPublishTest, VariableTagAndBrowsePathPlaceholders)
{
    struct Case {
        std::string tag;
        std::string payload;
    };
    // An empty tag falls back to the number 1. Otherwise the tag is itself a template: the display
    // name pump "1" loses its blank and has its quotes escaped, which gives tag-pump\"1\". The
    // browse path /Objects/Demo/Pump1 is joined with "-" from its last element to its first.
    // [VariableTag] brings its own quotes, while those around the path come from the template.
    const std::vector<Case> cases = {
        {"", R"({"t":"1","p":"Pump1-Demo-Objects"})"},
        // Blanks of names go from tags unless "allowSpaceInMeasurementAndTags" is set.
        {"tag-[VariableDisplayName]", R"({"t":"tag-pump\"1\"","p":"Pump1-Demo-Objects"})"},
    };
    for (const auto& c : cases) {
        auto db = parsed(
            R"({"usePayloadTemplate":true,"payloadTemplate":"{\"t\":[VariableTag],\"p\":\"[BrowsePath[N:1]|-]\"}"})");
        LoggingVariable variable;
        variable.id = 1;
        variable.displayName = "pump \"1\"";
        variable.tag = c.tag;
        variable.browsePath = "/Objects/Demo/Pump1";
        db->mapVariables[1] = variable;
        EXPECT_EQ(db->composePayload(unit(Variant(1))), c.payload) << c.tag;
    }
}

TEST(MqttPublishTest, TopicTable)
{
    struct Case {
        std::string prefix;
        std::string name;
        std::string topic;
    };
    // The prefix goes in front with a slash, but not a second time when the name places it itself
    // through [TopicPrefix]. An empty prefix adds no slash either.
    for (const auto& c :
         std::vector<Case>{{"p", "a/b", "p/a/b"}, {"p", "[TopicPrefix]/x", "p/x"}, {"", "a/b", "a/b"}}) {
        auto db = parsed(R"({"topicPrefix":")" + c.prefix + "\"}");
        db->mapClientHandleToTopicName[1] = c.name;
        TEV::OpcUa::MonitoredItemNotification value;
        value.clientHandle = 1;
        EXPECT_EQ(db->composeTopic(value), c.topic) << c.prefix << " " << c.name;
    }
}

// A back end connected to a broker on the test thread, with a local buffer to take records from.
class MqttWriteBatchTest : public ::testing::Test {
protected:
    // A fatal failure in here keeps GoogleTest from running the test body, so the tests can rely
    // on a working buffer.
    void SetUp() override
    {
        buffer = LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    }

    // Builds the client on the calling thread, which must then also call WriteBatch() and
    // StopMqttClient(). Needs `buffer` to be set already.
    std::shared_ptr<quarvo::test::TestMqttManager> connected(uint16_t port, const std::string& options)
    {
        auto db = mqttBackend(port, options);
        db->setLocalBuffer(buffer);
        // The qualified call runs the base class's Init() and no override of it; the flag and the
        // client, which are then still missing, follow by hand.
        EXPECT_TRUE(db->TimeSeriesDb::Init(false, false));
        db->initialized = true;
        // Built as a reconnect, so that the topic names given below are not emptied as changed
        // configuration at the first lookup.
        EXPECT_TRUE(db->InitMqttClient(true, false));
        // Handle 7, for example, publishes to the topic root followed by "/7". This comes after
        // the client is built, for the reason given above.
        for (uint32_t handle = 1; handle <= 100; ++handle) {
            db->mapClientHandleToTopicName[handle] = topicRoot + "/" + std::to_string(handle);
        }
        return db;
    }

    // Reads `count` records of the buffer into the batch WriteBatch() writes.
    void readBatch(quarvo::test::TestMqttManager& db, size_t count)
    {
        LocalbufferManager::UnitsPtr units;
        std::atomic<bool> cancel{false};
        // Records read here are in flight: a further read does not return them until they are
        // given back with CancelReadBatch(). The tests use this to tell records given back from
        // those still held.
        ASSERT_TRUE(buffer->ReadBatch(static_cast<uint32_t>(count), 0, units, cancel).isGood());
        db.testBatch() = std::make_shared<std::vector<TEV::kzl::StorageUnit>>(units->begin(), units->end());
    }

    void store(size_t count)
    {
        auto flags = quarvo::test::contexts(count);
        ASSERT_TRUE(buffer->Write(quarvo::test::values(count), 7, flags).isGood());
    }

    // Counts the records that can be read at the moment, leaving out those in flight. What it
    // reads it gives straight back, so that counting changes nothing for a later read.
    size_t readable()
    {
        LocalbufferManager::UnitsPtr units;
        std::atomic<bool> cancel{false};
        EXPECT_TRUE(buffer->ReadBatch(100000, 0, units, cancel).isGood());
        const size_t count = units->size();
        if (count > 0) {
            EXPECT_TRUE(buffer->CancelReadBatch(units).isGood());
        }
        return count;
    }

    TempFolder folder;
    // Declared after `folder`, so the fixture lets go of the buffer before the folder is
    // destroyed.
    std::shared_ptr<LocalbufferManager> buffer;
    // The process id keeps test processes that use the shared broker at the same time from
    // receiving each other's messages.
    std::string topicRoot = "batch" + std::to_string(::getpid());
};

TEST_F(MqttWriteBatchTest, OneMessageAtATimeWithALimitOfOne)
{
    MosquittoSubscriber subscriber(MosquittoBroker::shared().plainPort(), {"-t", topicRoot + "/#", "-q", "1"});
    ASSERT_TRUE(subscriber.waitSubscribed());
    auto db = connected(MosquittoBroker::shared().plainPort(), R"({"maxBufferedMessages":1})");
    store(20);
    readBatch(*db, 20);
    EXPECT_TRUE(db->WriteBatch());
    EXPECT_TRUE(db->testBatch()->empty());
    // WriteBatch() may return while the last message is still unacknowledged, so up to one can be
    // pending. For the same reason the number of written values is waited for below and not
    // compared at once.
    EXPECT_LE(db->threadPendingMessages()->count(), 1u);
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 20; }));
    ASSERT_TRUE(waitUntil([&] { return subscriber.lines().size() == 20; }));
    db->StopMqttClient(false);
}

TEST_F(MqttWriteBatchTest, ValuesArriveWithTheirWholeContent)
{
    struct Case {
        std::string options;
        Variant value;
        std::string payload;
    };
    const std::string withTemplate = R"({"usePayloadTemplate":true,"payloadTemplate":"{\"v\":[Value]}"})";
    const std::vector<Case> cases = {
        {"{}", Variant(StatusCode::BadTimeout), "2148139008"},
        {withTemplate, Variant(StatusCode::BadTimeout),
         R"({"v":{"Code":2148139008,"Symbol":"The operation timed out."}})"},
        {"{}", Variant(std::string("a\0b", 3)), std::string("a\0b", 3)},
        {withTemplate, Variant(std::string("a\0b", 3)), R"({"v":"a\u0000b"})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].options + " " + cases[i].payload);
        // Matches the topic connected() gives to handle i + 1. Each case listens to its own topic
        // alone, so exactly one line is expected.
        const std::string topic = topicRoot + "/" + std::to_string(i + 1);
        MosquittoSubscriber subscriber(MosquittoBroker::shared().plainPort(), {"-t", topic, "-q", "1"});
        ASSERT_TRUE(subscriber.waitSubscribed());
        // A buffer of its own for each case: the record of the one before is still in flight.
        TempFolder caseFolder;
        // Has to be replaced before connected(), which hands the fixture's current buffer to the
        // new back end.
        buffer = LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(caseFolder)).isGood());
        auto db = connected(MosquittoBroker::shared().plainPort(), cases[i].options);
        std::vector<TEV::OpcUa::MonitoredItemNotification> items(1);
        items[0].clientHandle = static_cast<uint32_t>(i + 1);
        items[0].dataValue.value = cases[i].value;
        items[0].dataValue.sourceTimestamp.parse("2024-05-06 07:08:09.123");
        auto flags = quarvo::test::contexts(1);
        ASSERT_TRUE(buffer->Write(items, 7, flags).isGood());
        readBatch(*db, 1);
        EXPECT_TRUE(db->WriteBatch());
        ASSERT_TRUE(waitUntil([&] { return subscriber.lines().size() == 1; }));
        EXPECT_EQ(subscriber.lines().at(0), topic + " " + cases[i].payload);
        db->StopMqttClient(false);
    }
}

TEST_F(MqttWriteBatchTest, RefusedFirstMessageGoesBackAndEndsTheCall)
{
    auto db = connected(MosquittoBroker::shared().plainPort(), "{}");
    // A topic that is not UTF-8: the client refuses the message at once.
    db->mapClientHandleToTopicName[1] = "bad/\xff";
    store(3);
    readBatch(*db, 3);
    // Handle 1 is the first of the three records, so the call ends before the other two are tried.
    EXPECT_FALSE(db->WriteBatch());
    EXPECT_EQ(db->testBatch()->size(), 2u) << "the rest stays for the worker to give back";
    // Plays the part of the worker for the two records left. That three are readable afterwards
    // shows that WriteBatch() had given back the refused one itself; otherwise there would be two.
    buffer->CancelReadBatch(std::make_shared<std::vector<TEV::kzl::StorageUnit>>(*db->testBatch()));
    EXPECT_EQ(readable(), 3u);
    db->StopMqttClient(false);
}

TEST_F(MqttWriteBatchTest, VariableNotNamedYetIsNamedFromTheConfigurationDatabase)
{
    quarvo::test::SqliteConfigDbManager database{"mqtt-names"};
    ASSERT_TRUE(database.initialized) << database.manager->getInitErrorMessage();
    std::vector<LoggingVariable> configured(1);
    configured[0].displayName = "temp";
    configured[0].tag = "t-[GroupName]";
    ASSERT_TRUE(database.addPlantVariables(configured));
    const uint32_t id = configured[0].id;
    const std::string options = R"({"topicTemplate":")" + topicRoot +
                                R"(/[ServerName]/[VariableDisplayName]","usePayloadTemplate":true,)"
                                R"("payloadTemplate":"{\"tag\":[VariableTag],\"server\":[ServerName],\"v\":[Value]}"})";
    // "Plant" and "Line" are not set in this test: they are the names of the server and the group
    // that addPlantVariables() puts into the database. The tag is resolved in two steps, first
    // [VariableTag] to t-[GroupName], then to t-Line.
    const std::string payload = R"({"tag":"t-Line","server":"Plant","v":5})";
    const auto configure = [&](quarvo::test::TestMqttManager& db) {
        db.topicNameGenerationMode = DbSettings::NameGenerationMode::UseTemplateOption;
        db.setConfigManager(database.manager);
    };

    // A payload composed before anything named its variable.
    {
        auto db = parsed(options);
        configure(*db);
        EXPECT_EQ(db->composePayload(unit(Variant(int32_t(5)), StatusCode::Good, id)), payload);
    }

    // Through the broker: the topic and the payload of a value whose variable nothing named yet.
    MosquittoSubscriber subscriber(MosquittoBroker::shared().plainPort(), {"-t", topicRoot + "/#", "-q", "1"});
    ASSERT_TRUE(subscriber.waitSubscribed());
    // Not made with connected(), which would name the handles 1 to 100 itself: here the map of
    // topic names has to be empty until WriteBatch() meets the value.
    auto db = mqttBackend(MosquittoBroker::shared().plainPort(), options);
    configure(*db);
    db->setLocalBuffer(buffer);
    ASSERT_TRUE(db->TimeSeriesDb::Init(false, false));
    db->initialized = true;
    ASSERT_TRUE(db->InitMqttClient(true, false));
    EXPECT_TRUE(db->mapClientHandleToTopicName.empty());
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(1);
    items[0].clientHandle = id;
    items[0].dataValue.value = int32_t(5);
    auto flags = quarvo::test::contexts(1);
    ASSERT_TRUE(buffer->Write(items, 7, flags).isGood());
    readBatch(*db, 1);
    EXPECT_TRUE(db->WriteBatch());
    ASSERT_TRUE(waitUntil([&] { return subscriber.lines().size() == 1; }));
    EXPECT_EQ(subscriber.lines().front(), topicRoot + "/Plant/temp " + payload);
    EXPECT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 1; }));
    db->StopMqttClient(false);
}

// A broker that answers late, again and again (held up for more than a second, then answering
// for a moment), makes message after message wait for room in the client's window: the wait is
// logged once, then counted in the summary of repeated lines, not once per hold-up.
TEST_F(MqttWriteBatchTest, RepeatedWaitsForRoomAreLoggedOnceAWindow)
{
    using namespace std::chrono_literals;
    constexpr auto window = 10s;
    // With room for three messages, this many values are meant to outlast two windows of hold-ups;
    // the loop below ends early if they are used up.
    constexpr size_t values = 3000;
    MosquittoBroker broker;
    quarvo::test::LogCapture log;
    store(values);
    std::atomic<bool> connectedNow{false};
    std::atomic<bool> written{false};
    std::shared_ptr<quarvo::test::TestMqttManager> db;
    // The client, its batch and its account belong to the thread that connected it.
    std::thread writer([&] {
        db = connected(broker.plainPort(), R"({"maxBufferedMessages":3})");
        db->repeatedLines.setWindow(window);
        readBatch(*db, values);
        // Set when `db` is assigned and the batch is filled. The test thread touches `db` only
        // after it has seen this flag.
        connectedNow = true;
        written = db->WriteBatch();
        // The client is stopped only when all messages are acknowledged, so that none is still
        // pending at the end.
        waitUntil([&] { return db->getTotalNumberOfWrittenValues() == values; }, 60s);
        db->StopMqttClient(false);
    });
    ASSERT_TRUE(waitUntil([&] { return connectedNow.load(); }, 30s));
    const auto linesStartingWith = [&](const std::string& start) {
        size_t count = 0;
        // rfind with position 0 matches only at the start of a text, so lines that merely contain
        // the words are not counted.
        for (const auto& text : log.texts(spdlog::level::warn)) {
            count += text.rfind(start, 0) == 0 ? 1 : 0;
        }
        return count;
    };
    const auto waitLines = [&] { return linesStartingWith("MqttManager: it took "); };
    const auto start = std::chrono::steady_clock::now();
    size_t holdUps = 0;
    // Runs for at most two windows, here 20 s. At about 1.2 s a round that leaves time for up to
    // 17 hold-ups.
    while (std::chrono::steady_clock::now() - start < 2 * window && db->getTotalNumberOfWrittenValues() < values) {
        {
            // Straight to the broker, which starts no processes: the moment it answers between two
            // hold-ups stays short, so that the values last through all of them.
            struct HeldUp {
                // SIGSTOP freezes the process but leaves its connections open, so the client sees
                // silence and no disconnect. The destructor lets the broker go on at the end of
                // the block, and copying is ruled out because each copy would send its own
                // SIGCONT.
                explicit HeldUp(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
                ~HeldUp() { ::kill(pid, SIGCONT); }
                HeldUp(const HeldUp&) = delete;
                HeldUp& operator=(const HeldUp&) = delete;
                pid_t pid;
            } heldUp(broker.pid());
            std::this_thread::sleep_for(1200ms);
        }
        ++holdUps;
        std::this_thread::sleep_for(2ms);
    }
    // The division drops the fraction, so this counts the windows begun: 20.4 s give 1 + 2 = 3,
    // and at most three lines about waiting are accepted.
    const size_t windows = 1 + static_cast<size_t>((std::chrono::steady_clock::now() - start) / window);
    const uint64_t writtenWhileHeldUp = db->getTotalNumberOfWrittenValues();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(db->getTotalNumberOfWrittenValues(), values);
    // Without the summary a line per hold-up: more than the lines allowed.
    EXPECT_GE(holdUps, 6u) << writtenWhileHeldUp << " values written while the broker was held up";
    EXPECT_GE(waitLines(), 1u);
    EXPECT_LE(waitLines(), windows) << holdUps << " hold-ups";
    EXPECT_GE(linesStartingWith("MqttManager: waits for room in the message buffer: "), 1u);
}

// Runs a back end on a thread of its own (its client, batch and account belong to that thread)
// against a broker that the test stops while the back end publishes six records with room for
// three pending messages.
class MqttFlowControlTest : public MqttWriteBatchTest {
protected:
    // Calls `whileWaiting` on the test thread at the moment WriteBatch() is blocked for want of
    // room. If the callback sets the stop flag, the broker stays away and no acknowledgement is
    // waited for; otherwise the broker returns and all six records have to be written.
    void run(const std::function<void(quarvo::test::TestMqttManager&)>& whileWaiting)
    {
        MosquittoBroker broker;
        // Passes the turn between the threads: 1 the client is connected, 2 the broker is gone and
        // the writer may publish, 3 WriteBatch() has returned, 4 the writer may stop its client.
        std::atomic<int> step{0};
        std::shared_ptr<quarvo::test::TestMqttManager> db;
        std::shared_ptr<MqttPendingMessages> pending;
        std::thread writer([&] {
            db =
                connected(broker.plainPort(), R"({"maxBufferedMessages":3,"minRetryInterval":1,"maxRetryInterval":1})");
            pending = db->threadPendingMessages();
            // Comes after `db` and `pending` are assigned: the test thread reads both only once it
            // has seen step 1.
            step = 1;
            waitUntil([&] { return step == 2; }, std::chrono::seconds(30));
            store(6);
            readBatch(*db, 6);
            result = db->WriteBatch();
            returned = std::chrono::steady_clock::now();
            left = db->testBatch()->size();
            step = 3;
            waitUntil([&] { return step == 4; }, std::chrono::seconds(60));
            db->StopMqttClient(false);
        });
        ASSERT_TRUE(waitUntil([&] { return step == 1; }, std::chrono::seconds(30)));
        broker.stop();
        // The client must have noticed the loss before the writer publishes, so that all six
        // records meet a client without a connection.
        EXPECT_TRUE(waitUntil([&] { return db->getLastError().rfind("disconnected", 0) == 0; }));
        step = 2;
        // The client holds three messages for the absent broker; the fourth waits for room.
        EXPECT_TRUE(waitUntil([&] { return pending->count() == 3; }));
        // Step 3 would mean that WriteBatch() had returned instead of waiting with the fourth
        // message.
        EXPECT_EQ(step.load(), 2);
        whileWaiting(*db);
        if (!db->stopFlag) {
            broker.start();
        }
        EXPECT_TRUE(waitUntil([&] { return step == 3; }, std::chrono::seconds(60)));
        if (!db->stopFlag) {
            EXPECT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 6; }, std::chrono::seconds(30)));
        }
        // Given only after the acknowledgements have been waited for, since the writer stops its
        // client on this step.
        step = 4;
        writer.join();
    }

    std::atomic<bool> result{false};
    // This and `left` are plain members written by the writer thread; the tests read them after
    // run() has joined it.
    std::chrono::steady_clock::time_point returned;
    size_t left = 0;
};

TEST_F(MqttFlowControlTest, PublishingResumesWhenTheBrokerAcknowledges)
{
    // Nothing is done during the wait, so run() starts the broker again and the acknowledgements
    // make room for the other three messages.
    run([](quarvo::test::TestMqttManager&) {});
    EXPECT_TRUE(result.load());
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(readable(), 0u) << "every record was acknowledged and deleted";
}

TEST_F(MqttFlowControlTest, StopFlagEndsTheWaitAndEveryRecordGoesBack)
{
    std::chrono::steady_clock::time_point stopped;
    run([&](quarvo::test::TestMqttManager& db) {
        stopped = std::chrono::steady_clock::now();
        db.stopFlag = true;
    });
    EXPECT_FALSE(result.load());
    // No broker is there to acknowledge anything, so only the flag can end the wait, and it has to
    // do so within half a second.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - stopped).count(), 500);
    // Of six records three had been handed to the client. The fourth, which was waiting for room,
    // counts as not attempted and stays with the last two.
    EXPECT_EQ(left, 3u) << "the records not attempted stay in the batch";
    // The three messages the client still held went back to the buffer when it was stopped; the
    // worker gives back the three left in the batch.
    EXPECT_EQ(readable(), 3u);
}

} // namespace
