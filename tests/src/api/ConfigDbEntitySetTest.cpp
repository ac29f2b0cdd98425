// GET and POST "configDb" over HTTP: the configuration database's settings shown without their
// password, tried with a manager of their own, and saved into the configuration file only when
// they work (or when asked to save anyway).

#include "EntitySetFixture.h"

#include "configuration/ConfigDbManager.h"
#include "configuration/DatabaseConnection.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/LogCapture.h"
#include "support/PostgresBackendSettings.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace quarvo::test;

namespace {

// The tests compare the file with this text as a whole, so a rewrite that only changes the spacing
// would show as well. The member "other" does not belong to the database settings and must survive
// a save.
const std::string configFile = R"({"configDb": {"type": "SQLite", "path": "./data/config.db"}, "other": 1})";

// Each test runs once per parameter value, on top of what EntitySetTest prepares. The test's
// folder holds config.json and a data folder, and the same SQLite settings are in globalConfig, so
// a test can tell what is in the file from what is in force. Requests go through action() when a
// reply with a result is expected, and through post() when a refusal is.
class ConfigDbEntitySetTest : public EntitySetTest {
protected:
    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A skip or a fatal failure in the base class only returns from its own SetUp, so without
        // this check the lines below would run on a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        administrator = session("boss", "admin");
        writer = session("writer", "readWrite");
        // Requests name files as "./data/..." while the checks look at folder.file("data/...");
        // both mean this folder.
        std::filesystem::create_directories(folder.file("data"));
        writeFile("config.json", configFile);
        // The lock is held to the end of SetUp, so the three settings change together for a reader
        // that takes the same lock. The sessions above are opened before it is taken.
        auto lock = globalConfig.getLock();
        globalConfig.configDbSettings.type = "SQLite";
        globalConfig.configDbSettings.path = "./data/config.db";
        // Kept encrypted, as in the file. action() looks for the plain text in the replies,
        // ShownWithoutPassword for the encrypted one, and TestAndSave compares the encrypted text
        // with what a save wrote.
        globalConfig.configDbSettings.password = TEV::kzl::Helper::encrypt("plain-4711");
    }

    std::string fileContent()
    {
        std::string content;
        TEV::kzl::Helper::readFileToString(folder.file("config.json"), content);
        return content;
    }

    // Posts one action and returns the first element of the array in the reply, or the parsed body
    // itself if that is not a filled array. The status is 201 even when the trial fails: the
    // outcome is in "result" as "success", "warning" or "error".
    nlohmann::json action(const nlohmann::json& body, const Fields& identity, unsigned status = 201)
    {
        const auto reply = post("/odata/configDb", identity, body.dump());
        EXPECT_EQ(reply.result_int(), status) << reply.body();
        // Searched in the raw text rather than in the "password" member, so a password quoted
        // inside an error message is found too.
        EXPECT_EQ(reply.body().find("plain-4711"), std::string::npos) << reply.body();
        // With the last argument false a body that is not JSON gives a discarded value here
        // instead of an exception.
        const auto parsed = nlohmann::json::parse(reply.body(), nullptr, false);
        return parsed.is_array() && !parsed.empty() ? parsed[0] : parsed;
    }

    Fields administrator;
    Fields writer;
};

TEST_P(ConfigDbEntitySetTest, ShownWithoutPassword)
{
    // There is one set of settings, so neither the key 3 nor the filter "id eq 2" narrows the
    // answer: all three targets must return the same entry.
    for (const char* target : {"/odata/configDb", "/odata/configDb(3)", "/odata/configDb?$filter=id%20eq%202"}) {
        SCOPED_TRACE(target);
        const auto reply = get(target, writer);
        // Fatal, because the next line takes the body apart and a refusal has no "value" to index.
        ASSERT_EQ(reply.result_int(), 200u);
        const auto settings = nlohmann::json::parse(reply.body())["value"][0];
        EXPECT_EQ(settings["type"], "SQLite");
        EXPECT_EQ(settings["path"], "./data/config.db");
        EXPECT_EQ(settings["password"], "********");
        // The encrypted form must not leave the program either; only the mask may.
        EXPECT_EQ(reply.body().find(globalConfig.configDbSettings.password), std::string::npos);
    }
}

