#pragma once
// The session's send operation for every reply body type (included by HttpServer.h).

#include "core/NamedLogger.h"
#include "http/HttpsClient.h"

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>

template <class Body, class Fields>
void HttpServer::send_lambda::operator()(boost::beast::http::message<false, Body, Fields>&& reply) const
{
    // A reply that comes after the request's deadline is not written: the connection ends.
    if (std::chrono::steady_clock::now() >= self_.deadline) {
        HttpsClient::fail(boost::beast::error::timeout, "write");
        return;
    }
    try {
        // The reply must live until its asynchronous write has completed.
        auto shared = std::make_shared<boost::beast::http::message<false, Body, Fields>>(std::move(reply));
        self_.res_ = shared;
        const bool close = shared->need_eof();
        auto self = self_.shared_from_this();
        auto completion = [self, close](boost::beast::error_code ec, std::size_t bytes) {
            self->on_write(close, ec, bytes);
        };
        if (self_.httpsStream) {
            boost::beast::http::async_write(*self_.httpsStream, *shared, std::move(completion));
        }
        else {
            boost::beast::http::async_write(*self_.stream_, *shared, std::move(completion));
        }
    }
    catch (const std::exception& error) {
        TEV::kzl::namedLogger("app")->error("HttpServer: failed to send response at {}, error: [{}].", __LINE__,
                                            error.what());
    }
    catch (...) {
        TEV::kzl::namedLogger("app")->error("HttpServer: failed to send response at {}.", __LINE__);
    }
}
