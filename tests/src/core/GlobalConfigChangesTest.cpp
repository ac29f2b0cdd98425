/*
 * Checks how a running settings object decides what a newer one obliges it to restart, and how it
 * refreshes itself from the configuration database. For the first part, fillBase gives two
 * GlobalConfig objects the same content, a case alters one or both, and changed() turns the
 * predicates' answers into letters. The back-end predicate also writes, as it may take over the
 * newer stamp, so a pair of objects is not shared between cases. For the second part, SyncDatabase
 * fills a SQLite database, and syncWithDatabase reads the instance row and the configuration and
 * back end it points to.
 */
#include "configuration/GlobalConfig.h"

#include "support/SqliteConfigDbManager.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

Server server(uint32_t id, uint32_t securityMode = 0)
{
    Server record;
    record.id = id;
    record.name = "server" + std::to_string(id);
    record.endpointUrl = "opc.tcp://plant:4840/" + std::to_string(id);
    record.security_mode = securityMode;
    record.json = R"({"userName": "operator"})";
    return record;
}

// Reference time of the back-end record; cases shift it by seconds to get an earlier or a later
// stamp.
const ptime stamp = time_from_string("2026-12-01 10:00:00");

// The settings every case starts from, on both sides.
void fillBase(GlobalConfig& config)
{
    config.instanceSettings.id = "ABC";
    config.instanceSettings.configId = 1;
    config.instanceSettings.json = R"({"dbSize": 1, "dbExpandMode": 1})";
    config.configDbSettings.type = "PostgreSQL";
    config.configDbSettings.host = "db";
    config.configDbSettings.port = 5432;
    config.configDbSettings.userName = "logger";
    config.configDbSettings.path = "config";
    config.configDbSettings.json = R"({"sslmode": "disable"})";
    config.tsdbSettings.type = "PostgreSQL";
    config.tsdbSettings.host = "tsdb";
    // With equal stamps the back-end record is not compared, so a case that wants a difference
    // noticed there has to move or clear a stamp.
    config.tsdbSettings.modifiedAt = stamp;
    // Server 1 has security mode 0 and server 2 has mode 3, so the table can change the options of
    // either kind.
    config.generalSettings.servers = {{1, server(1)}, {2, server(2, 3)}};
}

// The predicates that hold, one letter each: W web server, C configuration database, T back end,
// O collection manager, L local storage in place, R local storage with restart, A application log
// level, S library log level.
std::string changed(GlobalConfig& current, const GlobalConfig& next)
{
    // The letters are appended in a fixed order that the expected text has to follow: a
    // switched-off collector gives TO, not OT.
    std::string result;
    result += current.changesRequireRestartWebServer(next) ? "W" : "";
    result += current.changesRequireRestartConfigDb(next) ? "C" : "";
    // This call is why current is not const: it can replace the back-end stamp there. Asked again
    // with the same pair, it may skip a comparison it made the first time.
    result += current.changesRequireRestartTsdb(next) ? "T" : "";
    result += current.changesRequireRestartOpcManager(next) ? "O" : "";
    result += current.localStorageConfigChanged(next) ? "L" : "";
    // Independent of the answer before it: a shrunk buffer gives both letters, a grown one L
    // alone, another folder R alone.
    result += current.localStorageConfigChangedAndRequiresRestart(next) ? "R" : "";
    result += current.appLoggingSettingsChanged(next) ? "A" : "";
    result += current.sdkLoggingSettingsChanged(next) ? "S" : "";
    return result;
}

// One row of the table. The change receives both sides, because some rows need the running state
// altered too, such as SQLite on both sides with a different path on one.
struct ChangeCase {
    const char* name;
    std::function<void(GlobalConfig& current, GlobalConfig& next)> change;
    std::string expected;
};

