/*
 * Runs a small HTTP or HTTPS server inside the test process, with all socket work on one I/O
 * thread. An accept coroutine spawns a coroutine for each connection, which reads requests in
 * turn, passes them to answer() and writes back what the handler returned. The test thread and the
 * I/O thread share the handler and the recorded requests under one mutex, while the counters are
 * atomic. The constructor listens before it starts the thread, and the destructor joins the thread
 * before any member goes.
 */
#include "ScriptedHttpPeer.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>

namespace quarvo::test {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a client
// that disconnects is an ordinary branch in the coroutines below.
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);
} // namespace

struct ScriptedHttpPeer::Server {
    // Destroyed after the I/O context, whose pending coroutines hold streams that use it.
    std::unique_ptr<ssl::context> tls;
    asio::io_context io;
    // Declared after the context it is built on, so it is destroyed before it.
    tcp::acceptor acceptor{io};
};

// Compares names without regard to case, as HTTP does, and returns the first match. A missing
// header and an empty one both give an empty string.
std::string ScriptedHttpPeer::Request::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (boost::iequals(key, name)) {
            return value;
        }
    }
    return {};
}

// Returns the first argument of exactly this name, case included. Use hasArgument to tell "?a="
// from a target without "a".
std::string ScriptedHttpPeer::Request::argument(const std::string& name) const
{
    for (const auto& [key, value] : arguments) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

bool ScriptedHttpPeer::Request::hasArgument(const std::string& name) const
{
    for (const auto& [key, value] : arguments) {
        if (key == name) {
            return true;
        }
    }
    return false;
}

// Decodes in one pass, so decoded text is not decoded again: "%2541" gives "%41". An incomplete or
// non-hex escape is copied as it stands: "a%20b+c%2" gives "a b c%2".
std::string ScriptedHttpPeer::percentDecode(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked first because std::stoi would throw on other text or accept a
        // sign or a space. The casts keep negative char values out of std::isxdigit.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (text[i] == '+') {
            decoded += ' ';
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

namespace {

// Serves one connection until the client leaves, a read or write fails, or a reply ends it.
// Returning is what closes the connection, since the caller's stream is destroyed next. No expiry
// is set on the stream, so an idle client keeps its coroutine waiting.
template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream,
                                    const std::function<ScriptedHttpPeer::Reply(ScriptedHttpPeer::Request)>& answer)
{
    // Kept across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each request needs a new one. The limit is raised
        // to 64 MiB because Beast's default for requests is far smaller.
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, noThrow);
        if (readError) {
            co_return;
        }
        auto& message = parser.get();
        ScriptedHttpPeer::Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const auto query = request.target.find('?');
        request.path = ScriptedHttpPeer::percentDecode(request.target.substr(0, query));
        if (query != std::string::npos) {
            std::string rest = request.target.substr(query + 1);
            size_t start = 0;
            // Splits before decoding, so an encoded "&" or "=" stays inside its value. "x=1&&y"
            // gives ("x", "1") and ("y", ""): the empty piece is dropped. After the last piece
            // start becomes rest.size() + 1, which ends the loop.
            while (start <= rest.size()) {
                auto end = rest.find('&', start);
                if (end == std::string::npos) {
                    end = rest.size();
                }
                const std::string piece = rest.substr(start, end - start);
                if (!piece.empty()) {
                    const auto equals = piece.find('=');
                    request.arguments.emplace_back(ScriptedHttpPeer::percentDecode(piece.substr(0, equals)),
                                                   equals == std::string::npos
                                                       ? std::string()
                                                       : ScriptedHttpPeer::percentDecode(piece.substr(equals + 1)));
                }
                start = end + 1;
            }
        }
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();
        const bool clientKeepAlive = message.keep_alive();
        const unsigned version = message.version();

        // The handler runs on the I/O thread, so one that blocks holds up every other connection
        // too. Reply::delay does not, as the timer suspends just this coroutine.
        const ScriptedHttpPeer::Reply reply = answer(std::move(request));
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(reply.delay);
            co_await timer.async_wait(noThrow);
        }
        if (reply.closeWithoutReply) {
            co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
        // insert adds a field even when the name is already there, so a handler can send the same
        // header several times.
        for (const auto& [name, value] : reply.headers) {
            response.insert(name, value);
        }
        // These statuses carry no body by definition.
        if (reply.status >= 200 && reply.status != 204 && reply.status != 304) {
            response.body() = reply.body;
        }
        response.keep_alive(clientKeepAlive && reply.keepAlive);
        // Sets the length header from the body, so it has to follow the assignment above.
        response.prepare_payload();
        auto [writeError, writeBytes] = co_await http::async_write(stream, response, noThrow);
        if (writeError || !response.keep_alive()) {
            co_return;
        }
    }
}

} // namespace

