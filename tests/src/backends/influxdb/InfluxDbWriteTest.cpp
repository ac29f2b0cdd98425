/*
 * Tests how the InfluxDB back end turns batched values into line protocol, sends them and judges
 * the reply. One group talks to a scripted HTTP peer on the local machine, so the test picks the
 * reply status and can inspect requests and connections. The other group needs an installed
 * influxd and reads the stored points back with InfluxQL. In both, a handle first gets its
 * measurement and tags through setNames, AddToBatch then collects lines, and WriteBatch sends
 * them. The influxd tests share one server, so each works in a database of its own.
 */
#include "InfluxDbLineTables.h"
#include "support/InfluxDbTestBackend.h"

#include "configuration/GlobalConfig.h"
#include "peers/InfluxDbServer.h"
#include "support/LogCapture.h"
#include "support/ScriptedHttpPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using quarvo::test::httpReply;
using quarvo::test::InfluxDbServer;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::LogCapture;
using quarvo::test::ScriptedHttpPeer;
using quarvo::test::unitAtSecond;
using TEV::kzl::StorageUnit;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;

namespace {

// A line of the protocol taken apart: measurement, tags and fields with escapes removed, the
// field values as InfluxQL reads them back (strings without quotes, integers without suffix).
struct ParsedLine {
    std::string measurement;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::pair<std::string, std::string>> fields;
    // Stays the bare number of the line. Its unit depends on the precision option, so the caller
    // has to append it before using it in a query.
    std::string time;
};

// Splits at `separator` outside double quotes and not escaped by a backslash.
std::vector<std::string> splitLine(const std::string& text, char separator)
{
    // Starting with one empty piece keeps back() valid and means the result has at least one
    // element, even for empty text.
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            pieces.back() += text.substr(i, 2);
            ++i;
            continue;
        }
        // The quote itself stays in the piece; parseLine later recognises a string value by it.
        if (c == '"') {
            quoted = !quoted;
        }
        if (c == separator && !quoted) {
            pieces.emplace_back();
            continue;
        }
        pieces.back() += c;
    }
    return pieces;
}

// Drops one backslash and takes the next character literally, so "\\" becomes a single backslash;
// a lone backslash at the very end is kept. To be applied after splitting, since afterwards an
// escaped separator looks like a real one.
std::string unescaped(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        result += text[i];
    }
    return result;
}

// Splits from the outside in: first at spaces into keys, fields and time, then at commas, then at
// the equals sign. A line without exactly three sections records a test failure and gives an empty
// result, because a function that returns a value cannot use ASSERT.
ParsedLine parseLine(const std::string& line)
{
    ParsedLine parsed;
    const auto sections = splitLine(line, ' ');
    EXPECT_EQ(sections.size(), 3u) << line;
    if (sections.size() != 3) {
        return parsed;
    }
    const auto keys = splitLine(sections[0], ',');
    parsed.measurement = unescaped(keys[0]);
    for (size_t i = 1; i < keys.size(); ++i) {
        const auto pair = splitLine(keys[i], '=');
        // at() throws for a tag without an equals sign, so a malformed tag ends the test instead
        // of being compared as empty.
        parsed.tags.emplace_back(unescaped(pair[0]), unescaped(pair.at(1)));
    }
    for (const auto& field : splitLine(sections[1], ',')) {
        // The first equals sign ends the key, so a string value may contain further ones.
        const size_t equals = field.find('=');
        std::string value = field.substr(equals + 1);
        // front() and back() need a non-empty value. A leading quote marks a string and is tested
        // first, so a text such as "hi" keeps its final letter, while 0i becomes 0.
        if (value.front() == '"') {
            value = unescaped(value.substr(1, value.size() - 2));
        } else if (value.back() == 'i' || value.back() == 'u') {
            value.pop_back();
        }
        parsed.fields.emplace_back(field.substr(0, equals), value);
    }
    parsed.time = sections[2];
    return parsed;
}

