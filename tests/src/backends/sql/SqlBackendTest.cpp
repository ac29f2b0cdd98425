/*
 * Runs the SQL back end against real SQLite files, and checks the SQL Server side by its
 * connection text and by a connection that is refused. A typical test builds settings, constructs
 * a back end, calls Init and then reads state, last error, log lines or rows. With true as its
 * second argument Init has finished connecting when it returns; with false a worker does it later
 * and the test has to poll. ReconnectingBackend swaps the connection in the middle of a batch to
 * show that such a batch is refused and can be written again.
 */
#include "backends/sql/TimeSeriesDbManager.h"
#include "support/SqlTestBackend.h"

#include "configuration/DatabaseConnection.h"

#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

using namespace std::chrono_literals;
using quarvo::test::runtimeFolder;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;

namespace {

// Two calls with the same folder name the same database file, so a second back end built from them
// reopens what the first one stored. The options string is passed on as the JSON settings.
DbSettings sqliteSettings(const TempFolder& folder, const std::string& options = "{}")
{
    DbSettings settings;
    settings.type = "SQLite";
    settings.path = folder.file("tsdb.sqlite");
    settings.initScript = runtimeFolder + "init-db-sqlite.sql";
    settings.json = options;
    return settings;
}

using Backend = quarvo::test::SqlTestBackend;

TEST(SqlBackendTest, InitReturnsAtOnceAndAWorkerConnects)
{
    TempFolder folder;
    Backend backend(sqliteSettings(folder));
    // Construction alone does not connect; the connection comes from Init.
    EXPECT_FALSE(backend.isConnected());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(backend.Init(false, false));
    // The bound only has to separate handing over to a worker from waiting for the connection, so
    // it is generous for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // An assertion that ends the test, because state, last error and insert statement below are
    // read as those of a connected back end.
    ASSERT_TRUE(waitUntil([&] { return backend.isConnected(); }));
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::Connected);
    EXPECT_EQ(backend.getLastError(), "");
    EXPECT_EQ(
        backend.getAllFieldsInsertStatement(),
        "INSERT OR REPLACE INTO \"values\" (time,sourceid,status,data_type,value,int_value,string_value) VALUES ");
    // Initialize on a live connection succeeds at once, which is why the reconnecting fixture
    // below clears a flag before calling it.
    EXPECT_TRUE(backend.Initialize(false)) << "already connected";
}

// Both rounds and the final back end open one file, so from the second Init on the script meets
// tables and columns that are already there and must still succeed.
TEST(SqlBackendTest, SqliteScriptRunsAgainSkippingExistingColumns)
{
    TempFolder folder;
    for (int run = 0; run < 2; ++run) {
        Backend backend(sqliteSettings(folder));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        auto db = backend.getSession();
        ASSERT_TRUE(db);
        EXPECT_TRUE(backend.ExecuteSqlCommand(
            db,
            "INSERT INTO \"values\" (time, sourceid, status, data_type) VALUES ('2024-05-01 10:00:00.123', 5, 0, 0)"));
    }
    Backend backend(sqliteSettings(folder));
    ASSERT_TRUE(backend.Init(false, true));
    // Each round inserted one row with the same time and sourceid. An update count of 2 shows that
    // the rerun script kept the first row and that the second insert neither failed nor replaced
    // it.
    EXPECT_EQ(backend.getDb()->execute("UPDATE \"values\" SET status = 1"), 2u);
    // A statement the database refuses, here for an unknown table, comes back as false and not as
    // an exception.
    EXPECT_FALSE(backend.ExecuteSqlCommand(backend.getSession(), "INSERT INTO nowhere VALUES (1)"));
}

TEST(SqlBackendTest, SqliteScriptFailuresAreReported)
{
    TempFolder folder;
    auto settings = sqliteSettings(folder);
    settings.initScript = folder.file("missing.sql");
    Backend missing(settings);
    EXPECT_FALSE(missing.Init(false, true));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check:
    // the message may go on after the script's path.
    EXPECT_EQ(missing.getLastError().rfind("Failed to find configuration database tables initialization/verification "
                                           "script [" +
                                               folder.file("missing.sql") + "]",
                                           0),
              0u);
}

