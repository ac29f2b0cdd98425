/*
 * Runs a small blocking HTTPS server on one worker thread. The constructor binds and listens, then
 * the thread loops: accept a connection, copy the current handler, serve one request, accept
 * again. Handler and count are shared with the calling thread, the first under a mutex and the
 * second as an atomic. Destruction stops the I/O context and joins the thread.
 */
#include "TestHttpsServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>

namespace quarvo::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct TestHttpsServer::State
{
    // Must stay declared before the acceptor, which is built from it and has to be destroyed
    // first.
    net::io_context ioc;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::mutex handlerMutex;
    Handler handler;
    bool closeNotify = true;
};

namespace {

void serveOne(TestHttpsServer::Handler handler, ssl::context& context, tcp::socket socket, bool closeNotify,
              std::atomic<std::size_t>& answered)
{
    // A silent client must not hold the server for ever.
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
        // A failed handshake, such as a client rejecting the certificate, leaves the request count
        // unchanged.
        return;
    }
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) {
        return;
    }
    const TestHttpsServer::Reply reply = handler(std::string(request.target()));
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = reply.body;
    response.keep_alive(false);
    // Derives Content-Length from the body, so it has to follow the body assignment.
    response.prepare_payload();
    http::write(stream, response, ec);
    ++answered;
    if (closeNotify) {
        // Without this step the client sees the TCP connection end with no TLS close_notify.
        stream.shutdown(ec);
    }
    stream.next_layer().close(ec);
}

} // namespace

TestHttpsServer::TestHttpsServer(const TestServerCertificate& certificate, Handler handler, bool closeNotify)
    : state(std::make_shared<State>())
{
    state->handler = std::move(handler);
    state->closeNotify = closeNotify;
    state->context.use_certificate_chain(net::buffer(certificate.certificatePem));
    state->context.use_private_key(net::buffer(certificate.privateKeyPem), ssl::context::pem);
    // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.bind(endpoint);
    // Listening starts before the thread does, so clients can connect once the constructor
    // returns; early connections wait in the backlog.
    state->acceptor.listen();
    worker = std::thread([this, state = state] {
        // The handlers refer to this local by reference, which holds because they run only inside
        // run() below.
        std::function<void()> accept;
        accept = [this, state, &accept] {
            state->acceptor.async_accept([this, state, &accept](boost::system::error_code ec, tcp::socket socket) {
                if (ec) {
                    return;
                }
                Handler current;
                {
                    std::lock_guard<std::mutex> lock(state->handlerMutex);
                    // Copying lets the handler run without the lock, so setHandler() need not wait
                    // for a request in progress.
                    current = state->handler;
                }
                serveOne(current, state->context, std::move(socket), state->closeNotify, answered);
                // Accepting again only after serveOne() returns keeps connections strictly one at
                // a time.
                accept();
            });
        };
        accept();
        state->ioc.run();
    });
}

TestHttpsServer::~TestHttpsServer()
{
    net::post(state->ioc, [state = state] {
        boost::system::error_code ec;
        state->acceptor.close(ec);
    });
    state->ioc.stop();
    // Waits for a request still being served, since the worker uses members of this object.
    worker.join();
}

uint16_t TestHttpsServer::port() const
{
    return state->acceptor.local_endpoint().port();
}

std::string TestHttpsServer::url(const std::string& path, const std::string& host) const
{
    // The path is appended unchanged, so it needs its leading slash.
    return "https://" + host + ":" + std::to_string(port()) + path;
}

void TestHttpsServer::setHandler(Handler newHandler)
{
    std::lock_guard<std::mutex> lock(state->handlerMutex);
    state->handler = std::move(newHandler);
}

} // namespace quarvo::test
