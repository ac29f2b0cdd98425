// The README's first steps, run as written against the built program: every shell block of the
// section, in order, in one bash, with a PostgreSQL server of the tests standing in for the
// reader's. The program itself is started here (as `scripts/run.sh` would run it, in a data folder
// of its own) instead of being built in release mode again.

#include "ProgramRun.h"

#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quarvo::test {
namespace {

struct ShellBlock {
    std::string text;
    bool background = false;
};

// The ```sh blocks of the README section whose heading begins with `heading`, up to the next
// section of the same level; a block right after the line "<!-- background -->" runs in the
// background.
std::vector<ShellBlock> shellBlocks(const std::string& readme, const std::string& heading)
{
    std::vector<ShellBlock> blocks;
    std::istringstream lines(readme);
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    bool nextInBackground = false;
    while (std::getline(lines, line)) {
        if (!inBlock && line.rfind("## ", 0) == 0) {
            if (inSection) {
                break;
            }
            inSection = line.rfind(heading, 0) == 0;
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (inBlock) {
            if (line == "```") {
                inBlock = false;
            } else {
                blocks.back().text += line + "\n";
            }
        } else if (line == "```sh") {
            inBlock = true;
            blocks.push_back({std::string(), nextInBackground});
            nextInBackground = false;
        } else if (line == "<!-- background -->") {
            nextInBackground = true;
        } else if (!line.empty()) {
            nextInBackground = false;
        }
    }
    return blocks;
}

bool acceptsConnections(uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(socket);
    return connected;
}

// A folder laid out as scripts/run.sh lays out its data folder: the program's run-time files.
void layProgramHome(const fs::path& home)
{
    for (const auto& entry : fs::directory_iterator(programFolder())) {
        const auto name = entry.path().filename().string();
        const auto extension = entry.path().extension().string();
        if (extension == ".json" || extension == ".sql" || extension == ".py" || extension == ".xml") {
            fs::copy_file(entry.path(), home / name);
        }
    }
    commandOutput("cp -a '" + (programFolder() / "public_html").string() + "' '" +
                  (programFolder() / "python").string() + "' '" + home.string() + "/'");
}

class ReadmeFirstStepsTest : public ::testing::Test {
protected:
    TempFolder home{"quarvo-readme"};
};

TEST_F(ReadmeFirstStepsTest, EveryCommandRunsAndValuesReachSqliteAndPostgreSql)
{
    if (PostgreSqlServer::skipHere()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    std::string readme;
    ASSERT_TRUE(Helper::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/README.md", readme).empty());
    const auto blocks = shellBlocks(readme, "## First steps");
    ASSERT_GE(blocks.size(), 8u) << "the README's first steps have lost their shell blocks";

    PostgreSqlServer postgres;
    layProgramHome(home.path());
    const uint16_t httpPort = NodeOpcUaServer::freeLoopbackPort();
    const uint16_t opcUaPort = NodeOpcUaServer::freeLoopbackPort();
    ProgramRun program(home, {}, {{"KZL_PORT", std::to_string(httpPort)}});
    ASSERT_TRUE(waitUntil([&] { return acceptsConnections(httpPort); }, std::chrono::seconds(120))) << program.output();

    // The script: the README's blocks in order. A root shell on a fresh machine has no sudo: there
    // the real "runuser -u postgres --" runs the commands as the account the test's server runs
    // as, which reach it as its superuser through the environment runuser keeps; any other shell
    // does it through "sudo -u postgres", which clears the environment and is stood in for here.
    // The server's port is a shell variable of the user's, not exported: the block must pass it
    // on itself. A block run in the background is waited for until the OPC UA server listens.
    std::string script = "set -euo pipefail\nPGPORT=" + std::to_string(postgres.port()) + "\n";
    if (::geteuid() == 0) {
        script += "sudo() { echo 'sudo: command not found' >&2; return 127; }\n";
    } else {
        script += "sudo() { shift 2; PGHOST=127.0.0.1 PGUSER='" + postgres.user() + "' PGPASSWORD='" +
                  postgres.password() + "' \"$@\"; }\n";
    }
    int background = 0;
    for (const auto& block : blocks) {
        if (block.background) {
            const std::string log = home.file("background-" + std::to_string(++background) + ".txt");
            // The test server ends when its standard input closes: it gets a pipe that stays open
            // until the script's process group goes.
            script += "sleep 600 | (\n" + block.text + ") > '" + log + "' 2>&1 &\n";
            script += "for attempt in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$OPCUA_PORT) 2>/dev/null && break;"
                      " sleep 0.1; done\n";
        } else {
            script += block.text;
        }
    }
    const std::string scriptFile = home.file("first-steps.sh");
    std::ofstream(scriptFile) << script;
    const std::string outputFile = home.file("first-steps-output.txt");

    const std::map<std::string, std::string> environment{
        {"QL", "http://127.0.0.1:" + std::to_string(httpPort)},
        {"QUARVO_HOME", home.path().string()},
        {"OPCUA_PORT", std::to_string(opcUaPort)},
        // For the commands run as the server's account: a local superuser would reach its own
        // server through the default socket without them.
        {"PGHOST", "127.0.0.1"},
        {"PGUSER", postgres.user()},
        {"PGPASSWORD", postgres.password()},
    };
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::setsid();
        if (::chdir(QUARVO_SOURCE_DIR) != 0) {
            ::_exit(127);
        }
        ::unsetenv("PGPORT");
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execlp("bash", "bash", scriptFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    const bool ended =
        waitUntil([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }, std::chrono::seconds(240));
    // The OPC UA server and anything else the script left running go with its process group.
    ::kill(-shell, SIGTERM);
    if (!ended) {
        ::kill(-shell, SIGKILL);
        ::waitpid(shell, &status, 0);
    }
    std::string output;
    Helper::readFileToString(outputFile, output);
    ASSERT_TRUE(ended) << "the first steps did not end within 4 minutes:\n" << output;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\nprogram:\n" << program.output();

    // What the steps promise: both variables stored in SQLite and read back, rows in PostgreSQL.
    const std::string sqliteRows = sqliteShell(
        home.file("data/tsdb.db"), "SELECT COUNT(DISTINCT sourceid) FROM \"values\" WHERE sourceid IN (1, 2)");
    EXPECT_EQ(sqliteRows, "2\n") << output;
    EXPECT_NE(output.find("\"datapoints\":[["), std::string::npos) << "no stored value read back:\n" << output;
    const std::string postgresRows = postgres.psql("SELECT count(*) > 0 FROM \"values\"", "quarvo");
    EXPECT_EQ(postgresRows, "t\n") << output << "\nprogram:\n" << program.output();
}

} // namespace
} // namespace quarvo::test