// One set of JSON options with the state expected after Init.
struct OptionCase {
    const char* name;
    const char* type;
    const char* options;
    const char* valueType;
    // Width of the stored number: 4 for real, 8 for double and double precision, 0 for default,
    // where no single float type applies.
    int32_t floatBytes;
    int32_t decimalPrecision; // 0: every number exactly
    // An empty string matches at position 0 of every statement, so such a case leaves the
    // statement unchecked.
    const char* insertStart;  // beginning of the insert statement
    bool warns;
};

// Values that are not accepted fall back without failing Init. For example, valueType int ends as
// real with 4 bytes, and insertSqlCommand UPSERT ends as a plain INSERT INTO with one warning; an
// empty tableName gives the default table.
TEST(SqlBackendTest, OptionsAndInsertStatements)
{
    const std::vector<OptionCase> cases = {
        {"defaults", "SQLite", "{}", "real", 4, 0, "INSERT OR REPLACE INTO \"values\" (", false},
        {"double precision", "SQLite", R"({"valueType": "double precision"})", "double precision", 8, 0, "", false},
        {"default", "SQLite", R"({"valueType": "default"})", "default", 0, 0, "", false},
        {"float", "SQLite", R"({"valueType": "float"})", "real", 4, 0, "", false},
        {"int", "SQLite", R"({"valueType": "int"})", "real", 4, 0, "", false},
        {"precision", "SQLite", R"({"valueType": "double", "decimalPrecision": 3})", "double", 8, 3, "", false},
        {"upsert", "SQLite", R"({"insertSqlCommand": "UPSERT"})", "real", 4, 0, "INSERT INTO \"values\" (", true},
        {"empty table", "SQLite", R"({"tableName": ""})", "real", 4, 0, "INSERT OR REPLACE INTO \"values\" (", false},
        {"display name", "SQLite", R"({"writeDisplayName": true, "tableName": "plant_values"})", "real", 4, 0,
         "INSERT OR REPLACE INTO \"plant_values\" (time,sourceid,status,data_type,value,int_value,string_value,"
         "\"display_name\") VALUES ",
         false},
        {"json column", "SQLite", R"({"storeAllTypesAsJson": true, "storeJsonValuesInColumn": "json_value"})", "real",
         4, 0, "INSERT OR REPLACE INTO \"values\" (time,sourceid,status,data_type,value,int_value,\"json_value\") ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case gives the script an empty database, so tables and columns
        // made for one set of options cannot influence the next.
        TempFolder folder;
        // Declared ahead of the back end so that lines written by its constructor are captured as
        // well as those from Init.
        quarvo::test::LogCapture log;
        Backend backend(sqliteSettings(folder, c.options));
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        EXPECT_EQ(backend.valueType, c.valueType);
        EXPECT_EQ(backend.getFloatBytes(), c.floatBytes);
        EXPECT_EQ(backend.getDecimalPrecision(), c.decimalPrecision);
        EXPECT_EQ(backend.getAllFieldsInsertStatement().rfind(c.insertStart, 0), 0u)
            << backend.getAllFieldsInsertStatement();
        // Checked for every case: exactly one line for UPSERT and none for the others, so a valid
        // or missing option must not raise the warning.
        EXPECT_EQ(log.count(backend.getInfo() + ": option [insertSqlCommand] has invalid value [UPSERT], will use "
                                                "default value [INSERT]"),
                  c.warns ? 1u : 0u);
        // Only the int case looks for this line; float also ends as real, but nothing is asserted
        // here about what it logs.
        if (std::string(c.name) == "int") {
            const std::string line = backend.getInfo() + ": invalid value int of the field changed to real";
            EXPECT_EQ(log.count(line), 1u);
            EXPECT_TRUE(log.contains(spdlog::level::critical, line));
        }
    }
}

// Table and column names become part of the statement text and cannot be bound as parameters, so a
// name that is not a plain identifier has to stop Init before it is used.
TEST(SqlBackendTest, NamesFromSettingsMustBeIdentifiers)
{
    struct Case {
        const char* options;
        const char* option;
    };
    // The names break the rule in different ways: a quote that would end the quoted name, a
    // leading digit, a space and a closing bracket.
    const std::vector<Case> cases = {
        {R"({"tableName": "values\"; DROP TABLE x; --"})", "tableName"},
        {R"({"tableName": "1abc"})", "tableName"},
        {R"({"writeDisplayName": true, "columnNameForDisplayName": "a b"})", "columnNameForDisplayName"},
        {R"({"storeAllTypesAsJson": true, "storeJsonValuesInColumn": "x]"})", "storeJsonValuesInColumn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TempFolder folder;
        Backend backend(sqliteSettings(folder, c.options));
        EXPECT_FALSE(backend.Init(false, true));
        // The error has to name the option at fault, so that the user knows which setting to
        // correct.
        EXPECT_NE(backend.getLastError().find(std::string("of [") + c.option + "] is not accepted"), std::string::npos)
            << backend.getLastError();
        EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
    }
    EXPECT_TRUE(TimeSeriesDbManager::isValidIdentifier("_plant_1"));
    // The length limit lies between these two calls: 63 characters pass and 64 do not.
    EXPECT_FALSE(TimeSeriesDbManager::isValidIdentifier(std::string(64, 'a')));
    EXPECT_TRUE(TimeSeriesDbManager::isValidIdentifier(std::string(63, 'a')));
}

