/*
 * Covers reading history back from InfluxDB as TsdbRecords. One test writes values to a real
 * influxd and reads them again; the others use a scripted HTTP peer, which shows the exact request
 * and lets the reply take any form. For 1.x, Read sends one InfluxQL query to /query and parses
 * JSON. For 2.x it sends two Flux queries to /api/v2/query and parses CSV: the first looks for a
 * stored data type, which decides the field the second asks for. The last test calls the parsing
 * and quoting helpers directly.
 */
#include "support/InfluxDbTestBackend.h"

#include "backends/influxdb/InfluxDbReplies.h"
#include "peers/InfluxDbServer.h"
#include "support/ScriptedHttpPeer.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

using quarvo::test::httpReply;
using quarvo::test::InfluxDbServer;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::oneSecond;
using quarvo::test::ScriptedHttpPeer;
using quarvo::test::unitAtSecond;
using TEV::kzl::StorageUnit;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;
using TEV::OpcUa::Variant;
using namespace TEV::kzl::influxdb;

namespace {

// extraTicks are units of 100 ns, finer than a second, for checking how a bound is cut or printed:
// 1234567 of them are 0.1234567 s.
DateTime secondsAfterEpoch(int64_t seconds, int64_t extraTicks = 0)
{
    return DateTime(DateTime::ticksFrom1601To1970 + seconds * oneSecond + extraTicks);
}

boost::posix_time::ptime ptimeOf(int64_t seconds) { return *secondsAfterEpoch(seconds).toBoostPtime(); }

class InfluxDb1ReadTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running. Only this fixture needs influxd; the
    // tests with the scripted peer run without it.
    void SetUp() override
    {
        if (InfluxDbServer::skipHere()) {
            GTEST_SKIP() << "influxd is not installed";
        }
    }
};

TEST_F(InfluxDb1ReadTest, WrittenValuesReadBackEqualAndAscending)
{
    auto& server = InfluxDbServer::shared();
    // Conversion is off so that variable 2 is stored as an integer; it must still come back as a
    // double.
    auto settings = influxSettings(server.host(), server.port(),
                                   R"({"version":"1.6","convertNumericValuesToDouble":false,"precision":"ms"})");
    settings.path = "quarvo_read";
    settings.userName = server.user();
    settings.password = server.password();
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    ASSERT_TRUE(backend->Init(true, false)) << backend->getLastError();
    // Names that need quoting in every language: blank, comma, quote, backslash, apostrophe.
    backend->setNames(1, "m a,b\"c", "n=x y\"z");
    backend->setNames(2, "ints", "n=int");
    // Shares its measurement with variable 1 and differs only in the tag, so a query that ignored
    // tags would mix the two.
    backend->setNames(3, "m a,b\"c", "n=it's");
    const double precise = 0.123456789012345;
    const std::string text = "say \"hi\" \\o/ it's";
    // Nine points, three for each variable, go out in a single batch.
    for (int64_t second = 10; second <= 12; ++second) {
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(precise * static_cast<double>(second)), 1, second)));
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(int32_t(second * -1000)), 2, second)));
        ASSERT_TRUE(backend->AddToBatch(unitAtSecond(Variant(text + std::to_string(second)), 3, second)));
    }
    ASSERT_TRUE(backend->WriteBatch()) << backend->getLastError();

    std::vector<TsdbRecord> records;
    // Both ends of the range belong to it: 10 to 12 gives three records.
    ASSERT_TRUE(backend->Read(records, 1, secondsAfterEpoch(10), secondsAfterEpoch(12)));
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].time, ptimeOf(10 + static_cast<int64_t>(i)));
        EXPECT_TRUE(records[i].useDoubleValue);
        // Compared exactly, not nearly: the number must survive being written as text and parsed
        // again without losing a bit.
        EXPECT_EQ(records[i].doubleValue, precise * static_cast<double>(10 + i));
        EXPECT_EQ(records[i].sourceid, 1u);
    }

    // The vector still holds three records from the first read; Read replaces them instead of
    // appending.
    ASSERT_TRUE(backend->Read(records, 2, secondsAfterEpoch(11), secondsAfterEpoch(12)));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].doubleValue, -11000);
    EXPECT_EQ(records[1].doubleValue, -12000);

    ASSERT_TRUE(backend->Read(records, 3, secondsAfterEpoch(10), secondsAfterEpoch(11)));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].stringValue, text + "10");
    EXPECT_EQ(records[1].stringValue, text + "11");
    // Read from the field t, which was written beside the text.
    EXPECT_EQ(records[0].dataType, 12);

    // Nothing stored in the range: true and no values.
    EXPECT_TRUE(backend->Read(records, 1, secondsAfterEpoch(20), secondsAfterEpoch(30)));
    EXPECT_TRUE(records.empty());
}