// Numbers compare by value (InfluxQL gives 1 for 1.0), text exactly.
bool sameValue(const std::string& stored, const std::string& written)
{
    if (stored == written) {
        return true;
    }
    // Text that is not a number, or one beyond the range of double, makes stod throw, which counts
    // as different.
    try {
        size_t used = 0;
        const double a = std::stod(stored, &used);
        const double b = std::stod(written);
        // The whole stored text must be a number, so "3.5x" does not match 3.5. The tolerance is
        // relative above 1 and absolute below: for 2000000 a gap of 2e-6 is accepted, for 0.5 a
        // gap of 1e-12.
        return used == stored.size() && std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(b));
    } catch (const std::exception&) {
        return false;
    }
}

// A back end connected to the scripted peer, which answers writes with `status`.
std::unique_ptr<InfluxDbTestBackend> scriptedBackend(ScriptedHttpPeer& peer, const std::string& options,
                                                     const std::string& user = {})
{
    // The port goes into the settings, so the peer has to be listening before this is called.
    auto settings = influxSettings("127.0.0.1", peer.port(), options);
    settings.userName = user;
    // Without a user the password is empty too. The password contains a colon on purpose of the
    // format: Basic authentication separates user and password at the first colon, so later ones
    // belong to the password.
    settings.password = user.empty() ? "" : "pw:secret";
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    backend->Init(true, true);
    backend->markInitialised();
    // Handle 7 is the one the tests on the scripted peer use for their values.
    backend->setNames(7, "m", "n=x");
    return backend;
}

// Checks that version 1.8 writes to /write with a database, while 2.1 and 3.0 write to
// /api/v2/write with organization and bucket. The precision defaults to ms, and the credentials
// follow the scheme of the API.
TEST(InfluxDbWriteTest, RequestsOfBothApiGenerations)
{
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return httpReply(204); });
    struct Case {
        std::string options;
        std::string user;
        std::string path;
        ScriptedHttpPeer::Fields arguments;
        // Empty for the first case, which has neither user nor token.
        std::string authorization;
    };
    const std::vector<Case> cases{
        {R"({"version":"1.8"})", "", "/write", {{"db", "quarvo"}, {"precision", "ms"}}, ""},
        {R"({"version":"1.8","precision":"s"})",
         "writer",
         "/write",
         {{"db", "quarvo"}, {"precision", "s"}},
         "Basic d3JpdGVyOnB3OnNlY3JldA=="},
        {R"({"version":"2.1","organization":"o 1","bucket":"b","token":"tk"})",
         "",
         "/api/v2/write",
         {{"org", "o 1"}, {"bucket", "b"}, {"precision", "ms"}},
         "Token tk"},
        {R"({"version":"3.0","organization":"o","bucket":"b","token":"tk","precision":"us"})",
         "",
         "/api/v2/write",
         {{"org", "o"}, {"bucket", "b"}, {"precision", "us"}},
         "Token tk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto backend = scriptedBackend(peer, c.options, c.user);
        // Taken after the back end is set up, so that requests made by Init do not count. The peer
        // serves all cases, so the number also includes those of earlier cases.
        const auto before = peer.numberOfRequests();
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 1)));
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(2.0), 7, 2)));
        // Copied before the write, because a successful WriteBatch leaves the stream empty, as
        // checked below.
        const std::string text = backend->GetOutputhBatch()->str();
        EXPECT_TRUE(backend->WriteBatch());
        EXPECT_EQ(backend->batchCounters(), (std::pair<uint32_t, uint32_t>{0, 0}));
        EXPECT_EQ(backend->GetOutputhBatch()->str(), "");
        const auto requests = peer.requests();
        // Two values must travel in one request, hence exactly one more than before.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.arguments, c.arguments);
        EXPECT_EQ(request.header("X-Client"), GlobalConfig::getProductName());
        EXPECT_EQ(request.header("Content-Type"), "text/plain");
        EXPECT_EQ(request.header("Authorization"), c.authorization);
        EXPECT_EQ(request.body, text);
        // The 1.x API also accepts credentials as the query arguments u and p. They must go into
        // the header alone, as arguments easily end up in access logs.
        EXPECT_FALSE(request.hasArgument("u"));
        EXPECT_FALSE(request.hasArgument("p"));
    }
}

