/*
 * Runs ConfigDbManager against real databases: a SQLite file in a temporary folder and, where
 * installed, a PostgreSQL server. Init is the centre: it runs the schema script from the working
 * folder, upgrades old columns, creates the administrator from the environment and collects its
 * progress or its failure in the init message. The tests then look at the result from two sides,
 * through the manager's own account operations and through a separate SQL shell. Captured log and
 * console output are checked as well, both for the expected lines and for passwords that must not
 * appear there.
 */
#include "configuration/ConfigDbManager.h"

#include "support/SecretFreeOutput.h"
#include "core/Helper.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <opcua/runtime/FileUtils.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>

namespace {

using quarvo::test::LogCapture;
using quarvo::test::ScopedEnvironment;
using quarvo::test::TempFolder;

// Reaches Init through the environment, and TearDown searches the log for it, so the text must not
// occur in ordinary log lines.
const std::string administratorPassword = "Sup3r-Secret-Pw";

// Runs a test in a fresh folder holding the program's run-time files, as the program runs in
// its own folder; the previous working folder comes back afterwards.
class ConfigDbManagerTest : public quarvo::test::SecretFreeOutput {
protected:
    void SetUp() override
    {
        SecretFreeOutput::SetUp();
        for (const char* name :
             {"init-config-db-sqlite.sql", "init-config-db-postgre.sql", "upgrade-config-db-sqlite.sql"}) {
            // Copies, not the originals, because some tests rewrite or remove the init script.
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        // Saved before the change below. Init looks for its script under "./", so without the
        // change it would not find the copies.
        previous = boost::filesystem::current_path();
        boost::filesystem::current_path(folder.path());
    }

    void TearDown() override
    {
        // The working folder is put back while the temporary folder's object still exists; members
        // are destroyed after TearDown.
        boost::filesystem::current_path(previous);
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.text.find(administratorPassword), std::string::npos) << "a password was logged";
        }
        SecretFreeOutput::TearDown();
    }

    // Gives the same file on each call, so a second manager in a test opens the database that the
    // first one left.
    DbSettings sqliteSettings() const
    {
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = folder.file("config.db");
        return settings;
    }

    // Looks at the file from outside the manager, so a test sees what was really stored and can
    // also prepare a database before Init.
    std::string sqlite(const std::string& sql) const
    {
        return quarvo::test::sqliteShell(folder.file("config.db"), sql);
    }

    bool logged(const std::string& text) const { return log.count(text) > 0; }

    TempFolder folder{"configdb-manager"};
    boost::filesystem::path previous;
    LogCapture log;
    // The overrides are members, so they are in place before SetUp and last until the fixture is
    // destroyed. Id and display name have no value here, which gives the defaults "admin" and
    // "Administrator".
    ScopedEnvironment password{"KZL_USER_PASSWORD", administratorPassword};
    ScopedEnvironment userId{"KZL_USER_ID", std::nullopt};
    ScopedEnvironment userName{"KZL_USER_DISPLAY_NAME", std::nullopt};
};

