/*
 * Checks how the JSON options and settings of the MQTT back end end up in the client library's
 * connect options, the server URI and the client id. Most tests aim at a port where nobody
 * listens: InitMqttClient fails to connect but leaves the thread's client and options in place to
 * be inspected. They have to be read on the thread that called InitMqttClient, and before
 * StopMqttClient.
 */
#include "MqttTestSupport.h"

#include "configuration/GlobalConfig.h"
#include "peers/NodeOpcUaServer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

using quarvo::test::LogCapture;
using quarvo::test::MosquittoBroker;
using quarvo::test::mqttBackend;

namespace {

// A port nobody listens on: connects fail at once, which is all these option tests need.
uint16_t closedPort()
{
    // Chosen once per process, so repeated calls agree. The scheme test depends on this: it
    // configures the back end with one call and builds the expected URI with another.
    static const uint16_t port = quarvo::test::NodeOpcUaServer::freeLoopbackPort();
    return port;
}

TEST(MqttManagerOptionsTest, SchemeFollowsSecureModeAndWebSocket)
{
    struct Case {
        bool secure;
        bool websocket;
        std::string scheme;
    };
    for (const auto& c :
         std::vector<Case>{{false, false, "tcp"}, {true, false, "ssl"}, {false, true, "ws"}, {true, true, "wss"}}) {
        // Server certificate checking is off because secure mode with checking on needs an
        // existing CA file and would otherwise stop before a client is made.
        auto db = mqttBackend(closedPort(),
                              std::string(R"({"enableServerCertAuth":false,"useWebsocket":)") +
                                  (c.websocket ? "true" : "false") + "}",
                              c.secure);
        db->settings.connectionWaitTimeInSeconds = 1;
        // The failed connect is expected; the client must exist all the same, as its URI is what
        // is tested.
        EXPECT_FALSE(db->InitMqttClient(false, false));
        ASSERT_TRUE(db->threadClient());
        EXPECT_EQ(db->threadClient()->get_server_uri(), c.scheme + "://127.0.0.1:" + std::to_string(closedPort()));
        db->StopMqttClient(false);
    }
}

// Values left at zero are replaced: port 0 becomes 1883, and a connection wait of 0 s becomes 100
// ms. The queue size of 50 is taken over both as the in-flight limit and as the number of buffered
// messages.
TEST(MqttManagerOptionsTest, DefaultsOfAPlainClient)
{
    auto db = mqttBackend(0);
    db->settings.connectionWaitTimeInSeconds = 0;
    db->settings.maxQueueSize = 50;
    db->settings.host = "127.0.0.1";
    // The result is ignored on purpose of the set-up: port 1883 may or may not have a broker on
    // the machine that runs the test.
    db->InitMqttClient(false, false);
    EXPECT_EQ(db->settings.port, 1883u);
    const std::string instance = globalConfig.getInstanceId();
    EXPECT_EQ(db->clientIdBase, "KZL-" + instance);
    const std::string id = db->threadClient()->get_client_id();
    // rfind with position 0 looks at the start alone, so this is a prefix check.
    ASSERT_EQ(id.rfind("KZL-" + instance + "-", 0), 0u) << id;
    // Skips "KZL-" (4 characters), the instance id and the dash after it (1). What remains is a
    // number, a dash and six upper-case hexadecimal digits.
    const std::string rest = id.substr(instance.size() + 5);
    const auto dash = rest.find('-');
    ASSERT_NE(dash, std::string::npos) << id;
    EXPECT_GE(std::stoi(rest.substr(0, dash)), 1);
    const std::string hash = rest.substr(dash + 1);
    EXPECT_EQ(hash.size(), 6u);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hash;
    const auto& options = *db->threadConnectionOptions();
    EXPECT_EQ(options.get_will_topic(), "KZL/events");
    EXPECT_EQ(options.get_will_options().get_qos(), 1);
    EXPECT_FALSE(options.get_will_options().is_retained());
    EXPECT_EQ(options.get_keep_alive_interval().count(), 60);
    EXPECT_FALSE(options.is_clean_session());
    // The client library's back-off (15 s to 300 s) stays within the reconnect interval.
    EXPECT_EQ(options.get_min_retry_interval().count(), 3);
    EXPECT_EQ(options.get_max_retry_interval().count(), 3);
    EXPECT_EQ(options.get_max_inflight(), 50);
    EXPECT_EQ(db->maxBufferedMessages, 50u);
    EXPECT_EQ(db->threadConnectTimeoutMilliseconds(), 100);
    db->StopMqttClient(false);
}

// Two threads use one back end, each with a client of its own. Nothing makes them overlap, so the
// ids have to differ even when one thread has stopped before the other starts.
TEST(MqttManagerOptionsTest, NumberedClientIdsOnTwoThreadsShareOneBase)
{
    auto db = mqttBackend(closedPort(), R"({"clientId":"logger-[#]"})");
    db->settings.connectionWaitTimeInSeconds = 1;
    // Sized before the threads start; each thread writes its own element, so no lock is needed,
    // and the joins below make the values visible here.
    std::vector<std::string> ids(2);
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int index = 0; index < 2; ++index) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives them through the joins.
        threads.emplace_back([&, index] {
            db->InitMqttClient(false, false);
            ids[index] = db->threadClient()->get_client_id();
            db->StopMqttClient(false);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_NE(ids[0], ids[1]);
    for (const auto& id : ids) {
        EXPECT_EQ(id.rfind("logger-", 0), 0u);
        // Position 7 is just behind "logger-", where the number begins.
        EXPECT_GT(std::stoi(id.substr(7)), 0);
    }
    EXPECT_EQ(db->clientIdBase, "logger");
}

TEST(MqttManagerOptionsTest, OptionTables)
{
    const std::string instance = globalConfig.getInstanceId();
    // One row: the options, the connection wait in seconds, and a check that gets the back end
    // together with this thread's connect options.
    struct Case {
        std::string options;
        uint32_t waitSeconds;
        std::function<void(quarvo::test::TestMqttManager&, const mqtt::connect_options&)> check;
    };
    // Out-of-range values are moved to the nearest limit: waits of 0 s and 120 s become 100 ms and
    // 60000 ms, and zero for the buffer, in-flight, keep-alive or minimum retry option becomes 1.
    // For the protocol version the library uses 3 for MQTT 3.1, 5 for MQTT 5 and 0 for its
    // default; "4" ends up as that default.
    const std::vector<Case> cases = {
        {R"({"willTopic":"prefix/[InstanceId]/[ClientIdBase]","clientId":"c-[T]"})", 1,
         [&](auto& db, const auto& o) {
             EXPECT_EQ(o.get_will_topic(), "prefix/" + instance + "/c");
             EXPECT_EQ(db.willTopic.find('['), std::string::npos);
         }},
        {R"({"mqttVersion":"5.0"})", 1, [](auto&, const auto& o) { EXPECT_EQ(o.get_mqtt_version(), 5); }},
        {R"({"mqttVersion":"4"})", 1, [](auto&, const auto& o) { EXPECT_EQ(o.get_mqtt_version(), 0); }},
        {R"({"mqttVersion":"3.1"})", 1, [](auto&, const auto& o) { EXPECT_EQ(o.get_mqtt_version(), 3); }},
        // The back-off options stay within the reconnect interval (3 s here).
        {R"({"minRetryInterval":0})", 1,
         [](auto&, const auto& o) { EXPECT_EQ(o.get_min_retry_interval().count(), 1); }},
        {R"({"minRetryInterval":2,"maxRetryInterval":2})", 1,
         [](auto&, const auto& o) {
             // Both values lie below the reconnect interval of 3 s and are therefore kept, unlike
             // the 1000 s in the next row.
             EXPECT_EQ(o.get_min_retry_interval().count(), 2);
             EXPECT_EQ(o.get_max_retry_interval().count(), 2);
         }},
        {R"({"minRetryInterval":1000})", 1,
         [](auto&, const auto& o) {
             EXPECT_EQ(o.get_min_retry_interval().count(), 3);
             EXPECT_EQ(o.get_max_retry_interval().count(), 3);
         }},
        {R"({"maxRetryInterval":5})", 1,
         [](auto&, const auto& o) { EXPECT_EQ(o.get_max_retry_interval().count(), 3); }},
        {R"({})", 0, [](auto& db, const auto&) { EXPECT_EQ(db.threadConnectTimeoutMilliseconds(), 100); }},
        {R"({})", 120, [](auto& db, const auto&) { EXPECT_EQ(db.threadConnectTimeoutMilliseconds(), 60000); }},
        {R"({"maxBufferedMessages":0,"maxInflightMessages":0})", 1,
         [](auto& db, const auto& o) {
             EXPECT_EQ(db.maxBufferedMessages, 1u);
             EXPECT_EQ(o.get_max_inflight(), 1);
         }},
        {R"({"keepAliveInterval":0,"cleanSession":true})", 1,
         [](auto&, const auto& o) {
             EXPECT_EQ(o.get_keep_alive_interval().count(), 1);
             EXPECT_TRUE(o.is_clean_session());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto db = mqttBackend(closedPort(), c.options);
        db->settings.connectionWaitTimeInSeconds = c.waitSeconds;
        // The return value does not matter here; the options are built before the connect fails.
        db->InitMqttClient(false, false);
        c.check(*db, *db->threadConnectionOptions());
        db->StopMqttClient(false);
    }
}

// The numbers are the library's constants: 0 lets it choose, 1, 2 and 3 stand for TLS 1.0, 1.1 and
// 1.2. "1.3" gives 3, the same as leaving the option out.
TEST(MqttManagerOptionsTest, SslVersionTable)
{
    struct Case {
        std::string option;
        int version;
    };
    const std::vector<Case> cases = {{"", 3},
                                     {R"("sslVersion":"1.0",)", 1},
                                     {R"("sslVersion":"1.1",)", 2},
                                     {R"("sslVersion":"1.2",)", 3},
                                     {R"("sslVersion":"default",)", 0},
                                     {R"("sslVersion":"",)", 0},
                                     {R"("sslVersion":"1.3",)", 3}};
    for (const auto& c : cases) {
        // Each option text brings its own trailing comma, so the object stays valid JSON whether
        // or not the option is there.
        auto db = mqttBackend(closedPort(), "{" + c.option + R"("enableServerCertAuth":false})", true);
        db->settings.connectionWaitTimeInSeconds = 1;
        db->InitMqttClient(false, false);
        EXPECT_EQ(db->threadConnectionOptions()->get_ssl_options().get_ssl_version(), c.version) << c.option;
        db->StopMqttClient(false);
    }
}

TEST(MqttManagerOptionsTest, UnknownPersistTypeIsLoggedAndChangesNothing)
{
    LogCapture capture;
    auto db = mqttBackend(closedPort(), R"({"persistType":"x"})");
    db->settings.connectionWaitTimeInSeconds = 1;
    db->InitMqttClient(false, false);
    // The complete message is compared and must appear exactly once, with the rejected value and
    // the default that is used in its place.
    EXPECT_EQ(
        capture.count(db->getInfo() +
                      ": ignoring invalid value [x] for the option [persistType] and using default value [memory]."),
        1u);
    db->StopMqttClient(false);
}

// The back end is never initialized here: Read has to return false and leave the list empty even
// without a client.
TEST(MqttManagerOptionsTest, ReadGivesNothing)
{
    auto db = mqttBackend(closedPort());
    std::vector<TsdbRecord> records;
    EXPECT_FALSE(db->Read(records, 1, TEV::OpcUa::DateTime(true), TEV::OpcUa::DateTime(true)));
    EXPECT_TRUE(records.empty());
}

} // namespace
