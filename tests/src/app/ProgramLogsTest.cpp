// What the running program leaves for its operator: the names of its threads and the lines of its
// application log, read while it runs as an operator reads them.

#include "src/core/ProgramRun.h"

#include "peers/NodeOpcUaServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quarvo::test::ProgramRun;
using TEV::kzl::Helper;
namespace fs = boost::filesystem;

class ProgramLogsTest : public quarvo::test::ProgramTest {
protected:
    // The application log of the instance, in the folder named by the instance's id.
    std::string appLog() const
    {
        std::string text;
        boost::system::error_code error;
        for (fs::recursive_directory_iterator entry(folder.file("data"), error), end; !error && entry != end;
             entry.increment(error)) {
            if (entry->path().filename() == "app-log.txt") {
                Helper::readFileToString(entry->path().string(), text);
            }
        }
        return text;
    }

    // The lines of `text` that hold every one of `parts`.
    static std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& parts)
    {
        std::vector<std::string> found;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return line.find(part) != std::string::npos; })) {
                found.push_back(line);
            }
        }
        return found;
    }

    // The names of the process's threads, as `top -H` and debuggers show them.
    static std::multiset<std::string> threadNames(pid_t pid)
    {
        std::multiset<std::string> names;
        boost::system::error_code error;
        for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error), end; !error && entry != end;
             entry.increment(error)) {
            std::ifstream comm(entry->path().string() + "/comm");
            std::string name;
            // A thread that ended meanwhile has no name to read.
            if (std::getline(comm, name)) {
                names.insert(name);
            }
        }
        return names;
    }

    static std::string joined(const std::multiset<std::string>& names)
    {
        std::string text;
        for (const auto& name : names) {
            text += name + " ";
        }
        return text;
    }

    // A login role that owns `database` and may not create databases.
    static std::string databaseOwner(quarvo::test::PostgreSqlServer& server, const std::string& database,
                                     const std::string& password)
    {
        std::string role = database + "_writer";
        EXPECT_EQ(server.psql("CREATE ROLE " + role + " LOGIN NOCREATEDB PASSWORD '" + password + "'"), "");
        EXPECT_EQ(server.psql("ALTER DATABASE " + database + " OWNER TO " + role), "");
        return role;
    }

    // A configuration file with the PostgreSQL back end and a configuration database of its own.
    void writePostgreSqlConfiguration(const quarvo::test::PostgreSqlServer& server, const std::string& database,
                                      const std::string& role, const std::string& password) const
    {
        writeConfiguration("pg.json", R"({"configDb": {"type": "SQLite", "path": "./data/pg.db"},
            "timeSeriesDataBases": [{"type": "PostgreSQL", "displayName": "pg-values", "host": ")" +
                                          server.host() + R"(", "port": )" + std::to_string(server.port()) +
                                          R"(, "path": ")" + database + R"(", "userName": ")" + role +
                                          R"(", "password": ")" + password + R"(", "maxWriteInterval": 100}]})");
    }
};

TEST_F(ProgramLogsTest, EveryThreadIsNamedByItsRole)
{
    ProgramRun run(folder, {});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    // The template's settings: 2 I/O threads, 16 callback and 16 timer threads, 8 HTTP threads and
    // the SQLite back end's one worker.
    const std::vector<std::string> roles = {"io-1",   "io-2",          "cb-1",          "cb-16",
                                            "timer",  "timers-1",      "timers-16",     "http-1",
                                            "http-8", "tsdb-sqlite-1", "stop-watchdog", "log-flush"};
    std::multiset<std::string> names;
    const bool named = quarvo::test::waitUntil(
        [&] {
            names = threadNames(run.pid);
            return std::all_of(roles.begin(), roles.end(), [&](const std::string& role) { return names.count(role); });
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(named) << joined(names);
    // Only the main thread keeps the program's name.
    EXPECT_LE(names.count("quarvo-logger"), 1u) << joined(names);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// A program pinned to one core, as taskset or a container's cpuset does it, caps the malloc arenas by
// the cores it may use, not by the machine's, and keeps large blocks in their own mappings.
TEST_F(ProgramLogsTest, TheStartHeaderNamesTheMemorySettingsForTheCoresTheProgramMayUse)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ignores mallopt: run this in a build without sanitizers";
#endif
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &before)) {
            CPU_SET(core, &one);
            break;
        }
    }
    // The program inherits the test's affinity at its start.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    ProgramRun run(folder, {}, {{"MALLOC_ARENA_MAX", ""}, {"MALLOC_MMAP_THRESHOLD_", ""}, {"GLIBC_TUNABLES", ""}});
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    EXPECT_TRUE(quarvo::test::waitUntil(
        [&] {
            const std::string log = appLog();
            return !linesWith(log, {"[critical]", "Memory: at most 2 malloc arenas."}).empty() &&
                   !linesWith(log, {"[critical]", "Memory: blocks of 128 KiB and more get their own mapping."}).empty();
        },
        std::chrono::seconds(10)))
        << appLog();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

