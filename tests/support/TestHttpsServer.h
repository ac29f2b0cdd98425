#pragma once
// A small HTTPS server on a free loopback port: answers each request with what its handler returns
// for the request target, one connection at a time, and counts the requests it answered.
#include "TestTlsCertificates.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quarvo::test {

class TestHttpsServer
{
public:
    struct Reply
    {
        unsigned status = 200;
        std::string body;
    };
    using Handler = std::function<Reply(const std::string& target)>;

    // `closeNotify` false closes the connection after the reply without a TLS close notification.
    TestHttpsServer(const TestServerCertificate& certificate, Handler handler, bool closeNotify = true);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    uint16_t port() const;
    // "https://<host>:<port><path>"
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    // Requests read and answered so far.
    std::size_t requests() const { return answered.load(); }
    // Replaces the handler for the following requests.
    void setHandler(Handler newHandler);

private:
    struct State;
    std::shared_ptr<State> state;
    std::thread worker;
    std::atomic<std::size_t> answered{0};
};

} // namespace quarvo::test
