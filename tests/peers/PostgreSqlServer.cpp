/*
 * Sets up a private PostgreSQL server in a temporary folder and runs it as a child process. The
 * constructor gets a data folder either by copying one kept from an earlier server or by running
 * initdb and keeping a copy of the result, then reserves a port and calls start(). When the test
 * runs as root, the child programs and the files they need are given to the postgres account.
 * stopServer() and startServer() end and start the process on the same folder and port, so the
 * databases survive in between. shared() offers one server to the whole test program.
 */
#include "PostgreSqlServer.h"
#include "RunSharedFolder.h"

#include "../support/CommandOutput.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarvo::test {

namespace {

// The bin folder of the newest installed PostgreSQL, e.g. /usr/lib/postgresql/15/bin.
std::filesystem::path serverPrograms()
{
    std::filesystem::path best;
    int bestVersion = -1;
    std::error_code error;
    // With an error code a missing folder gives an empty loop instead of an exception, so best
    // stays empty and installed() returns false.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const auto bin = entry.path() / "bin";
        if (!std::filesystem::exists(bin / "initdb") || !std::filesystem::exists(bin / "postgres")) {
            continue;
        }
        // Compared as numbers, because as text "9.6" would come after "15"; atoi makes them 9 and
        // 15. A name that is no number gives 0, which still beats the initial -1.
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > bestVersion) {
            bestVersion = version;
            best = bin;
        }
    }
    return best;
}

// Letters and digits only, so the password needs no quoting in a connection string or escaping in
// the pgpass file. Characters that are easily mixed up, such as l, I, O, 0 and 1, are left out.
std::string randomPassword()
{
    std::random_device random;
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    for (int i = 0; i < 24; ++i) {
        // sizeof counts the terminating null as well: 58 - 1 leaves the 57 real characters.
        password += alphabet[random() % (sizeof(alphabet) - 1)];
    }
    return password;
}

// Gives an empty string when the file cannot be opened; copyKeptCluster() uses that to recognise a
// missing password.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writePrivateFile(const std::filesystem::path& path, const std::string& content)
{
    // The mode applies only when the file is created; one that exists is emptied and keeps its
    // mode and owner.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw std::runtime_error("PostgreSqlServer: cannot write " + path.string() + ": " + std::strerror(errno));
    }
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    ::close(descriptor);
    if (written != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("PostgreSqlServer: cannot write " + path.string());
    }
}

