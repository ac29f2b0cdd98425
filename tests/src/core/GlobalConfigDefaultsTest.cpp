// The default records that the settings object puts into a fresh configuration database.

#include "configuration/GlobalConfig.h"

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "support/CommandOutput.h"
#include "support/ScopedEnvironment.h"
#include "support/SqliteConfigDbManager.h"
#include "support/TextContains.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using quarvo::test::contains;
using quarvo::test::ScopedEnvironment;
using TEV::kzl::Helper;

namespace {

// A settings object loaded from a configuration file beside a real SQLite configuration database
// ("./config.db" in the working folder, which holds the schema scripts as the program's folder does).
class GlobalConfigDefaultsTest : public ::testing::Test {
protected:
    // Only sets the path; the file itself is written by open(). A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(database.initialized);
        settings.configFileName = database.folder.file("config.json");
    }

    // Loads `configuration` into the settings object.
    void open(const std::string& configuration)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(settings.configFileName) << configuration;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool loaded = settings.loadBasicConfiguration();
        // The text is dropped, but fetching it ends the capture. GoogleTest allows one capture of
        // a stream at a time, so seed() could not start its own otherwise.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << settings.getErrorMessage();
        // Null until here, so a test has to call open() before it uses manager or seed().
        manager = database.manager;
    }

    // Runs the seeding on the opened database and hands its standard output to the caller if a
    // string is given. The capture ends before the return, so calls can follow each other.
    bool seed(std::string* printed = nullptr)
    {
        testing::internal::CaptureStdout();
        const bool result = settings.InitDefaultConfigIfRequired(manager);
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        return result;
    }

    // Reads the database file through the shell and not through the manager, so the checks see
    // what was really stored. The result ends with a newline, as in "2\n".
    std::string sql(const std::string& statement) const
    {
        return quarvo::test::sqliteShell(database.settings.path, statement);
    }

    // Inserts the text behind the configDb member inside the outer object, so an addition has to
    // begin with a comma.
    std::string configuration(const std::string& backEnds) const
    {
        return R"({"configDb": {"type": "SQLite", "path": "./config.db"})" + backEnds + "}";
    }

    // Both variables stand before settings, so they are in place when it is constructed and are
    // restored only after it is gone.
    ScopedEnvironment port{"KZL_PORT", std::nullopt};
    ScopedEnvironment defaultPassword{"KZL_DEFAULT_DB_PASSWORD", std::string("site-db-password")};
    quarvo::test::SqliteConfigDbManager database{"quarvo-defaults"};
    GlobalConfig settings;
    std::shared_ptr<ConfigDbManager> manager;
};

TEST_F(GlobalConfigDefaultsTest, FreshDatabaseGetsTheBackEndsOfTheFileAndADefaultConfiguration)
{
    open(configuration(R"(, "timeSeriesDataBases": [
        {"type": "PostgreSQL", "displayName": "Archive", "dbName": "archive", "password": "archive-secret"},
        {"type": "InfluxDb", "displayName": "Influx", "dbName": "plant", "token": "influx-token"}])"));
    std::string printed;
    ASSERT_TRUE(seed(&printed)) << settings.getErrorMessage();
    EXPECT_TRUE(settings.configDbInitialized());

    EXPECT_TRUE(contains(settings.getErrorMessage(),
                         "The \"tsdbs\" table in configuration database was empty, added 2 records into it."))
        << settings.getErrorMessage();
    EXPECT_TRUE(contains(printed, "added 2 records into it."));
    EXPECT_EQ(sql("SELECT count(*) FROM tsdbs"), "2\n");
    // The password and json columns are both read, because a secret may sit in either: the first
    // back end has a password, the second a token.
    const std::string rows = sql("SELECT name, password, json FROM tsdbs ORDER BY id");
    EXPECT_FALSE(contains(rows, "archive-secret")) << rows;
    EXPECT_FALSE(contains(rows, "influx-token")) << rows;
    EXPECT_FALSE(contains(rows, "site-db-password")) << rows;
    EXPECT_FALSE(contains(printed, "secret"));

    EXPECT_EQ(settings.tsdbSettings.displayName, "Archive");
    EXPECT_NE(settings.tsdbSettings.id, 0u);
    // Of the two records the first in the file, Archive, becomes the back end of this instance.
    EXPECT_EQ(settings.instanceSettings.tsdbId, settings.tsdbSettings.id);
    // This checks the value only, since decrypt() returns an unprotected text unchanged; the
    // search through the rows above shows that it is not stored in the clear.
    EXPECT_EQ(Helper::decrypt(settings.tsdbSettings.password), "archive-secret");

    EXPECT_EQ(sql("SELECT count(*) FROM configs"), "1\n");
    EXPECT_NE(settings.instanceSettings.configId, 0u);
    EXPECT_EQ(settings.generalSettings.id, settings.instanceSettings.configId);
    EXPECT_TRUE(contains(settings.getErrorMessage(),
                         "Added default Collector Configuration record into the configuration database."));

    // A second call changes nothing and only clears the messages.
    ASSERT_TRUE(seed());
    EXPECT_EQ(settings.getErrorMessage(), "");
    EXPECT_EQ(sql("SELECT count(*) FROM tsdbs"), "2\n");
    EXPECT_EQ(sql("SELECT count(*) FROM configs"), "1\n");
}