TEST_F(ConfigDbManagerTest, FreshSqliteDatabaseGetsItsTablesAndTheAdministrator)
{
    {
        ConfigDbManager manager;
        ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
        EXPECT_TRUE(manager.isInitialized());
        const std::string message = manager.getInitErrorMessage();
        const std::string last = "Configuration database successfully initialized/verified.\n";
        ASSERT_GE(message.size(), last.size());
        // The message gathers the lines of all steps, so only its end is compared; the length
        // check before keeps substr from starting at a wrapped-around position.
        EXPECT_EQ(message.substr(message.size() - last.size()), last);
        EXPECT_NE(takeStdout().find(last), std::string::npos);
        EXPECT_TRUE(logged("Created default administrator user account."));
    }
    EXPECT_EQ(sqlite("SELECT id, name, role, active, length(code1), substr(code2, 1, 7) FROM iam_users"),
              "admin|Administrator|admin|1|44|$2a$08$\n");
    UserAccount stored;
    {
        ConfigDbManager manager;
        // Before Init a lookup fails without harm, and the same object works once Init has
        // succeeded.
        ASSERT_TRUE(manager.GetUserAccountById("admin", stored) == false);
        ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
        ASSERT_TRUE(manager.GetUserAccountById("admin", stored));
        std::vector<UserAccount> accounts;
        ASSERT_TRUE(manager.GetUserAccounts(accounts));
        EXPECT_EQ(accounts.size(), 1u);
    }
    EXPECT_TRUE(TEV::kzl::Helper::check_hash(administratorPassword, stored.salt, stored.hash));
    // The log capture spans both managers: a count of one shows that the second Init found the
    // account and did not create it again.
    EXPECT_EQ(log.count("Created default administrator user account."), 1u);
    // Variables added without a group name group 1: it is there from the start, once.
    EXPECT_EQ(sqlite("SELECT id, name, publishing_interval, sampling_interval, queue_size, discard_oldest, active "
                     "FROM variable_groups"),
              "1|Default Group|1000.0|-1.0|2|1|1\n");
}

// The restart loop tells a new database from a kept one, gives the administrator of a database
// that replaces a lost one a password of its own, and notices a file removed or replaced under the
// open database.
TEST_F(ConfigDbManagerTest, NewDatabaseAdministratorAndLostFile)
{
    const std::string path = sqliteSettings().path;
    {
        ConfigDbManager manager;
        // Has to be set before Init, which creates the account. It takes precedence over
        // KZL_USER_PASSWORD, as the two hash checks below show.
        manager.setNewAdministratorPassword("Replacement-Pw-1");
        ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
        EXPECT_TRUE(manager.createdAdministrator());
        EXPECT_FALSE(manager.isLost());
        UserAccount stored;
        ASSERT_TRUE(manager.GetUserAccountById("admin", stored));
        EXPECT_TRUE(TEV::kzl::Helper::check_hash("Replacement-Pw-1", stored.salt, stored.hash));
        EXPECT_FALSE(TEV::kzl::Helper::check_hash(administratorPassword, stored.salt, stored.hash));

        // Replaced by another file: SQLite would go on with the old one.
        boost::filesystem::copy_file(path, path + ".copy");
        // The rename puts another file with the same bytes at the path, while the open database
        // still holds the old one. Comparing contents would therefore not reveal the loss.
        boost::filesystem::rename(path + ".copy", path);
        EXPECT_TRUE(manager.isLost());
        boost::filesystem::remove(path);
        EXPECT_TRUE(manager.isLost());
    }
    ConfigDbManager manager;
    // The file was removed above, so this Init starts a new database. No replacement password is
    // set on this manager.
    ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
    EXPECT_TRUE(manager.createdAdministrator());
    EXPECT_FALSE(manager.isLost());
    ConfigDbManager kept;
    // Opens the database while the first manager still has it open; the account is there already,
    // so nothing is created.
    ASSERT_TRUE(kept.Init(sqliteSettings())) << kept.getInitErrorMessage();
    EXPECT_FALSE(kept.createdAdministrator());
    takeStdout();
}

TEST_F(ConfigDbManagerTest, EnvironmentNamesTheAdministrator)
{
    // These hide the fixture's overrides of the same variables until the end of the test. The role
    // does not come from them and stays "admin".
    ScopedEnvironment id("KZL_USER_ID", std::string("chief"));
    ScopedEnvironment name("KZL_USER_DISPLAY_NAME", std::string("Chief Engineer"));
    ConfigDbManager manager;
    ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
    EXPECT_EQ(sqlite("SELECT id, name, role FROM iam_users"), "chief|Chief Engineer|admin\n");
}