// A back end connected to the scripted peer; `query` answers the history requests.
std::unique_ptr<InfluxDbTestBackend> scriptedReader(ScriptedHttpPeer& peer, const std::string& options)
{
    auto settings = influxSettings("127.0.0.1", peer.port(), options);
    // The tests using this reader check no user and password; the Flux test sends a token from its
    // options.
    settings.password.clear();
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    // The result is not checked, as each test decides what the peer answers during Init.
    // markInitialised then sets the state without which Read sends nothing.
    backend->Init(true, true);
    backend->markInitialised();
    return backend;
}

TEST(InfluxDbReadTest, InfluxQlRepliesOfEveryShape)
{
    struct Case {
        const char* name;
        std::string body;
        // Separate from the number of records: an empty range is a success without records, while
        // an error reply, a body that is not JSON and more than one series are failures.
        bool result;
        size_t records;
    };
    // Values are matched to fields by this list: in the first row below, q is 0 and v is 1.5; in
    // the second, q is 3, sv holds the text and t is 12.
    const std::string columns = R"("columns":["time","n","q","sv","t","v"])";
    // In the last case each row has something unusable, such as a number instead of an array or an
    // object as value. Such rows are passed over and the read still succeeds.
    const std::vector<Case> cases{
        {"nothing stored", R"({"results":[{"statement_id":0}]})", true, 0},
        {"one series",
         R"({"results":[{"series":[{)" + columns +
             R"(,"values":[["2024-05-01T10:00:00.5Z","x",0,null,null,1.5],["2024-05-01T10:00:01Z","x",3,"a\\b",12,null]]}]}]})",
         true, 2},
        {"two series",
         R"({"results":[{"series":[{)" + columns + R"(,"values":[]},{)" + columns + R"(,"values":[]}]}]})", false, 0},
        {"not JSON", "<html>", false, 0},
        {"error", R"({"results":[{"error":"database not found"}]})", false, 0},
        {"members of other types",
         R"({"results":[{"series":[{"columns":[1,"v"],"values":[5,[1,2],["2024-05-01T10:00:00Z",{}],["x",1]]}]}]})",
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a SELECT gets the body of the case; other requests, such as those during Init, get
        // an empty 204.
        ScriptedHttpPeer peer([&](const ScriptedHttpPeer::Request& request) {
            return request.path == "/query" && request.hasArgument("q") && request.argument("q").rfind("SELECT", 0) == 0
                       ? httpReply(200, c.body)
                       : httpReply(204, "");
        });
        auto backend = scriptedReader(peer, R"({"version":"1.8"})");
        backend->setNames(7, "m", "n=x");
        // Starts with one record, so the cases expecting none also prove that Read clears the
        // vector.
        std::vector<TsdbRecord> records{TsdbRecord()};
        EXPECT_EQ(backend->Read(records, 7, secondsAfterEpoch(0), secondsAfterEpoch(10)), c.result);
        EXPECT_EQ(records.size(), c.records);
        if (c.records == 2) {
            EXPECT_TRUE(records[0].useDoubleValue);
            EXPECT_EQ(records[0].doubleValue, 1.5);
            EXPECT_EQ(records[0].time, boost::posix_time::time_from_string("2024-05-01 10:00:00.500"));
            // Text is kept as stored, backslash included.
            EXPECT_EQ(records[1].stringValue, "a\\b");
            EXPECT_EQ(records[1].dataType, 12);
            EXPECT_EQ(records[1].status, 3);
        }
    }
}

TEST(InfluxDbReadTest, InfluxQlTextIsEscapedAndCredentialsStayOutOfTheUrl)
{
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return httpReply(204, ""); });
    auto settings = influxSettings("127.0.0.1", peer.port(), R"({"version":"1.8"})");
    settings.userName = "reader";
    settings.password = "pw:secret";
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    backend->Init(true, true);
    backend->markInitialised();
    // The first tag value holds quotes that would end the literal and widen the condition if they
    // were not escaped; the second key and value hold backslashes.
    backend->setNames(7, "m\"x", "n=a' OR ''=',k\\ey=v\\ w");
    std::vector<TsdbRecord> records;
    // Set only after Init, so that just the history query gets a JSON reply.
    peer.setHandler([](const ScriptedHttpPeer::Request&) { return httpReply(200, R"({"results":[{}]})"); });
    // Init may already have sent requests; the difference shows that Read sends exactly one.
    const size_t before = peer.numberOfRequests();
    EXPECT_TRUE(backend->Read(records, 7, secondsAfterEpoch(0), secondsAfterEpoch(1, 5)));
    ASSERT_EQ(peer.numberOfRequests(), before + 1);
    const auto request = peer.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/query");
    EXPECT_EQ(request.argument("db"), "quarvo");
    EXPECT_EQ(request.argument("chunked"), "false");
    // Names stand in double quotes and values in single ones, with the quote and the backslash
    // escaped by a backslash. Times have seven decimals, one per tick digit, so the 5 extra ticks
    // show as .0000005.
    EXPECT_EQ(request.argument("q"),
              R"(SELECT * FROM "m\"x" WHERE "n" = 'a\' OR \'\'=\'' AND "k\\ey" = 'v\\ w' AND )"
              R"(time >= '1970-01-01 00:00:00.0000000' AND time <= '1970-01-01 00:00:01.0000005' ORDER BY time asc)");
    // u and p are the URL arguments in which InfluxDB 1.x also accepts credentials; the header
    // checked below is used instead.
    EXPECT_FALSE(request.hasArgument("u"));
    EXPECT_FALSE(request.hasArgument("p"));
    EXPECT_EQ(request.header("Authorization").rfind("Basic ", 0), 0u);
}

