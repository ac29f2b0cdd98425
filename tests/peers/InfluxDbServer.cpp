/*
 * Runs a private influxd as a child process, with its configuration, data and log in a temporary
 * folder and authentication switched on. The constructor prepares the folder, the account and two
 * ports, starts the server, waits until it answers and creates the user that later queries log in
 * with. Starting after a stop uses the same folder and ports again. Queries go over HTTP and
 * return the raw JSON, from which a single value can be taken as text.
 */
#include "InfluxDbServer.h"

#include "core/Helper.h"
#include "core/RestClient.h"

#include <rapidjson/document.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarvo::test {
namespace {

const char* serverProgram = "/usr/bin/influxd";

std::string randomPassword()
{
    std::random_device device;
    std::string text;
    for (int i = 0; i < 24; ++i) {
        // Only lower-case letters and digits, so the password fits between the quotes of the
        // CREATE USER statement without escaping.
        text += "abcdefghijklmnopqrstuvwxyz0123456789"[device() % 36];
    }
    return text;
}

TEV::kzl::RestClient::Fields basicAuthorization(const std::string& user, const std::string& password)
{
    return {{"Authorization", "Basic " + TEV::kzl::Helper::base64encode(user + ":" + password)}};
}

} // namespace

InfluxDbServer::InfluxDbServer(std::chrono::milliseconds startTimeout_) : startTimeout(startTimeout_)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvo-influxdb-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("InfluxDbServer: cannot make a temporary folder");
    }
    folder = pattern;
    // A root process hands the folder to an unprivileged account, since mkdtemp() makes it
    // accessible to its owner alone. A runAsUser other than 0 later tells start() to switch to
    // that account.
    if (::geteuid() == 0) {
        const passwd* account = ::getpwnam("influxdb");
        if (account == nullptr) {
            account = ::getpwnam("nobody");
        }
        if (account == nullptr || ::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0) {
            // The destructor does not run when the constructor throws, so the folder is removed
            // here.
            std::filesystem::remove_all(folder);
            throw std::runtime_error("InfluxDbServer: running as root, but there is no usable unprivileged account");
        }
        runAsUser = account->pw_uid;
        runAsGroup = account->pw_gid;
    }
    // The second port is for the top-level bind-address; with a port of its own for each listener,
    // several servers can run side by side.
    reservedPorts = PortReservation::freePorts(2);
    serverPort = reservedPorts.ports()[0];
    const uint16_t backupPort = reservedPorts.ports()[1];
    std::ofstream(folder / "influxdb.conf") << "reporting-disabled = true\n"
                                            << "bind-address = \"127.0.0.1:" << backupPort << "\"\n"
                                            << "[meta]\n  dir = \"" << (folder / "meta").string() << "\"\n"
                                            << "[data]\n  dir = \"" << (folder / "data").string() << "\"\n"
                                            << "  wal-dir = \"" << (folder / "wal").string() << "\"\n"
                                            << "  query-log-enabled = false\n"
                                            << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << serverPort
                                            << "\"\n  auth-enabled = true\n  log-enabled = false\n"
                                            << "[monitor]\n  store-enabled = false\n"
                                            << "[continuous_queries]\n  enabled = false\n"
                                            << "[subscriber]\n  enabled = false\n";
    userPassword = randomPassword();
    try {
        start();
        // With authentication on and no user yet, the server takes exactly this statement unauthenticated.
        TEV::kzl::RestClient client;
        client.post(url() + "/query", "",
                    {{"q", "CREATE USER " + userName + " WITH PASSWORD '" + userPassword + "' WITH ALL PRIVILEGES"}});
    } catch (const std::exception& error) {
        // The log is read first because it lies in the folder removed below, and the server is
        // stopped before its files go.
        const std::string output = log();
        stop();
        std::filesystem::remove_all(folder);
        throw std::runtime_error(std::string("InfluxDbServer: ") + error.what() + ": " + output);
    }
}

