// Start-up of the built program on configuration files and configuration databases that an
// operator may leave behind: lost, read-only, minimal or unreadable. Each case runs in a fresh
// folder.

#include "ProgramRun.h"

#include "support/CommandOutput.h"
#include "support/FilesBelow.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>

namespace {

using quarvo::test::ProgramRun;
using quarvo::test::ProgramTest;
using TEV::kzl::Helper;
namespace fs = boost::filesystem;

// What is done to the folder before the program starts.
enum class Before {
    // The folder stays as the fixture laid it out, apart from a configuration file that the case
    // itself may bring.
    Nothing,
    // A first run set the instance up; its database is removed while it runs.
    DatabaseLostWhileRunning,
    // A first run set the instance up on another port; its database is made immutable.
    DatabaseReadOnly,
    // The database file holds something that is not a database.
    DatabaseCorrupt,
};

// How the program is expected to behave after the start. It decides which sign the test waits for
// and whether the program ends by itself or has to be stopped with SIGTERM.
enum class Outcome {
    // Start-up gets as far as "OpcUaManager started."; the address, the seeded back ends and a
    // single initialization are then checked as well.
    Runs,
    // The program ends by itself with exit status 255 and gets no signal from the test.
    Exits,
    // The configuration database cannot be opened: the program keeps trying.
    Retries,
};

// One row of the table at the end of the file: the state found at start-up and what must follow
// from it. The expected texts are plain substrings of the output, not patterns.
struct StartCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Written to ./data/config.json; null keeps the template.
    const char* configuration;
    Before before;
    // Added to the environment of the tested run only, not of a first run. KZL_PORT and
    // KZL_CONFIG_SYNC_RATE are overwritten by the test, so setting them here has no effect.
    std::map<std::string, std::string> environment;
    Outcome outcome;
    // Each must occur exactly once in the output, or once per failed attempt when the outcome is
    // Retries.
    std::vector<std::string> lines;
    // Must not occur in the output gathered up to the moment the outcome is reached.
    std::vector<std::string> absent;
    // The address the web server listens on, for a run.
    std::string address;
    // Type and path of the back ends seeded into the configuration database, for a run.
    std::string backEnds;
};

class ProgramStartTest : public ProgramTest, public ::testing::WithParamInterface<StartCase> {
protected:
    // Runs before the base class destroys the temporary folder, so the immutable flag is gone by
    // the time the files are deleted. It also runs when an assertion has ended the test early.
    ~ProgramStartTest() override
    {
        // The folder could not be removed otherwise.
        if (immutable && std::system(("chattr -i " + folder.file("data/config.db")).c_str()) != 0) {
            ADD_FAILURE() << "the database stays immutable";
        }
    }

    // Gives the shell's text as it stands: one line per row, the columns separated by "|", as in
    // "SQLite|./data/tsdb.db" and a line break.
    std::string sql(const std::string& statement) const
    {
        return quarvo::test::sqliteShell(folder.file("data/config.db"), statement);
    }

    // Gives the session token, or an empty string when the login is refused or the reply is no
    // JSON object with a "value". Callers use the empty string as the sign of a wrong password.
    std::string login(const std::string& port, const std::string& password) const
    {
        // The last argument turns parse exceptions off: an empty or broken reply becomes a
        // discarded value, for which is_object() is false.
        const auto reply = nlohmann::json::parse(
            quarvo::test::commandOutput("curl -s --max-time 20 http://127.0.0.1:" + port +
                                        "/odata/login -u admin:" + password + R"( -d '{"action": "login"}')"),
            nullptr, false);
        return reply.is_object() && reply.contains("value") ? reply["value"]["token"].get<std::string>() : "";
    }

    std::string fileText(const std::string& name) const
    {
        std::string text;
        Helper::readFileToString(folder.file(name), text);
        return text;
    }

    // Every log file below ./data, read while the program runs.
    std::string logFiles() const
    {
        std::string text;
        for (const auto& path : quarvo::test::filesBelow(folder.file("data"))) {
            // The password file is left out because it is meant to hold the password, while the
            // caller checks that the log files do not.
            if (path.extension() == ".txt" && path.filename() != "administrator-password.txt") {
                std::string content;
                Helper::readFileToString(path.string(), content);
                text += content;
            }
        }
        return text;
    }

