// GET and POST "tsdbs" over HTTP: back-end records seeded from the configuration file, listed and
// saved without a secret in any reply, connection tests against real peers that store nothing,
// and the paths and SQL a request may set.

#include "EntitySetFixture.h"

#include "backends/TimeSeriesDbFactory.h"
#include "backends/influxdb/InfluxDbManager.h"
#include "backends/kafka/KafkaDb.h"
#include "backends/mqtt/MqttManager.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "configuration/DatabaseConnection.h"
#include "peers/InfluxDbServer.h"
#include "peers/KafkaMockCluster.h"
#include "peers/MariaDbServer.h"
#include "peers/MosquittoBroker.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace quarvo::test;

namespace {

// Drives the "tsdbs" entity set through real requests and compares the replies with what the
// configuration database then holds. SetUp registers the back-end types, opens an admin and a
// readWrite session and empties globalConfig.tsdbs, so a test begins without back ends unless it
// seeds them. Requests go through read and write, which search the reply for secrets, while stored
// fetches the records past HTTP, with their secrets still encrypted. The two tests that guard
// foreign databases and files take a snapshot, post with testingConnection set, and compare the
// snapshot again.
class TsdbsEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A skip or fatal failure in the base SetUp ends that function alone, so it has to be
        // checked here. Going on would open sessions and copy scripts for a fixture that is not
        // ready.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char* type : {"PostgreSQL", "MySQL", "SQLite"}) {
            TimeSeriesDbFactory::registerType(
                type, [](const DbSettings& settings) { return TimeSeriesDb::make<TimeSeriesDbManager>(settings); });
        }
        // Registered without a version, although clients write the type as "InfluxDb2.0" or
        // "InfluxDb1.7". The number is kept as the record's "version" option, which the tests
        // below read back as "2.0".
        TimeSeriesDbFactory::registerType(
            "InfluxDb", [](const DbSettings& settings) { return TimeSeriesDb::make<InfluxDbManager>(settings); });
        TimeSeriesDbFactory::registerType(
            "MQTT", [](const DbSettings& settings) { return TimeSeriesDb::make<MqttManager>(settings); });
        TimeSeriesDbFactory::registerType(
            "Kafka", [](const DbSettings& settings) { return TimeSeriesDb::make<KafkaDb>(settings); });
        administrator = session("boss", "admin");
        writer = session("writer", "readWrite");
        // SQLite cases name their files as "./data/...", so the folder has to exist before a
        // request or a test creates a file in it.
        std::filesystem::create_directories(folder.file("data"));
        // The SQL back ends make their tables with the scripts beside the program.
        for (const char* script : {"init-db-postgres.sql", "init-db-mysql.sql", "init-db-sqlite.sql"}) {
            std::filesystem::copy_file(std::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / script,
                                       folder.file(script));
        }
        // The lock is held to the end of SetUp, because the server reads the same global
        // configuration. Clearing tsdbs drops entries that an earlier test seeded, which would
        // otherwise turn up as records and break the checks that nothing is stored.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.id = "A000000000000001";
        globalConfig.tsdbs.clear();
    }

    // Reads as the readWrite account, so the masking seen here is what a non-administrator gets. A
    // body that is not JSON gives a discarded value instead of an exception, and the comparison in
    // the calling test then fails.
    nlohmann::json read(const std::string& target)
    {
        const auto reply = get(target, writer);
        EXPECT_EQ(reply.result_int(), 200u) << target;
        expectNoSecret(reply.body());
        return nlohmann::json::parse(reply.body(), nullptr, false);
    }

    // Leaves the status to the caller, since refusals are expected results too. The secret check
    // runs on refusals as well, so an error text that quotes a posted password fails the test.
    Response write(const std::string& target, const nlohmann::json& body, const Fields& identity)
    {
        auto reply = post(target, identity, body.dump());
        expectNoSecret(reply.body());
        return reply;
    }

    // Neither a plain secret of this test nor any stored (encrypted) form.
    void expectNoSecret(const std::string& body)
    {
        for (const char* plain : {"plain-4711", "tok-4711", "kafka-4711"}) {
            EXPECT_EQ(body.find(plain), std::string::npos) << body;
        }
        // The records are fetched afresh for every reply, so a password saved by the very request
        // under test is already among the values searched for.
        std::map<unsigned int, DbSettings> records;
        if (manager->GetTsdbs(records, false, 0)) {
            for (const auto& [id, record] : records) {
                // An empty password has to be left out: find("") succeeds at position 0 in any
                // string, so the check would fail for every record that has no password.
                if (!record.password.empty()) {
                    EXPECT_EQ(body.find(record.password), std::string::npos) << body;
                }
            }
        }
    }

    // Returns the records by id, straight from the configuration manager. Secrets come in their
    // stored form, which lets a test compare the encrypted text itself or decrypt it.
    std::map<unsigned int, DbSettings> stored()
    {
        std::map<unsigned int, DbSettings> records;
        EXPECT_TRUE(manager->GetTsdbs(records, false, 0));
        return records;
    }

    Fields administrator;
    Fields writer;
};

