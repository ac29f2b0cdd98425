// Twenty servers that cannot be reached, half refusing the connection and half taking it and never
// answering, keep the log short: each line about a server is logged once, and its repeats only
// counted until the summary window ends.

#include "src/collection/CollectionFixture.h"

#include "peers/PortReservation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::PortReservation;

// A loopback port that takes connections (the kernel completes them into the backlog) and never
// reads or writes: an OPC UA server that does not answer the Hello.
class SilentListener {
public:
    SilentListener()
    {
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(descriptor, 64) != 0) {
            throw std::runtime_error("SilentListener: no listening socket");
        }
        socklen_t length = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(descriptor); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port = 0;

private:
    int descriptor = -1;
};

class OpcUaManagerUnreachableServers : public CollectionFixture {};

TEST_F(OpcUaManagerUnreachableServers, TwentyServersWriteAFewLinesEachWithinTheSummaryWindow)
{
    constexpr int refusingServers = 10;
    constexpr int silentServers = 10;
    PortReservation refusing = PortReservation::freePorts(refusingServers);
    std::vector<std::unique_ptr<SilentListener>> silent;
    std::vector<std::string> prefixes;
    for (int i = 0; i < refusingServers + silentServers; ++i) {
        uint16_t port = 0;
        if (i < refusingServers) {
            port = refusing.ports()[static_cast<size_t>(i)];
        } else {
            silent.push_back(std::make_unique<SilentListener>());
            port = silent.back()->port;
        }
        const std::string name = "Line" + std::to_string(i);
        const uint32_t serverId =
            addServer(name, "opc.tcp://127.0.0.1:" + std::to_string(port), R"({"reconnectInterval": 500})");
        addVariables(serverId, values(1));
        prefixes.push_back("Server " + std::to_string(serverId) + "/" + name + ": ");
    }
    // Within the summary window of a minute; a refusing server is tried a dozen times and more.
    collection->setLogSummaryWindow(std::chrono::minutes(10));
    ASSERT_TRUE(collection->run());
    const auto refusedAttempts = [&] { return quarvo::test::linesContaining(log, "not connected"); };
    ASSERT_TRUE(quarvo::test::waitUntil([&] { return refusedAttempts() >= 20; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(8)); // the span whose lines are counted
    collection->stop();

    // A server's attempts fail in a few different ways (refused, timed out), and each way is a
    // line of the console and the log: a few lines, whatever the number of attempts.
    constexpr size_t linesPerServer = 6;
    for (const std::string& prefix : prefixes) {
        std::vector<std::string> about;
        for (const auto& line : log.lines()) {
            if (line.level >= spdlog::level::info && line.text.find(prefix) != std::string::npos) {
                about.push_back(line.text);
            }
        }
        EXPECT_LE(about.size(), linesPerServer) << ::testing::PrintToString(about);
    }
    // The library's own line about a time-out: once per server, however many attempts timed out.
    size_t timeOuts = 0;
    for (const auto& line : log.lines()) {
        timeOuts += line.level == spdlog::level::warn && line.text.rfind("[Transport ", 0) == 0 &&
                            line.text.find("]: Failed to connect within timeout") != std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_LE(timeOuts, prefixes.size());
}

} // namespace