TEST(GlobalConfigChangesTest, PredicateTable)
{
    using C = GlobalConfig;
    // Replaces the JSON of both sides as a whole, so the size and mode set by fillBase do not
    // reach these rows. The pointers are captured by value, and the literals behind them live as
    // long as the program.
    auto storage = [](const char* current, const char* next) {
        return [=](C& c, C& n) {
            c.instanceSettings.json = current;
            n.instanceSettings.json = next;
        };
    };
    // A row that alters next alone takes the base as the running state. Switching the collector
    // off gives T although the stamps are equal, so that check does not wait for a newer stamp.
    // The expand rows show that an option counts only under the mode that uses it: with
    // dbExpandMode 1 a new dbExpandPercent is a change and a new dbExpandSize is not, and with
    // mode 0 it is the other way round.
    const std::vector<ChangeCase> cases = {
        {"nothing", [](C&, C&) {}, ""},
        // Web server.
        {"web port", [](C&, C& n) { n.instanceSettings.web_port = 4881; }, "W"},
        {"web address", [](C&, C& n) { n.instanceSettings.web_ip_address = "127.0.0.1"; }, "W"},
        {"web threads", [](C&, C& n) { n.instanceSettings.web_number_of_threads = 2; }, "W"},
        {"web root", [](C&, C& n) { n.instanceSettings.web_doc_root = "./web"; }, "W"},
        {"web protocol", [](C&, C& n) { n.instanceSettings.web_protocol = "https"; }, "W"},
        {"web host is not compared", [](C&, C& n) { n.instanceSettings.web_host = "other"; }, ""},
        // Configuration database, by type.
        {"config db type", [](C&, C& n) { n.configDbSettings.type = "SQLite"; }, "C"},
        {"config db user", [](C&, C& n) { n.configDbSettings.userName = "other"; }, "C"},
        {"config db password", [](C&, C& n) { n.configDbSettings.password = "secret"; }, "C"},
        {"config db host", [](C&, C& n) { n.configDbSettings.host = "db2"; }, "C"},
        {"config db port", [](C&, C& n) { n.configDbSettings.port = 5433; }, "C"},
        {"config db path", [](C&, C& n) { n.configDbSettings.path = "other"; }, "C"},
        {"config db script", [](C&, C& n) { n.configDbSettings.initScript = "x.sql"; }, "C"},
        {"config db sslmode", [](C&, C& n) { n.configDbSettings.json = R"({"sslmode": "require"})"; }, "C"},
        {"config db defaultdb",
         [](C&, C& n) { n.configDbSettings.json = R"({"sslmode": "disable", "defaultdb": "x"})"; }, "C"},
        {"config db other option", [](C&, C& n) { n.configDbSettings.json = R"({"sslmode": "disable", "x": 1})"; }, ""},
        {"config db display name", [](C&, C& n) { n.configDbSettings.displayName = "Renamed"; }, ""},
        {"config db secure mode", [](C&, C& n) { n.configDbSettings.useSecureMode = true; }, ""},
        {"sqlite host, port, user, password",
         [](C& c, C& n) {
             // Both sides switch to SQLite, otherwise the type itself would give C. Host, port,
             // user and password play no part for a database file, though each of them counts for
             // PostgreSQL.
             c.configDbSettings.type = n.configDbSettings.type = "SQLite";
             n.configDbSettings.host = "elsewhere";
             n.configDbSettings.port = 1;
             n.configDbSettings.userName = "u";
             n.configDbSettings.password = "p";
         },
         ""},
        {"sqlite path",
         [](C& c, C& n) {
             // The path is compared for SQLite as it is for PostgreSQL, since another path means
             // another database file.
             c.configDbSettings.type = n.configDbSettings.type = "SQLite";
             n.configDbSettings.path = "./other.db";
         },
         "C"},
        {"sqlite script",
         [](C& c, C& n) {
             // Like the path, the script is compared for both database types.
             c.configDbSettings.type = n.configDbSettings.type = "SQLite";
             n.configDbSettings.initScript = "./other.sql";
         },
         "C"},
        // Back end: its stamp decides whether the record is compared.
        {"collector switched off", [](C&, C& n) { n.instanceSettings.collectorEnabled = false; }, "TO"},
        {"stamp not later", [](C&, C& n) { n.tsdbSettings.host = "other"; }, ""},
        {"stamp earlier",
         [](C&, C& n) {
             // The host does differ, but a record stamped 09:59:55 against 10:00:00 is not newer
             // and so is not compared.
             n.tsdbSettings.host = "other";
             n.tsdbSettings.modifiedAt = stamp - seconds(5);
         },
         ""},
        {"later stamp with difference",
         [](C&, C& n) {
             // One second is enough: 10:00:01 is later than 10:00:00, so the records are compared
             // and the host counts.
             n.tsdbSettings.host = "other";
             n.tsdbSettings.modifiedAt = stamp + seconds(1);
         },
         "T"},
        {"invalid current stamp with difference",
         [](C& c, C& n) {
             // A default-constructed ptime is no date, so the stamps can't tell which record is
             // newer. The records are then compared rather than skipped.
             c.tsdbSettings.modifiedAt = ptime();
             n.tsdbSettings.host = "other";
         },
         "T"},
        {"invalid new stamp with difference",
         [](C&, C& n) {
             // The same rule with the stamp missing on the new side. Here the type differs instead
             // of the host, which shows that both fields are compared.
             n.tsdbSettings.modifiedAt = ptime();
             n.tsdbSettings.type = "SQLite";
         },
         "T"},
        // Collection: servers are matched by id.
        {"configuration id", [](C&, C& n) { n.instanceSettings.configId = 2; }, "O"},
        {"server added", [](C&, C& n) { n.generalSettings.servers[3] = server(3); }, "O"},
        {"server removed", [](C&, C& n) { n.generalSettings.servers.erase(1); }, "O"},
        {"server replaced by another id",
         [](C&, C& n) {
             // The map still holds two servers, and the record added is the one that stood under
             // id 1. Only the key differs, which a comparison of the sizes would miss.
             n.generalSettings.servers.erase(1);
             n.generalSettings.servers[3] = server(1);
         },
         "O"},
        {"other insertion order",
         [](C&, C& n) {
             // The same two records go in with 2 before 1, so the answer must not depend on the
             // order of insertion.
             n.generalSettings.servers.clear();
             n.generalSettings.servers.emplace(2, server(2, 3));
             n.generalSettings.servers.emplace(1, server(1));
         },
         ""},
        {"server inactive", [](C&, C& n) { n.generalSettings.servers[1].active = false; }, "O"},
        {"server endpoint", [](C&, C& n) { n.generalSettings.servers[1].endpointUrl = "opc.tcp://x:1"; }, "O"},
        {"server security mode", [](C&, C& n) { n.generalSettings.servers[1].security_mode = 2; }, "O"},
        {"unsecured server's options", [](C&, C& n) { n.generalSettings.servers[1].json = R"({"userName": "x"})"; },
         "O"},
        {"secured server's options", [](C&, C& n) { n.generalSettings.servers[2].json = R"({"userName": "x"})"; }, "O"},
        {"server name is not compared", [](C&, C& n) { n.generalSettings.servers[1].name = "renamed"; }, ""},
        // What a connect writes into the record is no change to restart for; what sits beside it is.
        {"limits written on connect",
         [](C&, C& n) {
             // The spacing differs from the base text as well, so the options have to be compared
             // as parsed content with the three limit keys left out.
             n.generalSettings.servers[2].json = R"({"userName":"operator","maxMonitoredItemsPerSubscription":5000,)"
                                                 R"("operationLimits.maxMonitoredItemsPerCall":1000,)"
                                                 R"("operationLimits.maxNodesPerRead":0})";
         },
         ""},
        {"limits written on connect into a record without options",
         [](C& c, C& n) {
             // The new record holds the limit keys and nothing else. With them set aside no option
             // is left, and that has to equal a record that had none.
             c.generalSettings.servers[1].json = "";
             n.generalSettings.servers[1].json = R"({"maxMonitoredItemsPerSubscription":5000,)"
                                                 R"("operationLimits.maxMonitoredItemsPerCall":1000,)"
                                                 R"("operationLimits.maxNodesPerRead":0})";
         },
         ""},
        {"limits written again with other values",
         [](C& c, C& n) {
             // The limit is 5 on one side and 0 on the other, and the keys stand in another order.
             // Neither counts, as userName is the same.
             c.generalSettings.servers[2].json = R"({"userName": "operator", "operationLimits.maxNodesPerRead": 5})";
             n.generalSettings.servers[2].json = R"({"operationLimits.maxNodesPerRead":0,"userName":"operator"})";
         },
         ""},
        {"option changed beside written limits",
         [](C&, C& n) {
             // Setting the limit aside must not hide the option next to it: userName goes from
             // operator to x.
             n.generalSettings.servers[2].json = R"({"userName":"x","operationLimits.maxNodesPerRead":0})";
         },
         "O"},
        {"options that are no JSON", [](C&, C& n) { n.generalSettings.servers[2].json = "not json"; }, "O"},
        // Local storage.
        {"buffer grown", storage(R"({"dbSize": 1})", R"({"dbSize": 2})"), "L"},
        {"buffer shrunk", storage(R"({"dbSize": 2})", R"({"dbSize": 1})"), "LR"},
        {"expand size while percent", storage(R"({"dbExpandMode": 1})", R"({"dbExpandMode": 1, "dbExpandSize": 3})"),
         ""},
        {"expand percent while size", storage(R"({"dbExpandMode": 0})", R"({"dbExpandMode": 0, "dbExpandPercent": 3})"),
         ""},
        {"expand size while size", storage(R"({"dbExpandMode": 0})", R"({"dbExpandMode": 0, "dbExpandSize": 3})"), "L"},
        {"expand percent while percent",
         storage(R"({"dbExpandMode": 1})", R"({"dbExpandMode": 1, "dbExpandPercent": 3})"), "L"},
        {"expand mode", storage(R"({"dbExpandMode": 1})", R"({"dbExpandMode": 0})"), "L"},
        {"auto expand", storage("{}", R"({"dbAutoExpand": false})"), "L"},
        {"max size", storage("{}", R"({"dbMaxSize": 10})"), "L"},
        {"reserve", storage("{}", R"({"dbReserve": 0.5})"), "L"},
        {"cache reads", storage("{}", R"({"cacheReads": true})"), "L"},
        {"verify checksums", storage("{}", R"({"verifyCheksums": true})"), "L"},
        {"sync after write", storage("{}", R"({"syncAfterWrite": true})"), "L"},
        {"sync after delete", storage("{}", R"({"syncAfterDelete": true})"), "L"},
        {"compact after delete", storage("{}", R"({"compactAfterDelete": 5})"), "L"},
        {"folder", storage("{}", R"({"folderName": "/tmp/elsewhere"})"), "R"},
        {"folder size interval", storage("{}", R"({"folderSizeUpdateInterval": 60})"), "R"},
        {"scan at start", storage(R"({"scanAtStart": false})", R"({"scanAtStart": true})"), "R"},
        {"rescue mode", storage(R"({"rescueMode": false})", R"({"rescueMode": true})"), "R"},
        {"unparsable options compare as defaults", storage("{}", "not json"), ""},
        {"other buffer option", storage("{}", R"({"maxFiles": 10})"), ""},
        // Logging.
        {"app log level", [](C&, C& n) { n.instanceSettings.app_log_level = 1; }, "A"},
        {"sdk log level", [](C&, C& n) { n.instanceSettings.sdk_log_level = 1; }, "S"},
        {"app log file size alone", [](C&, C& n) { n.instanceSettings.app_log_file_max_size = 99; }, ""},
        {"app log file count alone", [](C&, C& n) { n.instanceSettings.app_log_file_max_number = 99; }, ""},
        {"sdk log file size alone", [](C&, C& n) { n.instanceSettings.sdk_log_file_max_size = 99; }, ""},
    };
    for (const auto& c : cases) {
        // Each row gets a new pair, since a predicate may have moved the stamp of the one before.
        GlobalConfig current;
        fillBase(current);
        // Assignment leaves the back end's stamp behind, so both sides are filled alike.
        GlobalConfig next;
        fillBase(next);
        c.change(current, next);
        EXPECT_EQ(changed(current, next), c.expected) << c.name;
    }
}

