/*
 * Runs a Mosquitto broker and mosquitto_sub clients as child processes and watches them from
 * outside, through their ports and output files. The broker's constructor prepares folder,
 * password, ports, certificates and configuration in that order, because each later step uses the
 * earlier ones, and then calls start(). Both classes share spawn() and stopChild(), and keep the
 * process id in a child field that is above zero while the process is held and -1 after it was
 * stopped. Subscribers hand over their messages through a file that lines() reads again on each
 * call.
 */
#include "MosquittoBroker.h"

#include "../support/WaitUntil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarvo::test {
namespace {

const char* brokerProgram = "/usr/sbin/mosquitto";

// Starts a program with its output appended to `output`.
pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& output)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing is left running when a test program ends without its destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        // execvp needs a null pointer at the end of the list.
        argv.push_back(nullptr);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // A program that cannot be executed still gives a valid pid here; it shows up later as an exit
    // with status 127.
    return pid;
}

// Runs a program with its output appended to `output`; returns its exit status.
int run(const std::vector<std::string>& arguments, const std::filesystem::path& output)
{
    int status = 0;
    ::waitpid(spawn(arguments, output), &status, 0);
    // -1 stands for a program ended by a signal, so callers can treat any nonzero result as
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives an empty string when the file does not exist, so logs can be read before the broker has
// written one.
std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Signals the child, polls up to 15 seconds for its end and falls back to SIGKILL. waitpid also
// reaps the process, and resetting the caller's pid to -1 makes a second call do nothing.
void stopChild(pid_t& child, int signal)
{
    if (child > 0) {
        ::kill(child, signal);
        int status = 0;
        bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(15));
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        child = -1;
    }
}

} // namespace

MosquittoBroker::MosquittoBroker(Options options)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvo-mosquitto-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("MosquittoBroker: cannot make a temporary folder");
    }
    folder = pattern;
    std::random_device device;
    userPassword.clear();
    for (int i = 0; i < 20; ++i) {
        userPassword += "abcdefghijklmnopqrstuvwxyz0123456789"[device() % 36];
    }
    // The order of the four ports is fixed: plain, password, TLS, client certificate.
    // writeConfiguration() and the port getters index into it.
    reservedPorts = PortReservation::freePorts(4);
    ports = reservedPorts.ports();
    try {
        makeCertificates();
        writeConfiguration(options);
        // This comes after the certificates and the configuration are written, so that the loop
        // reaches those files. The iterator does not yield the folder itself, which gets its own
        // chown.
        if (::geteuid() == 0) {
            // The broker drops to its own account and must still read its files and write its
            // persistence file.
            const passwd* account = ::getpwnam("mosquitto");
            if (account != nullptr) {
                for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
                    (void)::chown(entry.path().c_str(), account->pw_uid, account->pw_gid);
                }
                (void)::chown(folder.c_str(), account->pw_uid, account->pw_gid);
            }
        }
        start();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the process and the folder are
        // cleaned up here.
        stopChild(child, SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}

MosquittoBroker::~MosquittoBroker()
{
    // The broker must have ended before its folder goes, as it may still write its state there on
    // SIGTERM.
    stopChild(child, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Makes a self-signed CA, then for server and client a key, a signing request and a certificate
// signed by that CA. The password file is made last; any failing tool throws with the collected
// output.
void MosquittoBroker::makeCertificates()
{
    const auto out = folder / "openssl.log";
    const std::string f = folder.string() + "/";
    auto openssl = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "openssl");
        if (run(arguments, out) != 0) {
            throw std::runtime_error("MosquittoBroker: openssl failed: " + readAll(out));
        }
    };
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "ca.key", "-out", f + "ca.crt", "-days",
             "2", "-subj", "/CN=quarvo test CA"});
    {
        // The enclosing block closes the stream, so the line is on disk before openssl reads the
        // file for signing.
        std::ofstream extensions(f + "server.ext");
        extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    for (const std::string name : {"server", "client"}) {
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f + name + ".key"});
        openssl({"req", "-new", "-key", f + name + ".key", "-out", f + name + ".csr", "-subj",
                 "/CN=" + (name == "server" ? std::string("127.0.0.1") : std::string("quarvo client"))});
        std::vector<std::string> sign = {"x509",
                                         "-req",
                                         "-in",
                                         f + name + ".csr",
                                         "-CA",
                                         f + "ca.crt",
                                         "-CAkey",
                                         f + "ca.key",
                                         "-CAcreateserial",
                                         "-out",
                                         f + name + ".crt",
                                         "-days",
                                         "2"};
        if (name == "server") {
            sign.insert(sign.end(), {"-extfile", f + "server.ext"});
        }
        openssl(sign);
    }
    if (run({"mosquitto_passwd", "-b", "-c", f + "passwords", userName, userPassword}, out) != 0) {
        throw std::runtime_error("MosquittoBroker: mosquitto_passwd failed: " + readAll(out));
    }
    // Sets mode 0644 on the files made so far, keys included, replacing whatever mode the tools
    // chose. The configuration file is written later and is not covered.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::permissions(entry.path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
}