    // Counts the places where the part begins. The search goes on one character after each hit, so
    // overlapping hits count too: "aa" is found twice in "aaa".
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t found = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    }

    // The first run of the instance: it sets everything up, answers on `port`, and the database
    // is lost under it while it runs.
    void loseDatabaseWhileRunning(const std::string& port)
    {
        // The same port serves the later run, so this one must have ended before that starts; the
        // wait for its exit at the end of the method sees to it.
        ProgramRun first(folder, {}, {{"KZL_PORT", port}, {"KZL_USER_PASSWORD", "First-Pw-4711"}});
        // A failed ASSERT leaves only this method, not the test that called it. The caller
        // therefore looks at HasFatalFailure() afterwards.
        ASSERT_TRUE(first.waitForOutput("OpcUaManager started.")) << first.output();
        // The token is fetched while the database still exists, so that the request after the loss
        // comes from a session that was logged in properly.
        const std::string token = login(port, "First-Pw-4711");
        ASSERT_FALSE(token.empty()) << first.output();
        fs::remove(folder.file("data/config.db"));
        ASSERT_TRUE(first.waitForOutput("was removed or replaced while the program runs", std::chrono::seconds(30)))
            << first.output();
        // The -w option puts a space and the three digits of the status behind the body: a body
        // {"error":1} comes back as {"error":1} 503. The last three characters are the status, and
        // all but the last four are the body.
        const std::string reply = quarvo::test::commandOutput(
            "curl -s --max-time 20 -w ' %{http_code}' -H 'Authorization: Bearer " + token +
            "' -d '{\"name\": \"S\", \"endpointUrl\": \"opc.tcp://127.0.0.1:4840\"}' http://127.0.0.1:" + port +
            "/odata/servers");
        // With a shorter reply the unsigned subtractions below would wrap around and substr would
        // throw.
        ASSERT_GE(reply.size(), 4u);
        EXPECT_EQ(reply.substr(reply.size() - 3), "503") << reply;
        const auto body = nlohmann::json::parse(reply.substr(0, reply.size() - 4), nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << reply;
        // Reported once a minute, not at every sync period: nothing to wait for but a few periods.
        EXPECT_FALSE(quarvo::test::waitUntil(
            [&] { return count(first.output(), "was removed or replaced while the program runs") > 1; },
            std::chrono::seconds(5)))
            << first.output();
        // The sync loop no longer tries to write the row every period (a write that began just
        // before the file went may still fail).
        EXPECT_LE(count(first.output(), "ModifyInstance: exception"), 1u) << first.output();
        ::kill(first.pid, SIGTERM);
        // Losing the database must not spoil the orderly end: SIGTERM still leads to exit status
        // 0.
        EXPECT_EQ(first.waitForExit(), 0) << first.output();
    }

    // Set only after chattr has succeeded, so the destructor lifts the flag only where there is
    // one.
    bool immutable = false;
};