TEST_F(GlobalConfigDefaultsTest, WithoutBackEndsInTheFileTheTemplatesSqliteFileIsAddedProtected)
{
    open(configuration(""));
    ASSERT_TRUE(seed());
    // The shell separates the columns of a row with a vertical bar.
    EXPECT_EQ(sql("SELECT type, name, path FROM tsdbs"), "SQLite|SQLite Database|./data/tsdb.db\n");
    const std::string password = sql("SELECT password FROM tsdbs");
    EXPECT_FALSE(contains(password, "site-db-password"));
    // Takes off just the newline added by the shell, as the stored Base64 may contain line breaks
    // of its own.
    std::string stored = password.substr(0, password.size() - 1);
    // Asked before decrypting, because decrypt() would also return the expected password if it had
    // been stored as plain text.
    EXPECT_TRUE(Helper::isEncrypted(stored));
    EXPECT_EQ(Helper::decrypt(stored), "site-db-password");
}

TEST_F(GlobalConfigDefaultsTest, ExistingRecordsAreKeptAndTheFirstConfigurationIsAssigned)
{
    open(configuration(R"(, "timeSeriesDataBases": [{"type": "SQLite", "displayName": "Local", "path": "t.db"}])"));
    DbSettings existing;
    existing.type = "MySQL";
    existing.displayName = "Existing";
    // This one record is enough to keep the back end named in the file, Local, out of the table.
    ASSERT_TRUE(manager->AddTsdb(existing));
    for (const char* name : {"First", "Second", "Third"}) {
        Config config;
        config.name = name;
        ASSERT_TRUE(manager->AddConfig(config));
    }
    // Servers of an older version, linked to no configuration.
    for (const char* url : {"opc.tcp://a:4840", "opc.tcp://b:4840"}) {
        Server server;
        server.endpointUrl = url;
        // Called without a configuration id, so the server gets no row in config_servers.
        ASSERT_TRUE(manager->AddServer(server));
    }

    ASSERT_TRUE(seed()) << settings.getErrorMessage();
    EXPECT_EQ(sql("SELECT name FROM tsdbs"), "Existing\n");
    // Keeps the newline of the shell output. The comparison below therefore adds one to the
    // number, and in the later statement it is plain white space at the end.
    const std::string firstId = sql("SELECT id FROM configs WHERE name = 'First'");
    EXPECT_EQ(std::to_string(settings.instanceSettings.configId) + "\n", firstId);
    EXPECT_EQ(settings.generalSettings.name, "First");
    EXPECT_TRUE(contains(settings.getErrorMessage(), "Configuration database has 3 Collector Configuration records."));
    EXPECT_TRUE(contains(settings.getErrorMessage(), "Assigned Collector Configuration [" +
                                                         std::to_string(settings.instanceSettings.configId) +
                                                         "/First] for current instance."));
    // Both servers are linked to it, and read into its map.
    EXPECT_EQ(sql("SELECT count(*) FROM config_servers WHERE config_id = " + firstId), "2\n");
    EXPECT_EQ(settings.generalSettings.servers.size(), 2u);

    // Once one link exists, a later seeding (a new process) adds none.
    Server third;
    third.endpointUrl = "opc.tcp://c:4840";
    ASSERT_TRUE(manager->AddServer(third));
    // A new object has no memory of the seeding above, so it goes through the database again. The
    // third server stays unlinked because links already exist, and the count remains 2.
    GlobalConfig nextProcess;
    nextProcess.configFileName = settings.configFileName;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(nextProcess.loadBasicConfiguration());
    ASSERT_TRUE(nextProcess.InitDefaultConfigIfRequired(manager));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sql("SELECT count(*) FROM config_servers"), "2\n");
}

TEST_F(GlobalConfigDefaultsTest, AnAssignedConfigurationIsReadWithItsServers)
{
    open(configuration(""));
    Config config;
    config.name = "Plant";
    ASSERT_TRUE(manager->AddConfig(config));
    Server server;
    server.endpointUrl = "opc.tcp://plant:4840";
    ASSERT_TRUE(manager->AddServer(server, config.id));
    // Assigned before the seeding, so the configuration is read by this id and none has to be
    // chosen or created.
    settings.instanceSettings.configId = config.id;

    ASSERT_TRUE(seed());
    EXPECT_TRUE(contains(settings.getErrorMessage(), "Successfully read Collector Configuration settings."));
    EXPECT_EQ(settings.generalSettings.name, "Plant");
    ASSERT_EQ(settings.generalSettings.servers.count(server.id), 1u);
    EXPECT_EQ(settings.generalSettings.servers[server.id].endpointUrl, "opc.tcp://plant:4840");
}

TEST_F(GlobalConfigDefaultsTest, ADatabaseThatIsNotOpenFailsAndIsTriedAgain)
{
    open(configuration(""));
    // This manager was never opened, so the reads of the instance and of the back ends both fail,
    // and each leaves its own message.
    auto closed = std::make_shared<ConfigDbManager>();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(settings.InitDefaultConfigIfRequired(closed));
    const std::string printed = testing::internal::GetCapturedStdout();
    // Has to stay false after a failure; a settings object that took itself for initialised would
    // not seed at the next attempt.
    EXPECT_FALSE(settings.configDbInitialized());
    EXPECT_TRUE(
        contains(printed, "Failed to read instance configuration settings from configuration database by id = ["));
    EXPECT_TRUE(contains(printed, "Failed to read settings for time-series databases form configuration database at "));

    // The next opening seeds.
    ASSERT_TRUE(seed());
    // The file names no back ends, so the one record is the SQLite entry of the template.
    EXPECT_EQ(sql("SELECT count(*) FROM tsdbs"), "1\n");
}

} // namespace