TEST_F(ConfigDbManagerTest, AnInvalidTypeFailsAndLeavesEveryOperationFalseAndSilent)
{
    DbSettings settings = sqliteSettings();
    // The type is compared with its exact case, so "sqlite" is not accepted for "SQLite".
    settings.type = "sqlite";
    ConfigDbManager manager;
    EXPECT_FALSE(manager.Init(settings));
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_EQ(manager.getInitErrorMessage(),
              "Configuration database settings are not correct: invalid type [sqlite], expected SQLite or PostgreSQL.");
    // The caller prints each failed attempt once, with this text.
    EXPECT_EQ(takeStdout(), "");

    // Starts with two elements, so that the empty check below proves that a failed call clears the
    // caller's vector.
    std::vector<UserAccount> accounts(2);
    UserAccount account;
    account.id = "x";
    EXPECT_FALSE(manager.GetUserAccounts(accounts));
    EXPECT_TRUE(accounts.empty());
    EXPECT_FALSE(manager.GetUserAccountById("x", account));
    EXPECT_FALSE(manager.AddUserAccount(account));
    EXPECT_FALSE(manager.UpdateUserAccount(account));
    EXPECT_FALSE(manager.DeleteUserAccount("x"));
    // Account operations without a database just return false; getTransaction, in contrast, logs a
    // critical line in that state.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(takeStdout(), "");
    EXPECT_EQ(takeStderr(), "");
}

TEST_F(ConfigDbManagerTest, IntegerIntervalColumnsAreUpgradedToReal)
{
    // The old form of the table, with both interval columns as INTEGER. It is created before Init,
    // which then has to convert a table that already holds rows.
    const std::string columns =
        "json TEXT NOT NULL, id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, server_id INTEGER NOT NULL, "
        "display_name TEXT NOT NULL, opc_node_id TEXT NOT NULL, node_id INTEGER NOT NULL, "
        "sampling_interval INTEGER NOT NULL, publishing_interval INTEGER NOT NULL, queue_size INTEGER NOT NULL, "
        "discard_oldest INTEGER NOT NULL, data_change_trigger INTEGER NOT NULL, deadband_type INTEGER NOT NULL, "
        "deadband_value REAL NULL, eu_range REAL NULL, active INTEGER NOT NULL, historizing INTEGER NOT NULL, "
        "readfrom INTEGER NOT NULL, readtype INTEGER NOT NULL, agentid INTEGER NOT NULL, routeid INTEGER NOT NULL, "
        "targetid INTEGER NOT NULL, group_id INTEGER NOT NULL, topic TEXT NOT NULL, tag TEXT NOT NULL, "
        "partition INTEGER NOT NULL, store_expanded_values INTEGER NOT NULL, member_filters TEXT NOT NULL, "
        "browse_name TEXT NOT NULL, browse_path TEXT NOT NULL";
    std::string rows;
    for (int row = 1; row <= 3; ++row) {
        // Sampling intervals are 250, 500 and 750, different in each row, so a value lost or
        // swapped by the upgrade would show.
        rows += "INSERT INTO loggingNodes VALUES ('{}', " + std::to_string(row) + ", 1, 'v', 'ns=2;i=1', 0, " +
                std::to_string(row * 250) +
                ", 1000, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, '', '', 0, 0, '', '', ''); ";
    }
    ASSERT_EQ(sqlite("CREATE TABLE loggingNodes (" + columns + "); " + rows), "");

    ConfigDbManager manager;
    ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
    // The pattern matches sampling_interval and publishing_interval, hence two lines.
    EXPECT_EQ(sqlite("SELECT type FROM pragma_table_info('loggingNodes') WHERE name LIKE '%_interval' ORDER BY cid"),
              "REAL\nREAL\n");
    // REAL columns print with a decimal point: row 2 was stored as 2 * 250 = 500 and now reads
    // 500.0.
    EXPECT_EQ(sqlite("SELECT id, sampling_interval FROM loggingNodes ORDER BY id"), "1|250.0\n2|500.0\n3|750.0\n");
    EXPECT_TRUE(logged("Upgrading loggingNodes table in the configuration database ..."));
    EXPECT_TRUE(logged("Upgrading loggingNodes table in the configuration database succeeded."));

    std::map<std::string, std::string> types;
    EXPECT_EQ(ConfigDbManager::GetColumnDataTypes(folder.file("config.db"), "iam_users", types), "");
    EXPECT_EQ(types["code1"], "TEXT");
    // An unknown table is not an error: the returned error text is empty, and the map is cleared
    // of the iam_users columns from the call before.
    EXPECT_EQ(ConfigDbManager::GetColumnDataTypes(folder.file("config.db"), "no such table", types), "");
    EXPECT_TRUE(types.empty());
}