TEST(InfluxDbReadTest, FluxRequestsAndTheirCsvReplies)
{
    std::vector<std::string> bodies;
    std::string dataTypeReply;
    std::string valuesReply;
    unsigned valuesStatus = 200;
    ScriptedHttpPeer peer([&](const ScriptedHttpPeer::Request& request) {
        if (request.path != "/api/v2/query") {
            return httpReply(request.path == "/health" ? 200 : 404, "");
        }
        bodies.push_back(request.body);
        EXPECT_EQ(request.argument("org"), "plant");
        EXPECT_EQ(request.header("Authorization"), "Token tok");
        EXPECT_EQ(request.header("Accept"), "application/csv");
        EXPECT_EQ(request.header("Content-Type"), "application/vnd.flux");
        // The request was added to bodies just before, so an odd count means the data-type query
        // and an even one the values query. Each Read must therefore send exactly two requests, or
        // the replies get out of step.
        return bodies.size() % 2 == 1 ? httpReply(200, dataTypeReply) : httpReply(valuesStatus, valuesReply);
    });
    // The bucket name contains ${, which starts an interpolation in a Flux string and so must be
    // escaped.
    auto backend = scriptedReader(
        peer, R"({"version":"2.0","organization":"plant","bucket":"b\"${x}","token":"tok","precision":"us"})");
    backend->setNames(7, "m\"1", "n=a b\"c,k=v w\\x");
    std::vector<TsdbRecord> records;

    // Numbers: no data-type point; the values reply has its columns reordered, quoted fields and
    // CRLF line ends, and an annotation line.
    dataTypeReply = ",result,table,_time,_value,_field\r\n";
    // Columns must be found by their header, as _time comes after _value here. The row with "junk"
    // is no number and is left out, so three data rows give two records.
    valuesReply = "#datatype,string,long,double,string,dateTime:RFC3339\r\n"
                  ",result,table,_value,_field,_time,n\r\n"
                  ",_result,0,1.5,v,2024-05-01T10:00:00.123456Z,\"a, \"\"b\"\"\"\r\n"
                  ",_result,0,-2,v,2024-05-01T10:00:01Z,x\r\n"
                  ",_result,0,junk,v,2024-05-01T10:00:02Z,x\r\n"
                  "\r\n";
    // 0.1234567 s does not fit the precision "us": the last digit is cut, giving .123456 in the
    // query.
    const DateTime from = secondsAfterEpoch(1714557600, 1234567);
    const DateTime to = secondsAfterEpoch(1714557610);
    ASSERT_TRUE(backend->Read(records, 7, from, to));
    ASSERT_EQ(bodies.size(), 2u);
    const std::string filter = R"(from(bucket: "b\"\${x}") |> range(start: 2024-05-01T10:00:00.123456Z, )"
                               R"(stop: 2024-05-01T10:00:10.000000Z) |> filter(fn: (r) => r._measurement == "m\"1")"
                               R"( and r["n"] == "a b\"c" and r["k"] == "v w\\x")";
    EXPECT_EQ(bodies[0], filter + R"( and r._field == "t") |> limit(n:1) )");
    // No data type was found, so the numeric field v is asked for.
    EXPECT_EQ(bodies[1], filter + R"( and r._field == "v") |> group(columns: ["value_", "time_"]) |> yield())");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].useDoubleValue);
    EXPECT_EQ(records[0].doubleValue, 1.5);
    EXPECT_EQ(records[0].time, boost::posix_time::time_from_string("2024-05-01 10:00:00.123456"));
    EXPECT_EQ(records[1].doubleValue, -2);

    // Text: a data-type point of 12 selects the text field; quoted values keep commas, quotes and
    // backslashes as stored.
    bodies.clear();
    // These replies end their lines with a bare line feed, which must work as well as CRLF.
    dataTypeReply = ",result,table,_time,_value,_field\n,_result,0,2024-05-01T10:00:00Z,12,t\n";
    valuesReply = ",result,table,_time,_value,_field\n"
                  ",_result,0,2024-05-01T10:00:00Z,\"a,\"\"b\"\"\\c\",sv\n";
    ASSERT_TRUE(backend->Read(records, 7, from, to));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].find(R"(r._field == "sv")"), std::string::npos) << bodies[1];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stringValue, "a,\"b\"\\c");
    EXPECT_EQ(records[0].dataType, 12);
    EXPECT_FALSE(records[0].useDoubleValue);

    // A failing server: true and no values.
    valuesStatus = 500;
    // The first query still gets status 200, now with an empty body; only the values query fails.
    dataTypeReply.clear();
    EXPECT_TRUE(backend->Read(records, 7, from, to));
    EXPECT_TRUE(records.empty());
}

