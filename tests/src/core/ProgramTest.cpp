// The built program, run in a temporary folder as a user runs it.

#include "ProgramRun.h"
#include "core/Helper.h"
#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/HostNameResolution.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

using quarvo::test::TempFolder;
using TEV::kzl::Helper;

namespace fs = boost::filesystem;

namespace {

using quarvo::test::programFolder;
using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;

// A statement of the sqlite3 shell on the program's configuration database. The program writes the
// database meanwhile: the shell waits for its turn.
std::string configDbQuery(const TempFolder& folder, const std::string& statement)
{
    // The program names this file ./data/config.db relative to its own folder, and folder.file
    // gives the test the same file. The shell ends each row with a newline and puts a bar between
    // columns, so expected values read like "1|2\n".
    return quarvo::test::sqliteShell(folder.file("data/config.db"), statement);
}

// The order follows the start: the banner, the files, the rows the first pass writes, then the
// back end's file, and the stop last, since the rows are queried while the program runs.
TEST_F(ProgramTest, RunsOnItsDefaultsAndStopsOnSigterm)
{
    // 1000 ms is the shortest period the program accepts, as the CommandLine test shows, so the
    // sync loop is at work while the rows are queried.
    ProgramRun run(folder, {}, {{"KZL_CONFIG_SYNC_RATE", "1000"}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const std::string output = run.output();
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test: no output may come before the banner.
    EXPECT_EQ(output.rfind("quarvo Tallyscope for OPC version 4.1.0.1964 from ", 0), 0u) << output;
    EXPECT_NE(output.find("Configuration file name is ./data/config.json"), std::string::npos) << output;
    EXPECT_TRUE(Helper::fileExists(folder.file("data/config.json")));
    EXPECT_TRUE(Helper::fileExists(folder.file("data/config.json.instance.json")));
    EXPECT_NE(output.find("Initialized configuration database manager [SQLite "), std::string::npos) << output;
    ASSERT_TRUE(Helper::fileExists(folder.file("data/config.db")));
    const auto sql = [&](const std::string& statement) { return configDbQuery(folder, statement); };
    EXPECT_EQ(sql("SELECT id FROM iam_users"), "admin\n");
    // The instance's row, its collector configuration and the template's back end.
    rapidjson::Document instance;
    std::string instanceText;
    Helper::readFileToString(folder.file("data/config.json.instance.json"), instanceText);
    // The parse must succeed before HasMember is asked, because rapidjson asserts when a value
    // that is not an object is searched for a member.
    ASSERT_TRUE(Helper::jsonFromString(instanceText, instance) && instance.HasMember("id")) << instanceText;
    // The id in the file and the id in the row must be the same one, since the two describe one
    // instance.
    EXPECT_EQ(sql("SELECT id FROM instances"), std::string(instance["id"].GetString()) + "\n");
    EXPECT_EQ(sql("SELECT count(*) FROM configs"), "1\n");
    EXPECT_EQ(sql("SELECT type, path FROM tsdbs"), "SQLite|./data/tsdb.db\n");
    // The default filter scripts, before anyone has listed the scripts, so that a walk can name them.
    EXPECT_EQ(
        sql("SELECT type, name FROM scripts ORDER BY id"),
        "1|Default browse filter script\n2|Default variable filter script\n2|Default variable un-select script\n");

    // The template's SQLite back end.
    EXPECT_EQ(output.find("Failed to initialize time-series database"), std::string::npos) << output;
    // The back end's worker opens the file once it runs, which may come after collection started.
    EXPECT_TRUE(quarvo::test::waitUntil([&] { return Helper::fileExists(folder.file("data/tsdb.db")); },
                                        std::chrono::seconds(30)))
        << run.output();

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
    // The output is fetched again, because the copy taken above ends before the signal was sent.
    EXPECT_NE(run.output().find("Received signal 15 [Software termination signal from kill] in main thread"),
              std::string::npos);
    EXPECT_NE(run.output().find("OPC UA SDK has been closed."), std::string::npos) << run.output();
}

// The blocks share one folder and depend on their order: the help block must come before any run
// that creates data/config.json, and off.json, written in the third block, serves the later ones.
TEST_F(ProgramTest, CommandLine)
{
    {
        ProgramRun help(folder, {"-h"});
        EXPECT_EQ(help.waitForExit(), 0);
        EXPECT_NE(help.output().find("Usage: "), std::string::npos) << help.output();
        // Help must end the program before it creates a configuration, so asking for it leaves no
        // default file behind.
        EXPECT_FALSE(Helper::fileExists(folder.file("data/config.json")));
    }
    {
        // The text stops after the colon, so the parse fails for want of a value and a closing
        // brace.
        writeConfiguration("broken.json", "{\"server\": ");
        // A surplus argument is reported and skipped; the run then fails on the broken file and
        // not on the argument.
        ProgramRun broken(folder, {"broken.json", "-rm", "extra"});
        // A parent sees the low eight bits of an exit status, so 255 is also what an exit with -1
        // looks like.
        EXPECT_EQ(broken.waitForExit(), 255);
        EXPECT_NE(broken.output().find("Invalid option [extra] ignored"), std::string::npos) << broken.output();
        EXPECT_NE(broken.output().find("Fatal error at attempt to read/parse configuration files, exiting."),
                  std::string::npos)
            << broken.output();
    }
    {
        // With all three parts switched off the program has nothing to run and ends by itself with
        // status 0, so the runs on this file need no signal.
        writeConfiguration("off.json", R"({"configDb": {"type": "SQLite", "path": "./data/off.db"},
            "collector-agent": {"enabled": false}, "rest-endpoint": {"enabled": false},
            "config-endpoint": {"enabled": false}})");
        // The command line wins over KZL_CONFIG_FILE: ignored.json is never written, and the
        // output must name off.json.
        ProgramRun off(folder, {"off.json"}, {{"KZL_CONFIG_FILE", "ignored.json"}});
        EXPECT_EQ(off.waitForExit(), 0) << off.output();
        EXPECT_NE(off.output().find("None of agents is enabled."), std::string::npos) << off.output();
        EXPECT_NE(off.output().find("Configuration file name is off.json"), std::string::npos) << off.output();
    }
    // The rate is held between 1000 and 60000 ms: 500 is raised to 1000, 90000 is lowered to
    // 60000, and text that is no number falls back to 1000. The message shows both the given and
    // the used value.
    for (const auto& [rate, used] :
         std::vector<std::pair<std::string, std::string>>{{"500", "1000"}, {"90000", "60000"}, {"abc", "1000"}}) {
        ProgramRun run(folder, {"off.json"}, {{"KZL_CONFIG_SYNC_RATE", rate}});
        EXPECT_EQ(run.waitForExit(), 0);
        std::string detected = "Detected environment variable KZL_CONFIG_SYNC_RATE = ";
        detected.append(rate).append(" ms, using value = ").append(used).append(" ms.");
        EXPECT_NE(run.output().find(detected), std::string::npos) << run.output();
    }
    {
        // Rescue mode passes over KZL_CONFIG_FILE and takes the default file. Had off.json been
        // used, the run would report that name and end without a signal.
        ProgramRun rescue(folder, {"--rescueMode"}, {{"KZL_CONFIG_FILE", "off.json"}});
        // The signal follows as soon as the file name is printed, which may be in the middle of
        // the start, and the program must still end with status 0.
        ASSERT_TRUE(rescue.waitForOutput("Configuration file name is ./data/config.json")) << rescue.output();
        ::kill(rescue.pid, SIGINT);
        EXPECT_EQ(rescue.waitForExit(), 0) << rescue.output();
    }
}

TEST_F(ProgramTest, ConfigurationDatabaseFromTheEnvironment)
{
    ProgramRun run(folder, {}, {{"KZL_CONFIGDB_PATH", "./data/elsewhere.db"}, {"KZL_CONFIGDB_HOST", ""}});
    ASSERT_TRUE(run.waitForOutput("Initialized configuration database manager [SQLite ")) << run.output();
    // The printed path begins with the temporary folder, which differs from run to run, so the
    // test matches the tail alone.
    EXPECT_NE(run.output().find("/./data/elsewhere.db]."), std::string::npos) << run.output();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
    EXPECT_TRUE(Helper::fileExists(folder.file("data/elsewhere.db")));
    // The default database must not appear beside the other one, which would mean that the path
    // was replaced too late.
    EXPECT_FALSE(Helper::fileExists(folder.file("data/config.db")));
    // The override lives only in the pass: the file keeps its own path.
    std::string configuration;
    Helper::readFileToString(folder.file("data/config.json"), configuration);
    // If the program saved the overridden path, a later start without the variable would go on
    // using elsewhere.db.
    EXPECT_NE(configuration.find("./data/config.db"), std::string::npos);
}

TEST_F(ProgramTest, UnreachableConfigurationDatabaseIsRetriedWithoutShowingItsPassword)
{
    // Port 1 on the loopback address is expected to have no listener, so an attempt is refused
    // quickly and the retries come within the waiting time.
    ProgramRun run(folder, {},
                   {{"KZL_CONFIGDB_TYPE", "PostgreSQL"},
                    {"KZL_CONFIGDB_HOST", "127.0.0.1"},
                    {"KZL_CONFIGDB_PORT", "1"},
                    {"KZL_CONFIGDB_PATH", "quarvocfg"},
                    {"KZL_CONFIGDB_PWD", "pw-that-must-stay-hidden"}});
    // The message identifies the database by type, host, port and name, which is enough to find a
    // wrong setting without the password.
    const std::string failure =
        "Failed to initialize configuration database manager [PostgreSQL 127.0.0.1:1/quarvocfg]. Will try again later.";
    ASSERT_TRUE(run.waitForOutput(failure)) << run.output();
    // The first retries come after one second each.
    EXPECT_TRUE(quarvo::test::waitUntil(
        [&] {
            // One copy serves both searches below, so they look at the same text although the
            // program keeps printing.
            const std::string output = run.output();
            // The inner search finds the first message and the outer one starts a character later,
            // so a hit is a second message. The assertion above guarantees the first; without it
            // npos + 1 would wrap to 0 and the outer search would start at the beginning.
            return output.find(failure, output.find(failure) + 1) != std::string::npos;
        },
        std::chrono::seconds(30)));
    ::kill(run.pid, SIGTERM);
    // The signal arrives while the program is still between attempts, so this also shows that
    // waiting for a database does not hold up the stop.
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
    EXPECT_EQ(run.output().find("pw-that-must-stay-hidden"), std::string::npos);
    std::string log;
    // The log files are read after the exit, when nothing more is added to them. They are found by
    // their extension at any depth, so the test does not depend on their names or subfolder.
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
        if (entry.path().extension() == ".txt") {
            std::string content;
            Helper::readFileToString(entry.path().string(), content);
            log += content;
        }
    }
    // This check gives the next one its worth: a log that was not found or is empty would also
    // hold no password.
    EXPECT_NE(log.find(failure), std::string::npos);
    EXPECT_EQ(log.find("pw-that-must-stay-hidden"), std::string::npos);
}

TEST_F(ProgramTest, InvalidBackEndTypeLeavesThePassWithoutABackEnd)
{
    writeConfiguration("invalid.json", R"({"configDb": {"type": "SQLite", "path": "./data/k.db"},
        "timeSeriesDataBases": [{"type": "Cassandra", "displayName": "Other", "host": "127.0.0.1"}]})");
    ProgramRun run(folder, {"invalid.json"});
    // An unusable back end does not stop the start: the manager still comes up and the two
    // messages below tell what is missing.
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    EXPECT_NE(run.output().find("Time-series Database type is invalid: [Cassandra]."), std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("Failed to initialize time-series database, error: Object is not created."),
              std::string::npos);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

TEST_F(ProgramTest, EveryBackEndTypeOfTheBuildIsCreated)
{
    // Nothing listens on port 9: each back end is created and keeps trying in the background, and the
    // program still stops cleanly.
    for (const std::string type : {"InfluxDb", "MQTT", "Kafka", "Confluent"}) {
        // The loop runs the same checks for four types, so a failure must say which one it belongs
        // to.
        SCOPED_TRACE(type);
        // For MQTT the text becomes {"configDb": {"type": "SQLite", "path": "./data/MQTT.db"},
        // "timeSeriesDataBases": [{"type": "MQTT", ...}]}. A database per type keeps the rows of
        // one run out of the next.
        std::string configuration = R"({"configDb": {"type": "SQLite", "path": "./data/)";
        configuration.append(type)
            .append(R"(.db"}, "timeSeriesDataBases": [{"type": ")")
            .append(type)
            .append(R"(", "displayName": "Other", "host": "127.0.0.1", "port": 9}]})");
        writeConfiguration(type + ".json", configuration);
        ProgramRun run(folder, {type + ".json"});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        // This is the message the Cassandra test expects, so its absence shows that the build
        // knows the type.
        EXPECT_EQ(run.output().find("Time-series Database type is invalid"), std::string::npos) << run.output();
        ::kill(run.pid, SIGTERM);
        EXPECT_EQ(run.waitForExit(), 0) << run.output();
    }
}