TEST_F(ConfigDbManagerTest, APieceOfSeveralStatementsRunsThemAll)
{
    // The apostrophes of the comments keep the ";" between them from cutting the script.
    const std::string extra = "-- the operator's own tables\n"
                              "CREATE TABLE IF NOT EXISTS extra_one (x INTEGER);\n"
                              "CREATE TABLE IF NOT EXISTS extra_two (x INTEGER);\n"
                              "-- end of the operator's tables\n;\n";
    const auto script = folder.path() / "init-config-db-sqlite.sql";
    std::string text;
    // The script must be in memory before it is opened for writing, since that truncates it.
    ASSERT_GT(TEV::OpcUa::Utils::readFileToString(script.string(), text, false), 0);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // Init reads the file.
    std::ofstream(script.string()) << extra << text;

    ConfigDbManager manager;
    ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
    // From the first apostrophe to the second, the splitter sees quoted text, so both CREATE
    // statements land in one piece. Running just the first statement of a piece would leave
    // extra_two out.
    EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE name LIKE 'extra_%' ORDER BY name"),
              "extra_one\nextra_two\n");
}

TEST_F(ConfigDbManagerTest, ScriptFailuresOtherThanAlterTableEndInit)
{
    // One variation of the script and the outcome of Init; messageStart has to match from the
    // first character of the message.
    struct Case {
        const char* name;
        std::string prefix; // put before the real script; empty with removeScript
        bool removeScript;
        bool succeeds;
        std::string messageStart;
    };
    // An ALTER TABLE may fail, as the first case shows, and Init goes on with the rest of the
    // script; other failures end it.
    const std::vector<Case> cases = {
        {"a failing ALTER TABLE is skipped", "ALTER TABLE \"missing\" ADD COLUMN \"x\" INTEGER;\n", false, true,
         "Running database tables schema"},
        // The statement's text stays out of the message.
        {"a failing CREATE TABLE ends Init", "CREATE TABLE \"broken\" (;\n", false, false,
         "The schema script [./init-config-db-sqlite.sql] failed on configuration database ["},
        {"a missing script ends Init", "", true, false,
         "Failed to find configuration database tables initialization/verification script ["},
    };
    const auto script = folder.path() / "init-config-db-sqlite.sql";
    std::string text;
    ASSERT_GT(TEV::OpcUa::Utils::readFileToString(script.string(), text, false), 0);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts without a database, so tables and accounts of the case before cannot
        // influence it.
        boost::filesystem::remove(folder.path() / "config.db");
        if (testCase.removeScript) {
            boost::filesystem::remove(script);
        } else {
            // Written from the unchanged text each time, so the prefixes of earlier cases do not
            // pile up.
            std::ofstream(script.string()) << testCase.prefix << text;
        }
        ConfigDbManager manager;
        EXPECT_EQ(manager.Init(sqliteSettings()), testCase.succeeds) << manager.getInitErrorMessage();
        EXPECT_EQ(manager.isInitialized(), testCase.succeeds);
        // rfind with position 0 can match at the start only, so this is a "starts with" test.
        EXPECT_EQ(manager.getInitErrorMessage().rfind(testCase.messageStart, 0), 0u) << manager.getInitErrorMessage();
        if (!testCase.succeeds) {
            // A failure leaves a single line without the SQL of the failed statement, while the
            // message of a successful Init has several lines.
            EXPECT_EQ(manager.getInitErrorMessage().find('\n'), std::string::npos) << manager.getInitErrorMessage();
            EXPECT_EQ(manager.getInitErrorMessage().find("CREATE"), std::string::npos) << manager.getInitErrorMessage();
        }
        if (testCase.removeScript) {
            // messageStart stops at the bracket; here the script path is checked too.
            EXPECT_NE(manager.getInitErrorMessage().find(
                          "Failed to find configuration database tables initialization/verification script "
                          "[./init-config-db-sqlite.sql]"),
                      std::string::npos);
        }
        takeStdout();
    }
}