TEST(InfluxDbWriteTest, RepliesAndTheirResults)
{
    // The handler holds a reference to this variable, so assigning to it changes the reply to the
    // next write.
    unsigned status = 200;
    ScriptedHttpPeer peer(
        [&status](const ScriptedHttpPeer::Request&) { return httpReply(status, "{\"error\":\"x\"}"); });

    auto backend = scriptedBackend(peer, R"({"version":"1.8","ignoreWriteErrors":"400"})");
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 1)));
    // A write counts as stored on 204; the 200 here is a failure even though it is a success code
    // in HTTP, and it also ends the connected state.
    EXPECT_FALSE(backend->WriteBatch());
    EXPECT_NE(backend->getLastError().find(
                  "InfluxDbManager: Failed to write buffer with 1 data values to InfluxDb, http status code [200]"),
              std::string::npos)
        << backend->getLastError();
    EXPECT_FALSE(backend->isConnected());

    // An ignored code logs the failure and its being ignored, and the batch counts as stored.
    status = 400;
    // Starts after the first failure, so the counts below cover the ignored write and not the one
    // answered with 200.
    LogCapture log;
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 1)));
    EXPECT_TRUE(backend->WriteBatch());
    // The ignored failure brings back the connected state that the first write had lost.
    EXPECT_TRUE(backend->isConnected());
    EXPECT_EQ(log.count("InfluxDb write error with code 400 ignored."), 1u);
    const auto critical = log.texts(spdlog::level::critical);
    ASSERT_EQ(critical.size(), 2u);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the packet
    // content that follows is left open.
    EXPECT_EQ(
        critical[0].rfind("Failed to write 1 data values to InfluxDb, error: [400:Bad Request], packet content:", 0),
        0u)
        << critical[0];

    // Outages keep the batch.
    for (const unsigned outage : {401u, 403u, 404u, 408u, 429u, 500u, 503u}) {
        status = outage;
        // An empty batch would succeed without a request, so each pass adds a value before
        // writing. None of these codes is in ignoreWriteErrors, which lists just 400.
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 1)));
        EXPECT_FALSE(backend->WriteBatch()) << outage;
    }
}

TEST(InfluxDbWriteTest, EmptyBatchIsStoredWithoutRequest)
{
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return httpReply(204); });
    auto backend = scriptedBackend(peer, R"({"version":"1.8"})");
    // Fetches the stream without putting a line into it, so the batch is empty when WriteBatch
    // runs.
    backend->GetOutputhBatch();
    const auto before = peer.numberOfRequests();
    EXPECT_TRUE(backend->WriteBatch());
    EXPECT_EQ(peer.numberOfRequests(), before);
}

// Version 4.0 belongs to neither API. The back end reports 404 by itself: the peer would answer
// 204, and its unchanged request count shows that nothing was sent.
TEST(InfluxDbWriteTest, VersionWithoutApiFailsWithoutTraffic)
{
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return httpReply(204); });
    auto backend = scriptedBackend(peer, R"({"version":"4.0"})");
    const auto before = peer.numberOfRequests();
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 1)));
    EXPECT_FALSE(backend->WriteBatch());
    EXPECT_NE(backend->getLastError().find("http status code [404]"), std::string::npos);
    EXPECT_EQ(peer.numberOfRequests(), before);
}

TEST(InfluxDbWriteTest, FailedWriteOpensANewConnectionForTheNext)
{
    unsigned status = 204;
    ScriptedHttpPeer peer([&status](const ScriptedHttpPeer::Request&) { return httpReply(status); });
    auto backend = scriptedBackend(peer, R"({"version":"1.8"})");
    // These writes settle the connection, so that the count taken afterwards is a stable base.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, i)));
        ASSERT_TRUE(backend->WriteBatch());
    }
    const auto connections = peer.connectionsAccepted();
    status = 503;
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 5)));
    EXPECT_FALSE(backend->WriteBatch());
    status = 204;
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 7, 6)));
    EXPECT_TRUE(backend->WriteBatch());
    // One connection more over both writes: the failure costs a single reconnect. If successful
    // writes reconnected too, the count would rise further.
    EXPECT_EQ(peer.connectionsAccepted(), connections + 1);
}