// The account the server runs as: "postgres" when we are root (the server refuses to run as
// root), else ourselves.
struct Account {
    // While this is false, uid and gid have no meaning and spawn() leaves the account alone.
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Account serverAccount()
{
    Account account;
    if (::geteuid() != 0) {
        return account;
    }
    const passwd* entry = ::getpwnam("postgres");
    if (entry == nullptr) {
        throw std::runtime_error("PostgreSqlServer: running as root, but there is no postgres account");
    }
    account.change = true;
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    return account;
}

// Starts a program as the server account with its output in the log file; returns its pid.
pid_t spawn(const Account& account, std::vector<std::string> arguments, const std::filesystem::path& logFile)
{
    // The first argument must be the full path of the program, as execv does not search PATH. The
    // array is filled before the fork and points into arguments, which this function holds as its
    // own copy.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("PostgreSqlServer: fork failed: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. A failure ends the child with 126 rather than running the program as root.
        if (account.change &&
            (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
            _exit(126);
        }
        // Set after the change of account, which clears it: the server must not outlive a
        // test program that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl was called can no longer trigger the signal, so the
        // child ends itself.
        if (::getppid() != parent) {
            _exit(127);
        }
        // Opened after the change of account, so a new log file belongs to the server account.
        // Appending keeps what an earlier program wrote to the same file.
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int input = ::open("/dev/null", O_RDONLY);
        if (log < 0 || input < 0) {
            _exit(127);
        }
        ::dup2(input, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Waits for the child until the deadline; true with its exit status when it ended.
bool waitForExit(pid_t child, std::chrono::steady_clock::time_point deadline, int& status)
{
    while (true) {
        const pid_t result = ::waitpid(child, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for. It counts as ended, and status
        // then keeps the value the caller gave it.
        if (result == child || (result < 0 && errno == ECHILD)) {
            return true;
        }
        // Checked after waitpid, so even a deadline that has already passed gets one look at the
        // child.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Where the first server of a test run keeps the data folder initdb made for it, with its superuser
// password, for the servers after it: copying the folder costs a fraction of initdb.
RunSharedFolder keptCluster(const std::filesystem::path& bin)
{
    // The name holds the user id and the version folder, since a data folder works only with the
    // major version that made it. For root and /usr/lib/postgresql/15/bin it ends in "-0-15".
    return RunSharedFolder(
        std::filesystem::temp_directory_path() /
        ("quarvo-postgres-cluster-" + std::to_string(::geteuid()) + "-" + bin.parent_path().filename().string()));
}

// Copies `from` to `to` as the server account, keeping modes; true when the copy is complete.
bool copyAsServer(const Account& account, const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::filesystem::path& logFile, std::chrono::milliseconds timeout)
{
    // The copy is made by the server account so that it owns the result: PostgreSQL refuses a data
    // folder that belongs to someone else or is open to others.
    const pid_t copy = spawn(account, {"/bin/cp", "-a", from.string(), to.string()}, logFile);
    int status = 0;
    if (!waitForExit(copy, std::chrono::steady_clock::now() + timeout, status)) {
        ::kill(copy, SIGKILL);
        // A killed process still has to be reaped, or it would remain as a zombie.
        waitForExit(copy, std::chrono::steady_clock::now() + std::chrono::seconds(5), status);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives `folder` a copy of the kept data folder; its superuser password, or nothing when there is
// no kept folder or copying failed (the caller then runs initdb).
std::optional<std::string> copyKeptCluster(const Account& account, const std::filesystem::path& bin,
                                           const std::filesystem::path& folder, std::chrono::milliseconds timeout)
{
    const RunSharedFolder kept = keptCluster(bin);
    if (!kept.published()) {
        return std::nullopt;
    }
    // The password belongs to the data: initdb stored it in the cluster, so a copy can only be
    // used together with the password it was made with.
    std::string password = readFile(kept.path() / "password");
    if (password.empty() ||
        !copyAsServer(account, kept.path() / "data", folder / "data", folder / "copy.log", timeout)) {
        std::error_code error;
        // initdb refuses a folder that is not empty, so a partial copy must go before the caller
        // turns to it.
        std::filesystem::remove_all(folder / "data", error);
        return std::nullopt;
    }
    return password;
}

// Keeps a copy of the data folder initdb has just made in `folder`, unless another server kept one
// first.
void keepCluster(const Account& account, const std::filesystem::path& bin, const std::filesystem::path& folder,
                 const std::string& password, std::chrono::milliseconds timeout)
{
    keptCluster(bin).publish([&](const std::filesystem::path& staging) {
        // The staging folder was made by the test's own account, so the server account could not
        // write into it without the chown.
        if ((account.change && ::chown(staging.c_str(), account.uid, account.gid) != 0) ||
            !copyAsServer(account, folder / "data", staging / "data", folder / "copy.log", timeout)) {
            return false;
        }
        writePrivateFile(staging / "password", password);
        return true;
    });
}

} // namespace

// True only when one version folder has both initdb and postgres; client programs alone do not
// count.
bool PostgreSqlServer::installed() { return !serverPrograms().empty(); }

// Where the CI variable is set a missing server is no reason to skip, so the test goes on and the
// constructor's exception makes it fail.
bool PostgreSqlServer::skipHere() { return !installed() && std::getenv("CI") == nullptr; }

// Everything after mkdtemp runs inside the try block, because a constructor that throws gets no
// destructor call and the folder would stay behind.
PostgreSqlServer::PostgreSqlServer(Options options) : startOptions(options)
{
    const auto bin = serverPrograms();
    if (bin.empty()) {
        throw std::runtime_error("PostgreSqlServer: no PostgreSQL server programs below /usr/lib/postgresql");
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvo-postgres-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("PostgreSqlServer: mkdtemp failed: ") + std::strerror(errno));
    }
    folder = pattern;
    try {
        const Account account = serverAccount();
        // mkdtemp opens the folder to its owner alone, so without this the postgres account could
        // not even enter it.
        if (account.change && ::chown(folder.c_str(), account.uid, account.gid) != 0) {
            throw std::runtime_error(std::string("PostgreSqlServer: chown failed: ") + std::strerror(errno));
        }
        if (auto keptPassword = copyKeptCluster(account, bin, folder, options.startTimeout)) {
            superuserPassword = *keptPassword;
        } else {
            superuserPassword = randomPassword();
            const auto passwordFile = folder / "initdb-password";
            // Passing the password in a file keeps it out of initdb's command line, which other
            // users can see.
            writePrivateFile(passwordFile, superuserPassword + "\n");
            if (account.change && ::chown(passwordFile.c_str(), account.uid, account.gid) != 0) {
                throw std::runtime_error(std::string("PostgreSqlServer: chown failed: ") + std::strerror(errno));
            }
            const auto initdbLog = folder / "initdb.log";
            // The --no-sync option leaves out the final flush to disk, which a throwaway cluster
            // can do without. The scram-sha-256 setting makes local connections give a password
            // too.
            const pid_t initdb = spawn(account,
                                       {(bin / "initdb").string(), "-D", (folder / "data").string(), "-U", superuser,
                                        "--pwfile=" + passwordFile.string(), "--auth=scram-sha-256", "--no-sync",
                                        "--encoding=UTF8", "--locale=C"},
                                       initdbLog);
            int status = 0;
            if (!waitForExit(initdb, std::chrono::steady_clock::now() + options.startTimeout, status)) {
                ::kill(initdb, SIGKILL);
                waitForExit(initdb, std::chrono::steady_clock::now() + std::chrono::seconds(5), status);
                throw std::runtime_error("PostgreSqlServer: initdb did not finish in time:\n" + readFile(initdbLog));
            }
            // Removed before the status is examined, so it is gone whether initdb succeeded or
            // not.
            std::filesystem::remove(passwordFile);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                throw std::runtime_error("PostgreSqlServer: initdb failed:\n" + readFile(initdbLog));
            }
            // Has to come before start(): copying the files of a running server would not give a
            // consistent cluster.
            keepCluster(account, bin, folder, superuserPassword, options.startTimeout);
        }
        // The fields are host, port, database, user and password, and the three stars match any
        // server address and database. libpq ignores such a file when group or others have access
        // to it, hence the private mode.
        writePrivateFile(folder / "pgpass", "*:*:*:" + superuser + ":" + superuserPassword + "\n");

        reservedPort = PortReservation::freePorts(1);
        std::string failure;
        if (!start(options, reservedPort.ports().front(), failure)) {
            // The server must be gone before the handler below removes the folder it works in.
            stop();
            throw std::runtime_error(failure);
        }
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}

// Returns true once the server accepts connections. On false, failure holds the reason and the
// child may still be running, so the caller must call stop().
bool PostgreSqlServer::start(const Options& options, uint16_t port, std::string& failure)
{
    const auto bin = serverPrograms();
    const auto logFile = folder / "server.log";
    std::error_code ignored;
    // spawn() appends, so without the removal log() and the failure texts would show earlier runs
    // as well.
    std::filesystem::remove(logFile, ignored);
    // The -k option puts the Unix socket into the server's own folder, away from the default place
    // that an installed server may use.
    std::vector<std::string> arguments{(bin / "postgres").string(),
                                       "-D",
                                       (folder / "data").string(),
                                       "-p",
                                       std::to_string(port),
                                       "-k",
                                       folder.string(),
                                       "-c",
                                       "listen_addresses=127.0.0.1",
                                       "-c",
                                       "max_connections=40"};
    if (!options.durable) {
        // Small, so that a server per test program fits a loaded machine.
        arguments.insert(arguments.end(), {"-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                                           "synchronous_commit=off", "-c", "shared_buffers=16MB"});
    }
    // For a setting given twice PostgreSQL takes the last one, so these override the values above:
    // "max_connections=100" beats the 40.
    for (const auto& setting : options.settings) {
        arguments.insert(arguments.end(), {"-c", setting});
    }
    if (!options.tlsCertificate.empty()) {
        // The server reads its key only when the key file is private to the server's account.
        const Account account = serverAccount();
        const auto certificate = folder / "server.crt";
        const auto key = folder / "server.key";
        // Works on copies, so the caller's files keep their owner and mode.
        writePrivateFile(certificate, readFile(options.tlsCertificate));
        writePrivateFile(key, readFile(options.tlsKey));
        for (const auto& file : {certificate, key}) {
            if (account.change && ::chown(file.c_str(), account.uid, account.gid) != 0) {
                failure = std::string("PostgreSqlServer: chown failed: ") + std::strerror(errno);
                // No process has been started at this point and child is still -1, so the caller's
                // stop() does nothing.
                return false;
            }
        }
        arguments.insert(arguments.end(), {"-c", "ssl=on", "-c", "ssl_cert_file=" + certificate.string(), "-c",
                                           "ssl_key_file=" + key.string()});
    }
    child = spawn(serverAccount(), arguments, logFile);
    // Set before the server is ready, so startServer() can use the same port again even after a
    // failed start.
    serverPort = port;
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres connect_timeout=2";
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            // waitpid has reaped the process and its pid may be given to another one, so stop()
            // must not signal it.
            child = -1;
            failure = "PostgreSqlServer: the server ended before it was ready; log:\n" + readFile(logFile);
            return false;
        }
        // PQping needs no password: it only asks whether the server accepts connections.
        if (PQping(conninfo.c_str()) == PQPING_OK) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure = "PostgreSqlServer: not ready within " + std::to_string(options.startTimeout.count()) + " ms; log:\n" +
              readFile(logFile);
    return false;
}

void PostgreSqlServer::stop()
{
    // Besides sparing work, this keeps kill() from getting -1, which would signal every process
    // the user may signal.
    if (child <= 0) {
        return;
    }
    int status = 0;
    // SIGINT: fast shutdown (ends the sessions, no waiting for clients).
    ::kill(child, SIGINT);
    // In the worst case this takes 25 s: 20 for the fast shutdown and 5 more to reap the process
    // after SIGKILL.
    if (!waitForExit(child, std::chrono::steady_clock::now() + std::chrono::seconds(20), status)) {
        ::kill(child, SIGKILL);
        waitForExit(child, std::chrono::steady_clock::now() + std::chrono::seconds(5), status);
    }
    child = -1;
}

// The data folder and the port reservation stay, which is what lets startServer() bring the same
// databases back.
void PostgreSqlServer::stopServer() { stop(); }

void PostgreSqlServer::startServer()
{
    // A server that was started and not stopped is left as it is, so calling this twice is
    // harmless.
    if (child > 0) {
        return;
    }
    std::string failure;
    // Uses the options given to the constructor, so the server comes back with the same settings
    // and certificate.
    if (!start(startOptions, serverPort, failure)) {
        stop();
        throw std::runtime_error(failure);
    }
}

PostgreSqlServer::~PostgreSqlServer()
{
    // First the process, then its folder: a running server would still be writing files there.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string PostgreSqlServer::connectString(const std::string& database) const
{
    // The values are not quoted, so the database name must not contain spaces, quotes or
    // backslashes. The names createDatabase() makes meet this.
    return "host=127.0.0.1 port=" + std::to_string(serverPort) + " user=" + superuser +
           " password=" + superuserPassword + " dbname=" + database;
}

std::string PostgreSqlServer::psql(const std::string& sql, const std::string& database) const
{
    // The password comes from the pgpass file and so does not show up in the command line. The
    // options -q, -A and -t reduce the output to bare values, and -X ignores the user's own
    // psqlrc. Path, database and SQL are quoted because the line goes through a shell.
    return commandOutput("PGPASSFILE=" + shellQuoted((folder / "pgpass").string()) + " PGCONNECT_TIMEOUT=10 " +
                         shellQuoted((serverPrograms() / "psql").string()) +
                         " -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(serverPort) + " -U " +
                         superuser + " -d " + shellQuoted(database) + " -c " + shellQuoted(sql));
}

std::string PostgreSqlServer::createDatabase()
{
    // The process id and the counter make the name unique on this server: process 4321 with the
    // counter at 3 gives "test_4321_3". Lower case and digits need no quotes in SQL.
    std::string name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databaseCounter);
    const std::string output = psql("CREATE DATABASE " + name);
    // With -q a successful CREATE DATABASE prints nothing, so any text is taken as an error
    // message.
    if (!output.empty()) {
        throw std::runtime_error("PostgreSqlServer: CREATE DATABASE failed: " + output);
    }
    return name;
}

std::string PostgreSqlServer::log() const { return readFile(folder / "server.log"); }

PostgreSqlServer& PostgreSqlServer::shared()
{
    static std::mutex startMutex;
    static std::unique_ptr<PostgreSqlServer> server;
    static std::string failure;
    // Held during the whole start, so a second thread waits for the first one's server instead of
    // starting another.
    std::lock_guard<std::mutex> lock(startMutex);
    if (!server) {
        // A failed start is remembered and reported again at once; otherwise each later test would
        // sit through the start time-out anew.
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
        try {
            server = std::make_unique<PostgreSqlServer>();
        } catch (const std::exception& error) {
            failure = error.what();
            throw;
        }
    }
    return *server;
}

} // namespace quarvo::test