TEST_P(TsdbsEntitySetTest, SeededListedAndSingleForms)
{
    {
        // Seeded in its own block, so that the lock is released before the first request, which
        // needs the configuration too.
        auto lock = globalConfig.getLock();
        DbSettings sqlite;
        sqlite.type = "SQLite";
        sqlite.displayName = "Local";
        sqlite.path = "./data/values.sqlite";
        sqlite.json = R"({"topicNameGenerationMode": 3, "keyNameGenerationMode": 2, "other": 1})";
        DbSettings influx;
        influx.type = "InfluxDb";
        influx.displayName = "Influx";
        // The configuration entry holds the password encrypted, while the token is written plain
        // in the options and left to protectSecrets, which therefore has to run after json is set.
        influx.password = TEV::kzl::Helper::encrypt("plain-4711");
        influx.json = R"({"version": "2.0", "token": "tok-4711", "bucket": "b"})";
        influx.protectSecrets();
        globalConfig.tsdbs = {sqlite, influx};
    }
    // The seeded entries become records with ids. A second read must give the same list and the
    // table must still hold two records, so reading again neither adds duplicates nor hands out
    // new ids.
    const auto list = read("/odata/tsdbs")["d"];
    ASSERT_EQ(list["__count"], 2);
    EXPECT_EQ(read("/odata/tsdbs")["d"], list);
    EXPECT_EQ(stored().size(), 2u);
    const auto local = list["results"][0];
    const auto influx = list["results"][1];
    EXPECT_EQ(local["type"], "SQLite");
    // The two generation modes are taken out of the options a client sees, so of the three seeded
    // members just "other" remains. The text is parsed before comparing, which makes spacing and
    // member order irrelevant.
    EXPECT_EQ(nlohmann::json::parse(local["json"].get<std::string>()), (nlohmann::json{{"other", 1}}));
    EXPECT_EQ(influx["type"], "InfluxDb2.0");
    EXPECT_EQ(influx["password"], "********");
    EXPECT_EQ(nlohmann::json::parse(influx["json"].get<std::string>()),
              (nlohmann::json{{"token", "********"}, {"bucket", "b"}}));
    {
        // The id given to the record is also written back to the entry in memory, so the running
        // configuration and the table speak of the same back end.
        auto lock = globalConfig.getLock();
        EXPECT_EQ(globalConfig.tsdbs[1].id, influx["id"]);
    }

    const std::string id = std::to_string(influx["id"].get<int>());
    struct Case {
        std::string target;
        nlohmann::json expected;
    };
    // A key and a filter on id answer with a "value" array, empty for an unknown id, while the
    // paged form keeps "d". There __count is the size of the page: with two records,
    // $top=1&$skip=1 gives 1, not 2.
    const std::vector<Case> cases = {
        {"/odata/tsdbs(" + id + ")", {{"value", {influx}}}},
        {"/odata/tsdbs?$filter=id%20eq%20'" + id + "'", {{"value", {influx}}}},
        {"/odata/tsdbs(99999)", {{"value", nlohmann::json::array()}}},
        {"/odata/tsdbs?$top=1&$skip=1", {{"d", {{"__count", 1}, {"results", {influx}}}}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.target);
        EXPECT_EQ(read(testCase.target), testCase.expected);
    }

    // What a client read and posts back leaves the secrets as they are.
    const DbSettings before = stored().at(influx["id"].get<unsigned>());
    // The posted object carries "********" for both password and token. The stored texts are
    // compared without decrypting, so the mask must neither be saved as the new secret nor cause
    // the old one to be encrypted again. The type "InfluxDb2.0" must also find its way back into
    // the version option.
    ASSERT_EQ(write("/odata/tsdbs(" + id + ")", influx, administrator).result_int(), 201u);
    const DbSettings after = stored().at(influx["id"].get<unsigned>());
    EXPECT_EQ(after.password, before.password);
    EXPECT_EQ(after.getOptionString("token"), before.getOptionString("token"));
    EXPECT_EQ(after.getOptionString("version"), "2.0");
}

TEST_P(TsdbsEntitySetTest, PlainSecretsAreStoredEncrypted)
{
    struct Case {
        nlohmann::json body;
        std::string option;
        std::string plain;
    };
    // One secret sits under "token" and the other under "sasl.password", so the protection of
    // options is tried with two back-end types. The Influx case also posts the separate password
    // field.
    const std::vector<Case> cases = {
        {{{"type", "InfluxDb2.0"}, {"name", "i"}, {"password", "plain-4711"}, {"json", R"({"token": "tok-4711"})"}},
         "token",
         "tok-4711"},
        {{{"type", "Kafka"}, {"name", "k"}, {"json", R"({"sasl.password": "kafka-4711"})"}},
         "sasl.password",
         "kafka-4711"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.dump());
        const auto reply = write("/odata/tsdbs", testCase.body, administrator);
        ASSERT_EQ(reply.result_int(), 201u) << reply.body();
        const auto value = nlohmann::json::parse(reply.body())["value"];
        const DbSettings record = stored().at(value["id"].get<unsigned>());
        const std::string secret = record.getOptionString(testCase.option);
        // Both checks are needed: isEncrypted shows that the plain text was not saved as it came,
        // and decrypt that the saved form still yields the posted secret.
        EXPECT_TRUE(TEV::kzl::Helper::isEncrypted(secret)) << secret;
        EXPECT_EQ(TEV::kzl::Helper::decrypt(secret), testCase.plain);
        if (testCase.body.contains("password")) {
            EXPECT_EQ(TEV::kzl::Helper::decrypt(record.password), "plain-4711");
            EXPECT_EQ(value["password"], "********");
        }
    }
    // "2.0" comes back as the type, and leaves the options.
    const auto influx = read("/odata/tsdbs?$top=1")["d"]["results"][0];
    EXPECT_EQ(influx["type"], "InfluxDb2.0");
    EXPECT_FALSE(nlohmann::json::parse(influx["json"].get<std::string>()).contains("version"));
}

// A PostgreSQL back end on the shared test server.
nlohmann::json postgresSettings(const std::string& database)
{
    const auto& server = PostgreSqlServer::shared();
    // The "json" member is text that itself contains JSON, as in the records, and not a nested
    // object.
    return nlohmann::json{{"type", "PostgreSQL"},
                          {"host", server.host()},
                          {"port", server.port()},
                          {"userName", server.user()},
                          {"password", server.password()},
                          {"path", database},
                          {"json", R"({"sslmode": "disable"})"}};
}

TEST_P(TsdbsEntitySetTest, ConnectionTestsStoreNothing)
{
    // A port that was free a moment ago, so a connection to it should be refused and the case ends
    // in "error".
    const uint16_t closedPort = NodeOpcUaServer::freeLoopbackPort();
    struct Case {
        std::string name;
        std::function<bool()> skip;
        std::function<nlohmann::json()> body;
        std::string outcome;
    };
    // Declared outside the table because the mock cluster has to live on after the body function
    // returns, until the request has connected to it. It is created when its case runs, not when
    // the table is built.
    std::unique_ptr<KafkaMockCluster> kafka;
    const std::vector<Case> cases = {
        {"PostgreSQL", [] { return PostgreSqlServer::skipHere(); }, [] { return postgresSettings("tsdb_test"); },
         "success"},
        {"MariaDB", [] { return MariaDbServer::skipHere(); },
         [] {
             const auto& server = MariaDbServer::shared();
             return nlohmann::json{
                 {"type", "MySQL"},           {"host", server.host()},         {"port", server.port()},
                 {"userName", server.user()}, {"password", server.password()}, {"path", "tsdb_test"}};
         },
         "success"},
        {"Mosquitto", [] { return false; },
         [] {
             return nlohmann::json{{"type", "MQTT"},
                                   {"host", "127.0.0.1"},
                                   {"port", MosquittoBroker::shared().plainPort()},
                                   {"userName", ""},
                                   {"password", ""}};
         },
         "success"},
        {"InfluxDB", [] { return InfluxDbServer::skipHere(); },
         [] {
             const auto& server = InfluxDbServer::shared();
             return nlohmann::json{{"type", "InfluxDb1.7"},         {"host", server.host()},
                                   {"port", server.port()},         {"userName", server.user()},
                                   {"password", server.password()}, {"path", "tsdb_test"}};
         },
         "success"},
        {"Kafka", [] { return false; },
         [&kafka] {
             kafka = std::make_unique<KafkaMockCluster>();
             return nlohmann::json{{"type", "Kafka"},
                                   {"host", kafka->host()},
                                   {"port", kafka->port()},
                                   {"userName", ""},
                                   {"password", ""}};
         },
         "success"},
        {"closed port", [] { return false; },
         [closedPort] {
             // Brings its own wait of one second, which keeps the loop from putting in the usual
             // five, so the expected failure does not hold up the run.
             return nlohmann::json{{"type", "PostgreSQL"},
                                   {"host", "127.0.0.1"},
                                   {"port", closedPort},
                                   {"path", "x"},
                                   {"connectionWaitTimeInSeconds", 1}};
         },
         "error"},
        {"no such type", [] { return false; },
         [] {
             return nlohmann::json{{"type", "Nope"}};
         },
         "error"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // skip is asked before body, because body reaches for the shared server and fails or
        // stalls where that server cannot run. This is why both are functions and not ready
        // values.
        if (testCase.skip()) {
            continue;
        }
        auto body = testCase.body();
        body["testingConnection"] = true;
        if (!body.contains("connectionWaitTimeInSeconds")) {
            body["connectionWaitTimeInSeconds"] = 5;
        }
        // A key that names no record tests the posted settings.
        const auto reply = write("/odata/tsdbs(4242)", body, administrator);
        // A failed connection is still a completed test: the status is 201 either way, and the
        // outcome is told by whether "value" has the member "success" or "error".
        ASSERT_EQ(reply.result_int(), 201u) << reply.body();
        const auto value = nlohmann::json::parse(reply.body())["value"];
        EXPECT_TRUE(value.contains(testCase.outcome))
            << value.dump() << (testCase.name == "Mosquitto" ? MosquittoBroker::shared().log() : "");
        if (testCase.name == "no such type") {
            EXPECT_EQ(value["error"], "Invalid database type: Nope");
        }
        if (testCase.outcome == "error") {
            EXPECT_FALSE(value["error"].get<std::string>().empty());
        }
    }
    // Nothing was seeded, so a single record here would mean that one of the posted settings was
    // saved, even though the key 4242 named none.
    EXPECT_TRUE(stored().empty());
}

// A database server as the connection test meets it: what a database holds, told by its tables
// and indexes, or "missing".
struct DatabaseServerCase {
    // Also picks the identifier quoting: the test compares it with "MariaDB" and rewrites the SQL
    // for that server.
    std::string name;
    std::function<bool()> skip;
    std::function<nlohmann::json(const std::string& database)> settings;
    // Creates the database and then runs the SQL inside it; empty SQL leaves the new database
    // without tables.
    std::function<void(const std::string& database, const std::string& sql)> make;
    std::function<std::string(const std::string& database)> content;
};

// Gives both servers the same set of functions, so one test body serves them. Building the list
// contacts no server; that happens when the functions are called, after skip has answered. The
// database name is joined into the SQL as it is, so it must stay made of letters, digits and
// underscores.
std::vector<DatabaseServerCase> databaseServers()
{
    return {
        {"PostgreSQL", [] { return PostgreSqlServer::skipHere(); }, postgresSettings,
         [](const std::string& database, const std::string& sql) {
             auto& server = PostgreSqlServer::shared();
             server.psql("CREATE DATABASE " + database);
             if (!sql.empty()) {
                 server.psql(sql, database);
             }
         },
         [](const std::string& database) {
             const auto& server = PostgreSqlServer::shared();
             // Asked over the default connection, because a connection to a database that does not
             // exist would fail instead of telling so.
             if (server.psql("SELECT count(*) FROM pg_database WHERE datname = '" + database + "'") != "1") {
                 return std::string("missing");
             }
             // pg_class holds tables and indexes alike, so one query names both. The fixed order
             // makes the text before and after a test comparable.
             return server.psql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relnamespace = "
                                "'public'::regnamespace",
                                database);
         }},
        {"MariaDB", [] { return MariaDbServer::skipHere(); },
         [](const std::string& database) {
             const auto& server = MariaDbServer::shared();
             return nlohmann::json{
                 {"type", "MySQL"},           {"host", server.host()},         {"port", server.port()},
                 {"userName", server.user()}, {"password", server.password()}, {"path", database}};
         },
         [](const std::string& database, const std::string& sql) {
             const auto& server = MariaDbServer::shared();
             server.query("CREATE DATABASE " + database);
             if (!sql.empty()) {
                 server.query(sql, database);
             }
         },
         [](const std::string& database) {
             const auto& server = MariaDbServer::shared();
             if (server.query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + database +
                              "'") != "1") {
                 return std::string("missing");
             }
             // STATISTICS lists indexes, so a table without one would not appear in it. The table
             // names are therefore added after the bar: for "values" without its index the first
             // half names nothing and the second reads "values".
             return server.query("SELECT GROUP_CONCAT(CONCAT(TABLE_NAME, '.', INDEX_NAME) ORDER BY TABLE_NAME, "
                                 "INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '" +
                                 database + "'") +
                    "|" +
                    server.query("SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM information_schema.TABLES "
                                 "WHERE TABLE_SCHEMA = '" +
                                 database + "'");
         }},
    };
}

