/*
 * Runs one client connection as a chain of asynchronous steps: do_read reads a request, on_read
 * passes it to handle_request, the reply arrives at writeReply, and on_write either starts the
 * next do_read or ends the connection. Each pending step holds a shared_ptr to the session, so the
 * session lives while a step is outstanding and can go when no new one is started. Its destructor
 * then disconnects the OPC UA connections it still holds. An oversized request is answered too,
 * but its unread rest is drained before the connection ends.
 */
#include "http/HttpServer.h"

#include "http/HttpsClient.h"

#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <opcua/client/Connection.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The object's address as a number for the log. It tells sessions apart only while they exist, as
// a later one may get the same address.
uintptr_t identityOf(const HttpServer* session) { return reinterpret_cast<uintptr_t>(session); }

} // namespace

HttpServer::HttpServer(boost::asio::ip::tcp::socket&& socket, const std::shared_ptr<const std::string>& doc_root,
                       std::function<void()> onConfigChanged)
    : tcp_socket(std::move(socket)), doc_root_(doc_root), lambda_{*this}, onConfigChanged(std::move(onConfigChanged))
{
    // The overloads with an error code are used because the client may already have gone; the port
    // is then 0 and peerAddress is not assigned.
    boost::system::error_code error;
    const auto local = tcp_socket.local_endpoint(error);
    acceptedPort = error ? 0 : local.port();
    const auto remote = tcp_socket.remote_endpoint(error);
    if (!error) {
        const auto address = remote.address();
        // An IPv4 client on a dual-stack socket is the same client as on an IPv4 socket.
        peerAddress = address.is_v6() && address.to_v6().is_v4_mapped()
                          ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string()
                          : address.to_string();
    }
    TEV::kzl::namedLogger("app")->trace("New http client connected: [{}]", identityOf(this));
}

