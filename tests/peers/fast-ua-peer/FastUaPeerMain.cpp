// A fast OPC UA server for load tests and benchmarks, written with the library's own encoders.
// It serves the policy None only, anonymous sessions, Read of its variables and of the few
// standard nodes a client reads on connect, and subscriptions whose monitored items all get a new
// Double every period (the sampling), queued up to the items' queue size and sent every publishing
// interval. Each connection runs on its own thread.
//
//   fast_ua_peer --port P --variables N --period-ms T
//
// Prints "READY opc.tcp://127.0.0.1:<port>" once it listens, then once a second, while anything
// changed, "VALUES <sent in total> SESSIONS <open> PUBLISHES <answered in total>". Ends on SIGTERM
// or SIGINT.

#include "FastUaConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using quarvo::test::fastpeer::FastUaConnection;
using quarvo::test::fastpeer::PeerCounters;
using quarvo::test::fastpeer::PeerSettings;

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--port P] [--variables N] [--period-ms T]\n", program);
    return 2;
}

bool parseArguments(int argc, char** argv, PeerSettings& settings)
{
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string name = argv[index];
        char* end = nullptr;
        const double value = std::strtod(argv[index + 1], &end);
        if (end == argv[index + 1] || *end != '\0' || value < 0) {
            return false;
        }
        if (name == "--port" && value <= 65535) {
            settings.port = static_cast<uint16_t>(value);
        } else if (name == "--variables" && value >= 1 && value <= 10000000) {
            settings.variables = static_cast<uint32_t>(value);
        } else if (name == "--period-ms" && value >= 0.1) {
            settings.period = std::chrono::microseconds(static_cast<int64_t>(value * 1000));
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv)
{
    PeerSettings settings;
    if (!parseArguments(argc, argv, settings)) {
        return usage(argv[0]);
    }
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(settings.port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", settings.port, std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    settings.port = ntohs(address.sin_port);
    settings.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(settings.port);
    std::printf("READY %s\n", settings.endpointUrl.c_str());
    std::fflush(stdout);

    PeerCounters counters;
    uint32_t connections = 0;
    uint64_t reportedValues = ~uint64_t{0};
    uint32_t reportedSessions = ~uint32_t{0};
    auto nextReport = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (true) {
        pollfd waiting{listener, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 200);
        if (ready > 0 && (waiting.revents & POLLIN) != 0) {
            const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket >= 0) {
                setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                const uint32_t number = ++connections;
                std::thread([socket, number, &settings, &counters] {
                    FastUaConnection connection(socket, number, settings, counters);
                    connection.run();
                }).detach();
            }
        }
        if (std::chrono::steady_clock::now() >= nextReport) {
            nextReport += std::chrono::seconds(1);
            const uint64_t values = counters.valuesSent;
            const uint32_t sessions = counters.sessions;
            if (values != reportedValues || sessions != reportedSessions) {
                reportedValues = values;
                reportedSessions = sessions;
                std::printf("VALUES %llu SESSIONS %u PUBLISHES %llu REPLACED %llu\n",
                            static_cast<unsigned long long>(values), sessions,
                            static_cast<unsigned long long>(counters.publishesAnswered.load()),
                            static_cast<unsigned long long>(counters.valuesReplaced.load()));
                std::fflush(stdout);
            }
        }
    }
}