TEST_P(ConfigDbEntitySetTest, TestAndSave)
{
    // A test initialises a new database below the data folder, and leaves neither it nor the
    // settings behind.
    auto reply =
        action({{"action", "testConnection"}, {"type", "SQLite"}, {"path", "./data/second.db"}}, administrator);
    EXPECT_EQ(reply["result"], "success") << reply.dump();
    EXPECT_FALSE(std::filesystem::exists(folder.file("data/second.db")));
    EXPECT_EQ(fileContent(), configFile);
    // Saved settings leave no file either: the program makes the database when it switches to it.
    reply = action({{"action", "save"}, {"type", "SQLite"}, {"path", "./data/kept.db"}, {"doNotSaveIfInvalid", false}},
                   administrator);
    EXPECT_EQ(reply["result"], "success") << reply.dump();
    EXPECT_FALSE(std::filesystem::exists(folder.file("data/kept.db")));
    // The save above rewrote the file. The comparison with configFile after the refused save below
    // needs the starting text back.
    writeFile("config.json", configFile);
    // A database that was there stays.
    writeFile("data/kept.db", "");
    // A file of no bytes already counts as being there, so the removal after a trial has to depend
    // on whether the trial made the file. A readWrite user sends this one, since a trial without
    // an init script needs no administrator.
    reply = action({{"action", "testConnection"}, {"type", "SQLite"}, {"path", "./data/kept.db"}}, writer);
    EXPECT_EQ(reply["result"], "success") << reply.dump();
    EXPECT_TRUE(std::filesystem::exists(folder.file("data/kept.db")));

    // A server that is not there: nothing saved, unless asked to save anyway.
    const uint16_t closedPort = NodeOpcUaServer::freeLoopbackPort();
    // The body leaves out "doNotSaveIfInvalid" at first, so the request below also shows what
    // happens by default. The wait time of 1 keeps the attempt at the closed port short.
    nlohmann::json stopped{{"action", "save"},
                           {"type", "PostgreSQL"},
                           {"host", "127.0.0.1"},
                           {"port", closedPort},
                           {"path", "cfg"},
                           {"password", "plain-4711"},
                           {"connectionWaitTimeInSeconds", 1}};
    reply = action(stopped, administrator);
    EXPECT_EQ(reply["result"], "error");
    // rfind with position 0 gives 0 only if the text starts with the prefix. What follows is the
    // reason for the failed connection and is not compared.
    EXPECT_EQ(reply["resultText"].get<std::string>().rfind("Changes not saved due to validation errors: ", 0), 0u);
    // The reply repeats the posted settings, and a password that came in as plain text goes back
    // as the mask.
    EXPECT_EQ(reply["password"], "********");
    EXPECT_EQ(fileContent(), configFile);

    // The only difference from the refused request, so leaving the member out must act like true.
    stopped["doNotSaveIfInvalid"] = false;
    reply = action(stopped, administrator);
    EXPECT_EQ(reply["result"], "warning");
    EXPECT_EQ(reply["resultText"].get<std::string>().rfind(
                  "Changes successfully saved. But failed to validate settings: error [", 0),
              0u);
    // Compared by member this time, because the save writes the file anew: "configDb" is replaced
    // and "other" is carried over.
    const auto saved = nlohmann::json::parse(fileContent());
    EXPECT_EQ(saved["configDb"]["type"], "PostgreSQL");
    EXPECT_EQ(saved["other"], 1);
    const std::string password = saved["configDb"]["password"];
    // The password was posted as plain text, so the save itself has to encrypt it. Decrypting it
    // shows that the right text was encrypted and not, for example, the mask.
    EXPECT_TRUE(TEV::kzl::Helper::isEncrypted(password));
    EXPECT_EQ(TEV::kzl::Helper::decrypt(password), "plain-4711");

    // Valid settings are saved; the mask posted back keeps the password in force.
    reply = action({{"action", "save"}, {"type", "SQLite"}, {"path", "./data/second.db"}, {"password", "********"}},
                   administrator);
    EXPECT_EQ(reply["result"], "success") << reply.dump();
    EXPECT_EQ(reply["resultText"], "Changes successfully saved.");
    const auto second = nlohmann::json::parse(fileContent());
    EXPECT_EQ(second["configDb"]["path"], "./data/second.db");
    // The mask is replaced by the encrypted text from globalConfig, which the saves in this test
    // leave as SetUp made it. If the mask were stored as it came, the real password would be lost.
    EXPECT_EQ(second["configDb"]["password"], globalConfig.configDbSettings.password);
}

