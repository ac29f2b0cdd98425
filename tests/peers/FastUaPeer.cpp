/*
 * Runs the peer program as a child process and follows it through one pipe that carries both its
 * standard output and its error output. The start reads that pipe itself until a ready line has
 * given the endpoint address, then hands it to a background thread; both feed the same line
 * parser, which updates the counters. Stopping ends the child, joins the thread and closes the
 * pipe, in that order, and a restart is a stop and a start on the port held since construction.
 * The collected text is shared between threads under a mutex.
 */
#include "FastUaPeer.h"
#include "ChildProcessEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quarvo::test {

std::filesystem::path FastUaPeer::defaultProgram()
{
#ifdef QUARVO_FAST_UA_PEER
    return QUARVO_FAST_UA_PEER;
#else
    // A relative name, looked up in the working directory: neither the constructor's check nor
    // execv() searches PATH.
    return "fast_ua_peer";
#endif
}

FastUaPeer::FastUaPeer(Options startOptions) : options(std::move(startOptions))
{
    // Checked here because a failed exec in the child would show only as a peer that ended before
    // it was ready.
    if (!std::filesystem::exists(options.program)) {
        throw std::runtime_error("FastUaPeer: program not found: " + options.program.string());
    }
    if (options.port != 0) {
        reservedPort.hold({options.port});
        peerPort = options.port;
    } else {
        reservedPort = PortReservation::freePorts(1);
        peerPort = reservedPort.ports().front();
    }
    // When this throws, the destructor does not run, so start() cleans up the child and the pipe
    // itself before it throws.
    start();
}

FastUaPeer::~FastUaPeer() { stop(); }

void FastUaPeer::start()
{
    stopping = false;
    int outputPipe[2];
    // Close-on-exec keeps other programs started meanwhile from inheriting the write end, which
    // would hold off the end of file after the peer has gone. The copies that dup2() makes lose
    // the flag, so the peer keeps its output.
    if (pipe2(outputPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("FastUaPeer: pipe failed: ") + std::strerror(errno));
    }
    // Fractional milliseconds, so that short periods survive: 250 microseconds become 0.25 and are
    // passed as "0.250000".
    const auto period = std::chrono::duration<double, std::milli>(options.period).count();
    std::vector<std::string> arguments = {
        options.program.string(),          "--port",      std::to_string(peerPort), "--variables",
        std::to_string(options.variables), "--period-ms", std::to_string(period)};
    // The pointers refer to the strings in `arguments`, which must stay unchanged until execv().
    // All of this is built before the fork, as the child should not allocate memory when other
    // threads may have held the heap's lock.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    child = fork();
    if (child < 0) {
        close(outputPipe[0]);
        close(outputPipe[1]);
        throw std::runtime_error(std::string("FastUaPeer: fork failed: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The peer must not outlive a test program that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come; a changed
        // parent id reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(outputPipe[1], STDOUT_FILENO);
        dup2(outputPipe[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end, read() could not report the end of the peer's output.
    close(outputPipe[1]);
    outputDescriptor = outputPipe[0];

    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    char chunk[4096];
    while (url.empty()) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            const std::string failure = "FastUaPeer: no ready line within " +
                                        std::to_string(options.startTimeout.count()) + " ms; output:\n" + output();
            stop();
            throw std::runtime_error(failure);
        }
        pollfd descriptor{outputDescriptor, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check above.
        if (poll(&descriptor, 1, static_cast<int>(remaining.count())) <= 0) {
            continue;
        }
        const ssize_t count = read(outputDescriptor, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const std::string failure = "FastUaPeer: the peer ended before it was ready; output:\n" + output();
            stop();
            throw std::runtime_error(failure);
        }
        readOutput(std::string(chunk, static_cast<size_t>(count)));
    }
    // Keep reading: the peer reports what it sent, and must never block on a full pipe.
    drain = std::thread([this] {
        char buffer[4096];
        while (!stopping) {
            pollfd descriptor{outputDescriptor, POLLIN, 0};
            // The timeout bounds how long stop() waits in join(): the flag is looked at again
            // after at most about 100 ms without output.
            if (poll(&descriptor, 1, 100) <= 0) {
                continue;
            }
            const ssize_t count = read(outputDescriptor, buffer, sizeof(buffer));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return;
            }
            readOutput(std::string(buffer, static_cast<size_t>(count)));
        }
    });
}

void FastUaPeer::readOutput(const std::string& text)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    collectedOutput += text;
    partialLine += text;
    size_t end;
    // A read may end inside a line, so "VAL" waits in partialLine until "UES ..." and its newline
    // arrive.
    while ((end = partialLine.find('\n')) != std::string::npos) {
        const std::string line = partialLine.substr(0, end);
        partialLine.erase(0, end + 1);
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "READY") {
            fields >> url;
        } else if (word == "VALUES") {
            uint64_t values = 0;
            uint32_t sessions = 0;
            uint64_t publishes = 0;
            uint64_t replaced = 0;
            // Labels are skipped by position, not checked: "VALUES 5000 a 2 b 40 c 3" gives 5000
            // values, 2 sessions and 3 replaced. The publish count is read only to get past it.
            fields >> values >> word >> sessions >> word >> publishes >> word >> replaced;
            reportedValues = values;
            reportedSessions = sessions;
            reportedReplaced = replaced;
        }
    }
    // A long run reports once a second: keep the output of its start and its last lines.
    if (collectedOutput.size() > (1u << 20)) {
        // Above 1,048,576 bytes the text is cut to its last 524,288, so the erase is not repeated
        // at each read.
        collectedOutput.erase(0, collectedOutput.size() - (1u << 19));
    }
}

void FastUaPeer::stop()
{
    // The child goes first, while the thread still empties the pipe it may be writing to. The
    // descriptor is closed only after the join because the thread uses it until then. Each step
    // checks its own state, so a second call, or one after kill(), does only what is left.
    if (child > 0) {
        endChild(child);
        child = -1;
    }
    stopping = true;
    if (drain.joinable()) {
        drain.join();
    }
    if (outputDescriptor >= 0) {
        close(outputDescriptor);
        outputDescriptor = -1;
    }
}

void FastUaPeer::restart()
{
    stop();
    // start() waits for this to be filled; with the old address left in, it would return before
    // the new peer listens.
    url.clear();
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        // A killed peer can leave half a line, which would otherwise be glued to the front of the
        // new READY line and hide it.
        partialLine.clear();
    }
    reportedValues = 0;
    reportedSessions = 0;
    start();
}

void FastUaPeer::kill()
{
    if (child > 0) {
        killChild(child);
        // Once reaped, the id may be given to another process, so it must not be signalled again.
        // The thread and the descriptor are left to stop().
        child = -1;
    }
}

std::string FastUaPeer::output() const
{
    std::lock_guard<std::mutex> lock(outputMutex);
    return collectedOutput;
}

} // namespace quarvo::test