// The back-end predicate takes over the newer stamp only if it finds nothing to restart for. With
// a difference the old stamp stays, so a later pass compares again; adopting it would make the
// stamps equal and lose the difference.
TEST(GlobalConfigChangesTest, BackEndStampIsAdoptedOnlyWithoutRelevantDifference)
{
    struct Case {
        const char* name;
        ptime newStamp;
        std::string newHost;
        bool restart;
        // Stamp expected in current after the call. An invalid new stamp is adopted too, which
        // leaves current without a date, and the next pass then compares whatever the new stamp
        // is.
        ptime currentStampAfter;
    };
    const ptime later = stamp + seconds(30);
    const std::vector<Case> cases = {
        {"later, same record", later, "tsdb", false, later},
        {"later, other host", later, "other", true, stamp},
        {"not later", stamp, "other", false, stamp},
        {"invalid new stamp, same record", ptime(), "tsdb", false, ptime()},
    };
    for (const auto& c : cases) {
        GlobalConfig current;
        fillBase(current);
        // Assignment leaves the back end's stamp behind, so both sides are filled alike.
        GlobalConfig next;
        fillBase(next);
        next.tsdbSettings.modifiedAt = c.newStamp;
        next.tsdbSettings.host = c.newHost;
        EXPECT_EQ(current.changesRequireRestartTsdb(next), c.restart) << c.name;
        // Boost counts two not-a-date-time values as equal, which the row with the invalid stamp
        // relies on.
        EXPECT_EQ(current.tsdbSettings.modifiedAt, c.currentStampAfter) << c.name;
        EXPECT_EQ(current.tsdbSettings.host, "tsdb") << c.name << ": nothing but the stamp is taken";
    }
    // Once adopted, the next pass does not compare the record again.
    GlobalConfig current;
    fillBase(current);
    GlobalConfig next;
    fillBase(next);
    next.tsdbSettings.modifiedAt = later;
    ASSERT_FALSE(current.changesRequireRestartTsdb(next));
    // Both stamps stand at 10:00:30 now, so the changed host goes unnoticed. Whatever edits a
    // back-end record has to move its stamp as well.
    next.tsdbSettings.host = "changed-without-new-stamp";
    EXPECT_FALSE(current.changesRequireRestartTsdb(next));
}