// Any failure to load the certificate or to bind throws here, before a thread exists that would
// need joining.
ScriptedHttpPeer::ScriptedHttpPeer(Handler handler_, std::optional<Tls> tls)
    : server(std::make_unique<Server>()), secure(tls.has_value()), handler(std::move(handler_))
{
    if (tls) {
        server->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        server->tls->use_certificate_chain(asio::buffer(tls->certificateChainPem));
        server->tls->use_private_key(asio::buffer(tls->privateKeyPem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server->acceptor.open(endpoint.protocol());
    server->acceptor.set_option(tcp::acceptor::reuse_address(true));
    server->acceptor.bind(endpoint);
    // From here the system queues connections, so a client may connect as soon as the constructor
    // returns, even if the thread has not run yet. Port 0 above lets the system pick a free port,
    // which is read back below.
    server->acceptor.listen();
    boundPort = server->acceptor.local_endpoint().port();

    const std::function<Reply(Request)> answerFunction = [this](Request request) { return answer(std::move(request)); };
    asio::co_spawn(
        server->io,
        [this, answerFunction]() -> asio::awaitable<void> {
            for (;;) {
                auto [error, socket] = co_await server->acceptor.async_accept(noThrow);
                if (error) {
                    co_return;
                }
                // Counted before the TLS handshake, so a client that fails it appears in both
                // counters.
                ++accepted;
                // co_spawn keeps the lambda, and with it the socket and answerFunction, until the
                // coroutine ends; serveRequests holds just references.
                asio::co_spawn(
                    server->io,
                    [this, answerFunction, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                        if (!server->tls) {
                            beast::tcp_stream stream(std::move(socket));
                            co_await serveRequests(stream, answerFunction);
                            co_return;
                        }
                        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *server->tls);
                        auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, noThrow);
                        if (handshakeError) {
                            ++handshakeFailures;
                            co_return;
                        }
                        co_await serveRequests(stream, answerFunction);
                    },
                    asio::detached);
            }
        },
        asio::detached);
    // Started last, when the port, the acceptor and the first coroutine are in place.
    thread = std::thread([this]() { server->io.run(); });
}

// stop() makes run() return without waiting for open connections, though a handler that is running
// finishes first. Suspended coroutines are destroyed later, with the context.
ScriptedHttpPeer::~ScriptedHttpPeer()
{
    server->io.stop();
    thread.join();
}

std::string ScriptedHttpPeer::url() const
{
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(boundPort);
}

// Takes effect from the next request; one already being answered goes on with its copy of the old
// handler.
void ScriptedHttpPeer::setHandler(Handler handler_)
{
    std::lock_guard lock(mutex);
    handler = std::move(handler_);
}

std::vector<ScriptedHttpPeer::Request> ScriptedHttpPeer::requests() const
{
    std::lock_guard lock(mutex);
    return recorded;
}

size_t ScriptedHttpPeer::numberOfRequests() const
{
    std::lock_guard lock(mutex);
    return recorded.size();
}

// Records the request before the handler runs, so the handler already finds it in requests().
// Without a handler the answer is 404.
ScriptedHttpPeer::Reply ScriptedHttpPeer::answer(Request request)
{
    Handler current;
    {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        // Copied so that it can be called without the lock: a handler may then call setHandler()
        // or requests(), which would otherwise deadlock on this mutex.
        current = handler;
    }
    if (current) {
        return current(request);
    }
    Reply missing;
    missing.status = 404;
    return missing;
}

} // namespace quarvo::test
