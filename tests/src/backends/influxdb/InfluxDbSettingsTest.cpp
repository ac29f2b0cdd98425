/*
 * Runs an InfluxDB backend through Init with options given as JSON text, then checks the settings
 * it derives, the requests it sends and the errors it reports. Where replies matter, a scripted
 * HTTP peer plays the server: bucketsReply builds the bucket list, influx2 turns it into a
 * handler, and the backend is pointed at the peer's port. Where only options matter, Init runs
 * against a port with no listener and its failure is expected or ignored. The duration parsers are
 * called directly, without a backend. The HTTPS fixture at the end adds a certificate authority
 * and a TLS peer.
 */
#include "support/InfluxDbTestBackend.h"

#include "configuration/GlobalConfig.h"
#include "support/LogCapture.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TempFolder.h"
#include "support/TestCertificateAuthority.h"
#include "support/WaitUntil.h"
#include "support/TextContains.h"

#include <gtest/gtest.h>

#include <fstream>

using quarvo::test::contains;
using quarvo::test::httpReply;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::LogCapture;
using quarvo::test::ScriptedHttpPeer;

namespace {

// A port nobody listens on: Init fails at the ping, after reading every option.
constexpr uint32_t closedPort = 1;

// The argument is spliced in as raw JSON, so it has to be a complete value such as [] or
// [{"everySeconds":60}]. The bucket name is fixed to b1, the name the tests put in their options.
std::string bucketsReply(const std::string& retentionRules)
{
    return R"({"links":{"self":"/api/v2/buckets?descending=false&limit=20&offset=0"},"buckets":[{"id":"0f3e2c","orgID":"9a1b","type":"user","name":"b1","retentionRules":)" +
           retentionRules + R"(,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}]})";
}

// Answers as InfluxDB 2.x documents its API: /health, the bucket list, and 204 on /ping.
ScriptedHttpPeer::Handler influx2(std::string bucketsBody)
{
    // The body is captured by copy because the handler outlives this call; a reference to the
    // parameter would dangle by the time the peer answers.
    return [bucketsBody](const ScriptedHttpPeer::Request& request) {
        if (request.path == "/health") {
            return httpReply(200, R"({"name":"influxdb","message":"ready for queries and writes","status":"pass"})");
        }
        if (request.path == "/api/v2/buckets") {
            return httpReply(200, bucketsBody);
        }
        if (request.path == "/ping") {
            return httpReply(204);
        }
        // Any other path gets a 404, so a request to an unexpected endpoint cannot pass for a
        // success.
        return httpReply(404, R"({"code":"not found","message":"path not found"})");
    };
}

TEST(InfluxDbSettingsTest, Version2RequestsHealthAndBucketWithTokenOrganisationAndBucket)
{
    ScriptedHttpPeer peer(influx2(bucketsReply(R"([{"type":"expire","everySeconds":3600}])")));
    InfluxDbTestBackend backend(influxSettings(
        "127.0.0.1", peer.port(), R"({"version":"2.0","organization":"my org","bucket":"b1","token":"t0k"})"));

    ASSERT_TRUE(backend.Init(true, false)) << backend.getLastError();
    EXPECT_TRUE(backend.isConnected());
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::Connected);
    EXPECT_EQ(backend.getRetentionDuration(), 3600u);
    EXPECT_EQ(backend.getLastError(), "");

    const auto requests = peer.requests();
    // This has to be an ASSERT: the checks below index the vector, and with fewer than two
    // requests they would read past its end.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/health");
    EXPECT_EQ(requests[0].header("X-Client"), GlobalConfig::getProductName());
    EXPECT_EQ(requests[0].header("Authorization"), "Token t0k");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v2/buckets");
    // The organisation contains a space, so this also shows that the value survives being encoded
    // into the query string and parsed again by the peer.
    EXPECT_EQ(requests[1].arguments, (ScriptedHttpPeer::Fields{{"org", "my org"}, {"name", "b1"}}));
    EXPECT_EQ(requests[1].header("X-Client"), GlobalConfig::getProductName());
    EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[1].header("Authorization"), "Token t0k");
    EXPECT_TRUE(requests[1].body.empty());
}