TEST_P(ProgramStartTest, StartsSafelyOrStopsWithTheReason)
{
    const StartCase& start = GetParam();
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    // Null and empty differ: null writes nothing, while the empty text of the case "Empty" creates
    // a file of zero bytes.
    if (start.configuration != nullptr) {
        writeConfiguration("data/config.json", start.configuration);
    }
    std::map<std::string, std::string> environment = start.environment;
    environment["KZL_PORT"] = port;
    // A sync every second makes the repeated failures of the read-only case pile up quickly enough
    // to be summarised within the test's wait.
    environment["KZL_CONFIG_SYNC_RATE"] = "1000";

    switch (start.before) {
    case Before::Nothing:
        break;
    case Before::DatabaseLostWhileRunning:
        loseDatabaseWhileRunning(port);
        ASSERT_FALSE(HasFatalFailure());
        break;
    case Before::DatabaseReadOnly: {
        // A port of its own for the first run, so the tested run finds another port in the
        // database than the one it is given and has to attempt an update, which the immutable file
        // refuses.
        const std::string firstPort = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
        ProgramRun first(folder, {}, {{"KZL_PORT", firstPort}});
        ASSERT_TRUE(first.waitForOutput("OpcUaManager started.")) << first.output();
        ::kill(first.pid, SIGTERM);
        // The first run must be over before the file is locked, or its own last writes would fail.
        ASSERT_EQ(first.waitForExit(), 0) << first.output();
        // Setting the flag takes privileges and a file system that supports it. Without them the
        // case is skipped instead of failed.
        if (std::system(("chattr +i " + folder.file("data/config.db") + " 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "files cannot be made immutable here";
        }
        immutable = true;
        break;
    }
    case Before::DatabaseCorrupt:
        writeConfiguration("data/config.json.instance.json", R"({"id": "CORRUPT"})");
        // A database file of SQLite begins with a fixed header text; 4096 times "x" is not empty,
        // yet cannot be taken for one.
        writeConfiguration("data/config.db", std::string(4096, 'x'));
        break;
    }

    // Nothing the operator wrote is overwritten, whatever the outcome.
    const bool configurationWritten = fs::exists(folder.file("data/config.json"));
    // Read after the preparation, so whatever a first run left in the file belongs to the state
    // that must be kept.
    const std::string configurationBefore = fileText("data/config.json");
    // Only the corrupt file has to stay byte for byte the same; a working database is written to
    // in normal operation.
    const std::string databaseBefore = start.before == Before::DatabaseCorrupt ? fileText("data/config.db") : "";

    // Each ProgramRun writes to an output file with its own number, so lines of a first run do not
    // enter the counts below.
    ProgramRun run(folder, {}, environment);
    switch (start.outcome) {
    case Outcome::Exits:
        // A crash does not pass for this: waitForExit gives 128 plus the signal, 139 for a
        // segmentation fault, and a failed exec gives 127.
        EXPECT_EQ(run.waitForExit(), 255) << run.output();
        break;
    case Outcome::Retries:
        // Two messages are needed to show that the program really tries again; one would only show
        // that it failed.
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return count(run.output(), "Will try again later.") >= 2; },
                                            std::chrono::seconds(60)))
            << run.output();
        break;
    case Outcome::Runs:
        ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
        break;
    }
    // One snapshot for all the counts below: if attempts and lines were read at different times, a
    // retry in between would make them disagree.
    const std::string output = run.output();
    // Each expected line once (or once per failed attempt): nothing is printed twice.
    const size_t attempts = start.outcome == Outcome::Retries ? count(output, "Will try again later.") : 1;
    for (const auto& line : start.lines) {
        EXPECT_EQ(count(output, line), attempts) << line << "\n" << output;
    }
    for (const auto& line : start.absent) {
        EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
    }
    if (configurationWritten) {
        EXPECT_EQ(fileText("data/config.json"), configurationBefore);
    }

    if (start.before == Before::DatabaseCorrupt) {
        EXPECT_EQ(fileText("data/config.db"), databaseBefore);
    }
    if (start.outcome == Outcome::Runs) {
        // The port is the one from KZL_PORT in every case, even where the configuration file names
        // an unusable one.
        EXPECT_NE(output.find(", IP address " + start.address + ", port " + port), std::string::npos) << output;
        // The whole result is compared, so an additional back end fails the test just as a missing
        // one does.
        EXPECT_EQ(sql("SELECT type, path FROM tsdbs"), start.backEnds) << output;
        // A second pass of the program would initialize the manager again and print this line
        // twice.
        EXPECT_EQ(count(output, "Initialized configuration database manager"), 1u) << output;
    }

    if (start.before == Before::DatabaseLostWhileRunning) {
        const auto password = start.environment.find("KZL_USER_PASSWORD");
        std::string expected;
        // An empty variable counts as not set.
        if (password != start.environment.end() && !password->second.empty()) {
            expected = password->second;
        } else {
            std::smatch found;
            ASSERT_TRUE(std::regex_search(output, found, std::regex("has the password \\[([A-Za-z0-9]+)\\]")))
                << output;
            // The first group is the text between the brackets, without the brackets themselves.
            expected = found[1];
            EXPECT_EQ(count(output, expected), 1u) << output;
            // The line break at the end makes sure the file holds exactly this password and not a
            // longer one that begins with it.
            EXPECT_NE(fileText("data/administrator-password.txt").find("password: " + expected + "\n"),
                      std::string::npos);
            struct stat status {};
            ASSERT_EQ(::stat(folder.file("data/administrator-password.txt").c_str(), &status), 0);
            // The mask drops the file type bits from the mode; 0600 leaves reading and writing to
            // the owner and nothing to group and others.
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            // The password is shown on the console, but must not reach the log files, which stay
            // on disk.
            EXPECT_EQ(logFiles().find(expected), std::string::npos);
        }
        EXPECT_FALSE(login(port, expected).empty()) << output;
        // The new database knows nothing of the first run's account, so its password must no
        // longer open it.
        EXPECT_TRUE(login(port, "First-Pw-4711").empty());
        EXPECT_TRUE(login(port, "tulipmoc").empty());
    }
    if (start.before == Before::DatabaseReadOnly) {
        // The sync fails every second: each of its lines is printed once and then summarised once a
        // minute, and no new pass starts meanwhile.
        const std::string failed = "Failed to update instance record in the configuration database.";
        const std::string refused = "ConfigDbManager::ModifyInstance: exception = ";
        // The summary comes once a minute, so 150 seconds leave room for a second one on a slow
        // machine.
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return count(run.output(), failed + " ... repeated ") >= 1; },
                                            std::chrono::seconds(150)))
            << run.output();
        // A fresh snapshot that hides the outer one, which was taken at start-up and lacks the
        // summary.
        const std::string output = run.output();
        // The summary contains the message itself and is counted with it: the first line and up to
        // two summaries make three. Printed at every sync, it would stand there about sixty times
        // after a minute.
        EXPECT_LE(count(output, failed), 3u) << output;
        EXPECT_GE(count(output, refused), 1u) << output;
        EXPECT_LE(count(output, refused), 3u) << output;
        EXPECT_EQ(count(run.output(), "Initialized configuration database manager"), 1u) << run.output();
        EXPECT_EQ(run.output().find("Stopping http server threads"), std::string::npos) << run.output();
    }

    // A program that exited was already reaped by waitForExit; its process number may belong to
    // another process by now, so it must not be signalled.
    if (start.outcome != Outcome::Exits) {
        ::kill(run.pid, SIGTERM);
        // This holds for the retrying program too: SIGTERM must end it in an orderly way between
        // or during its attempts.
        EXPECT_EQ(run.waitForExit(), 0) << run.output();
    }
}