TEST_F(ProgramLogsTest, AWarningIsInTheLogFileWithinASecond)
{
    const unsigned short port = quarvo::test::NodeOpcUaServer::freeLoopbackPort();
    ProgramRun run(folder, {}, {{"KZL_PORT", std::to_string(port)}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    // A refused login is logged at warning level before the answer is sent. The connection stays
    // open meanwhile: the end of a session is no moment at which the log may be written.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string body = R"({"action": "login"})";
    boost::asio::write(socket, boost::asio::buffer("POST /odata/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Connection: keep-alive\r\nAuthorization: Basic " +
                                                   Helper::base64encode("admin:Not-The-Password-1") +
                                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body));
    boost::asio::streambuf answer;
    boost::asio::read_until(socket, answer, "\r\n\r\n");
    const std::string head(boost::asio::buffers_begin(answer.data()), boost::asio::buffers_end(answer.data()));
    EXPECT_NE(head.find(" 401 "), std::string::npos) << head;
    EXPECT_TRUE(quarvo::test::waitUntil(
        [&] {
            return !linesWith(appLog(), {"[warning]", "Failed login attempt with id = [admin]"}).empty();
        },
        std::chrono::seconds(1)))
        << appLog();
    socket.close();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// The back end's password is wrong, then made right on the server: the failure is logged with its
// reason once, summarised while it lasts, and its end is logged; nothing claims a success meanwhile.
TEST_F(ProgramLogsTest, BackEndThatCannotConnectIsLoggedUntilItConnectsAgain)
{
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    auto& server = quarvo::test::PostgreSqlServer::shared();
    const std::string database = server.createDatabase();
    const std::string role = databaseOwner(server, database, "Right-Pw-4711");
    writePostgreSqlConfiguration(server, database, role, "Wrong-Pw-0815");
    ProgramRun run(folder, {"pg.json"});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();

    const std::vector<std::string> failure = {"[error]", "password authentication failed for user \"" + role + "\""};
    ASSERT_TRUE(
        quarvo::test::waitUntil([&] { return !linesWith(appLog(), failure).empty(); }, std::chrono::seconds(60)))
        << appLog();
    // The attempts go on every few seconds; their lines are counted and summarised once a minute.
    std::vector<std::string> summary = failure;
    summary.emplace_back(" times in the last ");
    ASSERT_TRUE(
        quarvo::test::waitUntil([&] { return !linesWith(appLog(), summary).empty(); }, std::chrono::seconds(150)))
        << appLog();
    EXPECT_EQ(linesWith(appLog(), failure).size(), linesWith(appLog(), summary).size() + 1) << appLog();

    // The password the back end has becomes the right one.
    EXPECT_EQ(server.psql("ALTER ROLE " + role + " PASSWORD 'Wrong-Pw-0815'"), "");
    ASSERT_TRUE(quarvo::test::waitUntil(
        [&] {
            return !linesWith(appLog(), {"[pg-values]", "connected again after "}).empty();
        },
        std::chrono::seconds(60)))
        << appLog();
    const std::string log = appLog();
    EXPECT_TRUE(linesWith(log, {"Time-series database", "successfully initialized"}).empty()) << log;
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();
}

// A start that connects to an existing database as a role that may not create databases, one HTTP
// request and a stop: none of the lines below, each of which reported something that was not so,
// is printed or logged.
TEST_F(ProgramLogsTest, StartAndStopLeaveNoMisleadingLines)
{
    if (quarvo::test::PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    auto& server = quarvo::test::PostgreSqlServer::shared();
    const std::string database = server.createDatabase();
    const std::string role = databaseOwner(server, database, "Right-Pw-4711");
    writePostgreSqlConfiguration(server, database, role, "Right-Pw-4711");
    const std::string port = std::to_string(quarvo::test::NodeOpcUaServer::freeLoopbackPort());
    ProgramRun run(folder, {"pg.json"}, {{"KZL_PORT", port}});
    ASSERT_TRUE(run.waitForOutput("OpcUaManager started.")) << run.output();
    ASSERT_TRUE(run.waitForOutput("TSDB database [" + database + "]", std::chrono::seconds(60))) << run.output();
    // Any answer: the session ends with it.
    EXPECT_NE(quarvo::test::commandOutput(
                  "curl -s --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/odata/instances"),
              "000");
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << run.output();

    const std::string output = run.output();
    const std::string log = appLog();
    EXPECT_NE(output.find("Existing TSDB database [" + database + "] detected."), std::string::npos) << output;
    // The back end's object going at the stop is no deletion of its database.
    const std::vector<std::vector<std::string>> misleading = {{"Attempt to create TSDB database"},
                                                              {"TSDB [", "has been deleted"},
                                                              {"Failed to read data from local buffer"},
                                                              {"every access token will be refused"},
                                                              {"Failed to read instance configuration settings"},
                                                              {"Deleting Http Client"}};
    for (const auto& parts : misleading) {
        EXPECT_TRUE(linesWith(output, parts).empty()) << parts.front() << "\n" << output;
        EXPECT_TRUE(linesWith(log, parts).empty()) << parts.front() << "\n" << log;
    }
    // The default authentication mode is no emergency.
    EXPECT_TRUE(linesWith(log, {"[critical]", "KZL_AUTH_TYPE"}).empty()) << log;
}

} // namespace