TEST_F(ProgramTest, CollectionIsNotStartedIntoALocalBufferThatFailedToOpen)
{
    // The buffer's folder would be below a plain file.
    writeConfiguration("data/blocked", "not a folder");
    // The instance file is in place before the first start, so the program takes its folder from
    // it. A folder below a plain file cannot be created by any user, root included, which a mere
    // lack of write permission would not ensure.
    writeConfiguration("data/config.json.instance.json",
                       R"({"id": "NOBUFFER", "json": {"folderName": ")" + folder.file("data/blocked/store") + R"("}})");
    ProgramRun run(folder, {});
    ASSERT_TRUE(run.waitForOutput("Failed to start OPC UA Manager.")) << run.output();
    const std::string output = run.output();
    EXPECT_NE(output.find("Fatal error: Failed to initialize Local Storage database: ["), std::string::npos) << output;
    EXPECT_NE(output.find("Collection is not started: the local buffer is not open."), std::string::npos) << output;
    ::kill(run.pid, SIGTERM);
    // The failed start leaves the process running, so it has to be told to stop, and the stop
    // still counts as orderly.
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

TEST_F(ProgramTest, PostgreSqlConfigurationDatabaseThroughAnOutage)
{
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    quarvo::test::PostgreSqlServer server;
    // The database has to be created while the server runs. Stopping the server afterwards leaves
    // a database that exists but cannot be reached, so the program needs nothing but the server's
    // return to succeed.
    const std::string database = server.createDatabase();
    server.stopServer();

    ProgramRun run(folder, {},
                   {{"KZL_CONFIGDB_TYPE", "PostgreSQL"},
                    {"KZL_CONFIGDB_HOST", server.host()},
                    {"KZL_CONFIGDB_PORT", std::to_string(server.port())},
                    {"KZL_CONFIGDB_USERNAME", server.user()},
                    {"KZL_CONFIGDB_PWD", server.password()},
                    {"KZL_CONFIGDB_PATH", database}});
    // The bracket stays open here, because the failure and the success message close it with
    // different endings.
    const std::string where = "[PostgreSQL " + server.host() + ":" + std::to_string(server.port()) + "/" + database;
    const std::string failure =
        "Failed to initialize configuration database manager " + where + "]. Will try again later.";
    // Counts occurrences in one copy of the output. waitForOutput cannot tell a third message from
    // the first.
    const auto count = [&](const std::string& text) {
        const std::string output = run.output();
        size_t found = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    ASSERT_TRUE(run.waitForOutput(failure)) << run.output();
    // The first retries come a second apart.
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return count(failure) >= 3; }, std::chrono::seconds(60))) << run.output();
    // Between the first and the third message lie two waits of a second, about 2 s. The bound of
    // 1.5 s leaves room for the first message having been noticed late, yet fails if the program
    // retries without a pause.
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1500));

    server.startServer();
    // The same process must recover once the server is back; the program is not started again.
    ASSERT_TRUE(run.waitForOutput("Initialized configuration database manager " + where + "].")) << run.output();
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    std::string instanceFile;
    Helper::readFileToString(folder.file("data/config.json.instance.json"), instanceFile);
    const std::string rows = server.psql("SELECT id FROM instances", database);
    EXPECT_FALSE(rows.empty());
    // The comparison uses the first row without its newline. An empty text would be found in any
    // file, hence the separate check that rows came back.
    EXPECT_NE(instanceFile.find(rows.substr(0, rows.find('\n'))), std::string::npos) << rows;
    EXPECT_EQ(server.psql("SELECT id FROM iam_users", database), "admin\n");
    EXPECT_EQ(server.psql("SELECT count(*) FROM tsdbs", database), "1\n");

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
    // The password must stay out of the output on the successful connection as well as on the
    // failed ones.
    EXPECT_EQ(run.output().find(server.password()), std::string::npos);
}