// Base of the tests against a real server. GTEST_SKIP in SetUp keeps the test body from running,
// so a machine without influxd reports these tests as skipped, not failed.
class InfluxDb1WriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (InfluxDbServer::skipHere()) {
            GTEST_SKIP() << "influxd is not installed";
        }
    }

    // Gives a back end for the named database on the shared server. A failed Init is recorded but
    // the back end is still returned, as ASSERT is not possible in a function with a return value.
    std::unique_ptr<InfluxDbTestBackend> connected(const std::string& database, const std::string& options)
    {
        auto& server = InfluxDbServer::shared();
        auto settings = influxSettings(server.host(), server.port(), options);
        settings.path = database;
        settings.userName = server.user();
        settings.password = server.password();
        auto backend = std::make_unique<InfluxDbTestBackend>(settings);
        EXPECT_TRUE(backend->Init(true, false)) << backend->getLastError();
        return backend;
    }
};

TEST_F(InfluxDb1WriteTest, LinesOfEveryKindAreStoredAndReadBack)
{
    // With these options integers stay integers and an array becomes one line per element, told
    // apart by the tag nIndex.
    auto backend = connected("quarvo_lines", R"({"version":"1.6","convertNumericValuesToDouble":false,
        "writeArraysAsSingleStringValue":false,"precision":"ns"})");
    backend->setNames(1, "numbers", "n=int");
    // Handles 1 and 2 share a measurement and differ in the tag n, which the queries below use to
    // select one of them.
    backend->setNames(2, "numbers", "n=uint");
    backend->setNames(3, "texts", "n=text,site=a b");
    backend->setNames(4, "arrays", "n=arr");
    backend->setNames(5, "bools", "n=b");
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(int64_t(-42)), 1, 10)));
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(std::numeric_limits<uint64_t>::max()), 2, 10)));
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(std::string("say \"hi\" \\o/")), 3, 10)));
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(std::vector<double>{1.5, 2.5, 3.5}), 4, 10)));
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(true), 5, 10)));
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(std::string("ab\xFF", 3)), 3, 11)));
    ASSERT_TRUE(backend->WriteBatch()) << backend->getLastError();

    auto& server = InfluxDbServer::shared();
    EXPECT_EQ(server.scalar("SELECT v FROM numbers WHERE n='int'", "quarvo_lines"), "-42");
    // The largest uint64, 2^64 - 1, has all 64 bits set, which reads as -1 in the signed integers
    // of InfluxDB 1.x.
    EXPECT_EQ(server.scalar("SELECT v FROM numbers WHERE n='uint'", "quarvo_lines"), "-1");
    EXPECT_EQ(server.scalar("SELECT sv FROM texts WHERE time = 10s", "quarvo_lines"), "say \"hi\" \\o/");
    // The byte FF is not valid UTF-8 and arrives as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(server.scalar("SELECT sv FROM texts WHERE time = 11s", "quarvo_lines"), "ab\xEF\xBF\xBD");
    EXPECT_EQ(server.scalar("SELECT count(sv) FROM texts WHERE site = 'a b'", "quarvo_lines"), "2");
    // Indexes start at 0, so [2] is the third element, 3.5.
    EXPECT_EQ(server.scalar("SELECT v FROM arrays WHERE nIndex='[2]'", "quarvo_lines"), "3.5");
    EXPECT_EQ(server.scalar("SELECT count(v) FROM arrays", "quarvo_lines"), "3");
    EXPECT_EQ(server.scalar("SELECT v FROM bools", "quarvo_lines"), "1");
}