void MosquittoBroker::writeConfiguration(const Options& options)
{
    const std::string f = folder.string() + "/";
    std::ofstream config(f + "mosquitto.conf");
    // Makes allow_anonymous and password_file belong to the listener above them. Without it the
    // four listeners could not differ in how they authenticate.
    config << "per_listener_settings true\n";
    config << "log_dest file " << f << "broker.log\n";
    config << "log_type all\n";
    // Saving at an interval of one second leaves recent state on disk even when kill() ends the
    // broker without a final save.
    if (options.persistence) {
        config << "persistence true\npersistence_location " << f << "\nautosave_interval 1\n";
    }
    // Raises the queue limit so that a long backlog for an absent client is kept.
    config << "max_queued_messages 100000\n";
    config << "listener " << ports[0] << " 127.0.0.1\nallow_anonymous true\n";
    config << "listener " << ports[1] << " 127.0.0.1\nallow_anonymous false\npassword_file " << f << "passwords\n";
    config << "listener " << ports[2] << " 127.0.0.1\nallow_anonymous true\ncafile " << f << "ca.crt\ncertfile " << f
           << "server.crt\nkeyfile " << f << "server.key\n";
    config << "listener " << ports[3] << " 127.0.0.1\nallow_anonymous true\ncafile " << f << "ca.crt\ncertfile " << f
           << "server.crt\nkeyfile " << f << "server.key\nrequire_certificate true\n";
}

// Does nothing while a child is held, and can be called again after stop() or kill() because
// folder, configuration and ports are still there.
void MosquittoBroker::start()
{
    if (child > 0) {
        return;
    }
    child = spawn({brokerProgram, "-c", (folder / "mosquitto.conf").string()}, folder / "stdout.log");
    const bool ready = waitUntil(
        [&] {
            // A broker that exits early ends the wait at once instead of using up the 30 seconds.
            // The lambda returns true then as well, so child being -1 is what tells failure from
            // success below.
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                return true;
            }
            // One refused port means not ready yet; the next poll tries them all again.
            for (const uint16_t port : ports) {
                if (!acceptsLoopbackConnection(port)) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(30));
    if (!ready || child <= 0) {
        stopChild(child, SIGKILL);
        throw std::runtime_error("MosquittoBroker: the broker did not start: " + log());
    }
}

void MosquittoBroker::stop() { stopChild(child, SIGTERM); }

void MosquittoBroker::kill() { stopChild(child, SIGKILL); }

// The captured output comes first, since a broker that rejects its configuration may not get as
// far as opening broker.log.
std::string MosquittoBroker::log() const { return readAll(folder / "stdout.log") + readAll(folder / "broker.log"); }

MosquittoBroker& MosquittoBroker::shared()
{
    // Built on the first call; if the constructor throws, the next call tries again.
    static MosquittoBroker broker;
    return broker;
}

MosquittoSubscriber::MosquittoSubscriber(uint16_t port, const std::vector<std::string>& arguments)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvo-mosquitto-sub-XXXXXX").string();
    // mkstemp creates the file under a unique name. The descriptor is not needed, because spawn()
    // opens the path itself for appending.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("MosquittoSubscriber: cannot make a temporary file");
    }
    ::close(fd);
    output = pattern;
    // Line-buffered, so that every message is in the file as soon as it arrived.
    std::vector<std::string> command = {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                        "-v",     "-d"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child = spawn(command, output);
}

MosquittoSubscriber::~MosquittoSubscriber()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
}

bool MosquittoSubscriber::waitSubscribed(std::chrono::milliseconds timeout) const
{
    // The text comes from the debug output that "-d" turns on, which lands in the same file as the
    // messages.
    return waitUntil([&] { return readAll(output).find("received SUBACK") != std::string::npos; }, timeout);
}

std::vector<std::string> MosquittoSubscriber::lines() const
{
    std::vector<std::string> result;
    std::string all = readAll(output);
    // A line still being written is not a message yet.
    const size_t lastEnd = all.rfind('\n');
    // With "a/1 5\na/2" the last line end is at index 5, so six characters stay and the unfinished
    // "a/2" waits for a later call. Without a line end nothing is left.
    all.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    std::istringstream text(all);
    std::string line;
    while (std::getline(text, line)) {
        // rfind with position 0 tests for a prefix. This drops the client's debug lines; what
        // remains is taken as one message per line.
        if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed", 0) == 0 || line.empty()) {
            continue;
        }
        result.push_back(line);
    }
    return result;
}

// The output file stays until destruction, so lines() still works after this.
void MosquittoSubscriber::stop() { stopChild(child, SIGTERM); }

} // namespace quarvo::test