TEST_P(ConfigDbEntitySetTest, RefusalsChangeNothing)
{
    // A second temporary folder, so an absolute path in it is well formed and writable but not
    // below the data folder.
    TempFolder outside("quarvo-outside");
    // The message is compared in full; for paths it quotes the path as posted, not a resolved one.
    struct Case {
        nlohmann::json body;
        unsigned status;
        std::string message;
    };
    // Each body has a single fault and is otherwise acceptable, so the message can be put down to
    // that fault. A braced list of pairs that start with a string becomes a JSON object, which is
    // why the bodies need no explicit type.
    const std::vector<Case> cases = {
        {{{"type", "SQLite"}, {"path", "./data/x.db"}}, 400, "Field \"action\" is missing or invalid."},
        {{{"type", "SQLite"}, {"path", "./data/x.db"}, {"action", "drop"}}, 400, "Unknown action [drop]."},
        {{{"type", "SQLite"}, {"action", "save"}}, 400, "Mandatory option File Path/Database Name is empty."},
        {{{"type", "SQLite"}, {"path", outside.file("x.db")}, {"action", "testConnection"}},
         400,
         "Path [" + outside.file("x.db") + "] is outside the allowed folder."},
        {{{"type", "SQLite"}, {"path", "../x.db"}, {"action", "save"}},
         400,
         "Path [../x.db] is outside the allowed folder."},
        {{{"type", "SQLite"}, {"path", "./data/x.db"}, {"initScript", "/etc/passwd"}, {"action", "testConnection"}},
         400,
         "Path [/etc/passwd] is outside the allowed folder."},
        {{{"type", "SQLite"}, {"path", "./data/x.db"}, {"action", 5}}, 400, "Field \"action\" has an invalid type."},
    };
    // Sent as administrator, so that missing rights cannot be the reason for a refusal, and
    // through post(), since a refusal's text is read with errorMessage().
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.dump());
        const auto reply = post("/odata/configDb", administrator, testCase.body.dump());
        EXPECT_EQ(reply.result_int(), testCase.status);
        EXPECT_EQ(errorMessage(reply), testCase.message);
    }
    // Saving and an init script are an administrator's.
    for (const auto& body :
         {nlohmann::json{{"type", "SQLite"}, {"path", "./data/x.db"}, {"action", "save"}},
          nlohmann::json{
              {"type", "SQLite"}, {"path", "./data/x.db"}, {"action", "save"}, {"initScript", "./my-init.sql"}},
          nlohmann::json{{"type", "SQLite"},
                         {"path", "./data/x.db"},
                         {"action", "testConnection"},
                         {"initScript", "./my-init.sql"}}}) {
        // The paths are acceptable in all three bodies, so 403 comes from the rights alone. The
        // third is a trial, which this user may otherwise run: the init script is what makes it an
        // administrator's.
        EXPECT_EQ(post("/odata/configDb", writer, body.dump()).result_int(), 403u) << body.dump();
    }
    EXPECT_EQ(fileContent(), configFile);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path().string()));
    EXPECT_FALSE(std::filesystem::exists(folder.file("data/x.db")));
    // This is where "../x.db" would end up if it were resolved from the data folder.
    EXPECT_FALSE(std::filesystem::exists(folder.file("x.db")));
}