TEST(InfluxDbSettingsTest, BucketRepliesDecideTheRetentionPeriodOrFailInit)
{
    struct Case {
        const char* name;
        std::string body;
        bool succeeds;
        uint32_t retention;
    };
    // Zero is the retention of an infinite bucket and also the value seen after a failure, so
    // retention alone cannot separate the two; the succeeds column does. An everySeconds of 0 is
    // therefore valid, while an empty rule list, an empty bucket list, broken JSON and a negative
    // number each make Init fail.
    const std::vector<Case> cases{
        {"one hour", bucketsReply(R"([{"type":"expire","everySeconds":3600}])"), true, 3600},
        {"infinite", bucketsReply(R"([{"type":"expire","everySeconds":0}])"), true, 0},
        {"no retention rules", bucketsReply("[]"), false, 0},
        {"no buckets", R"({"links":{},"buckets":[]})", false, 0},
        {"not JSON", "<html>", false, 0},
        {"negative seconds", bucketsReply(R"([{"everySeconds":-5}])"), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own peer and backend, so a retention period or error text left by one
        // case cannot satisfy the next.
        ScriptedHttpPeer peer(influx2(c.body));
        InfluxDbTestBackend backend(
            influxSettings("127.0.0.1", peer.port(), R"({"version":"2.7","organization":"o","bucket":"b1"})"));
        EXPECT_EQ(backend.Init(true, false), c.succeeds);
        EXPECT_EQ(backend.getRetentionDuration(), c.retention);
        if (!c.succeeds) {
            // The peer answers the bucket request with status 200 in all these cases. The 400 in
            // the message is thus set on the client side, for a reply that arrived but could not
            // be used.
            EXPECT_TRUE(contains(backend.getLastError(),
                                 "InfluxDbManager: Failed to update bucket information, http status code [400]"))
                << backend.getLastError();
            EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
            EXPECT_FALSE(backend.isConnected());
        }
    }
}

TEST(InfluxDbSettingsTest, VersionWithoutApiFailsWithoutAskingForTheBucket)
{
    // The peer would serve a bucket list if asked, so the single recorded request shows that the
    // backend stopped by itself. That request is /ping, which the handler answers with 204; the
    // 404 in the error text was never sent by the peer.
    ScriptedHttpPeer peer(influx2(bucketsReply("[]")));
    InfluxDbTestBackend backend(influxSettings("127.0.0.1", peer.port(), R"({"version":"4"})"));
    EXPECT_FALSE(backend.Init(true, false));
    EXPECT_TRUE(contains(backend.getLastError(),
                         "InfluxDbManager: Failed to update bucket information, http status code [404]"))
        << backend.getLastError();
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/ping");
    EXPECT_EQ(requests[0].argument("verbose"), "true");
}

TEST(InfluxDbSettingsTest, MissingVersionMeansTwoPointZeroAndIsReported)
{
    ScriptedHttpPeer peer(influx2(bucketsReply(R"([{"everySeconds":60}])")));
    // With the version left out, Init still succeeds, but the last error is not empty afterwards:
    // it keeps the notice about the default, including its line break. A non-empty last error
    // therefore does not mean that Init failed.
    InfluxDbTestBackend backend(influxSettings("127.0.0.1", peer.port(), R"({"bucket":"b1"})"));
    ASSERT_TRUE(backend.Init(true, false)) << backend.getLastError();
    EXPECT_EQ(backend.getDbVersion(), "2.0");
    EXPECT_EQ(backend.getLastError(), "InfluxDb node of the configuration does not have option \"version\", setting it "
                                      "to default value \"2.0\"\n");
    EXPECT_EQ(peer.requests().at(0).path, "/health");
}

TEST(InfluxDbSettingsTest, DefaultPortFollowsTheVersion)
{
    // Port 0 stands for a port that is not configured, which makes the backend choose one. Version
    // 1.8 leads to 8086 and 2.0 to 9999; empty options also give 9999, because a missing version
    // counts as 2.0.
    for (const auto& [options, port] : std::vector<std::pair<std::string, uint32_t>>{
             {R"({"version":"1.8"})", 8086}, {R"({"version":"2.0"})", 9999}, {"{}", 9999}}) {
        InfluxDbTestBackend backend(influxSettings("127.0.0.1", 0, options));
        // Only the chosen port matters here, not whether anything answers on it.
        backend.Init(true, true);
        EXPECT_EQ(backend.getPort(), port) << options;
        EXPECT_EQ(backend.getBaseUrl(), "http://127.0.0.1:" + std::to_string(port));
    }
}

TEST(InfluxDbSettingsTest, TokenComesFromThePasswordOrElseFromTheOption)
{
    auto settings = influxSettings("127.0.0.1", closedPort, R"({"version":"2.0","token":"from-option"})");
    InfluxDbTestBackend withoutPassword(settings);
    withoutPassword.Init(true, true);
    EXPECT_EQ(withoutPassword.getToken(), "from-option");

    // The token option stays in the settings, so the second backend sees both sources and the
    // password has to win. The first backend had only the option to fall back on.
    settings.password = "from-password";
    InfluxDbTestBackend withPassword(settings);
    withPassword.Init(true, true);
    EXPECT_EQ(withPassword.getToken(), "from-password");
}

TEST(InfluxDbSettingsTest, NumericOptionsAreClampedAndParsed)
{
    struct Case {
        std::string options;
        int64_t decimalPrecision;
        uint32_t retentionDelta;
        std::string action;
    };
    // The precision is held within 6 to 22: 3 becomes 6, 30 becomes 22, and 20 is the default. The
    // retention delta is in seconds and at least 1, so "0s" gives 1, "1m30s" gives 60 + 30 = 90,
    // and a missing value gives 10. The action is matched exactly: "skip" is taken, while "Skip"
    // and "drop" fall back to "forward".
    const std::vector<Case> cases{
        {"{}", 20, 10, "forward"},
        {R"({"decimalPrecision":3,"retentionDelta":"0s","actionForOutOfRangeTimestamps":"skip"})", 6, 1, "skip"},
        {R"({"decimalPrecision":6,"retentionDelta":"1m30s","actionForOutOfRangeTimestamps":"Skip"})", 6, 90, "forward"},
        {R"({"decimalPrecision":22,"retentionDelta":"2h"})", 22, 7200, "forward"},
        {R"({"decimalPrecision":30,"actionForOutOfRangeTimestamps":"drop"})", 22, 10, "forward"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        InfluxDbTestBackend backend(influxSettings("127.0.0.1", closedPort, c.options));
        // Init fails because nothing listens on the port, yet the options have been read by then,
        // so the getters below already return the final values.
        EXPECT_FALSE(backend.Init(true, true));
        EXPECT_EQ(backend.getDecimalPrecision(), c.decimalPrecision);
        EXPECT_EQ(backend.getRetentionDelta(), c.retentionDelta);
        EXPECT_EQ(backend.getActionForOutOfRangeTimestamps(), c.action);
    }
}

TEST(InfluxDbSettingsTest, IgnoredWriteErrorCodes)
{
    // The list is split at commas and blanks around a number are accepted; entries that are empty,
    // zero or not a number are dropped, so "0,,422" leaves only 422. The separate flag, given as a
    // boolean or as the text "true", stands for code 500, but it adds nothing when a list is
    // present.
    const std::vector<std::pair<std::string, std::set<uint32_t>>> cases{
        {R"({"ignoreWriteErrors":"400, 404,x"})", {400, 404}},
        {R"({"ignoreWriteErrors":"400, 404,x","ignoreWriteError":true})", {400, 404}},
        {R"({"ignoreWriteErrors":"0,,422"})", {422}},
        {R"({"ignoreWriteError":true})", {500}},
        {R"({"ignoreWriteError":"true"})", {500}},
        {"{}", {}},
    };
    for (const auto& [options, codes] : cases) {
        InfluxDbTestBackend backend(influxSettings("127.0.0.1", closedPort, options));
        backend.Init(true, true);
        EXPECT_EQ(backend.getIgnoreWriteErrorCodes(), codes) << options;
    }
}

TEST(InfluxDbSettingsTest, TagKeysFieldKeysStatusLogAndTemplateOptions)
{
    // Empty options show the defaults: ten generated tag keys, and the field keys in the order
    // number, string, status and type. Without a statusLog node the measurement stays empty and
    // the interval is 0.
    InfluxDbTestBackend defaults(influxSettings("127.0.0.1", closedPort, "{}"));
    defaults.Init(true, true);
    EXPECT_EQ(defaults.getComplexTypeFieldTagKeys(),
              (std::vector<std::string>{"fieldKeyLevel1", "fieldKeyLevel2", "fieldKeyLevel3", "fieldKeyLevel4",
                                        "fieldKeyLevel5", "fieldKeyLevel6", "fieldKeyLevel7", "fieldKeyLevel8",
                                        "fieldKeyLevel9", "fieldKeyLevel10"}));
    EXPECT_EQ(defaults.fieldKey(0), "v");
    EXPECT_EQ(defaults.fieldKey(1), "sv");
    EXPECT_EQ(defaults.fieldKey(2), "q");
    EXPECT_EQ(defaults.fieldKey(3), "t");
    EXPECT_EQ(defaults.statusMeasurement(), "");
    EXPECT_EQ(defaults.getStatusLogInterval(), 0u);
    EXPECT_TRUE(defaults.templateHasValue());
    EXPECT_TRUE(defaults.convertsToDouble());
    EXPECT_TRUE(defaults.arraysAsString());

    // The entry 5 is not a string and is skipped without using up a position, so "a" and "b" take
    // levels 1 and 2 and the default names fill levels 3 to 10. An empty status key is kept as
    // given, whereas an empty statusLog measurement becomes "logger". The tag value "x" comes
    // without a tag name, and both end up empty. The text "false" works like the boolean.
    InfluxDbTestBackend configured(
        influxSettings("127.0.0.1", closedPort,
                       R"({"complexTypeFieldTagKeys":["a",5,"b"],"fieldKeyNumericValue":"num","fieldKeyStatus":"",
            "statusLog":{"interval":7,"tagValue":"x","measurement":""},
            "templateToWriteInvalidUTF8strings":"bad","convertNumericValuesToDouble":false,
            "writeArraysAsSingleStringValue":"false"})"));
    configured.Init(true, true);
    EXPECT_EQ(
        configured.getComplexTypeFieldTagKeys(),
        (std::vector<std::string>{"a", "b", "fieldKeyLevel3", "fieldKeyLevel4", "fieldKeyLevel5", "fieldKeyLevel6",
                                  "fieldKeyLevel7", "fieldKeyLevel8", "fieldKeyLevel9", "fieldKeyLevel10"}));
    EXPECT_EQ(configured.fieldKey(0), "num");
    EXPECT_EQ(configured.fieldKey(2), "");
    EXPECT_EQ(configured.statusMeasurement(), "logger");
    EXPECT_EQ(configured.statusTagName(), "");
    EXPECT_EQ(configured.statusTagValue(), "");
    EXPECT_EQ(configured.statusFieldName(), "status");
    EXPECT_EQ(configured.getStatusLogInterval(), 7u);
    EXPECT_FALSE(configured.templateHasValue());
    EXPECT_FALSE(configured.convertsToDouble());
    EXPECT_FALSE(configured.arraysAsString());
}

TEST(InfluxDbSettingsTest, DurationTexts)
{
    // Each number needs a unit, so a bare "10" yields 0, as does an empty text; callers cannot
    // tell these from a real "0s". Parts add up: "2d12h" is 172800 + 43200 = 216000 seconds, and
    // "2w" is 14 * 86400 = 1209600.
    const std::vector<std::pair<std::string, uint32_t>> cases{
        {"", 0},
        {"0s", 0},
        {"10", 0},
        {"90s", 90},
        {"1h30m", 5400},
        {"2d12h", 216000},
        {"168h0m0s", 604800},
        {"2w", 1209600},
        {"720h0m0s", 2592000},
        {"1d", 86400},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(InfluxDbManager::parseDurationString(text), seconds) << text;
    }
}

TEST(InfluxDbSettingsTest, RetentionPeriodIsTheDefaultPolicys)
{
    const std::string columns = R"("columns":["name","duration","shardGroupDuration","replicaN","default"])";
    // Columns are found by name and not by position, as the reply with "duration" first shows. The
    // row whose "default" is true decides: in the second reply "short" wins over "autogen", giving
    // 3600. The shard group duration must not be mistaken for the retention, and a reply without
    // series or without valid JSON gives 0.
    const std::vector<std::pair<std::string, uint32_t>> cases{
        {R"({"results":[{"statement_id":0,"series":[{)" + columns +
             R"(,"values":[["autogen","720h0m0s","168h0m0s",1,true]]}]}]})",
         2592000},
        {R"({"results":[{"statement_id":0,"series":[{)" + columns +
             R"(,"values":[["autogen","0s","168h0m0s",1,false],["short","1h0m0s","1h0m0s",1,true]]}]}]})",
         3600},
        // Without a "default" column the first policy counts.
        {R"({"results":[{"series":[{"columns":["duration","name"],"values":[["2h0m0s","a"],["1h0m0s","b"]]}]}]})",
         7200},
        {R"({"results":[{"statement_id":0}]})", 0},
        {"not json", 0},
    };
    for (const auto& [reply, seconds] : cases) {
        EXPECT_EQ(InfluxDbManager::getDurationFromJson(reply), seconds) << reply;
    }
}

TEST(InfluxDbSettingsTest, ConfiguredRetentionOverridesTheServersAndBothAreLogged)
{
    // The capture has to exist before Init runs, since both messages are written during it.
    LogCapture log;
    ScriptedHttpPeer peer(influx2(bucketsReply(R"([{"everySeconds":3600}])")));
    InfluxDbTestBackend backend(
        influxSettings("127.0.0.1", peer.port(), R"({"version":"2.0","bucket":"b1","retentionDuration":"1d"})"));
    ASSERT_TRUE(backend.Init(true, false)) << backend.getLastError();
    // The configured "1d" is 86400 seconds and replaces the 3600 reported by the server, which
    // then appears only in the log.
    EXPECT_EQ(backend.getRetentionDuration(), 86400u);
    EXPECT_EQ(log.count("InfluxDbManager: retention duration for database is 3600 seconds, overridden by configured "
                        "value 1d."),
              1u);
    EXPECT_EQ(log.count("InfluxDbManager: using configured retention duration ( 86400 seconds ) instead of the value "
                        "read from the DB ( 3600 seconds )"),
              1u);
}

TEST(InfluxDbSettingsTest, CheckConnectionWhileNotConnectedSendsNothing)
{
    // An empty rule list makes Init fail, so the test covers both unconnected states: before Init
    // and after a failed one.
    ScriptedHttpPeer peer(influx2(bucketsReply("[]")));
    InfluxDbTestBackend backend(influxSettings("127.0.0.1", peer.port(), R"({"version":"2.0","bucket":"b1"})"));
    EXPECT_FALSE(backend.CheckConnection(true));
    EXPECT_EQ(peer.numberOfRequests(), 0u);

    EXPECT_FALSE(backend.Init(true, false));
    // Init itself sends requests, so the count is taken after it, and the check that follows must
    // not raise it.
    const auto afterInit = peer.numberOfRequests();
    EXPECT_FALSE(backend.CheckConnection(true));
    EXPECT_EQ(peer.numberOfRequests(), afterInit);
}

TEST(InfluxDbSettingsTest, CheckConnectionPingsWhileConnected)
{
    ScriptedHttpPeer peer(influx2(bucketsReply(R"([{"everySeconds":0}])")));
    InfluxDbTestBackend backend(influxSettings("127.0.0.1", peer.port(), R"({"version":"2.0","bucket":"b1"})"));
    ASSERT_TRUE(backend.Init(true, false));
    const auto afterInit = peer.numberOfRequests();
    EXPECT_TRUE(backend.CheckConnection(true));
    // Exactly one more request than before means that the last one recorded belongs to
    // CheckConnection. For version 2.0 it goes to /health, not to /ping.
    ASSERT_EQ(peer.numberOfRequests(), afterInit + 1);
    EXPECT_EQ(peer.requests().back().path, "/health");
}

// Gives each test a TLS peer and a folder holding the CA file, while one certificate authority
// serves the whole suite. GoogleTest calls SetUpTestSuite before it constructs the first fixture,
// and the constructor relies on that because it dereferences the shared pointer.
class InfluxDbHttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        authority = new quarvo::test::TestCertificateAuthority(quarvo::test::makeTestCertificateAuthority());
    }
    static void TearDownTestSuite()
    {
        // The static pointer owns the authority, so it is deleted here once the last test is done
        // and reset to null.
        delete authority;
        authority = nullptr;
    }

    InfluxDbHttpsTest()
        : peer(influx2(bucketsReply(R"([{"everySeconds":0}])")),
               ScriptedHttpPeer::Tls{authority->serverCertificatePem, authority->serverKeyPem})
    {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a test passes its path to a backend.
        std::ofstream(folder.file("ca.pem")) << authority->caCertificatePem;
    }

    // The extra options are pasted in just before the closing brace, so they must be empty or
    // begin with a comma. The file path is inserted without escaping and must not contain quotes
    // or backslashes.
    DbSettings secureSettings(const std::string& host, const std::string& extraOptions)
    {
        auto settings = influxSettings(host, peer.port(),
                                       R"({"version":"2.0","bucket":"b1","caFile":")" + folder.file("ca.pem") + "\"" +
                                           extraOptions + "}");
        settings.useSecureMode = true;
        return settings;
    }

    static quarvo::test::TestCertificateAuthority* authority;
    quarvo::test::TempFolder folder;
    ScriptedHttpPeer peer;
};

