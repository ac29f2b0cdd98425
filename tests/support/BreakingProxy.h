#pragma once
// A loopback TCP proxy in front of a MariaDB (MySQL protocol) server that breaks one connection in
// the middle of a transaction, as a restarted router or a killed server thread does: once armed,
// the next prepared statement the client executes reaches the server and its answer reaches the
// client, then the connection is reset on the client's side and closed on the server's, so that
// the client finds it gone when it sends its next command. Other connections, and the ones opened
// after, are forwarded untouched.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarvo::test {

class BreakingProxy {
public:
    explicit BreakingProxy(uint16_t serverPort) : serverPort(serverPort)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0) {
            throw std::runtime_error("BreakingProxy: no listening socket");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        proxyPort = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
    }

    ~BreakingProxy()
    {
        stopping = true;
        worker.join();
        for (const auto& pair : pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
        ::close(listener);
    }

    BreakingProxy(const BreakingProxy&) = delete;
    BreakingProxy& operator=(const BreakingProxy&) = delete;

    uint16_t port() const { return proxyPort; }
    // The connection that executes the next prepared statement breaks after its answer.
    void breakAfterNextExecute() { armed = true; }
    // The connections broken so far.
    int broken() const { return brokenCount; }

private:
    // The client's command that executes a prepared statement.
    static constexpr unsigned char executeCommand = 0x17;

    struct Pair {
        int client;
        int server;
        // Where the client's byte stream stands: the bytes of the header read so far, and the bytes
        // of the packet's body still to come.
        unsigned char header[4] = {};
        size_t headerBytes = 0;
        size_t bodyLeft = 0;
        bool commandNext = false;
        // The server's next bytes are the answer after which the connection breaks.
        bool breakAfterAnswer = false;
    };

    static sockaddr_in loopback(uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static bool sendAll(int to, const char* data, ssize_t got)
    {
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t put = ::send(to, data + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            sent += put;
        }
        return true;
    }

    // Follows the packets of the client's stream; notes an execute while armed.
    void watchClientBytes(Pair& pair, const char* data, ssize_t got)
    {
        for (ssize_t at = 0; at < got;) {
            if (pair.bodyLeft > 0) {
                const auto taken = std::min<size_t>(pair.bodyLeft, static_cast<size_t>(got - at));
                if (pair.commandNext && armed && static_cast<unsigned char>(data[at]) == executeCommand) {
                    armed = false;
                    pair.breakAfterAnswer = true;
                }
                pair.commandNext = false;
                pair.bodyLeft -= taken;
                at += static_cast<ssize_t>(taken);
                continue;
            }
            pair.header[pair.headerBytes++] = static_cast<unsigned char>(data[at++]);
            if (pair.headerBytes == 4) {
                pair.bodyLeft = pair.header[0] | (pair.header[1] << 8U) | (pair.header[2] << 16U);
                // A command starts a new exchange with sequence number 0.
                pair.commandNext = pair.header[3] == 0;
                pair.headerBytes = 0;
            }
        }
    }

    // Moves what one side has to the other; false when the pair is done.
    bool forward(Pair& pair, bool fromClient)
    {
        char data[65536];
        const int from = fromClient ? pair.client : pair.server;
        const ssize_t got = ::recv(from, data, sizeof data, 0);
        if (got <= 0) {
            return false;
        }
        if (fromClient) {
            watchClientBytes(pair, data, got);
            return sendAll(pair.server, data, got);
        }
        if (!sendAll(pair.client, data, got)) {
            return false;
        }
        if (pair.breakAfterAnswer) {
            // A reset, not an orderly close: the client's next send fails at once.
            const linger reset{1, 0};
            ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ++brokenCount;
            return false;
        }
        return true;
    }

    void run()
    {
        while (!stopping) {
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            for (const auto& pair : pairs) {
                watched.push_back({pair.client, POLLIN, 0});
                watched.push_back({pair.server, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), 20) <= 0) {
                continue;
            }
            std::vector<Pair> kept;
            for (size_t i = 0; i < pairs.size(); ++i) {
                auto& pair = pairs[i];
                const bool fromClient = (watched[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                const bool fromServer = (watched[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if ((fromClient && !forward(pair, true)) || (fromServer && !forward(pair, false))) {
                    ::close(pair.client);
                    ::close(pair.server);
                } else {
                    kept.push_back(pair);
                }
            }
            pairs.swap(kept);
            if ((watched[0].revents & POLLIN) != 0) {
                accept();
            }
        }
    }

    void accept()
    {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(serverPort);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            return;
        }
        pairs.push_back(Pair{client, server});
    }

    uint16_t serverPort;
    uint16_t proxyPort = 0;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> armed{false};
    std::atomic<int> brokenCount{0};
    // The proxy's thread only, and the destructor after it ended.
    std::vector<Pair> pairs;
    std::thread worker;
};

} // namespace quarvo::test