InfluxDbServer::~InfluxDbServer()
{
    stop();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

void InfluxDbServer::start()
{
    // Does nothing while a server is running, so a second call cannot lose track of the first
    // child.
    if (child > 0) {
        return;
    }
    const std::string configuration = (folder / "influxdb.conf").string();
    const std::string logFile = (folder / "influxd.log").string();
    child = ::fork();
    if (child == 0) {
        // Opened before the switch of account. Appending keeps the output of earlier runs, so
        // log() covers restarts as well.
        const int output = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        // The order matters: after setuid() the process may no longer change its groups. Exit code
        // 126 marks a failed switch, 127 a failed exec.
        if (runAsUser != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(runAsGroup) != 0 || ::setuid(runAsUser) != 0)) {
            ::_exit(126);
        }
        ::execl(serverProgram, serverProgram, "-config", configuration.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    waitReady();
}

void InfluxDbServer::waitReady()
{
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    std::string lastError;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // Short timeouts keep one hanging attempt from using up much of the start time. The
            // first request that does not throw counts as ready.
            TEV::kzl::RestClient::Properties properties;
            properties.connectTimeout = std::chrono::seconds(1);
            properties.receiveTimeout = std::chrono::seconds(2);
            TEV::kzl::RestClient client(properties);
            client.get(url() + "/ping");
            return;
        } catch (const std::exception& error) {
            lastError = error.what();
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            // Already reaped, so stop() must not signal or wait for this id. On a timeout the id
            // stays set, and the constructor's stop() ends the process.
            child = -1;
            // This is the raw wait status, not the exit code: an exit with 127 appears as 32512,
            // which is 127 * 256.
            throw std::runtime_error("influxd ended at start (status " + std::to_string(status) + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("influxd did not answer in time (" + lastError + ")");
}

void InfluxDbServer::stop()
{
    if (child <= 0) {
        return;
    }
    ::kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // 0 means the child is still running; its id or an error ends the loop. After about 30 s
    // SIGKILL follows, and the blocking wait then reaps the child.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child = -1;
}

std::string InfluxDbServer::query(const std::string& influxQl, const std::string& database) const
{
    TEV::kzl::RestClient client;
    TEV::kzl::RestClient::Fields arguments{{"q", influxQl}};
    // Without a database the parameter is left out, as for statements like CREATE DATABASE that
    // need none.
    if (!database.empty()) {
        arguments.emplace_back("db", database);
    }
    return client.post(url() + "/query", "", arguments, basicAuthorization(userName, userPassword)).body;
}

std::string InfluxDbServer::scalar(const std::string& influxQl, const std::string& database) const
{
    const std::string reply = query(influxQl, database);
    rapidjson::Document document;
    document.Parse(reply.c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("results")) {
        throw std::runtime_error("InfluxDbServer: unreadable reply " + reply);
    }
    // Only the first statement's result is looked at, and below only the first row of its first
    // series.
    const auto& result = document["results"][0];
    // An error of a statement is reported inside its result, so it is turned into an exception
    // here.
    if (result.HasMember("error")) {
        throw std::runtime_error("InfluxDbServer: " + std::string(result["error"].GetString()));
    }
    if (!result.HasMember("series")) {
        // No series means that nothing matched; the caller gets an empty string, as for a null
        // value at the end.
        return {};
    }
    const auto& row = result["series"][0]["values"][0];
    // A SELECT row starts with its time, so [0, 42] gives 42. A row with one column, as from SHOW
    // DATABASES, gives that column.
    const auto& value = row[row.Size() > 1 ? 1 : 0];
    if (value.IsString()) {
        return std::string(value.GetString(), value.GetStringLength());
    }
    // Tested before the general number case to keep large integers exact: 9007199254740993 would
    // become 9007199254740992 as a double.
    if (value.IsInt64()) {
        return std::to_string(value.GetInt64());
    }
    if (value.IsNumber()) {
        std::ostringstream text;
        // 17 digits are enough to restore the same double, at the price of text such as
        // 0.10000000000000001 for 0.1.
        text.precision(17);
        text << value.GetDouble();
        return text.str();
    }
    if (value.IsBool()) {
        return value.GetBool() ? "true" : "false";
    }
    return {};
}

std::string InfluxDbServer::log() const
{
    std::ifstream file(folder / "influxd.log");
    // A log that does not exist yet gives an empty string.
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

InfluxDbServer& InfluxDbServer::shared()
{
    // Started at the first call and stopped at program exit. If the constructor throws, the next
    // call tries again.
    static InfluxDbServer server;
    return server;
}

// With CI set this is false even without the program, so its absence shows up as a failure there
// rather than a skipped test.
bool InfluxDbServer::skipHere() { return !std::filesystem::exists(serverProgram) && std::getenv("CI") == nullptr; }

} // namespace quarvo::test
