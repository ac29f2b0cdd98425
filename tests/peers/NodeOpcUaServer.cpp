/*
 * Runs a Node.js OPC UA server as a child process and talks to it through two pipes. start() forks
 * the child and reads its output until a line beginning with READY gives the endpoint URL and
 * certificate path, then leaves the output pipe to a drain thread. After a start() that returned
 * false the caller must call stop(), which also undoes a half-finished start. The constructor and
 * restart() build on these two, and the PKI folder and port reservation carry over from one start
 * to the next. outputMutex guards the collected text, which the drain thread and output() share.
 */
#include "NodeOpcUaServer.h"
#include "ChildProcessEnd.h"
#include "RunSharedFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace quarvo::test {

namespace {

std::filesystem::path makeTemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvo-opcua-server-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so afterwards pattern holds the name of the
    // folder it made.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("NodeOpcUaServer: mkdtemp failed: ") + std::strerror(errno));
    }
    return pattern;
}

// The server's own key pair and certificate and the user manager's key: making them is most of a
// new server's start, and every server of the test run may use the same ones.
const char* const ownPkiFiles[] = {"server/own/private/private_key.pem", "server/own/certs/certificate.pem",
                                   "user/own/private/private_key.pem"};

// Where the first server of a test run leaves its own PKI files for the servers after it.
RunSharedFolder sharedPki()
{
    // The user id in the name gives each user a folder of their own below the common temporary
    // folder.
    return RunSharedFolder(std::filesystem::temp_directory_path() /
                           ("quarvo-opcua-server-pki-" + std::to_string(getuid())));
}

// Copies the own PKI files from one PKI folder to another; false when one is missing.
bool copyOwnPkiFiles(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code error;
    for (const char* file : ownPkiFiles) {
        std::filesystem::create_directories((to / file).parent_path(), error);
        // Without an overwrite option copy_file reports an error when the target exists, so this
        // also returns false for a folder that already holds one of the files.
        if (error || !std::filesystem::copy_file(from / file, to / file, error)) {
            return false;
        }
    }
    return true;
}

// Gives a new PKI folder the shared key pairs and certificate when there are any; the server makes
// its own when there are none (or when copying fails).
void seedPki(const std::filesystem::path& pki)
{
    const RunSharedFolder shared = sharedPki();
    std::error_code error;
    // A week-old set is made again, well within the certificate's validity.
    if (std::filesystem::exists(pki, error) || !shared.published(std::chrono::hours(24 * 7))) {
        // A folder that exists comes from an earlier start of this object, and a restarted server
        // has to keep the certificate it had.
        return;
    }
    if (!copyOwnPkiFiles(shared.path(), pki)) {
        // A partial set could pair a key with a certificate that does not match, so the server
        // gets no files at all instead.
        std::filesystem::remove_all(pki, error);
    }
}

// Offers a ready server's own PKI files to the servers after it, unless another server did first.
void sharePki(const std::filesystem::path& pki)
{
    sharedPki().publish([&pki](const std::filesystem::path& staging) { return copyOwnPkiFiles(pki, staging); });
}

} // namespace

uint16_t NodeOpcUaServer::freeLoopbackPort()
{
    // Held until the test program ends, so that no other program's peer can take it between the
    // pick and the listen, or while whatever listens on it is down.
    static std::mutex mutex;
    static std::vector<PortReservation> held;
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(PortReservation::freePorts(1));
    // The lock is still held, so the last entry is the one this call added and not that of another
    // thread.
    return held.back().ports().front();
}

NodeOpcUaServer::NodeOpcUaServer(Options startOptions) : options(std::move(startOptions))
{
    // The server runs in the script's folder, so a relative path would no longer name it.
    options.script = std::filesystem::absolute(options.script);
    if (!std::filesystem::exists(options.script)) {
        throw std::runtime_error("NodeOpcUaServer: server script not found: " + options.script.string());
    }
    if (!std::filesystem::exists(options.script.parent_path() / "node_modules" / "node-opcua")) {
        throw std::runtime_error("NodeOpcUaServer: node-opcua is not installed next to " + options.script.string() +
                                 "; run scripts/install-deps.sh");
    }
    // Made only after the checks above, so their exceptions leave no folder behind.
    folder = makeTemporaryFolder();

    std::string failure;
    if (options.port != 0) {
        // hold() leaves the port out without an error when something still listens on it;
        // startOnPort() then does the waiting.
        reservedPort.hold({options.port});
        if (startOnPort(options.port, failure)) {
            return;
        }
    } else {
        // The port comes from the kernel and is already held, so one try is enough here, unlike
        // with a fixed port.
        reservedPort = PortReservation::freePorts(1);
        if (start(options, reservedPort.ports().front(), failure)) {
            return;
        }
        stop();
    }
    // The destructor does not run when a constructor throws, so the folder is removed here. The
    // child is gone by now: startOnPort() calls stop() after each failed try, and the other branch
    // has just done so.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw std::runtime_error(failure);
}