// A refusal that the log reports with the place in the source: the place is the source's path in
// the checkout, whichever folder the build (or the compiler cache's first build) compiled it in.
TEST_P(ConfigDbEntitySetTest, TheLoggedSourceLocationIsThePathInTheCheckout)
{
    if (onPostgreSql()) {
        GTEST_SKIP() << "the source location does not depend on the database";
    }
    // Declared before the request, so that the line the request logs falls within the capture.
    const LogCapture log;
    // The body has no "action", the first of the faults in RefusalsChangeNothing.
    const auto reply = post("/odata/configDb", administrator, R"({"type": "SQLite", "path": "./data/x.db"})");
    EXPECT_EQ(reply.result_int(), 400u);
    const auto critical = log.texts(spdlog::level::critical);
    // Searched by its text, since other critical lines may be logged before it.
    const auto line = std::find_if(critical.begin(), critical.end(), [](const std::string& text) {
        return text.find("Detected unexpected state at ") != std::string::npos;
    });
    // Fatal, because the next line dereferences the iterator, which must not be done at the end of
    // the list.
    ASSERT_NE(line, critical.end()) << ::testing::PrintToString(logged(log));
    // Cutting at the last slash drops what the log adds after the file name. The comparison begins
    // at the start of the line, so a build folder in front of "src/" would fail it.
    EXPECT_EQ(line->substr(0, line->rfind('/')), "Detected unexpected state at src/api/ConfigDbEntitySet.cpp");
}