TEST_F(ConfigDbManagerTest, OperationsJoinTheCallersTransaction)
{
    ConfigDbManager manager;
    ASSERT_TRUE(manager.Init(sqliteSettings())) << manager.getInitErrorMessage();
    UserAccount reader;
    reader.id = "reader";
    reader.name = "Reader";
    reader.role = "readOnly";
    {
        // The lock is declared before the transaction, so it is released after the transaction
        // object is destroyed.
        auto lock = manager.getLock();
        auto transaction = manager.getTransaction();
        ASSERT_TRUE(transaction);
        // While one transaction is open, a second request returns an empty result; the operations
        // below work inside the open one.
        EXPECT_FALSE(manager.getTransaction());
        EXPECT_TRUE(manager.AddUserAccount(reader));
        UserAccount seen;
        EXPECT_TRUE(manager.GetUserAccountById("reader", seen));
        // Had AddUserAccount committed by itself, the rollback would not remove the reader and the
        // lookup after the block would find it.
        transaction->rollback();
    }
    UserAccount missing;
    EXPECT_FALSE(manager.GetUserAccountById("reader", missing));

    EXPECT_TRUE(manager.AddUserAccount(reader));
    // The second insert of the same id is refused: the exception is caught inside, logged and
    // turned into false.
    EXPECT_FALSE(manager.AddUserAccount(reader));
    EXPECT_TRUE(logged("ConfigDbManager::AddUserAccount: exception = object already persistent"));

    UserAccount ghost;
    ghost.id = "ghost";
    EXPECT_FALSE(manager.UpdateUserAccount(ghost));
    const std::string text = "ConfigDbManager::UpdateUserAccount: run-time error occurred: [object not persistent].";
    EXPECT_TRUE(logged(text));
    // A failed update of an unknown account goes to the error output as well as to the log, with
    // the same text.
    EXPECT_EQ(takeStderr(), text + "\n");
    EXPECT_FALSE(manager.DeleteUserAccount("ghost"));
    EXPECT_TRUE(logged("ConfigDbManager::DeleteUserAccount: exception = object not persistent"));

    reader.name = "Renamed";
    EXPECT_TRUE(manager.UpdateUserAccount(reader));
    UserAccount loaded;
    ASSERT_TRUE(manager.GetUserAccountById("reader", loaded));
    EXPECT_EQ(loaded.name, "Renamed");
    EXPECT_TRUE(manager.DeleteUserAccount("reader"));
}

TEST_F(ConfigDbManagerTest, TransactionWithoutDatabaseIsLogged)
{
    ConfigDbManager manager;
    EXPECT_FALSE(manager.getTransaction());
    // Exactly one line is expected. Its text is compared only up to "at ", because what follows
    // names a place in the code.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::critical);
    EXPECT_EQ(log.lines()[0].text.rfind("Unexpected state (data base is not initialized) at ", 0), 0u);
}