// A SQLite configuration database holding one instance with its collector configuration (one
// server) and its back end, and a snapshot that names the instance.
struct SyncDatabase {
    // The instance is added last because its row needs the ids of the configuration and the back
    // end. The checks are EXPECT ones, since a failing ASSERT returns from the function in a way a
    // constructor does not allow.
    SyncDatabase()
    {
        EXPECT_TRUE(database.initialized) << database.manager->getInitErrorMessage();
        Config config;
        config.name = "Plant";
        EXPECT_TRUE(manager->AddConfig(config));
        // Read only after the insert, when the manager has written the new id into the record.
        configId = config.id;
        // The endpoint is built from this 0 before the insert and keeps its ending /0, whatever id
        // the database assigns.
        Server first = server(0);
        EXPECT_TRUE(manager->AddServer(first, configId));
        serverId = first.id;
        DbSettings tsdb;
        tsdb.type = "PostgreSQL";
        tsdb.displayName = "Archive";
        EXPECT_TRUE(manager->AddTsdb(tsdb));
        tsdbId = tsdb.id;
        Instance instance;
        instance.id = "SYNC1";
        instance.name = "sync";
        instance.configId = configId;
        instance.tsdbId = tsdbId;
        // A recognisable value: the snapshot is never given a port, so 4999 can reach it only from
        // this row.
        instance.web_port = 4999;
        EXPECT_TRUE(manager->AddInstance(instance));
        // The snapshot starts with the instance id, its file name and the database settings; the
        // other values that the tests look for have to come from the rows.
        snapshot.instanceSettings.id = "SYNC1";
        snapshot.instanceSettings.configFileName = "./data/instance.json";
        snapshot.configDbSettings = database.settings;
    }