// A connection test connects and looks, and leaves every database of the server as it was: one
// that is missing is not made, and one that is there gets no table, index or column.
TEST_P(TsdbsEntitySetTest, ConnectionTestsLeaveTheServersDatabasesAsTheyAre)
{
    struct Content {
        std::string name;
        std::string sql; // run in the new database; "missing" leaves the database out
        std::string reply;
    };
    // The reply must tell the states apart, though all of them count as success. The last table
    // has the columns but no index, the state in which an initialization script would find
    // something to add.
    const std::vector<Content> contents = {
        {"missing database", "missing", "does not exist"},
        {"empty database", "", "does not exist in database"},
        {"another program's database", "CREATE TABLE other (a INTEGER)", "does not exist in database"},
        {"the back end's table without its index",
         "CREATE TABLE \"values\" (time TIMESTAMP NULL, sourceid INTEGER NOT NULL, status INTEGER NOT NULL, data_type "
         "SMALLINT NOT NULL, value REAL NULL, double_value DOUBLE PRECISION NULL, int_value BIGINT NULL, string_value "
         "TEXT NULL)",
         "found in database"},
    };
    // Static, so that the count runs on when the test is repeated with the other parameter. With
    // the process id and the parameter in it, a name looks like "trial_1234_0_1", and CREATE
    // DATABASE does not meet a database left on the shared server by an earlier case.
    static int serial = 0;
    for (const auto& server : databaseServers()) {
        if (server.skip()) {
            continue;
        }
        for (const auto& content : contents) {
            SCOPED_TRACE(server.name + ": " + content.name);
            const std::string database = "trial_" + std::to_string(::getpid()) + "_" + std::to_string(GetParam()) +
                                         "_" + std::to_string(++serial);
            std::string sql = content.sql;
            // By default MariaDB takes double quotes for a string, and VALUES is a reserved word
            // there, so the table name needs backticks.
            if (server.name == "MariaDB") {
                sql = std::regex_replace(sql, std::regex("\""), "`");
            }
            if (sql != "missing") {
                server.make(database, sql);
            }
            // For the missing case this is the text "missing", so the later comparison also shows
            // that the connection test did not create the database.
            const std::string before = server.content(database);
            auto body = server.settings(database);
            body["testingConnection"] = true;
            body["connectionWaitTimeInSeconds"] = 5;
            // Sent by the readWrite account: trying a connection does not need an administrator.
            const auto reply = write("/odata/tsdbs", body, writer);
            ASSERT_EQ(reply.result_int(), 201u) << reply.body();
            const auto value = nlohmann::json::parse(reply.body())["value"];
            ASSERT_TRUE(value.contains("success")) << value.dump();
            EXPECT_NE(value["success"].get<std::string>().find(content.reply), std::string::npos) << value.dump();
            EXPECT_EQ(server.content(database), before);
        }
    }
    EXPECT_TRUE(stored().empty());
}