HttpServer::~HttpServer()
{
    auto app = TEV::kzl::namedLogger("app");
    // One line per request: below what an operator reads.
    app->debug("Deleting Http Client [{}]", identityOf(this));
    // Disconnecting takes three steps: start all under the lock, wait without it, then clear under
    // it again. Starting all first lets the waits overlap, and a thread that needs
    // uaConnectionsMutex is not held up meanwhile. The list's shared_ptr copies keep the
    // connections alive until the waits are over.
    std::vector<std::pair<std::shared_ptr<TEV::OpcUa::Connection>, std::shared_future<TEV::OpcUa::OperationResult>>>
        disconnects;
    {
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        for (auto& [serverId, connection] : connections) {
            if (connection) {
                app->info("Disconnecting session {}.", connection->GetName());
                disconnects.emplace_back(
                    connection, connection->disconnect(false, true, TEV::OpcUa::Connection::handleConnectDisconnect));
            }
        }
    }
    for (auto& [connection, disconnection] : disconnects) {
        // Ten seconds is the interval between log lines, not a limit: the destructor blocks until
        // the disconnection is complete.
        while (!connection->waitForDisconnection(disconnection, std::chrono::seconds(10))) {
            app->error("Session {} has not disconnected after 10 s more.", connection->GetName());
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        connections.clear();
    }
    app->debug("Http client disconnected: [{}]", identityOf(this));
}

// The session keeps only weak references, so it does not prolong a manager's life. The mutex is
// needed because a weak_ptr must not be assigned while another thread locks it.
void HttpServer::setConfigDbManager(std::weak_ptr<ConfigDbManager> manager)
{
    std::lock_guard<std::mutex> lock(managersMutex);
    configManager = std::move(manager);
}

void HttpServer::setTsdbManager(std::weak_ptr<TimeSeriesDb> manager)
{
    std::lock_guard<std::mutex> lock(managersMutex);
    tsdbManager = std::move(manager);
}

void HttpServer::setOpcUaManager(std::weak_ptr<OpcUaManager> manager)
{
    std::lock_guard<std::mutex> lock(managersMutex);
    opcUaManager = std::move(manager);
}

void HttpServer::setIamProvider(std::weak_ptr<IamProvider> provider)
{
    std::lock_guard<std::mutex> lock(managersMutex);
    iamProvider = std::move(provider);
}

// Null when no manager was set or it has been destroyed. A caller has to test the result and hold
// it for as long as it uses the manager; the three getters below work the same way.
std::shared_ptr<ConfigDbManager> HttpServer::getConfigDbManager() const
{
    std::lock_guard<std::mutex> lock(managersMutex);
    return configManager.lock();
}

std::shared_ptr<TimeSeriesDb> HttpServer::getTsdbManager() const
{
    std::lock_guard<std::mutex> lock(managersMutex);
    return tsdbManager.lock();
}

std::shared_ptr<OpcUaManager> HttpServer::getOpcUaManager() const
{
    std::lock_guard<std::mutex> lock(managersMutex);
    return opcUaManager.lock();
}

std::shared_ptr<IamProvider> HttpServer::getIamProvider() const
{
    std::lock_guard<std::mutex> lock(managersMutex);
    return iamProvider.lock();
}

void HttpServer::do_read()
{
    req_ = {};
    // A Beast parser reads one message only, so each request gets a new one, with its limits set
    // before reading starts. buffer_ is left alone, since it may already hold the first bytes of
    // the next request.
    parser_.emplace();
    parser_->body_limit(requestBodyLimit);
    parser_->header_limit(requestHeaderLimit);
    auto& lowest = httpsStream ? beast::get_lowest_layer(*httpsStream) : *stream_;
    // One point in time for the whole exchange: it bounds the read and the write on the stream,
    // and send_lambda drops a reply that comes after it.
    deadline = std::chrono::steady_clock::now() + requestDeadline;
    lowest.expires_at(deadline);
    auto completion = beast::bind_front_handler(&HttpServer::on_read, shared_from_this());
    if (httpsStream) {
        http::async_read(*httpsStream, buffer_, *parser_, std::move(completion));
    } else {
        http::async_read(*stream_, buffer_, *parser_, std::move(completion));
    }
}

void HttpServer::on_read(beast::error_code ec, std::size_t)
{
    // The client closed the connection between two requests: a normal end that is not logged as a
    // failure.
    if (ec == http::error::end_of_stream) {
        return do_close();
    }
    // Both limit errors have to be tested before the general branch, which only logs and sends no
    // reply.
    if (ec == http::error::body_limit) {
        return refuseLargeBody();
    }
    if (ec == http::error::header_limit) {
        return refuseLargeHeader();
    }
    if (ec) {
        return HttpsClient::fail(ec, "read");
    }
    req_ = parser_->release();
    parser_.reset();
    handle_request(*doc_root_, std::move(req_), lambda_);
}

void HttpServer::refuseLargeBody()
{
    TEV::kzl::namedLogger("app")->warn("Request body larger than {} bytes refused; the connection ends.",
                                       requestBodyLimit);
    // The header is complete when the body limit strikes, so the request's version and fields are
    // available for the reply.
    Request head = parser_->release();
    parser_.reset();
    // The rest of the body is still unread and would be taken for the next request, so the
    // connection must not be reused.
    head.keep_alive(false);
    drainBeforeClose = true;
    sendJsonReply(
        Status::payload_too_large,
        TEV::kzl::Helper::toOdataErrorMessage(
            fmt::format("The request body is larger than the limit of {} bytes (1 MB).", requestBodyLimit), 413),
        head, nullptr, nullptr);
}

void HttpServer::refuseLargeHeader()
{
    TEV::kzl::namedLogger("app")->warn("Request header larger than {} bytes refused; the connection ends.",
                                       requestHeaderLimit);
    // The request line may be what is too long: nothing of the request is known.
    parser_.reset();
    Request head;
    // Beast writes HTTP/1.1 as 11.
    head.version(11);
    head.keep_alive(false);
    drainBeforeClose = true;
    sendJsonReply(
        Status::request_header_fields_too_large,
        TEV::kzl::Helper::toOdataErrorMessage(
            fmt::format("The request header is larger than the limit of {} bytes (8 KB).", requestHeaderLimit), 431),
        head, nullptr, nullptr);
}

void HttpServer::writeReply(http::message_generator&& reply, bool close)
{
    auto self = shared_from_this();
    // `close` is captured because the reply is moved into the write and cannot be asked
    // afterwards; `self` keeps the session alive until then.
    auto completion = [self, close](beast::error_code ec, std::size_t bytes) { self->on_write(close, ec, bytes); };
    if (httpsStream) {
        beast::async_write(*httpsStream, std::move(reply), std::move(completion));
    } else {
        beast::async_write(*stream_, std::move(reply), std::move(completion));
    }
}

void HttpServer::on_write(bool close, beast::error_code ec, std::size_t)
{
    if (ec) {
        return HttpsClient::fail(ec, "write");
    }
    if (close) {
        return drainBeforeClose ? drainAndClose() : do_close();
    }
    do_read();
}

// Closing a TCP socket with unread input can reset the connection, and the client may lose the
// reply. So only the sending side is shut down, and what still comes in is read and thrown away.
void HttpServer::drainAndClose()
{
    auto& lowest = httpsStream ? beast::get_lowest_layer(*httpsStream) : *stream_;
    beast::error_code ignored;
    lowest.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // Bounded in time and bytes: a client that goes on sending is not read for ever.
    lowest.expires_after(std::chrono::seconds(5));
    drainBuffer.resize(16384);
    lowest.async_read_some(boost::asio::buffer(drainBuffer),
                           beast::bind_front_handler(&HttpServer::onDrained, shared_from_this()));
}

void HttpServer::onDrained(beast::error_code ec, std::size_t bytes)
{
    // Stops at the client's end of stream, at the five-second expiry, which is set once and not
    // renewed per read, or past 64 times the body limit: 64 MB for a limit of 1 MB.
    drained += bytes;
    if (ec || drained > 64 * requestBodyLimit) {
        return do_close();
    }
    auto& lowest = httpsStream ? beast::get_lowest_layer(*httpsStream) : *stream_;
    lowest.async_read_some(boost::asio::buffer(drainBuffer),
                           beast::bind_front_handler(&HttpServer::onDrained, shared_from_this()));
}

void HttpServer::do_close()
{
    // The connection closes when the session and its stream go.
}