    // Declared first because manager is initialised from it. It is also destroyed last, after the
    // snapshot and the shared pointer.
    quarvo::test::SqliteConfigDbManager database{"sync-with-db"};
    std::shared_ptr<ConfigDbManager> manager = database.manager;
    uint32_t configId = 0;
    uint32_t serverId = 0;
    uint32_t tsdbId = 0;
    GlobalConfig snapshot;
};

TEST(SyncWithDatabaseTest, ReadsTheRowTheConfigurationWithServersAndTheBackEnd)
{
    SyncDatabase db;
    GlobalConfig& snapshot = db.snapshot;
    ASSERT_TRUE(snapshot.syncWithDatabase(db.manager)) << snapshot.getErrorMessage();
    EXPECT_EQ(snapshot.getErrorMessage(), "");
    EXPECT_EQ(snapshot.instanceSettings.web_port, 4999);
    EXPECT_EQ(snapshot.instanceSettings.configFileName, "./data/instance.json") << "the file name stays";
    EXPECT_EQ(snapshot.generalSettings.id, db.configId);
    // This has to be an ASSERT, because at() in the next check throws if the server is missing.
    ASSERT_EQ(snapshot.generalSettings.servers.count(db.serverId), 1u);
    EXPECT_EQ(snapshot.generalSettings.servers.at(db.serverId).endpointUrl, "opc.tcp://plant:4840/0");
    EXPECT_EQ(snapshot.tsdbSettings.displayName, "Archive");
    EXPECT_EQ(snapshot.configDbSettings.path, db.database.settings.path) << "the database settings stay";
}