// A stop that cannot end, because the configuration database stops answering, ends the process
// after 30 s anyway, with a non-zero status, the step the main thread hangs in (not merely the loop
// it runs) and a line for every thread that still runs.
struct HangingStop {
    // This becomes part of the test's name, where GoogleTest accepts letters, digits and
    // underscores but no spaces.
    const char* name;
    // The period of the sync loop, which writes the instance's row in every iteration.
    const char* syncRate;
    // How long the database has been frozen when the stop comes.
    std::chrono::milliseconds frozenBeforeStop;
    // What the main thread's step must hold.
    const char* step;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const HangingStop& stop, std::ostream* out) { *out << stop.name; }

class ProgramHangingStopTest : public ProgramTest, public ::testing::WithParamInterface<HangingStop> {};

// The database is frozen under a running program, then SIGTERM is sent and the time to the exit is
// measured. The server's processes are released before the results are checked.
TEST_P(ProgramHangingStopTest, IsEndedByTheWatchdogNamingWhereTheMainThreadHangs)
{
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    const HangingStop& stop = GetParam();
    quarvo::test::PostgreSqlServer server;
    const std::string database = server.createDatabase();
    ProgramRun run(folder, {},
                   {{"KZL_CONFIGDB_TYPE", "PostgreSQL"},
                    {"KZL_CONFIGDB_HOST", server.host()},
                    {"KZL_CONFIGDB_PORT", std::to_string(server.port())},
                    {"KZL_CONFIGDB_USERNAME", server.user()},
                    {"KZL_CONFIGDB_PWD", server.password()},
                    {"KZL_CONFIGDB_PATH", database},
                    {"KZL_CONFIG_SYNC_RATE", stop.syncRate}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();

    // The server processes that serve the program stop answering; they go on after the test.
    std::vector<pid_t> frozen;
    // The session that asks is connected to the same database, so its own process can be among the
    // rows beside those that serve the program.
    std::istringstream backends(
        server.psql("SELECT pid FROM pg_stat_activity WHERE datname = '" + database + "'", database));
    for (std::string line; std::getline(backends, line);) {
        if (!line.empty()) {
            // SIGSTOP cannot be caught and leaves the connection open, so a query gets neither an
            // answer nor an error. Stopping the server instead would break the connection, and the
            // program would go on with a failure.
            frozen.push_back(static_cast<pid_t>(std::stol(line)));
            ::kill(frozen.back(), SIGSTOP);
        }
    }
    ASSERT_FALSE(frozen.empty());
    // With 0 ms the stop comes before the loop touches the database again; with 3000 ms and a
    // period of 1000 ms an iteration has time to start and hang first.
    std::this_thread::sleep_for(stop.frozenBeforeStop);
    // The clock is read before the signal is sent, so the measured time cannot come out shorter
    // than the watchdog's 30 s.
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(run.pid, SIGTERM);
    // The limit of 60 s lies well above the expected 30 s, so a late watchdog is still measured.
    // If there is no status, the empty optional differs from 2 and the check below fails.
    const std::optional<int> status = run.waitForExit(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The processes go on after the program has ended, since an earlier release would let the stop
    // finish. It must also happen before the assertion below, which can leave the test and would
    // leave them frozen while the server is being shut down.
    for (const pid_t pid : frozen) {
        ::kill(pid, SIGCONT);
    }
    // Status 2 sets this end apart from an orderly stop, which gives 0, and from the exit after
    // SIGFPE, which gives 1.
    EXPECT_EQ(status, 2) << run.output();
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(40));
    const std::string output = run.output();
    const std::string report = "The orderly stop did not end within 30 seconds; exiting with status 2. Main thread: ";
    const size_t at = output.find(report);
    ASSERT_NE(at, std::string::npos) << output;
    // Cuts out the rest of the report's line. With the report at 1000, its length of 84 and the
    // next newline at 1110, the step starts at 1084 and is 1110 - 1000 - 84 = 26 characters long.
    const std::string step = output.substr(at + report.size(), output.find('\n', at) - at - report.size());
    EXPECT_NE(step.find(stop.step), std::string::npos) << step;
    // The search starts at the report, so a similar text printed earlier does not count as a
    // thread's line.
    EXPECT_NE(output.find("] state ", at), std::string::npos) << "one line per thread\n" << output;
}

// The last argument names the cases after their situation, as in
// IsEndedByTheWatchdogNamingWhereTheMainThreadHangs/InAnIterationOfTheSyncLoop; without it they
// would be numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationDatabase, ProgramHangingStopTest,
    ::testing::Values(
        // No iteration of the loop comes before the stop: the main thread hangs after the loop.
        HangingStop{"WhileTheStopTimeIsWritten", "60000", std::chrono::milliseconds(0), "writing the stop time."},
        // An iteration comes while the database is frozen and hangs in it; whether in writing the
        // row or reading the settings, the step names the database.
        HangingStop{"InAnIterationOfTheSyncLoop", "1000", std::chrono::milliseconds(3000), "configuration database."}),
    [](const ::testing::TestParamInfo<HangingStop>& info) { return std::string(info.param.name); });

// The steps build on each other in one run: a changed file and a changed log level must leave the
// pass alone, and the changed port must then cause exactly one new pass.
TEST_F(ProgramTest, ConfigurationSyncLoop)
{
    // The port comes from the instance file, not the environment, so that a port edited in the row
    // can take effect.
    const std::string firstPort = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    writeConfiguration("data/config.json.instance.json", R"({"id": "SYNCLOOP", "web_port": )" + firstPort + "}");
    ProgramRun run(folder, {}, {{"KZL_CONFIG_SYNC_RATE", "1000"}, {"KZL_PORT", ""}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    const auto sql = [&](const std::string& statement) { return configDbQuery(folder, statement); };
    // The loop writes the whole row back after reading it: an edit by another program that lands
    // in between is overwritten, so the edit is made again until the row keeps it.
    const auto editRow = [&](const std::string& assignments, const std::string& column, const std::string& value,
                             const auto& applied) {
        const std::string update = "UPDATE instances SET " + assignments;
        sql(update);
        return quarvo::test::waitUntil(
            [&] {
                // The effect is looked for before the row is examined: once the program has taken
                // the edit over, the statement must not be sent again.
                if (applied()) {
                    return true;
                }
                // One column stands for the whole edit, because the loop writes the row back as a
                // whole. For the port the comparison is with the number and the shell's newline.
                if (sql("SELECT " + column + " FROM instances") != value + "\n") {
                    sql(update);
                }
                return false;
            },
            std::chrono::seconds(30));
    };
    // After a restart the same messages appear a second time, so the checks below go by their
    // number and not by their presence.
    const auto count = [&](const std::string& text) {
        const std::string output = run.output();
        size_t found = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
            ++found;
        }
        return found;
    };

    // The row's last-update time advances in every period.
    const std::string firstUpdate = sql("SELECT last_update_time FROM instances");
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            const std::string update = sql("SELECT last_update_time FROM instances");
            // An empty answer also differs from the first time and would pass for progress, so it
            // is ruled out.
            return !update.empty() && update != firstUpdate;
        },
        std::chrono::seconds(30)))
        << firstUpdate;

    // A touched configuration file is read again; nothing in it needs a restart.
    fs::last_write_time(folder.file("data/config.json"), std::time(nullptr) + 10);
    // The file's time was set ten seconds ahead, so it differs from the one the program knows even
    // if the file was written within the current second.
    ASSERT_TRUE(run.waitForOutput("Configuration file [./data/config.json] is changed, trying to apply them ...",
                                  std::chrono::seconds(30)))
        << run.output();
    ASSERT_TRUE(run.waitForOutput("Changes in configuration file [./data/config.json] does not require restart of "
                                  "web server or configuration database manager.",
                                  std::chrono::seconds(30)))
        << run.output();

    // The row edited through the web interface after the instance file was written: the file takes
    // the row's values and the new log level applies at once.
    ASSERT_TRUE(editRow("name = 'Edited in the web interface', app_log_level = 1, "
                        "modified_at = datetime('now', '+1 hour')",
                        "name", "Edited in the web interface", [&] {
                            // The edit counts as applied when it has reached the instance file.
                            // Finding it in the row would prove nothing, as the test itself put it
                            // there.
                            std::string instanceFile;
                            Helper::readFileToString(folder.file("data/config.json.instance.json"), instanceFile);
                            return instanceFile.find("Edited in the web interface") != std::string::npos;
                        }));
    ASSERT_TRUE(run.waitForOutput("Application Log level changed to [Debug]", std::chrono::seconds(30)))
        << run.output();
    // A new pass would initialize the manager again, so a count of one shows that neither change
    // so far has caused a restart.
    EXPECT_EQ(count("Initialized configuration database manager"), 1u) << run.output();

    // A new web port needs a new pass, which reads it from the rewritten instance file.
    const std::string newPort = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    // The row must look newer than the last change taken over. The previous edit was dated one
    // hour ahead, so this one is dated two hours ahead.
    ASSERT_TRUE(editRow("web_port = " + newPort + ", modified_at = datetime('now', '+2 hours')", "web_port", newPort,
                        [&] { return count("Stopping http server threads ...") > 0; }))
        << sql("SELECT web_port, modified_at, last_update_time FROM instances") << run.output();
    EXPECT_NE(run.output().find("] changed in the configuration database, restarting: web_port [" + firstPort +
                                "] -> [" + newPort + "]."),
              std::string::npos)
        << run.output();
    // The second pass is followed in its own order, first the configuration database and then the
    // manager, so a failure shows how far the restart came.
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return count("Initialized configuration database manager") == 2; },
                                        std::chrono::seconds(60)))
        << run.output();
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return count("OpcUaManager started.") >= 2; }, std::chrono::seconds(60)))
        << run.output();
    // The new pass writes the row too, and it must not bring the old port back.
    EXPECT_EQ(sql("SELECT web_port FROM instances"), newPort + "\n");

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// The signal and the thread it reaches decide the outcome: SIGINT ends the program in order with
// 0, SIGFPE in the main thread at once with 1, and SIGSEGV in a worker with 139.
TEST_F(ProgramTest, Signals)
{
    {
        ProgramRun run(folder, {});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        // On Linux the main thread's id equals the process id, so this reaches the main thread
        // itself. A signal sent to the process may be handled by any thread that does not block
        // it.
        run.signalThread(run.pid, SIGINT);
        EXPECT_EQ(run.waitForExit(), 0);
        EXPECT_NE(run.output().find("Received signal 2 [interrupt (Ctrl+C)] in main thread "), std::string::npos);
        EXPECT_NE(run.output().find(", set exit flag, should terminate process gracefully soon."), std::string::npos);
    }
    {
        ProgramRun run(folder, {});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        run.signalThread(run.pid, SIGFPE);
        EXPECT_EQ(run.waitForExit(), 1);
        EXPECT_NE(
            run.output().find("Received signal 8 [floating point exception] in main thread, exiting immediately."),
            std::string::npos)
            << run.output();
    }
    {
        ProgramRun run(folder, {});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        pid_t worker = 0;
        // The condition stores what it finds, so worker holds the thread's id when the wait
        // succeeds. Zero means that no worker has been found yet.
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return (worker = run.workerThread()) != 0; }));
        run.signalThread(worker, SIGSEGV);
        // 128 + 11 = 139, the status by which shells report a process ended by signal 11.
        EXPECT_EQ(run.waitForExit(), 128 + SIGSEGV) << run.output();
        EXPECT_NE(run.output().find("Received signal 11 [segment violation] in thread "), std::string::npos);
    }
}