// A test of a SQLite file that is there only reads it: a file without the configuration tables
// (no bytes at all, or a database with no table) is reported as such, and one that has them,
// the database in force included, is read without its schema script; every file keeps every
// byte and gets no journal beside it.
TEST_P(ConfigDbEntitySetTest, TestsLeaveExistingSqliteFilesAsTheyAre)
{
    // One kind of file: make() builds it at the given path, and resultText is the part of the
    // reply that tells this kind from the others.
    struct Content {
        std::string name;
        std::function<void(const std::string& file)> make;
        std::string resultText;
    };
    const std::vector<Content> contents = {
        {"file of no bytes", [](const std::string& file) { std::ofstream(file, std::ios::binary).flush(); },
         "has no configuration tables"},
        {"database with no table",
         [](const std::string& file) {
             // SQLite writes nothing for a new database until something is stored in it. Creating
             // a table and dropping it again leaves a file with a header but no table, unlike the
             // file of no bytes above.
             TEV::kzl::configdb::DatabaseConnection made(TEV::kzl::configdb::SqlDialect::SQLite, "db=\"" + file + "\"");
             made.executeScript("CREATE TABLE scratch (a INTEGER); DROP TABLE scratch");
         },
         "has no configuration tables"},
        {"configuration database",
         [](const std::string& file) {
             // The manager is local to the function, so it is gone before the bytes are read for
             // the first time. The ASSERT below only leaves this function; the caller notices
             // through ASSERT_NO_FATAL_FAILURE.
             DbSettings settings;
             settings.type = "SQLite";
             settings.path = file;
             ConfigDbManager made;
             ASSERT_TRUE(made.Init(settings)) << made.getInitErrorMessage();
         },
         "Existing configuration database"},
    };
    // Gives trial-1.db to trial-3.db, so that no case finds the file of the one before it.
    int serial = 0;
    for (const auto& content : contents) {
        SCOPED_TRACE(content.name);
        const std::string path = "./data/trial-" + std::to_string(++serial) + ".db";
        const std::string file = folder.file(path);
        ASSERT_NO_FATAL_FAILURE(content.make(file));
        const auto bytes = [&file] {
            std::ifstream in(file, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        const std::string before = bytes();
        const auto reply = action({{"action", "testConnection"}, {"type", "SQLite"}, {"path", path}}, writer);
        // "success" only says that the file could be read. Whether it holds a configuration
        // database is told by resultText alone.
        EXPECT_EQ(reply["result"], "success") << reply.dump();
        EXPECT_NE(reply["resultText"].get<std::string>().find(content.resultText), std::string::npos) << reply.dump();
        const std::string after = bytes();
        EXPECT_EQ(after.size(), before.size());
        // Compared inside EXPECT_TRUE, so that a failure does not print two binary files; the
        // sizes above give a first hint.
        EXPECT_TRUE(after == before) << "the file's bytes changed";
        // The names SQLite gives to the rollback journal, the write-ahead log and its shared
        // memory. One left beside the file would show that the trial did more than read.
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
        }
    }
    EXPECT_EQ(fileContent(), configFile);
}

// The file a test or save may create or open lies in a folder of its own below the data folder:
// never in the folders of the program's own files, never the database in force under another
// name, never outside the data folder; for a readWrite user and an administrator alike.
TEST_P(ConfigDbEntitySetTest, DatabaseFilesStayOutOfTheProgramsOwnFolders)
{
    TempFolder outside("quarvo-outside");
    // An instance id of the test's own, put back afterwards.
    struct InstanceId {
        // Member initialisers run before the constructor's body, so the old id is read before the
        // lock is taken and before the id is replaced.
        std::string previous = globalConfig.getInstanceId();
        InstanceId()
        {
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.id = "instance-1";
        }
        // Runs on every way out of the test, a fatal assertion included, which matters because
        // globalConfig is not this test's own.
        ~InstanceId()
        {
            auto lock = globalConfig.getLock();
            globalConfig.instanceSettings.id = previous;
        }
    } instanceIdInForce;
    const std::string instanceId = "instance-1";
    const std::string instance = "./data/" + instanceId;
    // The folders exist beforehand, so a file could really be created in them. "other" is not the
    // id in force: the refusal has to cover the folders of other instances too.
    std::filesystem::create_directories(folder.file(instance + "/python-scripts"));
    std::filesystem::create_directories(folder.file(instance + "/localStorage"));
    std::filesystem::create_directories(folder.file("data/other/python-scripts"));
    std::filesystem::create_directories(folder.file("data/other/localStorage"));
    // Some entries look harmless until resolved: "./data/../data/config.db" is the database in
    // force spelled differently, "data/config.db-journal" is the name SQLite uses for its journal,
    // and "./data" is the folder itself.
    const std::vector<std::string> refusedPaths = {
        instance + "/python-scripts/filter.py",
        "./data/other/python-scripts/filter.py",
        instance + "/localStorage/data.mdb",
        "./data/other/localStorage/lock.mdb",
        instance + "/logs/app.db",
        "./data/../data/config.db",
        "data/config.db-journal",
        "./data",
        "../x.db",
        outside.file("x.db"),
    };
    // Ten paths, two users and two actions make 40 requests. The writer's ten saves end with 403,
    // the other 30 with 400.
    for (const auto& path : refusedPaths) {
        for (const auto* identity : {&writer, &administrator}) {
            for (const char* verb : {"testConnection", "save"}) {
                SCOPED_TRACE(path + " " + verb +
                             (identity == &writer ? " by a readWrite user" : " by an administrator"));
                const auto reply = post("/odata/configDb", *identity,
                                        nlohmann::json{{"type", "SQLite"}, {"path", path}, {"action", verb}}.dump());
                // Rights come before the path: a readWrite user's save is refused as such and the
                // reply says nothing about the path.
                if (identity == &writer && std::string(verb) == "save") {
                    EXPECT_EQ(reply.result_int(), 403u);
                    continue;
                }
                EXPECT_EQ(reply.result_int(), 400u);
                EXPECT_EQ(errorMessage(reply), "Path [" + path + "] is outside the allowed folder.");
            }
        }
    }
    EXPECT_EQ(fileContent(), configFile);
    EXPECT_TRUE(std::filesystem::is_empty(folder.file(instance + "/python-scripts")));
    EXPECT_TRUE(std::filesystem::is_empty(folder.file(instance + "/localStorage")));
    EXPECT_TRUE(std::filesystem::is_empty(folder.file("data/other/python-scripts")));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path().string()));
    // A folder of its own below the data folder, and the settings in force, are tried.
    std::filesystem::create_directories(folder.file("data/trial"));
    // The same file name as the database in force, but in another folder, so the refusal above
    // cannot go by the name alone.
    EXPECT_EQ(action({{"action", "testConnection"}, {"type", "SQLite"}, {"path", "./data/trial/config.db"}},
                     writer)["result"],
              "success");
    // The path exactly as it is configured is accepted, although the detour to the same file was
    // refused above.
    EXPECT_EQ(
        action({{"action", "testConnection"}, {"type", "SQLite"}, {"path", "./data/config.db"}}, writer)["result"],
        "success");
}

