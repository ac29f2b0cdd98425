/*
 * Runs openssl s_server as a child process for as long as the object lives. The constructor
 * reserves a port, forks, and polls the port until a connection succeeds; the destructor ends the
 * child with SIGTERM and reaps it.
 */
#include "OpenSslServer.h"

#include "PortReservation.h"
#include "../support/WaitUntil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quarvo::test {

OpenSslServer::OpenSslServer(const std::string& certificateFile, const std::string& keyFile)
{
    // Held until s_server listens: a port another program took meanwhile would be answered by it.
    const PortReservation reservedPort = PortReservation::freePorts(1);
    serverPort = reservedPort.ports().front();
    const std::string accept = "127.0.0.1:" + std::to_string(serverPort);
    std::vector<std::string> arguments{"openssl",       "s_server", "-accept", accept, "-cert",
                                       certificateFile, "-key",     keyFile,   "-www", "-quiet"};
    child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("OpenSslServer: fork failed: ") + std::strerror(errno));
    }
    // If openssl cannot be run, the child exits with 127 and the parent learns of it only through
    // the time-out below.
    if (child == 0) {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execvp("openssl", argv.data());
        ::_exit(127);
    }
    // A constructor that throws gets no destructor call, so the child is killed and reaped here
    // first.
    if (!waitUntil([this] { return acceptsLoopbackConnection(serverPort); }, std::chrono::seconds(20))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        throw std::runtime_error("OpenSslServer: s_server did not accept connections on " + accept);
    }
}

OpenSslServer::~OpenSslServer()
{
    if (child > 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
}

} // namespace quarvo::test
