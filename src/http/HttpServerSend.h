#pragma once
// The session's send operation for every reply body type (included at the end of HttpServer.h,
// and including it in turn, so that it also compiles on its own).

#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpsClient.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message_generator.hpp>

#include <chrono>
#include <exception>
#include <utility>

template <class Body, class Fields>
void HttpServer::send_lambda::operator()(boost::beast::http::message<false, Body, Fields>&& reply) const
{
    // A reply that comes after the request's deadline is not written: the connection ends.
    if (std::chrono::steady_clock::now() >= self_.deadline) {
        HttpsClient::fail(boost::beast::error::timeout, "write");
        return;
    }
    try {
        const bool close = reply.need_eof();
        // The generator hides the body type, so that one write operation per stream type serves
        // every reply; it owns the reply until the write has completed.
        self_.writeReply(boost::beast::http::message_generator(std::move(reply)), close);
    } catch (const std::exception& error) {
        TEV::kzl::namedLogger("app")->error("HttpServer: failed to send response at {}, error: [{}].", __LINE__,
                                            error.what());
    } catch (...) {
        TEV::kzl::namedLogger("app")->error("HttpServer: failed to send response at {}.", __LINE__);
    }
}