// The same for a SQLite file: a test opens it only to read, so a file that is missing is not
// made, and one that is there keeps every byte (no table, index or column from the
// initialization script).
TEST_P(TsdbsEntitySetTest, ConnectionTestsLeaveSqliteFilesAsTheyAre)
{
    struct Content {
        std::string name;
        std::string sql; // run in the new file; "missing" leaves the file out
        std::string reply;
    };
    const std::vector<Content> contents = {
        {"missing file", "missing", "does not exist"},
        {"empty database", "", "does not exist in database"},
        {"the back end's table without its index",
         "CREATE TABLE \"values\" (time TIMESTAMP NULL, sourceid INTEGER NOT NULL, status INTEGER NOT NULL, data_type "
         "SMALLINT NOT NULL, value REAL NULL, int_value BIGINT NULL, string_value TEXT NULL)",
         "found in database"},
    };
    int serial = 0;
    for (const auto& content : contents) {
        SCOPED_TRACE(content.name);
        const std::string path = "./data/trial-" + std::to_string(++serial) + ".sqlite";
        const std::string file = folder.file(path);
        if (content.sql != "missing") {
            // Makes a file of zero bytes, which SQLite accepts as an empty database. The temporary
            // stream is closed at the end of the statement, before the file is opened again.
            std::ofstream(file, std::ios::binary).flush();
            if (!content.sql.empty()) {
                // Kept inside the block so that the connection is closed, and the table fully
                // written, before the bytes are read as the reference.
                TEV::kzl::configdb::DatabaseConnection made(TEV::kzl::configdb::SqlDialect::SQLite,
                                                            "db=\"" + file + "\"");
                made.execute(content.sql);
            }
        }
        // A file that cannot be opened reads as an empty string, the same as a file of zero bytes.
        // That is why existence is recorded separately from the content.
        const auto bytes = [&file] {
            std::ifstream in(file, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const bool existed = std::filesystem::exists(file);
        const std::string before = bytes();
        const auto reply =
            write("/odata/tsdbs", {{"type", "SQLite"}, {"path", path}, {"testingConnection", true}}, writer);
        ASSERT_EQ(reply.result_int(), 201u) << reply.body();
        const auto value = nlohmann::json::parse(reply.body())["value"];
        ASSERT_TRUE(value.contains("success")) << value.dump();
        EXPECT_NE(value["success"].get<std::string>().find(content.reply), std::string::npos) << value.dump();
        EXPECT_EQ(std::filesystem::exists(file), existed);
        EXPECT_EQ(bytes(), before);
        // SQLite puts these files beside a database when it writes or uses a write-ahead log. One
        // left behind would show that the test did more than read, even where the main file is
        // unchanged.
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
        }
    }
    EXPECT_TRUE(stored().empty());
}

TEST_P(TsdbsEntitySetTest, PathsAndConfiguredSql)
{
    // The link makes "./data/out/values.sqlite" look like a path below the data folder while it
    // leads to the outside folder. A check of the text alone would let it through, so the path has
    // to be resolved first.
    TempFolder outside("quarvo-outside");
    std::filesystem::create_directory_symlink(outside.path().string(), folder.file("data/out"));
    // Each body is paired with the path that the refusal must name. The last two have an
    // acceptable database path and go wrong in the script, once as a field of its own and once
    // inside the options.
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {{{"type", "SQLite"}, {"path", "../values.sqlite"}}, "../values.sqlite"},
        {{{"type", "SQLite"}, {"path", outside.file("values.sqlite")}}, outside.file("values.sqlite")},
        {{{"type", "SQLite"}, {"path", "./data/out/values.sqlite"}}, "./data/out/values.sqlite"},
        {{{"type", "SQLite"}, {"path", "./data/v.sqlite"}, {"initScript", "/etc/passwd"}}, "/etc/passwd"},
        {{{"type", "SQLite"}, {"path", "./data/v.sqlite"}, {"json", R"({"initScriptName": "../init.sql"})"}},
         "../init.sql"},
    };
    for (const auto& [body, path] : refused) {
        // Saving and testing are both tried, as a connection test opens files as well: five bodies
        // give ten requests.
        for (const bool test : {false, true}) {
            SCOPED_TRACE(body.dump() + (test ? " test" : " save"));
            auto request = body;
            request["testingConnection"] = test;
            const auto reply = write("/odata/tsdbs", request, administrator);
            EXPECT_EQ(reply.result_int(), 400u);
            EXPECT_EQ(errorMessage(reply), "Path [" + path + "] is outside the allowed folder.");
        }
    }
    // A refusal must come before anything is opened, so neither a record nor a file may be there,
    // not even an empty one in the linked folder.
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(std::filesystem::is_empty(outside.path().string()));
    EXPECT_FALSE(std::filesystem::exists(folder.file("values.sqlite")));

    // SQL that the back end runs is an administrator's to set.
    const nlohmann::json sql{{"type", "SQLite"}, {"path", "./data/v.sqlite"}, {"json", R"({"insertPostFix": " ;"})"}};
    EXPECT_EQ(write("/odata/tsdbs", sql, writer).result_int(), 403u);
    EXPECT_TRUE(stored().empty());
    const auto reply = write("/odata/tsdbs", sql, administrator);
    ASSERT_EQ(reply.result_int(), 201u) << reply.body();
    const std::string id = std::to_string(nlohmann::json::parse(reply.body())["value"]["id"].get<int>());
    EXPECT_EQ(stored().begin()->second.getOptionString("insertPostFix"), " ;");
    // Changing something else keeps working for a readWrite account.
    EXPECT_EQ(write("/odata/tsdbs(" + id + ")", {{"name", "renamed"}}, writer).result_int(), 201u);
    // Sends different SQL than the administrator saved, so the right to update a record does not
    // carry the right to change its SQL. The second refusal is for another option, one that the
    // record does not have yet.
    EXPECT_EQ(
        write("/odata/tsdbs(" + id + ")", {{"json", R"({"insertPostFix": " ; drop table x;"})"}}, writer).result_int(),
        403u);
    EXPECT_EQ(write("/odata/tsdbs(" + id + ")",
                    {{"json", R"j({"commandToCreateVariablesTable": "create table x(a int)"})j"}}, writer)
                  .result_int(),
              403u);
    // The name from the accepted update is still there after the two refused ones.
    EXPECT_EQ(stored().begin()->second.displayName, "renamed");
    // An update of a key that names no record stores nothing.
    const auto missing = write("/odata/tsdbs(99999)", {{"name", "ghost"}}, administrator);
    EXPECT_EQ(missing.result_int(), 500u);
    EXPECT_EQ(errorMessage(missing), "Failed to add/update TSDB record.");
    EXPECT_EQ(stored().size(), 1u);
}

// Runs every test of the suite with false and with true, and databaseName turns the value into the
// ending of the test's name.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, TsdbsEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
