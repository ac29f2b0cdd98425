/*
 * A blocking HTTP/1.1 client that keeps one connection open between requests. execute() parses the
 * URL, reuses or opens the connection, writes the request and reads the reply, and turns a status
 * of 300 or more into an exception. Each network step is started as an asynchronous operation and
 * then driven to its end by Connection::run() on the calling thread, which is how timeouts and the
 * cancel flag take effect. The handlers write into locals of the method that started them, so
 * run() must not return before they have run. Nothing here locks, so one client serves one request
 * at a time.
 */
#include "core/RestClient.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace TEV::kzl {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

// The exception of a network failure. Boost's error codes carry the source location where the
// library set them, and system_error::what() would show it (a path into Boost's headers and a
// function signature) in every status text built from it: the code is thrown without it.
system_error networkFailure(const error_code& error, const std::string& what)
{
    return system_error(error_code(error.value(), error.category()), what);
}

struct Target {
    bool secure = false;
    std::string host;
    std::string port;
    // The Host header: the URL's authority as written.
    std::string authority;
    std::string path;

    std::string endpointKey() const { return (secure ? "https://" : "http://") + host + ":" + port; }
};

Target parseUrl(const std::string& url)
{
    Target target;
    std::string rest;
    if (boost::istarts_with(url, "http://")) {
        rest = url.substr(7);
    } else if (boost::istarts_with(url, "https://")) {
        target.secure = true;
        rest = url.substr(8);
    } else {
        throw std::invalid_argument("Unsupported URL [" + url + "]: it must begin with http:// or https://");
    }
    const auto authorityEnd = rest.find_first_of("/?#");
    target.authority = rest.substr(0, authorityEnd);
    target.path = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (target.path.front() != '/') {
        target.path.insert(0, "/");
    }
    if (const auto fragment = target.path.find('#'); fragment != std::string::npos) {
        target.path.erase(fragment);
    }
    if (target.authority.empty() || target.authority.find('@') != std::string::npos) {
        throw std::invalid_argument("Unsupported URL [" + url + "]: it needs a host and no credentials");
    }

    std::string portText;
    if (target.authority.front() == '[') {
        const auto close = target.authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("Unsupported URL [" + url + "]: unterminated IPv6 address");
        }
        target.host = target.authority.substr(1, close - 1);
        if (close + 1 < target.authority.size()) {
            if (target.authority[close + 1] != ':') {
                throw std::invalid_argument("Unsupported URL [" + url + "]: bad port");
            }
            portText = target.authority.substr(close + 2);
        }
    } else {
        // Without a colon, rfind gives npos and substr takes the whole authority as the host. A
        // colon with nothing after it leaves the port text empty, which selects the scheme's
        // default.
        const auto colon = target.authority.rfind(':');
        target.host = target.authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = target.authority.substr(colon + 1);
        }
    }
    if (portText.empty()) {
        target.port = target.secure ? "443" : "80";
    } else {
        // Checked before std::stoul, which would accept a sign or leading spaces and throw on a
        // number too large. Five digits always fit, so only 0 and 65536 to 99999 are left to
        // refuse by value.
        const bool digits = portText.size() <= 5 &&
                            std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoul(portText) == 0 || std::stoul(portText) > 65535) {
            throw std::invalid_argument("Unsupported URL [" + url + "]: bad port");
        }
        target.port = portText;
    }
    if (target.host.empty()) {
        throw std::invalid_argument("Unsupported URL [" + url + "]: it needs a host");
    }
    return target;
}

http::verb toVerb(RestClient::Method method)
{
    switch (method) {
    case RestClient::Method::Get:
        return http::verb::get;
    case RestClient::Method::Post:
        return http::verb::post;
    case RestClient::Method::Put:
        return http::verb::put;
    case RestClient::Method::Delete:
        return http::verb::delete_;
    case RestClient::Method::Head:
        return http::verb::head;
    }
    return http::verb::get;
}

// Errors of a kept connection that the server closed while it was idle: the request never reached
// it, so it is sent again once on a new connection.
bool isClosedByPeer(const error_code& error)
{
    // A closing server shows up differently by layer and moment: a clean end before a reply, a
    // reset or broken pipe while writing, or a TLS stream cut without its closing message. A
    // timeout is not among them.
    return error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::broken_pipe || error == ssl::error::stream_truncated;
}

bool isIpAddress(const std::string& host)
{
    // Only parses the text; no name is looked up.
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

} // namespace

