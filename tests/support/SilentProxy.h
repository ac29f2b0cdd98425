#pragma once
// A loopback TCP proxy that forwards every connection to a server until it is told to go silent:
// then it takes and forwards nothing, as a path that drops packets without a reset (a firewall,
// NAT) does, while the kernel still takes the connections and data. Told to speak again, it
// forwards what waited and takes the connections that queued meanwhile.
//
// It can also lose a SQL client's COMMIT on the way, one at a time: the server performs it but its
// answer never reaches the client (the connection breaks after the server committed), or the
// server never gets it and keeps the transaction open until told (the connection breaks before).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarvo::test {

class SilentProxy {
public:
    explicit SilentProxy(uint16_t serverPort) : serverPort(serverPort)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0) {
            throw std::runtime_error("SilentProxy: no listening socket");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        proxyPort = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
    }

    ~SilentProxy()
    {
        stopping = true;
        worker.join();
        for (const auto& pair : pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
        for (const int server : heldServers) {
            ::close(server);
        }
        ::close(listener);
    }

    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    uint16_t port() const { return proxyPort; }
    void silence() { silent = true; }
    void speak() { silent = false; }
    // The clients' bytes reach the server at no more than this many a second, all connections
    // together (0: as they come), as a server too slow to take them would take them.
    void limitClientBytesPerSecond(size_t rate) { clientRate = rate; }

    // What becomes of the next COMMIT (a client message with that text) sent on a connection
    // whose client sent `marker` (empty: anything) since.
    enum class Commit {
        // The server gets and performs it; its answer, and all it sends after, never reach the
        // client.
        AnswerWithheld,
        // The server never gets it, nor anything the client sends after it; the server's side of
        // the connection stays open after the client left, its transaction in progress, until
        // releaseHeldServers.
        Swallowed,
    };
    void loseNextCommit(Commit what, const std::string& marker)
    {
        commitMarker = marker;
        lost = what;
        armed = true;
    }
    // The COMMITs lost so far.
    int lostCommits() const { return lostCount; }
    // Closes the server sides kept open for swallowed COMMITs: the server ends those transactions.
    void releaseHeldServers() { releaseHeld = true; }

private:
    struct Pair {
        int client;
        int server;
        bool sawMarker = false;
        // The server's bytes stay where they are (AnswerWithheld).
        bool serverIgnored = false;
        // The client's bytes are dropped and the server side kept (Swallowed).
        bool clientDropped = false;
    };

    static sockaddr_in loopback(uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Moves what one side has to the other; false when that side closed or failed.
    static bool forward(int from, int to)
    {
        char data[65536];
        const ssize_t got = ::recv(from, data, sizeof data, 0);
        if (got <= 0) {
            return false;
        }
        return sendAll(to, data, got);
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

    // The client's bytes, with a lost COMMIT as it was asked for; false when the client closed or
    // failed.
    bool forwardFromClient(Pair& pair)
    {
        char data[65536];
        const ssize_t got = ::recv(pair.client, data, sizeof data, 0);
        if (got <= 0) {
            return false;
        }
        if (pair.clientDropped) {
            return true;
        }
        const std::string_view text(data, static_cast<size_t>(got));
        if (armed && !pair.sawMarker && text.find(commitMarker) != std::string_view::npos) {
            pair.sawMarker = true;
        }
        if (armed && pair.sawMarker && text.find("COMMIT") != std::string_view::npos) {
            armed = false;
            ++lostCount;
            if (lost == Commit::Swallowed) {
                pair.clientDropped = true;
                return true;
            }
            pair.serverIgnored = true;
        }
        if (const size_t rate = clientRate; rate != 0) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int64_t>(got) * 1000000 / static_cast<int64_t>(rate)));
        }
        return sendAll(pair.server, data, got);
    }

    // A client gone: its server side goes too, unless it holds a swallowed COMMIT's transaction.
    void closePair(const Pair& pair)
    {
        ::close(pair.client);
        if (pair.clientDropped) {
            heldServers.push_back(pair.server);
        } else {
            ::close(pair.server);
        }
    }

    void run()
    {
        while (!stopping) {
            if (releaseHeld.exchange(false)) {
                for (const int server : heldServers) {
                    ::close(server);
                }
                heldServers.clear();
            }
            if (silent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            for (const auto& pair : pairs) {
                watched.push_back({pair.client, POLLIN, 0});
                // A negative descriptor is left out of the poll.
                watched.push_back({pair.serverIgnored ? -1 : pair.server, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), 20) <= 0 || silent) {
                continue;
            }
            std::vector<Pair> kept;
            for (size_t i = 0; i < pairs.size(); ++i) {
                auto& pair = pairs[i];
                const bool fromClient = (watched[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                const bool fromServer = (watched[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if ((fromClient && !forwardFromClient(pair)) || (fromServer && !forward(pair.server, pair.client))) {
                    closePair(pair);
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
        pairs.push_back({client, server});
    }

    uint16_t serverPort;
    uint16_t proxyPort = 0;
    int listener = -1;
    std::atomic<bool> silent{false};
    std::atomic<bool> stopping{false};
    std::atomic<size_t> clientRate{0};
    // Set by loseNextCommit (the marker before `armed`), cleared by the proxy's thread.
    std::string commitMarker;
    std::atomic<Commit> lost{Commit::AnswerWithheld};
    std::atomic<bool> armed{false};
    std::atomic<int> lostCount{0};
    std::atomic<bool> releaseHeld{false};
    // The proxy's thread only, and the destructor after it ended.
    std::vector<Pair> pairs;
    std::vector<int> heldServers;
    std::thread worker;
};

} // namespace quarvo::test
