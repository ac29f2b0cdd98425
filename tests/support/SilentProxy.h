#pragma once
// A loopback TCP proxy that forwards every connection to a server until it is told to go silent:
// then it takes and forwards nothing, as a path that drops packets without a reset (a firewall,
// NAT) does, while the kernel still takes the connections and data. Told to speak again, it
// forwards what waited and takes the connections that queued meanwhile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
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
        ::close(listener);
    }

    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    uint16_t port() const { return proxyPort; }
    void silence() { silent = true; }
    void speak() { silent = false; }

private:
    struct Pair {
        int client;
        int server;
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
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t put = ::send(to, data + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (put <= 0) {
                return false;
            }
            sent += put;
        }
        return true;
    }

    void run()
    {
        while (!stopping) {
            if (silent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            for (const auto& pair : pairs) {
                watched.push_back({pair.client, POLLIN, 0});
                watched.push_back({pair.server, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), 20) <= 0 || silent) {
                continue;
            }
            std::vector<Pair> kept;
            for (size_t i = 0; i < pairs.size(); ++i) {
                const auto& pair = pairs[i];
                const bool fromClient = (watched[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                const bool fromServer = (watched[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                if ((fromClient && !forward(pair.client, pair.server)) ||
                    (fromServer && !forward(pair.server, pair.client))) {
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
        pairs.push_back({client, server});
    }

    uint16_t serverPort;
    uint16_t proxyPort = 0;
    int listener = -1;
    std::atomic<bool> silent{false};
    std::atomic<bool> stopping{false};
    // The proxy's thread only, and the destructor after it ended.
    std::vector<Pair> pairs;
    std::thread worker;
};

} // namespace quarvo::test
