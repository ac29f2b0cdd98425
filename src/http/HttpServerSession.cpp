#include "http/HttpServer.h"

#include "http/HttpsClient.h"

#include <opcua/client/Connection.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <future>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

uintptr_t identityOf(const HttpServer* session)
{
    return reinterpret_cast<uintptr_t>(session);
}

} // namespace

HttpServer::HttpServer(boost::asio::ip::tcp::socket&& socket, const std::shared_ptr<const std::string>& doc_root,
                       std::function<void()> onConfigChanged)
    : tcp_socket(std::move(socket)), doc_root_(doc_root), lambda_{*this}, onConfigChanged(std::move(onConfigChanged))
{
    boost::system::error_code error;
    const auto local = tcp_socket.local_endpoint(error);
    acceptedPort = error ? 0 : local.port();
    TEV::kzl::namedLogger("app")->trace("New http client connected: [{}]", identityOf(this));
}

HttpServer::~HttpServer()
{
    auto app = TEV::kzl::namedLogger("app");
    app->info("Deleting Http Client [{}]", identityOf(this));
    app->flush();
    std::vector<std::shared_future<TEV::OpcUa::OperationResult>> disconnects;
    {
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        for (auto& [serverId, connection] : connections) {
            if (connection) {
                app->info("Disconnecting session {}.", connection->GetName());
                disconnects.push_back(connection->disconnect(false, true, TEV::OpcUa::Connection::handleConnectDisconnect));
            }
        }
    }
    for (auto& disconnect : disconnects) {
        disconnect.wait();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(uaConnectionsMutex);
        connections.clear();
    }
    app->debug("Http client disconnected: [{}]", identityOf(this));
}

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
    auto& lowest = httpsStream ? beast::get_lowest_layer(*httpsStream) : *stream_;
    deadline = std::chrono::steady_clock::now() + requestDeadline;
    lowest.expires_at(deadline);
    auto completion = beast::bind_front_handler(&HttpServer::on_read, shared_from_this());
    if (httpsStream) {
        http::async_read(*httpsStream, buffer_, req_, std::move(completion));
    }
    else {
        http::async_read(*stream_, buffer_, req_, std::move(completion));
    }
}

void HttpServer::on_read(beast::error_code ec, std::size_t)
{
    if (ec == http::error::end_of_stream) {
        return do_close();
    }
    if (ec) {
        return HttpsClient::fail(ec, "read");
    }
    handle_request(*doc_root_, std::move(req_), lambda_);
}

void HttpServer::writeReply(http::message_generator&& reply, bool close)
{
    auto self = shared_from_this();
    auto completion = [self, close](beast::error_code ec, std::size_t bytes) { self->on_write(close, ec, bytes); };
    if (httpsStream) {
        beast::async_write(*httpsStream, std::move(reply), std::move(completion));
    }
    else {
        beast::async_write(*stream_, std::move(reply), std::move(completion));
    }
}

void HttpServer::on_write(bool close, beast::error_code ec, std::size_t)
{
    if (ec) {
        return HttpsClient::fail(ec, "write");
    }
    if (close) {
        return do_close();
    }
    do_read();
}

void HttpServer::do_close()
{
    // The connection closes when the session and its stream go.
}
