#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "http/HttpListener.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConfigDbManager;
class HttpServer;
class IamProvider;
class OpcUaManager;
class TimeSeriesDb;

// Accepts the TCP connections of the HTTP server on one endpoint and starts a session for each,
// handing it the managers. Accepting is sequential: one accept is outstanding at a time, and its
// completion runs on the listener's strand.
class listener : public HttpListener, public std::enable_shared_from_this<listener> {
public:
    // Opens, binds and listens; a failing step is kept for `failure` and leaves a closed acceptor
    // that accepts nothing.
    listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint endpoint,
             const std::shared_ptr<const std::string>& doc_root, std::function<void()> onConfigChanged);
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    void setConfigManager(std::weak_ptr<ConfigDbManager> manager) override;
    void setOpcUaManager(std::weak_ptr<OpcUaManager> manager) override;
    void setIamProvider(std::weak_ptr<IamProvider> provider) override;
    void setTsdbManager(std::weak_ptr<TimeSeriesDb> manager) override;
    void run() override;
    std::string failure() const override { return setupFailure; }

    // The port the acceptor is bound to (0 when the set-up failed).
    unsigned short port() const;
    // Live sessions now.
    size_t numberOfConnections();

private:
    void do_accept();
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Written by the constructor only.
    std::string setupFailure;
    std::shared_ptr<const std::string> doc_root_;
    std::mutex managersMutex;
    std::weak_ptr<ConfigDbManager> configManager;
    std::weak_ptr<TimeSeriesDb> tsdbManager;
    std::weak_ptr<OpcUaManager> opcUaManager;
    std::weak_ptr<IamProvider> iamProvider;
    std::function<void()> onConfigChanged;
    std::recursive_mutex connectionsMutex;
    std::vector<std::weak_ptr<HttpServer>> httpConnections;
};
