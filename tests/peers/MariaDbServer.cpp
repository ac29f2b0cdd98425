#include "MariaDbServer.h"
#include "PortReservation.h"
#include "RunSharedFolder.h"

#include <mysql.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarvo::test {
namespace {

const char* serverProgram = "/usr/sbin/mariadbd";
const char* installProgram = "/usr/bin/mariadb-install-db";

std::string randomPassword()
{
    std::random_device device;
    std::string text;
    for (int i = 0; i < 24; ++i) {
        text += "abcdefghijklmnopqrstuvwxyz0123456789"[device() % 36];
    }
    return text;
}

// Runs a program and waits for it; its output goes to the file.
int run(const std::vector<std::string>& arguments, const std::filesystem::path& output)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        if (FILE* file = std::freopen(output.c_str(), "a", stdout)) {
            ::dup2(::fileno(file), STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where the first server of a test run keeps the data folder mariadb-install-db made for it, for the
// servers after it: copying the folder takes a fraction of a second, the install seconds. The
// install gives the account that runs the tests the superuser's login over the socket, so the
// folder is kept per account.
RunSharedFolder keptInstall()
{
    return RunSharedFolder(std::filesystem::temp_directory_path() /
                           ("quarvo-mariadb-install-" + std::to_string(::geteuid())));
}

std::string runQuery(MYSQL* handle, const std::string& sql)
{
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
        throw std::runtime_error("MariaDbServer: " + sql + ": " + mysql_error(handle));
    }
    std::string rows;
    if (MYSQL_RES* result = mysql_store_result(handle)) {
        const unsigned fields = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            for (unsigned i = 0; i < fields; ++i) {
                rows += (i ? "|" : "") + std::string(row[i] ? row[i] : "NULL");
            }
            rows += "\n";
        }
        mysql_free_result(result);
    }
    return rows;
}

} // namespace

MariaDbServer::MariaDbServer(std::chrono::milliseconds startTimeout)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvo-mariadb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("MariaDbServer: cannot make a temporary folder");
    }
    folder = pattern;
    const bool root = ::geteuid() == 0;
    if (root) {
        const passwd* account = ::getpwnam("mysql");
        if (account == nullptr || ::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0) {
            std::filesystem::remove_all(folder);
            throw std::runtime_error("MariaDbServer: running as root, but there is no usable mysql account");
        }
    }
    const std::string data = (folder / "data").string();
    // A temporary folder of its own: a starting server removes the temporary tables it finds there,
    // and servers of tests running side by side would remove each other's.
    const std::string temporary = "--tmpdir=" + folder.string();
    std::vector<std::string> install = {
        installProgram,  "--no-defaults", "--datadir=" + data, temporary, "--auth-root-authentication-method=socket",
        "--skip-test-db"};
    std::vector<std::string> server = {serverProgram,
                                       "--no-defaults",
                                       "--datadir=" + data,
                                       temporary,
                                       "--bind-address=127.0.0.1",
                                       "--socket=" + (folder / "mysqld.sock").string(),
                                       "--skip-name-resolve",
                                       "--log-error=" + (folder / "error.log").string(),
                                       "--pid-file=" + (folder / "mysqld.pid").string()};
    if (root) {
        install.push_back("--user=mysql");
        server.push_back("--user=mysql");
    }
    // A copy of the kept install (cp -a keeps the mysql account as the owner), or a new install
    // that is kept for the servers after this one.
    const RunSharedFolder kept = keptInstall();
    if (!kept.published() ||
        run({"/bin/cp", "-a", (kept.path() / "data").string(), data}, folder / "install.log") != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
        if (run(install, folder / "install.log") != 0) {
            const std::string output = log();
            std::filesystem::remove_all(folder);
            throw std::runtime_error("MariaDbServer: mariadb-install-db failed: " + output);
        }
        kept.publish([&](const std::filesystem::path& staging) {
            return run({"/bin/cp", "-a", data, (staging / "data").string()}, folder / "install.log") == 0;
        });
    }
    // Held until the server listens, so that no other test program's peer takes it meanwhile.
    const PortReservation reservedPort = PortReservation::freePorts(1);
    serverPort = reservedPort.ports().front();
    server.push_back("--port=" + std::to_string(serverPort));
    child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        argv.reserve(server.size() + 1);
        for (const auto& argument : server) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    // The superuser logs in over the socket (by the account running the tests); the test user is
    // made once the server answers.
    userPassword = randomPassword();
    const passwd* self = ::getpwuid(::geteuid());
    const std::string superuser = root || self == nullptr ? "root" : self->pw_name;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    std::string lastError;
    while (std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<MYSQL, decltype(&mysql_close)> handle(mysql_init(nullptr), mysql_close);
        if (mysql_real_connect(handle.get(), nullptr, superuser.c_str(), nullptr, nullptr, 0,
                               (folder / "mysqld.sock").c_str(), 0) != nullptr) {
            runQuery(handle.get(),
                     "CREATE USER IF NOT EXISTS '" + userName + "'@'127.0.0.1' IDENTIFIED BY '" + userPassword + "'");
            runQuery(handle.get(), "GRANT ALL ON *.* TO '" + userName + "'@'127.0.0.1' WITH GRANT OPTION");
            return;
        }
        lastError = mysql_error(handle.get());
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string output = log();
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
    throw std::runtime_error("MariaDbServer: the server did not start (" + lastError + "): " + output);
}

MariaDbServer::~MariaDbServer()
{
    if (child > 0) {
        ::kill(child, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

std::string MariaDbServer::query(const std::string& sql, const std::string& database) const
{
    std::unique_ptr<MYSQL, decltype(&mysql_close)> handle(mysql_init(nullptr), mysql_close);
    if (mysql_real_connect(handle.get(), loopback.c_str(), userName.c_str(), userPassword.c_str(),
                           database.empty() ? nullptr : database.c_str(), serverPort, nullptr, 0) == nullptr) {
        throw std::runtime_error(std::string("MariaDbServer: cannot connect: ") + mysql_error(handle.get()));
    }
    return runQuery(handle.get(), sql);
}

std::string MariaDbServer::log() const
{
    std::string text;
    for (const char* name : {"install.log", "error.log"}) {
        std::ifstream file(folder / name);
        std::stringstream content;
        content << file.rdbuf();
        text += content.str();
    }
    return text;
}

MariaDbServer& MariaDbServer::shared()
{
    static MariaDbServer server;
    return server;
}

bool MariaDbServer::skipHere() { return !std::filesystem::exists(serverProgram) && std::getenv("CI") == nullptr; }

} // namespace quarvo::test
