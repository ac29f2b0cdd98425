/*
 * Performs one HTTPS GET by running a chain of asynchronous steps to its end on the caller's
 * thread. callGetRequest sets up an io_context and TLS context of its own, calls run() to start
 * the chain and then drives it with ioc.run(). The handlers pass control along: lookup, connect,
 * handshake, write, read, shutdown. A failure before the read starts no further step, so ioc.run()
 * runs out of work and returns. The outcome stays in res_ and complete, which callGetRequest reads
 * only after that.
 */
#include "http/HttpsClient.h"

#include "core/NamedLogger.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <sstream>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Connection, handshake, request and reply together.
constexpr std::chrono::seconds exchangeTimeout{30};

} // namespace

void load_root_certificates(ssl::context& ctx, boost::system::error_code& ec, const std::string& pemCertificates)
{
    ctx.set_default_verify_paths(ec);
    // An empty text is the default and counts as success, so it never reaches the PEM parser.
    if (ec || pemCertificates.empty()) {
        return;
    }
    ctx.add_certificate_authority(net::buffer(pemCertificates.data(), pemCertificates.size()), ec);
}

void load_root_certificates(ssl::context& ctx, const std::string& pemCertificates)
{
    boost::system::error_code ec;
    load_root_certificates(ctx, ec, pemCertificates);
    if (ec) {
        throw boost::system::system_error{ec};
    }
}

// Only logs. Handlers that return through it end the chain, because no new operation is started.
void HttpsClient::fail(boost::system::error_code ec, const char* what)
{
    TEV::kzl::namedLogger("app")->trace("Http: processing request {} failed: {}", what, ec.message());
}

http::status HttpsClient::callGetRequest(const std::string& host, const std::string& port, const std::string& target,
                                         std::string& responseBody, bool verifyPeer,
                                         const std::string& extraRootCertificates)
{
    const int version = 11;
    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    if (verifyPeer) {
        boost::system::error_code ec;
        load_root_certificates(ctx, ec, extraRootCertificates);
        if (ec) {
            fail(ec, "load_root_certificates");
            responseBody.clear();
            return http::status::unknown;
        }
        ctx.set_verify_mode(ssl::verify_peer);
    } else {
        TEV::kzl::namedLogger("app")->warn("HttpsClient: the certificate of {}:{} is not verified.", host, port);
        ctx.set_verify_mode(ssl::verify_none);
    }
    // run() uses shared_from_this(), so the client must already be owned by a shared_ptr. Being
    // declared after ioc and ctx, it also releases its hold before they are destroyed.
    auto client = std::make_shared<HttpsClient>(ioc, ctx);
    client->run(host.c_str(), port.c_str(), target.c_str(), version, verifyPeer);
    ioc.run();

    const auto response = client->getResponse();
    // A response object alone proves nothing: a default one already says 200, so after a refused
    // connection res_ holds 200 while complete is false, and the caller gets `unknown`. The
    // not_found case lets through the 404 that on_resolve prepares, which never sets complete.
    if (response && (client->succeeded() || response->result() == http::status::not_found)) {
        responseBody = response->body();
        return response->result();
    }
    responseBody.clear();
    return http::status::unknown;
}

HttpsClient::HttpsClient(net::io_context& ioc, ssl::context& ctx)
    : resolver_(net::make_strand(ioc)), stream_(net::make_strand(ioc), ctx)
{}

void HttpsClient::run(const char* host, const char* port, const char* target, int requestVersion, bool verifyPeer)
{
    version = requestVersion;
    // The server name travels in the first handshake message, so it is set before anything starts.
    // On failure no work is queued: ioc.run() returns at once, res_ is still null and the caller
    // gets `unknown`.
    if (!SSL_set_tlsext_host_name(stream_.native_handle(), host)) {
        const beast::error_code ec{static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
        TEV::kzl::namedLogger("app")->error("SSL_set_tlsext_host_name failed with error [{}]", ec.message());
        return;
    }
    if (verifyPeer) {
        // verify_peer by itself only checks the chain up to a trusted authority; this callback
        // also requires the certificate to match the host.
        stream_.set_verify_callback(ssl::host_name_verification(host));
    }
    req_.version(version);
    req_.method(http::verb::get);
    req_.target(target);
    req_.set(http::field::cache_control, "no-cache");
    req_.set(http::field::accept, "*/*");
    req_.set(http::field::user_agent, "Tevlon-pelvex");
    req_.set(http::field::connection, "close");
    req_.set(http::field::host, std::string(host) + ":" + port);
    resolver_.async_resolve(host, port, beast::bind_front_handler(&HttpsClient::on_resolve, shared_from_this()));
}

void HttpsClient::on_resolve(beast::error_code ec, tcp::resolver::results_type results)
{
    if (ec) {
        // This reply is made locally; no server sent it.
        res_ = std::make_shared<Response>(http::status::not_found, version, "Could not resolve host");
        return fail(ec, "resolve");
    }
    res_ = std::make_shared<Response>();
    // The deadline counts from this call and covers connect and handshake. on_handshake restarts
    // it for write and read, and on_read for the shutdown, so these three phases can take up to 3
    // x 30 = 90 seconds.
    beast::get_lowest_layer(stream_).expires_after(exchangeTimeout);
    beast::get_lowest_layer(stream_).async_connect(
        results, beast::bind_front_handler(&HttpsClient::on_connect, shared_from_this()));
}

void HttpsClient::on_connect(beast::error_code ec, tcp::resolver::results_type::endpoint_type)
{
    if (ec) {
        return fail(ec, "connect");
    }
    // The request goes out in small writes; without this each waits for the server's delayed
    // acknowledgement of the one before.
    beast::error_code optionError;
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), optionError);
    stream_.async_handshake(ssl::stream_base::client,
                            beast::bind_front_handler(&HttpsClient::on_handshake, shared_from_this()));
}

void HttpsClient::on_handshake(beast::error_code ec)
{
    if (ec) {
        return fail(ec, "handshake");
    }
    beast::get_lowest_layer(stream_).expires_after(exchangeTimeout);
    http::async_write(stream_, req_, beast::bind_front_handler(&HttpsClient::on_write, shared_from_this()));
}

void HttpsClient::on_write(beast::error_code ec, std::size_t)
{
    if (ec) {
        return fail(ec, "write");
    }
    http::async_read(stream_, buffer_, *res_, beast::bind_front_handler(&HttpsClient::on_read, shared_from_this()));
}

void HttpsClient::on_read(beast::error_code ec, std::size_t)
{
    // Logged before ec is examined, so a partial reply shows up in the trace too.
    std::ostringstream text;
    text << *res_;
    TEV::kzl::namedLogger("app")->trace("HttpsClient: Received message {}", text.str());
    if (ec) {
        // What arrived is not a complete reply: not a success, whatever the parser has so far.
        fail(ec, "read");
    } else {
        complete = true;
    }
    beast::get_lowest_layer(stream_).expires_after(exchangeTimeout);
    stream_.async_shutdown(beast::bind_front_handler(&HttpsClient::on_shutdown, shared_from_this()));
}

// Leaves complete as on_read set it: a failed shutdown is logged but does not spoil a reply that
// was fully read.
void HttpsClient::on_shutdown(beast::error_code ec)
{
    // Many servers close the connection without a TLS close notification after their reply; our
    // own notification may then meet a socket the peer has already closed.
    if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
        ec == net::error::broken_pipe) {
        ec = {};
    }
    if (ec) {
        fail(ec, "shutdown");
    }
}
