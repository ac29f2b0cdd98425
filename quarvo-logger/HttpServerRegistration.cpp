// The HTTP server of this build, made for each pass by the restart loop.

#include "HttpServerRegistration.h"

#include "http/HttpListener.h"
#include "http/listener.h"

void registerHttpServer()
{
    HttpListenerFactory::registerMaker([](boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
                                          std::shared_ptr<const std::string> docRoot,
                                          std::function<void()> onConfigChanged) -> std::shared_ptr<HttpListener> {
        return std::make_shared<listener>(ioc, endpoint, docRoot, std::move(onConfigChanged));
    });
}