// Only text is built here and Init is not called, so no server is needed. Parts already given in
// the option are kept and not added again: with Driver and Encrypt present, neither Driver nor
// Encryption is appended.
TEST(SqlBackendTest, SqlServerConnectionStrings)
{
    struct Case {
        const char* name;
        const char* connectionString;
        const char* user;
        const char* password;
        bool secure;
        const char* sslrootcert;
        const char* expected;
        // Database name the back end ends up with: plant when the option carries Database,
        // otherwise the path tsdb from the settings.
        const char* database;
    };
    // The password p}w;Driver=evil becomes {p}}w;Driver=evil}: the closing brace is doubled and
    // the whole is wrapped in braces, so its semicolon cannot begin a new keyword. An empty user
    // or password leaves out Uid or Pwd, and a CA file turns TrustServerCertificate from yes to
    // no.
    const std::vector<Case> cases = {
        {"database from the option", "Driver=FreeTDS;Database=plant;Encrypt=yes", "u", "", false, "",
         "Driver=FreeTDS;Encrypt=yes;Connection Timeout=5;Server={db1};Port=1433;TDS_Version=7.4;Uid={u};", "plant"},
        {"lower-case uid still gets Uid", "uid=x;", "u", "", false, "",
         "uid=x;Connection Timeout=5;Server={db1};Port=1433;TDS_Version=7.4;Uid={u};Encryption=off;Driver=FreeTDS;",
         "tsdb"},
        {"password brace-quoted", "", "u", "p}w;Driver=evil", false, "",
         "Connection Timeout=5;Server={db1};Port=1433;TDS_Version=7.4;Uid={u};Pwd={p}}w;Driver=evil};Encryption=off;"
         "Driver=FreeTDS;",
         "tsdb"},
        {"secure without CA", "", "", "", true, "",
         "Connection Timeout=5;Server={db1};Port=1433;TDS_Version=7.4;Encryption=require;TrustServerCertificate=yes;"
         "Driver=FreeTDS;",
         "tsdb"},
        {"secure with CA", "", "", "", true, "/etc/ca.pem",
         "Connection Timeout=5;Server={db1};Port=1433;TDS_Version=7.4;Encryption=require;TrustServerCertificate=no;"
         "CAFile={/etc/ca.pem};Driver=FreeTDS;",
         "tsdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbSettings settings;
        settings.type = "MSSQL";
        settings.host = "db1";
        settings.port = 1433;
        settings.path = "tsdb";
        settings.userName = c.user;
        settings.password = c.password;
        settings.useSecureMode = c.secure;
        settings.connectionWaitTimeInSeconds = 5;
        settings.setOptionString("connectionString", c.connectionString);
        // Leaves the option unset when there is no CA, instead of setting it to an empty text.
        if (*c.sslrootcert) {
            settings.setOptionString("sslrootcert", c.sslrootcert);
        }
        Backend backend(settings);
        EXPECT_EQ(backend.buildMsSqlConnectionString(true), c.expected);
        EXPECT_EQ(backend.getSettingsPath(), c.database);
        // With false the text is the one meant for display, which must not contain the password.
        const std::string shown = backend.buildMsSqlConnectionString(false);
        // An empty password would be found at position 0 of any text, so the check makes sense
        // only when there is one.
        if (*c.password) {
            EXPECT_EQ(shown.find(c.password), std::string::npos);
        }
    }
}

// A back end whose shared connection is replaced, as a reconnect on another thread replaces it,
// while a batch is made into rows (the JSON text of a value asks for its namespaces).
class ReconnectingBackend : public Backend {
public:
    using Backend::Backend;
    // Set by the test just before a write; the first namespace lookup uses it up.
    bool reconnectWhileConverting = false;

protected:
    std::shared_ptr<TEV::OpcUa::NamespaceManager> namespaceManagerOf(uint32_t serverId) override
    {
        // The flag is cleared before reconnecting, so a lookup made during Initialize, or for a
        // later value, goes straight to the base class and the connection is replaced only once.
        if (std::exchange(reconnectWhileConverting, false)) {
            // Without this Initialize would find itself connected and return true, keeping the old
            // session.
            initialized = false;
            EXPECT_TRUE(Initialize(true)) << getLastError();
        }
        return Backend::namespaceManagerOf(serverId);
    }
};

// JSON storage is switched on because converting a value to JSON is what calls namespaceManagerOf,
// the point where the fixture swaps the connection.
TEST(SqlBackendTest, ABatchWhoseConnectionWasReplacedMeanwhileIsRefusedWithItsReason)
{
    TempFolder folder;
    ReconnectingBackend backend(sqliteSettings(folder, R"({"storeAllTypesAsJson": true})"));
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    const auto session = backend.getSession();
    backend.reconnectWhileConverting = true;
    quarvo::test::LogCapture log;
    EXPECT_FALSE(backend.writeUnits({quarvo::test::unitOf(3, "on")}));
    EXPECT_NE(backend.getSession(), session) << "the fixture replaced the connection";
    EXPECT_NE(backend.getLastError().find("replaced"), std::string::npos) << backend.getLastError();
    EXPECT_EQ(quarvo::test::linesContaining(log, "replaced while the batch was prepared"), 1u);
    // The refused batch must leave no row behind, or writing it again would store the value twice.
    EXPECT_EQ(quarvo::test::rowsOf(backend, "SELECT sourceid FROM \"values\""), "");

    // The batch given back is written on the new connection.
    ASSERT_TRUE(backend.writeUnits({quarvo::test::unitOf(3, "on")})) << backend.getLastError();
    // The stored text is JSON, so the string keeps its double quotes.
    EXPECT_EQ(quarvo::test::rowsOf(backend, "SELECT sourceid, string_value FROM \"values\""), "3|\"on\"\n");
    // A successful write also clears the reason left by the refused one.
    EXPECT_EQ(backend.getLastError(), "");
}

} // namespace