// The base class is built first, so the message still reads the reason phrase before it is moved
// into its member.
RequestFailedWithErrorException::RequestFailedWithErrorException(unsigned statusCode_, std::string reasonPhrase_,
                                                                 std::string body_)
    : std::runtime_error("Request failed with HTTP status " + std::to_string(statusCode_) + " " + reasonPhrase_),
      statusCode(statusCode_), reasonPhrase(std::move(reasonPhrase_)), body(std::move(body_))
{}

std::string RestClient::Reply::header(const std::string& name) const
{
    // Names compare without regard to case and the first match wins. A missing header and one with
    // an empty value both give an empty string.
    for (const auto& [fieldName, value] : headers) {
        if (boost::iequals(fieldName, name)) {
            return value;
        }
    }
    return {};
}

// The one connection of a client and the event loop that drives it. At most one of the plain and
// secure streams is set, and none when closed. The io_context is declared before the streams so
// that it is destroyed after them.
struct RestClient::Connection {
    asio::io_context io;
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    std::string endpointKey;
    beast::flat_buffer buffer;
    uint64_t opened = 0;

    // Set from the properties: a request ends at once, with operation_aborted, when it is set.
    const std::atomic<bool>* cancel = nullptr;

    bool isOpen() const { return plain || secure; }

    // Needs an open connection: with neither stream set there is nothing to refer to.
    beast::tcp_stream& tcpLayer() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

    // Closes the socket without a TLS goodbye and may be called when nothing is open. Bytes left
    // in the buffer belong to the old connection and would be read as the start of the next reply.
    // The TLS context and the count of connections survive.
    void drop()
    {
        error_code ignored;
        if (isOpen()) {
            tcpLayer().socket().close(ignored);
        }
        plain.reset();
        secure.reset();
        endpointKey.clear();
        buffer.clear();
    }

    // Runs the started operation to its end on the calling thread. With a cancel flag it runs in
    // short steps; once the flag is set, `abort` (by default the socket's close) makes the
    // operation end with operation_aborted, and its handler still runs before this returns.
    void run(const std::function<void()>& abort = {})
    {
        // An io_context that ran out of work stays stopped. Without the restart, the next run
        // would return at once, before the handler had stored its result.
        io.restart();
        if (cancel == nullptr) {
            io.run();
            return;
        }
        bool aborted = false;
        // The flag is looked at about every 50 ms. After the abort, which is called once, the loop
        // goes on until no work is left, so the handler has finished with the caller's locals.
        while (!io.stopped()) {
            io.run_for(std::chrono::milliseconds(50));
            if (*cancel && !aborted && !io.stopped()) {
                aborted = true;
                if (abort) {
                    abort();
                } else if (isOpen()) {
                    error_code ignored;
                    tcpLayer().socket().close(ignored);
                }
            }
        }
    }

    ssl::context& tlsContext(const Properties& properties)
    {
        // Built at the first https connection and kept for later ones, so the certificate files
        // are not loaded again on every reconnect.
        if (!tls) {
            auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
            context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            if (properties.verifyServerCertificate) {
                if (properties.caFile.empty()) {
                    context->set_default_verify_paths();
                } else {
                    context->load_verify_file(properties.caFile);
                }
            }
            tls = std::move(context);
        }
        return *tls;
    }

    void open(const Target& target, const Properties& properties)
    {
        drop();
        // One deadline covers resolving, connecting and the TLS handshake together: with a timeout
        // of 10 s, a resolve that takes 4 s leaves 6 s for the rest. The remaining time is held at
        // 1 ms or more, so a spent deadline still gives a positive duration.
        const auto deadline = std::chrono::steady_clock::now() + properties.connectTimeout;
        const auto remaining = [&deadline]() {
            return std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                 std::chrono::milliseconds(1));
        };