// Adds a PostgreSQL server to the fixture; the SQLite folder, environment and log checks of the
// base class stay in force.
class ConfigDbManagerPostgresTest : public ConfigDbManagerTest {
protected:
    void SetUp() override
    {
        if (quarvo::test::PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        ConfigDbManagerTest::SetUp();
        // The server is shared between tests, so each test uses a database name of its own.
        server = &quarvo::test::PostgreSqlServer::shared();
    }

    void TearDown() override
    {
        if (server != nullptr) {
            for (const auto& line : log.lines()) {
                // The server's password is a second secret besides the administrator's, so the log
                // is searched for it too.
                EXPECT_EQ(line.text.find(server->password()), std::string::npos) << "a password was logged";
            }
        }
        ConfigDbManagerTest::TearDown();
    }

    DbSettings postgresSettings(const std::string& database) const
    {
        DbSettings settings;
        settings.type = "PostgreSQL";
        settings.host = server->host();
        settings.port = server->port();
        settings.userName = server->user();
        // The settings carry the password in encrypted form, not as the server knows it.
        settings.password = TEV::kzl::Helper::encrypt(server->password());
        // For PostgreSQL the path is the name of the database, not a file.
        settings.path = database;
        settings.json = R"({"sslmode": "disable"})";
        return settings;
    }

    // Points to the shared server and does not own it; null until SetUp has set it.
    quarvo::test::PostgreSqlServer* server = nullptr;
};

TEST_F(ConfigDbManagerPostgresTest, CreatesTheDatabaseOnceAndUsesItAfterwards)
{
    // The process id keeps the name apart from those of other running test processes, so the first
    // Init really has to create the database.
    const std::string name = "configdb_" + std::to_string(::getpid());
    {
        ConfigDbManager manager;
        ASSERT_TRUE(manager.Init(postgresSettings(name))) << manager.getInitErrorMessage();
        EXPECT_NE(manager.getInitErrorMessage().find("script run succeeded, return code is "), std::string::npos);
    }
    ConfigDbManager manager;
    ASSERT_TRUE(manager.Init(postgresSettings(name))) << manager.getInitErrorMessage();
    // The second Init takes the other branch: the database is found, not created.
    EXPECT_NE(manager.getInitErrorMessage().find("Existing configuration database [" + name + "] detected."),
              std::string::npos);
    // Still one administrator after two runs of Init; psql prints a true boolean as "t".
    EXPECT_EQ(server->psql("SELECT id, role, active FROM iam_users", name), "admin|admin|t\n");
    const std::string out = takeStdout();
    EXPECT_EQ(out.find(server->password()), std::string::npos);
}

TEST_F(ConfigDbManagerPostgresTest, AWrongPasswordLeavesTheManagerUninitialised)
{
    DbSettings settings = postgresSettings("configdb_wrong");
    // Neither encrypted nor the server's password, so the server refuses the login.
    settings.password = administratorPassword;
    ConfigDbManager manager;
    EXPECT_FALSE(manager.Init(settings));
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_EQ(manager.getInitErrorMessage().rfind("Failed to connect to the configuration data base [", 0), 0u)
        << manager.getInitErrorMessage();
    EXPECT_NE(manager.getInitErrorMessage().find("password authentication failed"), std::string::npos);
    // Not printed: the caller decides what to show.
    EXPECT_EQ(takeStdout(), "");
}

TEST_F(ConfigDbManagerPostgresTest, ADatabaseNameIsNeverSqlText)
{
    // If the name were pasted into a statement, its double quote would end the quoted identifier
    // and the rest would run as SQL.
    const std::string name = "evil:name\"; DROP DATABASE postgres; --";
    ConfigDbManager manager;
    ASSERT_TRUE(manager.Init(postgresSettings(name))) << manager.getInitErrorMessage();
    // Two rows mean that "postgres" was not dropped and that a database with the whole odd name
    // exists.
    EXPECT_EQ(server->psql("SELECT count(*) FROM pg_database WHERE datname IN ('postgres', 'evil:name\"; DROP DATABASE "
                           "postgres; --')"),
              "2\n");
}

TEST_F(ConfigDbManagerPostgresTest, AnSslModeOutsideLibpqsValuesIsRefused)
{
    DbSettings settings = postgresSettings("configdb_ssl");
    // In a libpq connection string a blank separates settings, so this value pasted in unchecked
    // would also set the host to x.
    settings.json = R"({"sslmode": "disable host=x"})";
    ConfigDbManager manager;
    EXPECT_FALSE(manager.Init(settings));
    EXPECT_NE(manager.getInitErrorMessage().find("invalid sslmode [disable host=x]"), std::string::npos);
    takeStdout();
}

} // namespace