TEST(SyncWithDatabaseTest, FailuresNameTheirReason)
{
    struct Case {
        const char* name;
        std::function<void(SyncDatabase&)> prepare;
        // A function rather than a text, because the ids in the message are known only once the
        // case's database is filled.
        std::function<std::string(const SyncDatabase&)> message;
    };
    const std::vector<Case> cases = {
        {"no row", [](SyncDatabase& db) { db.snapshot.instanceSettings.id = "NONE"; },
         [](const SyncDatabase&) { return std::string("Failed to sync instance configuration with config DB\n"); }},
        {"configuration id 0",
         [](SyncDatabase& db) {
             Instance instance;
             // The row is read first so that the update changes the configuration id alone. A
             // failing ASSERT leaves just this lambda, and the loop goes on.
             ASSERT_TRUE(db.manager->GetInstanceById("SYNC1", instance));
             instance.configId = 0;
             ASSERT_TRUE(db.manager->UpdateInstance(instance));
         },
         [](const SyncDatabase&) {
             return std::string("Detected invalid state (the instance [SYNC1] has no configuration) at "
                                "GlobalConfigChanges.cpp/");
         }},
        {"collector configuration deleted",
         [](SyncDatabase& db) { ASSERT_TRUE(db.manager->DeleteConfig(db.configId)); },
         [](const SyncDatabase& db) {
             return "Failed to get application configuration by id [" + std::to_string(db.configId) +
                    "] for instance [SYNC1].\n";
         }},
        {"back end deleted", [](SyncDatabase& db) { ASSERT_TRUE(db.manager->DeleteTsdb(db.tsdbId)); },
         [](const SyncDatabase& db) {
             return "Failed to get TSDB configuration by id [" + std::to_string(db.tsdbId) +
                    "] for instance [SYNC1].\n";
         }},
    };
    for (const auto& c : cases) {
        // Every case gets its own database, as prepare may delete rows that the next case needs.
        SyncDatabase db;
        c.prepare(db);
        EXPECT_FALSE(db.snapshot.syncWithDatabase(db.manager)) << c.name;
        const std::string message = c.message(db);
        // Searching backwards from position 0 can match at the start only, so this tests for a
        // prefix. The message for the missing configuration id needs that, as its expected text
        // stops at the slash after the file name.
        EXPECT_EQ(db.snapshot.getErrorMessage().rfind(message, 0), 0u)
            << c.name << ": " << db.snapshot.getErrorMessage();
    }
    // Without a manager the call has to return false instead of using the pointer.
    GlobalConfig alone;
    EXPECT_FALSE(alone.syncWithDatabase(nullptr));
}

} // namespace