// A trial on a database server connects and looks: a database that is missing is not made, one
// that is there gets no table, and the database of a program that runs on it stays as it is.
TEST_P(ConfigDbEntitySetTest, TrialsOnADatabaseServerChangeNothing)
{
    if (PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    auto& server = PostgreSqlServer::shared();
    // The last case sets up a configuration database of its own on the server, and its schema
    // script is taken from the runtime folder for that.
    std::filesystem::copy_file(std::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / "init-config-db-postgre.sql",
                               folder.file("init-config-db-postgre.sql"),
                               std::filesystem::copy_options::overwrite_existing);
    // Sums up a database as one text, to be compared before and after the trial: "missing", or the
    // names in its public schema, a bar and the row counts of two tables. The existence is asked
    // without naming the database, since nothing can connect to one that is missing.
    const auto content = [&server](const std::string& database) {
        if (server.psql("SELECT count(*) FROM pg_database WHERE datname = '" + database + "'") != "1") {
            return std::string("missing");
        }
        // pg_class lists indexes and sequences as well as tables, so those would be noticed too.
        // The ORDER BY makes two calls on an unchanged database give the same text.
        return server.psql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relnamespace = "
                           "'public'::regnamespace",
                           database) +
               "|" +
               server.psql("SELECT (SELECT count(*) FROM iam_users) || ',' || (SELECT count(*) FROM variable_groups) "
                           "WHERE to_regclass('public.iam_users') IS NOT NULL",
                           database);
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& database)> make;
        std::string resultText;
    };
    const std::vector<Case> cases = {
        {"missing database", nullptr, "does not exist"},
        {"empty database", [&server](const std::string& database) { server.psql("CREATE DATABASE " + database); },
         "has no configuration tables"},
        {"another program's database",
         [&server](const std::string& database) {
             // Two calls, because the table has to be created while connected to the new database,
             // which the first call makes.
             server.psql("CREATE DATABASE " + database);
             server.psql("CREATE TABLE other (a INTEGER)", database);
         },
         "has no configuration tables"},
        {"a configuration database in use",
         [&server](const std::string& database) {
             server.psql("CREATE DATABASE " + database);
             // The configuration database takes the same settings as a back end; its schema script
             // is its own.
             ConfigDbManager running;
             ASSERT_TRUE(running.Init(postgresBackendSettings(server, database))) << running.getInitErrorMessage();
         },
         "Existing configuration database"},
    };
    // Static, so the count goes on from one parameter value to the next within a process. Together
    // with the process id it keeps the names apart on a server that other runs may share.
    static int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string database = "cfg_trial_" + std::to_string(::getpid()) + "_" + std::to_string(GetParam()) +
                                     "_" + std::to_string(++serial);
        // A case without make() needs no preparation, and calling an empty std::function would
        // throw.
        if (c.make) {
            ASSERT_NO_FATAL_FAILURE(c.make(database));
        }
        const std::string before = content(database);
        const auto reply = action({{"action", "testConnection"},
                                   {"type", "PostgreSQL"},
                                   {"host", server.host()},
                                   {"port", server.port()},
                                   {"userName", server.user()},
                                   {"password", server.password()},
                                   {"path", database},
                                   {"connectionWaitTimeInSeconds", 5}},
                                  writer);
        // Even a missing database counts as success, because the server answered; resultText says
        // what was found there.
        EXPECT_EQ(reply["result"], "success") << reply.dump();
        EXPECT_NE(reply["resultText"].get<std::string>().find(c.resultText), std::string::npos) << reply.dump();
        EXPECT_EQ(content(database), before);
    }
    EXPECT_EQ(fileContent(), configFile);
}

// The parameter selects the database beneath the fixture, false for SQLite and true for
// PostgreSQL. It is independent of the "type" in the requests, so both kinds of settings are tried
// on both.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, ConfigDbEntitySetTest, ::testing::Values(false, true), databaseName);

} // namespace