        // The resolver honours no deadline of its own.
        tcp::resolver resolver(io);
        asio::steady_timer timer(io);
        bool resolveTimedOut = false;
        error_code result;
        tcp::resolver::results_type endpoints;
        timer.expires_after(properties.connectTimeout);
        // Timer and resolver cancel each other, so whichever ends first lets the run finish. A
        // cancelled timer arrives here with an error and does not count as a timeout.
        timer.async_wait([&](const error_code& error) {
            if (!error) {
                resolveTimedOut = true;
                resolver.cancel();
            }
        });
        resolver.async_resolve(target.host, target.port,
                               [&](const error_code& error, tcp::resolver::results_type found) {
                                   result = error;
                                   endpoints = std::move(found);
                                   timer.cancel();
                               });
        // There is no socket yet for run() to close, so a cancel has to stop these two by hand.
        run([&] {
            resolver.cancel();
            timer.cancel();
        });
        // Tested before the result, because the cancelled resolver reports operation_aborted,
        // which would hide that the time ran out.
        if (resolveTimedOut) {
            throw networkFailure(beast::error::timeout, "resolve " + target.host);
        }
        if (result) {
            throw networkFailure(result, "resolve " + target.host);
        }

        if (target.secure) {
            secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, tlsContext(properties));
        } else {
            plain = std::make_unique<beast::tcp_stream>(io);
        }
        auto& stream = tcpLayer();
        stream.expires_after(remaining());
        // Tries the resolved addresses in turn until one accepts.
        stream.async_connect(endpoints, [&](const error_code& error, const tcp::endpoint&) { result = error; });
        run();
        if (result) {
            // Leaves the connection closed before throwing, so the next request starts with a
            // fresh one and not a half-open stream.
            drop();
            throw networkFailure(result, "connect " + target.authority);
        }
        // Sends small writes at once instead of holding them until earlier data is acknowledged.
        stream.socket().set_option(tcp::no_delay(true), result);

        if (secure) {
            // The TLS server name extension carries DNS names only, so it is left out for an IP
            // address.
            if (!isIpAddress(target.host) && !SSL_set_tlsext_host_name(secure->native_handle(), target.host.c_str())) {
                const error_code error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
                drop();
                throw networkFailure(error, "server name " + target.host);
            }
            // Must be set before the handshake, which is where the certificate chain and the host
            // name are checked.
            if (properties.verifyServerCertificate) {
                secure->set_verify_mode(ssl::verify_peer);
                secure->set_verify_callback(ssl::host_name_verification(target.host));
            } else {
                secure->set_verify_mode(ssl::verify_none);
            }
            stream.expires_after(remaining());
            secure->async_handshake(ssl::stream_base::client, [&](const error_code& error) { result = error; });
            run();
            if (result) {
                drop();
                throw networkFailure(result, "TLS handshake with " + target.authority);
            }
        }
        // The connection may now idle between requests, so the handshake's deadline must not carry
        // over.
        stream.expires_never();
        endpointKey = target.endpointKey();
        ++opened;
    }

    // The timeout covers sending the whole message, not each piece of it. The error is returned,
    // not thrown, so that execute() can decide whether to send again.
    error_code write(http::request<http::string_body>& request, std::chrono::milliseconds timeout)
    {
        error_code result;
        tcpLayer().expires_after(timeout);
        const auto done = [&result](const error_code& error, std::size_t) { result = error; };
        if (secure) {
            http::async_write(*secure, request, done);
        } else {
            http::async_write(*plain, request, done);
        }
        run();
        return result;
    }

    error_code read(http::response_parser<http::string_body>& parser, std::chrono::milliseconds timeout)
    {
        error_code result;
        tcpLayer().expires_after(timeout);
        const auto done = [&result](const error_code& error, std::size_t) { result = error; };
        if (secure) {
            // The buffer belongs to the connection because a read may take in bytes beyond this
            // reply, which the next read must see.
            http::async_read(*secure, buffer, parser, done);
        } else {
            http::async_read(*plain, buffer, parser, done);
        }
        run();
        // After a failure the deadline can stay, as execute() drops the connection.
        if (!result) {
            tcpLayer().expires_never();
        }
        return result;
    }
};

RestClient::RestClient() : RestClient(Properties{}) {}

RestClient::RestClient(Properties properties_)
    : properties(std::move(properties_)), connection(std::make_unique<Connection>())
{
    // Only the pointer is taken: the flag must outlive the client. With null, run() waits without
    // looking for a cancel.
    connection->cancel = properties.cancel;
}

RestClient::~RestClient() { connection->drop(); }

const RestClient::Properties& RestClient::getProperties() const { return properties; }

// Percent-encodes all but letters, digits and "-_.~", so a name "a b" with the value "x&y" becomes
// "a%20b=x%26y". The bytes are taken as unsigned, since a negative char would give an index
// outside the hex digits.
std::string RestClient::encodeQuery(const Fields& arguments)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string query;
    const auto append = [&query](const std::string& text) {
        for (const unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~') {
                query += static_cast<char>(c);
            } else {
                query += '%';
                query += hexDigits[c >> 4];
                query += hexDigits[c & 0x0F];
            }
        }
    };
    for (const auto& [name, value] : arguments) {
        if (!query.empty()) {
            query += '&';
        }
        append(name);
        query += '=';
        append(value);
    }
    return query;
}