// Each of the stop signals a user, a terminal or a service manager sends ends the program in order,
// soon, with status 0, and leaves the instance's row saying when it stopped.
TEST_F(ProgramTest, StopSignalsEndInOrderAndRecordTheStopTime)
{
    const auto sql = [&](const std::string& statement) { return configDbQuery(folder, statement); };
    // The second value is the program's own wording for the signal, which the output must repeat
    // between brackets.
    const std::vector<std::pair<int, std::string>> signals{
        {SIGTERM, "Software termination signal from kill"}, {SIGINT, "interrupt (Ctrl+C)"}, {SIGHUP, "hangup"}};
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        ProgramRun run(folder, {}, {{"KZL_CONFIG_SYNC_RATE", "1000"}});
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        // State 1 belongs to a running instance. The runs share a folder, so the row may hold the
        // previous stop time, which lies before the new start. IS NULL covers a row without one,
        // as a comparison with NULL yields NULL and the shell would print nothing for it.
        EXPECT_EQ(sql("SELECT state, stop_time IS NULL OR stop_time < start_time FROM instances"), "1|1\n");
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(run.pid, signal);
        // The wait allows more time than the next check does, so a stop of 15 s is reported as
        // slow and not as a missing exit.
        EXPECT_EQ(run.waitForExit(std::chrono::seconds(30)), 0) << run.output();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
        const std::string output = run.output();
        EXPECT_NE(output.find("Received signal " + std::to_string(signal) + " [" + name + "]"), std::string::npos)
            << output;
        EXPECT_NE(output.find("] stopped at "), std::string::npos) << output;
        EXPECT_NE(output.find("OPC UA SDK has been closed."), std::string::npos) << output;
        // State 2 marks the orderly stop, and a stop time not before the start shows that it was
        // written by this run and is not left over from the previous one.
        EXPECT_EQ(sql("SELECT state, stop_time >= start_time FROM instances"), "2|1\n");
    }
}