quarvo::test::TestCertificateAuthority* InfluxDbHttpsTest::authority = nullptr;

TEST_F(InfluxDbHttpsTest, RightHostNameConnectsAnotherIsRefused)
{
    // Both backends talk to the same peer with the same CA file and differ only in the host name,
    // so the second refusal comes from the name check and not from an unknown issuer.
    InfluxDbTestBackend right(secureSettings("localhost", ""));
    EXPECT_TRUE(right.Init(true, false)) << right.getLastError();
    EXPECT_EQ(right.getBaseUrl(), "https://localhost:" + std::to_string(peer.port()));

    InfluxDbTestBackend wrong(secureSettings("127.0.0.1", ""));
    EXPECT_FALSE(wrong.Init(true, false));
    EXPECT_TRUE(contains(wrong.getLastError(), "Failed to connect to InfluxDb endpoint at [https://127.0.0.1:"))
        << wrong.getLastError();
    // The server notes the refused handshake after the client has given up.
    EXPECT_TRUE(quarvo::test::waitUntil([this] { return peer.failedHandshakes() == 1; }));
}

TEST_F(InfluxDbHttpsTest, VerificationOffConnectsAndWarnsAtEveryInit)
{
    LogCapture log;
    // This is the address that is refused while verification is on, so a successful Init shows
    // that the option took effect.
    InfluxDbTestBackend backend(secureSettings("127.0.0.1", R"(,"verifyServerCertificate":false)"));
    EXPECT_TRUE(backend.Init(true, false)) << backend.getLastError();
    EXPECT_TRUE(backend.Init(true, false)) << backend.getLastError();
    size_t warnings = 0;
    for (const auto& text : log.texts(spdlog::level::warn)) {
        warnings += contains(text, "the server's certificate is not verified") ? 1 : 0;
    }
    // Once on "app" and once on "console" per Init; both are the default logger here.
    EXPECT_EQ(warnings, 4u);
}

} // namespace