bool NodeOpcUaServer::startOnPort(uint16_t port, std::string& failure)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        if (start(options, port, failure)) {
            return true;
        }
        stop();
        // The failure text carries the server's output, where Node.js names the error code of a
        // failed listen. Any other failure would only repeat itself, so it ends the loop at once.
        // The deadline is looked at only after a try: one that fails at 9.9 s is followed by
        // another at about 10.1 s, and that is the last.
        if (failure.find("EADDRINUSE") == std::string::npos || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void NodeOpcUaServer::restart()
{
    // The reservation is not released here, so the port stays kept from others while no server
    // runs on it.
    const uint16_t port = serverPort;
    stop();
    std::string failure;
    if (!startOnPort(port, failure)) {
        throw std::runtime_error(failure);
    }
}

// Returns true once the ready line has come, with url, certificatePath and serverPort set and the
// drain thread running. On false, failure holds the reason. Pipes opened before a failed fork are
// closed here; after the fork they belong to the members and stop() closes them.
bool NodeOpcUaServer::start(const Options& options, uint16_t port, std::string& failure)
{
    // An earlier stop() left this true, which would end the new drain thread at once.
    stopping = false;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        // output() therefore covers the latest start only, and startOnPort() does not find an old
        // EADDRINUSE in it.
        collectedOutput.clear();
    }
    int outputPipe[2];
    int inputPipe[2];
    // With O_CLOEXEC other programs started by the test do not inherit the pipe ends. An inherited
    // copy of the write end would hide the server's end of file.
    if (pipe2(outputPipe, O_CLOEXEC) != 0) {
        failure = std::string("NodeOpcUaServer: pipe failed: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(inputPipe, O_CLOEXEC) != 0) {
        failure = std::string("NodeOpcUaServer: pipe failed: ") + std::strerror(errno);
        close(outputPipe[0]);
        close(outputPipe[1]);
        return false;
    }

    seedPki(folder / "pki");
    std::vector<std::string> arguments = {
        "node",  "--security-revert=CVE-2023-46809", options.script.string(), "--port", std::to_string(port),
        "--pki", (folder / "pki").string()};
    if (options.tokenLifetimeMs > 0) {
        arguments.push_back("--token-lifetime");
        arguments.push_back(std::to_string(options.tokenLifetimeMs));
    }
    for (const auto& module : options.setupModules) {
        arguments.push_back("--setup");
        arguments.push_back(module.string());
    }
    for (const auto& nodeset : options.nodesets) {
        arguments.push_back("--nodeset");
        arguments.push_back(nodeset.string());
    }
    for (const auto& user : options.users) {
        arguments.push_back("--user");
        arguments.push_back(user);
    }
    for (const auto& setting : options.settings) {
        arguments.push_back("--set");
        arguments.push_back(setting);
    }
    if (options.traceRequests) {
        arguments.push_back("--trace-requests");
    }
    // execvp needs a null-terminated array of writable pointers. They point into the strings of
    // arguments, which must not change from here on. It is all built before the fork, because the
    // child of a program with several threads should not allocate memory.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string workingFolder = options.script.parent_path().string();

    const pid_t parent = getpid();
    child = fork();
    if (child < 0) {
        failure = std::string("NodeOpcUaServer: fork failed: ") + std::strerror(errno);
        close(outputPipe[0]);
        close(outputPipe[1]);
        close(inputPipe[0]);
        close(inputPipe[1]);
        return false;
    }
    if (child == 0) {
        // The server must not outlive a test program that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, its death signal will never come, so the
        // child leaves by itself.
        if (getppid() != parent) {
            _exit(127);
        }
        // The copies dup2 makes do not have the close-on-exec flag, so just these three survive
        // the exec.
        dup2(inputPipe[0], STDIN_FILENO);
        dup2(outputPipe[1], STDOUT_FILENO);
        dup2(outputPipe[1], STDERR_FILENO);
        if (chdir(workingFolder.c_str()) != 0) {
            _exit(127);
        }
        execvp("node", argv.data());
        _exit(127);
    }
    // While the parent kept its own write end open, read() would never report end of file after
    // the server died.
    close(outputPipe[1]);
    close(inputPipe[0]);
    outputDescriptor = outputPipe[0];
    inputDescriptor = inputPipe[1];

    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    std::string pending;
    char chunk[4096];
    while (true) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew in each round, so output without a ready line does not
        // extend the time-out.
        if (remaining.count() <= 0) {
            failure = "NodeOpcUaServer: no ready line within " + std::to_string(options.startTimeout.count()) +
                      " ms; output:\n" + output();
            return false;
        }
        pollfd descriptor{outputDescriptor, POLLIN, 0};
        const int polled = poll(&descriptor, 1, static_cast<int>(remaining.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            // Nothing came in time or poll failed; the check at the top of the loop decides
            // whether to go on.
            continue;
        }
        const ssize_t count = read(outputDescriptor, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // End of file means that no process holds the write end any more.
        if (count <= 0) {
            failure = "NodeOpcUaServer: the server ended before it was ready; output:\n" + output();
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            collectedOutput.append(chunk, static_cast<size_t>(count));
        }
        // A read can end in the middle of a line. If "REA" comes first and "DY opc.tcp..." next,
        // pending joins them before the line is examined.
        pending.append(chunk, static_cast<size_t>(count));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("READY ", 0) == 0) {
                std::istringstream fields(line.substr(6));
                std::string certificate;
                fields >> url >> certificate;
                certificatePath = certificate;
                serverPort = port;
                // Shared only now, because a server that has reported ready has its key and
                // certificate files in place.
                sharePki(folder / "pki");
                // Keep reading so that a chatty server never blocks on a full pipe.
                drain = std::thread([this] {
                    char buffer[4096];
                    while (!stopping) {
                        pollfd descriptor{outputDescriptor, POLLIN, 0};
                        // The 100 ms limit lets the thread notice stopping even when the pipe
                        // stays silent.
                        if (poll(&descriptor, 1, 100) <= 0) {
                            continue;
                        }
                        const ssize_t n = read(outputDescriptor, buffer, sizeof(buffer));
                        if (n < 0 && errno == EINTR) {
                            continue;
                        }
                        if (n <= 0) {
                            return;
                        }
                        std::lock_guard<std::mutex> lock(outputMutex);
                        collectedOutput.append(buffer, static_cast<size_t>(n));
                    }
                });
                // Text after the ready line that is still in pending is not lost, as
                // collectedOutput already has the whole chunk.
                return true;
            }
        }
    }
}