TEST(InfluxDbReadTest, FluxRangeFollowsThePrecision)
{
    std::string body;
    ScriptedHttpPeer peer([&](const ScriptedHttpPeer::Request& request) {
        body = request.body;
        return httpReply(200, "");
    });
    auto backend = scriptedReader(peer, R"({"version":"2.0","bucket":"b","token":"t","precision":"s"})");
    backend->setNames(7, "m", "n=a");
    std::vector<TsdbRecord> records;
    // With precision "s" the fraction of the start, 0.1234567 s, is dropped altogether.
    EXPECT_TRUE(backend->Read(records, 7, secondsAfterEpoch(1714557600, 1234567), secondsAfterEpoch(1714557610)));
    EXPECT_NE(body.find("range(start: 2024-05-01T10:00:00Z, stop: 2024-05-01T10:00:10Z)"), std::string::npos) << body;
}

TEST(InfluxDbReadTest, NotConnectedSendsNothing)
{
    for (const std::string version : {"1.8", "2.0"}) {
        ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return httpReply(200, ""); });
        auto backend = scriptedReader(peer, R"({"version":")" + version + R"(","bucket":"b","token":"t"})");
        // Takes back the state set by scriptedReader. Read must then fail, clear the vector and
        // send no request, in both query languages.
        backend->markInitialised(false);
        backend->setNames(7, "m", "n=a");
        const size_t before = peer.numberOfRequests();
        std::vector<TsdbRecord> records{TsdbRecord()};
        EXPECT_FALSE(backend->Read(records, 7, secondsAfterEpoch(0), secondsAfterEpoch(1))) << version;
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(peer.numberOfRequests(), before) << version;
    }
}

TEST(InfluxDbReadTest, CsvByRfc4180)
{
    // Four rows: a quoted comma and a doubled quote stay in their fields; a quoted line break does
    // not end the row, and its closing comma opens an empty last field; a blank line is a row of
    // no fields; the last row needs no line end.
    const auto rows = readCsv("a,\"b,c\",\"d\"\"e\"\r\n\"multi\nline\",\n\nlast");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b,c", "d\"e"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"multi\nline", ""}));
    EXPECT_TRUE(rows[2].empty());
    EXPECT_EQ(rows[3], (std::vector<std::string>{"last"}));
    // A dollar sign is escaped only before a brace; the one before e stays as it is.
    EXPECT_EQ(fluxStringLiteral("a\"b\\c${d}$e"), R"("a\"b\\c\${d}$e")");
    // The backslash is removed before a blank, a comma and an equals sign, but kept before another
    // character such as e.
    EXPECT_EQ(unescapeTagText("a\\ b\\,c\\=d\\e"), "a b,c=d\\e");
}

} // namespace