const std::string templateBackEnd = "SQLite|./data/tsdb.db\n";
// Stops at the opening bracket because the instance's id follows, which the table cannot know.
const char* const lostDatabase = "Configuration database file [./data/config.db] was missing although instance [";

// The offsets in the parse errors count from 0. In "NotJson" the number 4880 takes offsets 20 to
// 23 and the first comma 24, so the second comma, where a member name should begin, is at 25. In
// "CutOff" the text is 24 characters long and the error lies at its end, 24. Cases that do not
// reach Runs leave address and back ends empty, as neither is looked at. The function at the end
// names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramStartTest,
    ::testing::Values(
        StartCase{"LostDatabaseWithPasswordFromTheEnvironment",
                  nullptr,
                  Before::DatabaseLostWhileRunning,
                  {{"KZL_USER_PASSWORD", "Second-Pw-0815"}},
                  Outcome::Runs,
                  {lostDatabase, "has the password of KZL_USER_PASSWORD."},
                  {"Failed to connect to the TSDB"},
                  "127.0.0.1",
                  templateBackEnd},
        StartCase{"LostDatabaseWithARandomPassword",
                  nullptr,
                  Before::DatabaseLostWhileRunning,
                  {{"KZL_USER_PASSWORD", ""}},
                  Outcome::Runs,
                  {lostDatabase, "The administrator password of the new configuration database is kept in "
                                 "[./data/administrator-password.txt], readable by its owner only."},
                  {"Failed to connect to the TSDB"},
                  "127.0.0.1",
                  templateBackEnd},
        StartCase{"ReadOnlyDatabaseWithADifferingPort",
                  nullptr,
                  Before::DatabaseReadOnly,
                  {},
                  Outcome::Runs,
                  {"Failed to updated instance info in the configuration database."},
                  {lostDatabase, "changed in the configuration database, restarting"},
                  "127.0.0.1",
                  templateBackEnd},
        StartCase{"WithoutServer",
                  R"({"configDb": {"type": "SQLite", "path": "./data/config.db"},
                      "timeSeriesDataBases": [{"type": "SQLite", "displayName": "Other", "path": "./data/other.db"}]})",
                  Before::Nothing,
                  {},
                  Outcome::Runs,
                  {"Configuration file has no member \"server\", using default settings for http server."},
                  {lostDatabase},
                  "127.0.0.1",
                  "SQLite|./data/other.db\n"},
        StartCase{"WithoutBackEndsAndWithAnEmptyAddress",
                  R"({"configDb": {"type": "SQLite", "path": "./data/config.db"}, "server": {"ipAddress": ""}})",
                  Before::Nothing,
                  {},
                  Outcome::Runs,
                  {"Configuration file has no member \"timeSeriesDataBases\", using the SQLite back end "
                   "[./data/tsdb.db].",
                   "Adjusted http server / ipAddress from empty value to default value \"127.0.0.1\""},
                  {"Failed to connect to the TSDB", "PostgreSQL"},
                  "127.0.0.1",
                  templateBackEnd},
        StartCase{"MembersOfTheWrongTypeOrRange",
                  R"({"configDb": {"type": "SQLite", "path": "./data/config.db"},
                      "server": {"port": "abc", "threads": 8}, "sdk": {"ioThreads": 70000}, "appLog": 3})",
                  Before::Nothing,
                  {},
                  Outcome::Runs,
                  {"Configuration file member \"server/port\" is ignored: expected an integer from 0 to 65535, "
                   "found \"abc\".",
                   "Configuration file member \"sdk/ioThreads\" is ignored: expected an integer from 1 to 8, "
                   "found 70000.",
                   "Configuration file member \"appLog\" is ignored: expected an object, found 3."},
                  {},
                  "127.0.0.1",
                  templateBackEnd},
        StartCase{"NotJson",
                  "{\"server\": {\"port\": 4880,, }}",
                  Before::Nothing,
                  {},
                  Outcome::Exits,
                  {"Failed to parse configuration file [./data/config.json] at offset 25: Missing a name for object "
                   "member.",
                   "Fatal error at attempt to read/parse configuration files, exiting."},
                  {},
                  "",
                  ""},
        StartCase{"CutOff",
                  "{\"server\": {\"port\": 4880",
                  Before::Nothing,
                  {},
                  Outcome::Exits,
                  {"Failed to parse configuration file [./data/config.json] at offset 24: Missing a comma or '}' "
                   "after an object member."},
                  {},
                  "",
                  ""},
        StartCase{"Empty",
                  "",
                  Before::Nothing,
                  {},
                  Outcome::Exits,
                  {"Failed to parse configuration file [./data/config.json] at offset 0: The document is empty."},
                  {},
                  "",
                  ""},
        StartCase{"NotAnObject",
                  "[1, 2]",
                  Before::Nothing,
                  {},
                  Outcome::Exits,
                  {"Failed to parse configuration file [./data/config.json]: the document is not a JSON object."},
                  {},
                  "",
                  ""},
        StartCase{"InvalidDatabaseType",
                  R"({"configDb": {"type": "Oracle", "path": "./data/config.db"}})",
                  Before::Nothing,
                  {},
                  Outcome::Retries,
                  {"Configuration database settings are not correct: invalid type [Oracle], expected SQLite or "
                   "PostgreSQL."},
                  {"exiting"},
                  "",
                  ""},
        StartCase{"CorruptDatabase",
                  nullptr,
                  Before::DatabaseCorrupt,
                  {},
                  Outcome::Retries,
                  {"Failed to initialize configuration database manager [SQLite "},
                  {"CREATE TABLE", lostDatabase},
                  "",
                  ""}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

} // namespace