namespace {

// Binding to port 0 lets the system choose a free port. The number is read while the acceptor is
// open; on return the acceptor closes, so a connection to that port is refused.
uint16_t closedLoopbackPort()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST(SqlBackendTest, SqlServerAtAClosedPortReportsTheDriversErrorWithoutThePassword)
{
    DbSettings settings;
    settings.type = "MSSQL";
    settings.host = "127.0.0.1";
    settings.port = closedLoopbackPort();
    settings.path = "tsdb";
    settings.userName = "sa";
    settings.password = "secret-mssql-41b";
    settings.connectionWaitTimeInSeconds = 2;
    settings.initScript = runtimeFolder + "init-db-mssql.sql";
    Backend backend(settings);
    // Console output is captured around Init because the password must be missing from the log as
    // well as from the error text.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Init(false, true));
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string error = backend.getLastError();
    const std::string where = "127.0.0.1:" + std::to_string(settings.port);
    // The error is nested: the outer message names MS SQL and must come first, while the inner one
    // checked next names the database tsdb and may stand anywhere in the text.
    EXPECT_EQ(error.rfind("Failed to connect to the TSDB data base [MS SQL] at " + where + ", error: [", 0), 0u)
        << error;
    EXPECT_NE(error.find("Failed to connect to the TSDB data base [tsdb] at " + where + ", error: ["),
              std::string::npos);
    // The driver was loaded and spoke: its own diagnostics, not the driver manager's "not found".
    EXPECT_EQ(error.find("IM002"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret-mssql-41b"), std::string::npos);
    EXPECT_EQ(output.find("secret-mssql-41b"), std::string::npos);
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
}

} // namespace
