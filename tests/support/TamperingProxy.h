#pragma once
// A loopback TCP proxy for one UA TCP connection that can flip one byte in the body of the next
// MSG chunk the server sends to the client, to see how the client takes a chunk changed on the way.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::test {

class TamperingProxy {
public:
    explicit TamperingProxy(uint16_t serverPort)
        : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), client(io),
          server(io)
    {
        proxyPort = acceptor.local_endpoint().port();
        worker = std::thread([this, serverPort] { run(serverPort); });
    }

    ~TamperingProxy()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (!accepted) {
            // Wakes the accept of a proxy nobody connected to.
            boost::asio::io_context wake;
            boost::asio::ip::tcp::socket knock(wake);
            boost::system::error_code ignored;
            knock.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), proxyPort), ignored);
        }
        shutdownBoth();
        if (worker.joinable()) {
            worker.join();
        }
    }

    std::string endpointUrl() const { return "opc.tcp://127.0.0.1:" + std::to_string(proxyPort); }

    // The next MSG chunk from the server gets one byte of its body flipped.
    void tamperWithNextMessageChunk() { armed = true; }

    // True once the client has closed its connection to the proxy before the time-out.
    bool waitForClientClose(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return condition.wait_for(lock, timeout, [this] { return clientClosed; });
    }

    bool tampered() const { return chunkTampered; }

private:
    void run(uint16_t serverPort)
    {
        boost::system::error_code ec;
        acceptor.accept(client, ec);
        accepted = true;
        if (ec) {
            return;
        }
        server.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), serverPort), ec);
        {
            std::lock_guard lock(mutex);
            if (ec || stopping) {
                shutdownBoth();
                return;
            }
        }
        std::thread upstream([this] {
            std::vector<uint8_t> data(65536);
            boost::system::error_code error;
            for (;;) {
                const std::size_t n = client.read_some(boost::asio::buffer(data), error);
                if (error) {
                    break;
                }
                boost::asio::write(server, boost::asio::buffer(data.data(), n), error);
                if (error) {
                    break;
                }
            }
            {
                std::lock_guard lock(mutex);
                clientClosed = true;
            }
            condition.notify_all();
            boost::system::error_code ignored;
            server.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        });
        for (;;) {
            std::vector<uint8_t> chunk(8);
            if (boost::asio::read(server, boost::asio::buffer(chunk), ec) != 8 || ec) {
                break;
            }
            uint32_t size = 0;
            std::memcpy(&size, chunk.data() + 4, 4);
            if (size < 8 || size > (1u << 24)) {
                break;
            }
            chunk.resize(size);
            if (boost::asio::read(server, boost::asio::buffer(chunk.data() + 8, size - 8), ec) != size - 8 || ec) {
                break;
            }
            // The middle of the body lies past the security and sequence headers, in what the
            // signature covers and, under encryption, in the encrypted blocks.
            if (std::memcmp(chunk.data(), "MSG", 3) == 0 && armed.exchange(false)) {
                chunk[8 + (size - 8) / 2] ^= 0x01;
                chunkTampered = true;
            }
            boost::asio::write(client, boost::asio::buffer(chunk), ec);
            if (ec) {
                break;
            }
        }
        boost::system::error_code ignored;
        client.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        upstream.join();
    }

    void shutdownBoth()
    {
        boost::system::error_code ignored;
        client.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        server.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket server;
    uint16_t proxyPort = 0;
    std::atomic<bool> armed{false};
    std::atomic<bool> chunkTampered{false};
    std::mutex mutex;
    std::condition_variable condition;
    bool clientClosed = false;
    bool stopping = false;
    std::atomic<bool> accepted{false};
    std::thread worker;
};

} // namespace quarvo::test