RestClient::Reply RestClient::execute(const Request& request)
{
    const Target target = parseUrl(request.url);

    std::string requestTarget = target.path;
    if (!request.arguments.empty()) {
        // A URL that already has a query is extended: "/a?x=1" with the argument y=2 becomes
        // "/a?x=1&y=2".
        requestTarget += requestTarget.find('?') == std::string::npos ? '?' : '&';
        requestTarget += encodeQuery(request.arguments);
    }
    http::request<http::string_body> message{toVerb(request.method), requestTarget, 11};
    message.set(http::field::host, target.authority);
    for (const auto& [name, value] : request.headers) {
        // Adds a field instead of replacing one, so a name given twice is sent twice.
        message.insert(name, value);
    }
    // A POST or PUT without a body still goes through prepare_payload(), which then announces a
    // length of zero. The body must be in place first, as the length is taken from it.
    if (!request.body.empty() || request.method == Method::Post || request.method == Method::Put) {
        message.body() = request.body;
        message.prepare_payload();
    }
    message.keep_alive(true);

    if (connection->isOpen() && connection->endpointKey != target.endpointKey()) {
        connection->drop();
    }

    // Runs at most twice. The second round always has a new connection, so an error there is
    // thrown.
    for (int attempt = 0;; ++attempt) {
        const bool reused = connection->isOpen();
        if (!reused) {
            connection->open(target, properties);
        }
        // A parser holds the state of one reply, so each attempt gets its own. A body above the
        // limit ends the read with an error.
        http::response_parser<http::string_body> parser;
        parser.body_limit(properties.maxBodySize);
        if (request.method == Method::Head) {
            // A reply to HEAD may announce a length but carries no body; without this the read
            // would wait for one.
            parser.skip(true);
        }
        error_code error = connection->write(message, properties.sendTimeout);
        const char* operation = "send to ";
        if (!error) {
            error = connection->read(parser, properties.receiveTimeout);
            operation = "receive from ";
        }
        if (error) {
            connection->drop();
            // Sent again only if the connection was a kept one and no byte of a reply had arrived.
            // A request that timed out is not repeated.
            if (reused && attempt == 0 && !parser.got_some() && isClosedByPeer(error)) {
                continue;
            }
            throw networkFailure(error, operation + target.authority);
        }

        auto& response = parser.get();
        Reply reply;
        reply.statusCode = response.result_int();
        reply.reasonPhrase = std::string(response.reason());
        for (const auto& field : response) {
            reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        reply.body = std::move(response.body());
        // The server will not take another request on this connection, so the next one opens its
        // own.
        if (!response.keep_alive()) {
            connection->drop();
        }
        // Redirects land here too; they are not followed. The reply's body goes with the
        // exception, but its headers do not.
        if (reply.statusCode >= 300) {
            connection->drop();
            throw RequestFailedWithErrorException(reply.statusCode, reply.reasonPhrase, std::move(reply.body));
        }
        return reply;
    }
}

RestClient::Reply RestClient::get(const std::string& url, Fields arguments, Fields headers)
{
    Request request;
    request.method = Method::Get;
    request.url = url;
    request.arguments = std::move(arguments);
    request.headers = std::move(headers);
    return execute(request);
}

// Adds no Content-Type of its own; the caller gives it in the headers.
RestClient::Reply RestClient::post(const std::string& url, std::string body, Fields arguments, Fields headers)
{
    Request request;
    request.method = Method::Post;
    request.url = url;
    request.body = std::move(body);
    request.arguments = std::move(arguments);
    request.headers = std::move(headers);
    return execute(request);
}

// The client stays usable: the next request opens a new connection.
void RestClient::close() { connection->drop(); }

// Tells whether a stream is held, not whether the server still keeps its end open; that shows only
// at the next request.
bool RestClient::hasOpenConnection() const { return connection->isOpen(); }

// Counts connections that were fully set up, including the TLS handshake. Three requests over one
// kept connection leave it at 1.
uint64_t RestClient::getNumberOfConnectionsOpened() const { return connection->opened; }

} // namespace TEV::kzl
