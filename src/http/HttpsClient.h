#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string>

// Fetches one document from an HTTPS server with a single GET request.
//
// The server's certificate and host name are checked against the system's trusted authorities and
// any extra ones given, unless the caller switches that off explicitly.
class HttpsClient : public std::enable_shared_from_this<HttpsClient> {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // Runs the whole exchange on the calling thread and returns the reply's status; the reply's
    // body goes to `responseBody`. A host that does not resolve gives 404 with "Could not resolve
    // host"; any other failure (connection, TLS handshake or certificate, write, read) gives
    // status `unknown` (0) and an empty body. `extraRootCertificates` is PEM text of authorities
    // trusted besides the system's; `verifyPeer` false accepts any certificate (logged).
    static boost::beast::http::status callGetRequest(const std::string& host, const std::string& port,
                                                     const std::string& target, std::string& responseBody,
                                                     bool verifyPeer = true,
                                                     const std::string& extraRootCertificates = std::string());

    // Logs a transport failure at trace level on "app": what failed and the I/O library's text.
    static void fail(boost::system::error_code ec, const char* what);

    HttpsClient(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx);

    // Prepares the request and starts the chain of asynchronous steps; `verifyPeer` adds the host
    // name check of the server's certificate.
    void run(const char* host, const char* port, const char* target, int version, bool verifyPeer = true);
    std::shared_ptr<Response> getResponse() const { return res_; }
    // True once a complete reply has been read.
    bool succeeded() const { return complete; }

private:
    void on_resolve(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void on_connect(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type::endpoint_type);
    void on_handshake(boost::beast::error_code ec);
    void on_write(boost::beast::error_code ec, std::size_t bytes);
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void on_shutdown(boost::beast::error_code ec);

    boost::asio::ip::tcp::resolver resolver_;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::empty_body> req_;
    std::shared_ptr<Response> res_;
    int version = 11;
    bool complete = false;
};

// Adds the system's trusted authorities and the certificates of the PEM text to the context.
void load_root_certificates(boost::asio::ssl::context& ctx, boost::system::error_code& ec,
                            const std::string& pemCertificates = std::string());
// The same, throwing the system error instead.
void load_root_certificates(boost::asio::ssl::context& ctx, const std::string& pemCertificates = std::string());
