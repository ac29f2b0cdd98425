#include "http/HttpServer.h"

#include "http/HttpsClient.h"
#include "http/HttpsMaterial.h"

#include "configuration/GlobalConfig.h"
#include "core/NamedLogger.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace beast = boost::beast;

bool HttpServer::onAccept()
{
    // Nothing here may wait: this runs on the listener's strand, which accepts every connection.
    // The stream is set up by run() on the session's own strand.
    return true;
}

void HttpServer::run()
{
    boost::asio::post(tcp_socket.get_executor(), [self = shared_from_this()] { self->setUpStream(); });
}

void HttpServer::setUpStream()
{
    bool https = false;
    std::string pkiRoot;
    {
        auto lock = globalConfig.getLock();
        // Any letter case: "HTTPS" must not quietly serve credentials in the clear.
        https = boost::algorithm::iequals(globalConfig.instanceSettings.web_protocol, "https");
        if (https) {
            pkiRoot = globalConfig.getPkiRootFolderName();
        }
    }
    if (!https) {
        stream_ = std::make_shared<beast::tcp_stream>(std::move(tcp_socket));
        do_read();
        return;
    }
    startTls(pkiRoot);
}

void HttpServer::startTls(const std::string& pkiRoot)
{
    const HttpsMaterial material(pkiRoot);
    const auto texts = material.load();
    std::shared_ptr<boost::asio::ssl::context> context;
    if (texts) {
        try {
            context = HttpsMaterial::makeContext(*texts);
        } catch (const boost::system::system_error& e) {
            TEV::kzl::namedLogger("app")->error("Failed to set up TLS with the files in {}, error: [{}]",
                                                material.folder(), e.code().message());
        }
    }
    if (!context) {
        HttpsClient::fail({}, fmt::format("Creating session, onAccept at {}", __LINE__).c_str());
        return;
    }
    httpsStream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(tcp_socket), *context);
    // The handshake gets the same time as one request: a silent client holds nothing but itself.
    beast::get_lowest_layer(*httpsStream).expires_after(requestDeadline);
    httpsStream->async_handshake(boost::asio::ssl::stream_base::server,
                                 beast::bind_front_handler(&HttpServer::on_handshake, shared_from_this()));
}

void HttpServer::on_handshake(beast::error_code ec)
{
    if (ec) {
        TEV::kzl::namedLogger("app")->error("SSL handshake failed with error [{}] at {}", ec.message(), __LINE__);
        HttpsClient::fail(ec, fmt::format("Creating session, onAccept at {}", __LINE__).c_str());
        return;
    }
    do_read();
}