TEST_F(InfluxDb1WriteTest, RefusedLineIsSetAsideAndTheOthersAreStored)
{
    // The file is searched at the end, and lines left by an earlier run would satisfy that search.
    std::filesystem::remove(InfluxDbManager::rejectedValuesFile);
    auto backend = connected("quarvo_conflict", R"({"version":"1.6"})");
    backend->setNames(1, "conflict", "n=a");
    // This first write fixes the type of the field v as a number, which the text below then
    // conflicts with.
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(1.0), 1, 1)));
    ASSERT_TRUE(backend->WriteBatch());

    // The field "v" holds numbers; a text for it is refused, the rest of the batch is stored.
    backend->setNames(2, "conflict", "n=b");
    backend->setNames(3, "conflict", "n=c");
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(2.0), 1, 2)));
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(3.0), 2, 3)));
    // A string value written with the numeric field key makes the type conflict.
    auto text = backend->GetOutputhBatch();
    *text << "\nconflict,n=c v=\"text\",q=0i 4000";
    // The handwritten line begins with a line break and ends without one, so this call has to put
    // the separator in front of its own line. Its time 4000 is second 4 in ms.
    ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(5.0), 1, 5)));
    EXPECT_TRUE(backend->WriteBatch()) << backend->getLastError();
    EXPECT_TRUE(backend->isConnected());

    auto& server = InfluxDbServer::shared();
    // Seconds 1, 2, 3 and 5 are stored; second 4 is the refused line and the one lost value.
    EXPECT_EQ(server.scalar("SELECT count(v) FROM conflict", "quarvo_conflict"), "4");
    EXPECT_EQ(backend->getNumberOfLostValues(), 1u);
    std::ifstream file(InfluxDbManager::rejectedValuesFile);
    std::stringstream content;
    content << file.rdbuf();
    // The file must hold the refused line unchanged, together with the server's reason.
    EXPECT_NE(content.str().find("conflict,n=c v=\"text\",q=0i 4000"), std::string::npos) << content.str();
    EXPECT_NE(content.str().find("field type conflict"), std::string::npos) << content.str();
}

} // namespace

namespace {

// Every line of the line-protocol tables that InfluxDB 1.x takes, each under a measurement of its
// own: stored, and read back with its value, tags and time.
TEST_F(InfluxDb1WriteTest, EveryTableLineIsStoredAndReadBack)
{
    // The three tables are joined into one list, so that every kind of line runs through the same
    // check.
    std::vector<quarvo::test::InfluxLineCase> cases = quarvo::test::scalarLineCases();
    for (auto more : {quarvo::test::tagsLineCases(), quarvo::test::invalidUtf8LineCases()}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    const std::string database = "quarvo_table_lines";
    auto& server = InfluxDbServer::shared();
    size_t row = 0;
    for (const auto& c : cases) {
        if (c.options.find(R"("version":"2.0")") != std::string::npos) {
            continue; // the unsigned "u" suffix is InfluxDB 2's
        }
        SCOPED_TRACE(c.name);
        // The cases share a database and the same second, so a measurement per case keeps their
        // points apart.
        const std::string measurement = "row" + std::to_string(++row);
        auto backend = connected(database, c.options);
        backend->setNames(7, measurement, c.tags);
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(c.value, 7, 1)));
        ASSERT_TRUE(backend->WriteBatch()) << backend->getLastError();
        // Serves as the suffix of the time in InfluxQL: a line ending in 1000 is looked up as
        // 1000ms. The options tell ns from everything else, which is taken as ms.
        const std::string unit = c.options.find(R"("precision":"ns")") != std::string::npos ? "ns" : "ms";

        std::string expected = c.line;
        for (size_t at = expected.find("plant\\ 1"); at != std::string::npos; at = expected.find("plant\\ 1", at)) {
            expected.replace(at, 8, measurement);
        }
        std::istringstream lines(expected);
        std::string line;
        size_t count = 0;
        while (std::getline(lines, line)) {
            ++count;
            const ParsedLine parsed = parseLine(line);
            // Time and tags together select a single point, which matters where several lines of a
            // case have the same time.
            std::string where = " WHERE time = " + parsed.time + unit;
            for (const auto& [key, value] : parsed.tags) {
                where.append(" AND \"").append(key).append("\" = '").append(value).append("'");
            }
            for (const auto& [key, value] : parsed.fields) {
                const std::string query = std::string("SELECT \"")
                                              .append(key)
                                              .append("\" FROM \"")
                                              .append(parsed.measurement)
                                              .append("\"")
                                              .append(where);
                const std::string stored = server.scalar(query, database);
                EXPECT_TRUE(sameValue(stored, value)) << line << ": " << key << " stored as [" << stored << "]";
            }
        }
        // With a single line find gives npos, and substr then takes the whole text.
        const std::string firstField = parseLine(expected.substr(0, expected.find('\n'))).fields.at(0).first;
        const std::string countQuery =
            std::string("SELECT count(\"").append(firstField).append("\") FROM \"").append(measurement).append("\"");
        // Comparing the number of points catches additional lines, which the queries for expected
        // values would not notice.
        EXPECT_EQ(server.scalar(countQuery, database), std::to_string(count));
    }
}

} // namespace