void NodeOpcUaServer::stop()
{
    // Closing the write end gives the server end of file on its standard input before endChild()
    // deals with the process.
    if (inputDescriptor >= 0) {
        close(inputDescriptor);
        inputDescriptor = -1;
    }
    if (child > 0) {
        endChild(child);
        child = -1;
    }
    // A grandchild may still hold the pipe open, so the drain thread is told to stop.
    stopping = true;
    // The thread reads from outputDescriptor, so it has to be over before the descriptor is closed
    // and its number can be used again.
    if (drain.joinable()) {
        drain.join();
    }
    if (outputDescriptor >= 0) {
        close(outputDescriptor);
        outputDescriptor = -1;
    }
}

void NodeOpcUaServer::kill()
{
    if (child > 0) {
        killChild(child);
        // With child at -1 a later stop() or restart() skips endChild() and only clears away the
        // pipes and the thread.
        child = -1;
    }
}

void NodeOpcUaServer::pause()
{
    // The check matters: kill() with a pid of -1 signals every process the user may signal.
    if (child > 0) {
        ::kill(child, SIGSTOP);
    }
}

void NodeOpcUaServer::resume()
{
    if (child > 0) {
        ::kill(child, SIGCONT);
    }
}

NodeOpcUaServer::~NodeOpcUaServer()
{
    // Comes before the removal, since a running server still uses the PKI folder.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::vector<uint8_t> NodeOpcUaServer::serverCertificate() const
{
    // Read anew on each call; a file that cannot be opened gives an empty vector.
    std::ifstream file(certificatePath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string NodeOpcUaServer::output() const
{
    // Returns a copy made under the lock, because the drain thread may append at the same time.
    std::lock_guard<std::mutex> lock(outputMutex);
    return collectedOutput;
}

} // namespace quarvo::test
