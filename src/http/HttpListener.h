#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/PluggableFactory.h"

class ConfigDbManager;
class IamProvider;
class OpcUaManager;
class TimeSeriesDb;

// What the program drives of the HTTP(S) acceptor in each pass. The HTTP server implements it and
// registers its maker with HttpListenerFactory.
class HttpListener {
public:
    virtual ~HttpListener() = default;

    // Starts accepting on the I/O context it was made with; nothing when it does not listen.
    virtual void run() = 0;
    // The step that failed and why ("bind: Address already in use") when the acceptor could not
    // be opened, bound or set listening; empty when it listens.
    virtual std::string failure() const = 0;
    // Weak references handed to every new session; the collection manager and the back end also
    // reach the live sessions.
    virtual void setConfigManager(std::weak_ptr<ConfigDbManager> manager) = 0;
    virtual void setOpcUaManager(std::weak_ptr<OpcUaManager> manager) = 0;
    virtual void setIamProvider(std::weak_ptr<IamProvider> provider) = 0;
    virtual void setTsdbManager(std::weak_ptr<TimeSeriesDb> manager) = 0;
};

// Makes the acceptor of an endpoint: the I/O context, the endpoint, the document root and the
// function the handlers call after they changed configuration records. The acceptor opens, binds
// and listens (reuse-address, backlog 4096) and tells a failing step by `failure` instead of
// raising it. Empty while no HTTP server is part of the build.
using HttpListenerFactory =
    PluggableFactory<HttpListener, boost::asio::io_context&, const boost::asio::ip::tcp::endpoint&,
                     std::shared_ptr<const std::string>, std::function<void()>>;