TEST_F(ProgramTest, ServesItsDocumentRootAndGuardsTheApi)
{
    // The copy has to be there before the start, since the program runs in the temporary folder
    // and serves the pages from there.
    fs::copy(programFolder() / "public_html", folder.path() / "public_html", fs::copy_options::recursive);
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {}, {{"KZL_PORT", port}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    EXPECT_NE(run.output().find(", port " + port), std::string::npos) << run.output();

    // The time limit keeps a server that accepts but does not answer from blocking the test, and
    // -s keeps the progress display out of the compared output.
    const std::string base = "curl -s --max-time 20 http://127.0.0.1:" + port;
    std::string expectedPage;
    Helper::readFileToString((folder.path() / "public_html" / "index.html").string(), expectedPage);
    // A failed request prints nothing, so an empty expected page would make the comparison below
    // succeed without a server.
    ASSERT_FALSE(expectedPage.empty());
    EXPECT_EQ(quarvo::test::commandOutput(base + "/"), expectedPage);
    // The body is thrown away and -w prints the status and the type instead, so the output is one
    // short line.
    EXPECT_EQ(quarvo::test::commandOutput(base + "/ -o /dev/null -w '%{http_code} %{content_type}'"), "200 text/html");
    // The request carries no login, so the interface must refuse it although the pages beside it
    // are open to anyone.
    EXPECT_EQ(quarvo::test::commandOutput(base + "/odata/servers -o /dev/null -w '%{http_code}'"), "401");

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace

namespace {

// The program set to "HTTPS" in its instance file makes its key material on the first connection
// and serves its document root to a client that trusts the made certificate by the host name the
// certificate names.
TEST_F(ProgramTest, ServesItsDocumentRootOverHttps)
{
    fs::copy(programFolder() / "public_html", folder.path() / "public_html", fs::copy_options::recursive);
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    {
        // The first run exists to create the instance file with its id. It has to end before the
        // file is edited, so that no running program reads or rewrites it meanwhile.
        ProgramRun first(folder, {}, {{"KZL_PORT", port}});
        ASSERT_TRUE(first.waitForOutput("http server threads started.")) << first.output();
        ::kill(first.pid, SIGTERM);
        ASSERT_EQ(first.waitForExit(), 0) << first.output();
    }
    const std::string instanceFile = folder.file("data/config.json.instance.json");
    std::string text;
    Helper::readFileToString(instanceFile, text);
    // An empty or damaged file makes the parse throw, which fails the test here and not later in a
    // puzzling way.
    auto instance = nlohmann::json::parse(text);
    instance["web_protocol"] = "HTTPS";
    const std::string id = instance["id"].get<std::string>();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the next run reads it.
    std::ofstream(instanceFile, std::ios::trunc) << instance.dump(4);

    ProgramRun run(folder, {}, {{"KZL_PORT", port}});
    ASSERT_TRUE(run.waitForOutput("http server threads started.")) << run.output();
    EXPECT_NE(run.output().find("is listening on HTTPS"), std::string::npos) << run.output();

    const std::string host = TEV::OpcUa::Utils::getHostName();
    const std::string url = "https://" + host + ":" + port;
    // The --resolve option ties the host name and port to the loopback address. curl then checks
    // the certificate against the name, while the connection needs no name service and stays on
    // this machine.
    const std::string curl = "curl -s --max-time 20 --resolve " + host + ":" + port + ":127.0.0.1 ";
    // Nothing is trusted before the certificate exists: the first connection makes it.
    EXPECT_EQ(quarvo::test::commandOutput(curl + "-k -o /dev/null -w '%{http_code}' " + url + "/"), "200");
    // The key material lies in a folder named after the instance's id, which is why the id was
    // read from the file above.
    const std::string certificate = folder.file("data/" + id + "/certificate.crt");
    ASSERT_TRUE(fs::exists(certificate)) << run.output();
    EXPECT_NE(run.output().find("Generating DH Parameters (required for https) ... Done generating DH Parameters."),
              std::string::npos)
        << run.output();

    std::string expectedPage;
    Helper::readFileToString((folder.path() / "public_html" / "index.html").string(), expectedPage);
    // Without -k curl checks both the issuer and the host name. If either is wrong it ends the
    // connection and prints nothing, which differs from the expected page.
    EXPECT_EQ(quarvo::test::commandOutput(curl + "--cacert " + certificate + " " + url + "/"), expectedPage);
    EXPECT_EQ(quarvo::test::commandOutput(curl + "--cacert " + certificate + " -o /dev/null -w '%{http_code}' " + url +
                                          "/odata/servers"),
              "401");
    // Plain HTTP is not served on that port.
    EXPECT_EQ(quarvo::test::commandOutput(
                  "curl -s --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/"),
              "000");

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

} // namespace
