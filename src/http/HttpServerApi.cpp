/*
 * Runs OData requests through the handler for their method and sends the answers. Most results go
 * out as one complete JSON reply, but a GET handler may leave a ReplyStream in pendingRest, and
 * then the head and first piece are sent and the remainder is produced piece by piece. The
 * streaming steps share streamRest, streamPiece, streamChunked and streamClose, and each
 * asynchronous write starts the next step from its completion, so one write is in progress at a
 * time. The completions hold a shared pointer to the server object, which keeps it and those
 * members alive meanwhile.
 */
#include "http/HttpServer.h"

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpsClient.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Also serves as the Allow header when the caller passes none.
constexpr const char* apiMethods = "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, MERGE";
// What the API answers; HEAD and PATCH are listed by the API's CORS headers but served by nothing.
constexpr const char* apiAllow = "GET, POST, PUT, DELETE, OPTIONS, MERGE";

// The head every JSON answer of the API carries; `jwt` null leaves out the "JWT" header.
template <class Body>
void setJsonHead(http::response<Body>& reply, const char* allow, const char* jwt)
{
    reply.set(http::field::server, "Boost.Beast/347");
    reply.set(http::field::content_type, "application/json");
    reply.set(http::field::access_control_allow_origin, "*");
    reply.set(http::field::access_control_allow_methods, apiMethods);
    reply.set(http::field::allow, allow != nullptr ? allow : apiMethods);
    reply.set(http::field::access_control_allow_headers, "X-PINGOTHER, Content-Type");
    if (jwt != nullptr) {
        reply.set("JWT", jwt);
    }
}

} // namespace

void HttpServer::sendApiReply(Status status, std::string body, const IamContext& iamContext, const Request& request,
                              const char* allow)
{
    // The "JWT" header is present either way: "OK" after a verified JWT login, otherwise empty.
    // Only a null pointer would leave it out.
    sendJsonReply(status, std::move(body), request, allow,
                  iamContext.isVerified && iamContext.type == IamProviderType::JWT ? "OK" : "");
}

void HttpServer::sendJsonReply(Status status, std::string body, const Request& request, const char* allow,
                               const char* jwt)
{
    http::response<http::string_body> reply{status, request.version()};
    setJsonHead(reply, allow, jwt);
    reply.keep_alive(request.keep_alive());
    reply.body() = std::move(body);
    // Must follow the body assignment, since it derives Content-Length from the body.
    reply.prepare_payload();
    lambda_(std::move(reply));
}

// Sends the head, then `first`, then whatever `rest` yields. The stream members are set before the
// write starts because its completion goes straight on to writeStreamPiece.
void HttpServer::sendApiStream(Status status, std::string first, std::unique_ptr<ReplyStream> rest,
                               const IamContext& iamContext, const Request& request)
{
    if (std::chrono::steady_clock::now() >= deadline) {
        HttpsClient::fail(beast::error::timeout, "write");
        return;
    }
    // The serializer refers to this head instead of copying it, and the write is still running
    // when this method returns, so the completion holds both.
    auto head = std::make_shared<http::response<http::empty_body>>(status, request.version());
    setJsonHead(*head, nullptr, iamContext.isVerified && iamContext.type == IamProviderType::JWT ? "OK" : "");
    // An HTTP/1.0 client knows no chunks: its body ends where the connection does.
    streamChunked = request.version() >= 11;
    // For example, version 10 gives no chunks and a close at the end, while version 11 with
    // keep-alive gives chunks and a connection that stays open for the next request.
    streamClose = !streamChunked || !request.keep_alive();
    head->keep_alive(!streamClose);
    head->chunked(streamChunked);
    streamRest = std::move(rest);
    streamPiece = std::move(first);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    auto completion = [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
        if (ec) {
            return HttpsClient::fail(ec, "write");
        }
        self->writeStreamPiece(false);
    };
    auto& lowest = httpsStream ? beast::get_lowest_layer(*httpsStream) : *stream_;
    lowest.expires_after(requestDeadline);
    if (httpsStream) {
        http::async_write_header(*httpsStream, *serializer, std::move(completion));
    } else {
        http::async_write_header(*stream_, *serializer, std::move(completion));
    }
}

void HttpServer::writeStreamPiece(bool last)
{
    // Each piece has the request's time of its own: a client that stops reading is let go after
    // it, however long the whole body is.
    auto& lowest = httpsStream ? beast::get_lowest_layer(*httpsStream) : *stream_;
    lowest.expires_after(requestDeadline);
    // The buffers below only point into streamPiece, so it must not be changed until this
    // completion runs.
    auto completion = [self = shared_from_this(), last](beast::error_code ec, std::size_t bytes) {
        self->onStreamPieceWritten(last, ec, bytes);
    };
    // Generic because each framing below has its own buffer type. It moves the completion away, so
    // it may be called only once per piece.
    const auto write = [&](const auto& buffers) {
        if (httpsStream) {
            boost::asio::async_write(*httpsStream, buffers, std::move(completion));
        } else {
            boost::asio::async_write(*stream_, buffers, std::move(completion));
        }
    };
    // An empty chunk would end the body: the last chunk goes with the last piece.
    if (!streamChunked) {
        write(boost::asio::buffer(streamPiece));
    } else if (last && streamPiece.empty()) {
        write(http::make_chunk_last());
    } else if (last) {
        // A last piece "hello" goes out as a chunk of size 5 followed by the closing chunk of size
        // 0, in a single write.
        write(beast::buffers_cat(http::make_chunk(boost::asio::buffer(streamPiece)), http::make_chunk_last()));
    } else {
        write(http::make_chunk(boost::asio::buffer(streamPiece)));
    }
}

// Drives the stream: after each successful write it either finishes the reply or asks streamRest
// for the next piece and writes that.
void HttpServer::onStreamPieceWritten(bool last, beast::error_code ec, std::size_t)
{
    if (ec) {
        streamRest.reset();
        return HttpsClient::fail(ec, "write");
    }
    if (last) {
        streamRest.reset();
        // A fresh string gives the buffer's memory back, whereas the clear() between pieces
        // usually keeps it for reuse.
        streamPiece = std::string();
        if (streamClose) {
            return do_close();
        }
        return do_read();
    }
    streamPiece.clear();
    // Starting from Failed makes an exception in next() end the reply in the same way as a
    // reported failure; anything already put into streamPiece is then not sent.
    ReplyStream::Step step = ReplyStream::Step::Failed;
    try {
        step = streamRest->next(streamPiece);
    } catch (const std::exception& error) {
        TEV::kzl::namedLogger("app")->error("HttpServer: failed to make the rest of a reply: [{}].", error.what());
    }
    if (step == ReplyStream::Step::Failed) {
        // The status went out with the head: ending the connection before the body's end is the
        // only way left to tell the client that the body is not whole.
        TEV::kzl::namedLogger("app")->error("HttpServer: a reply ended before its body was complete.");
        streamRest.reset();
        return do_close();
    }
    // Nothing to send yet, and an empty chunk would end the body, so the next piece is fetched at
    // once without a write. An empty last piece does go on, as it still has to close the body.
    if (step == ReplyStream::Step::More && streamPiece.empty()) {
        return onStreamPieceWritten(false, ec, 0);
    }
    writeStreamPiece(step == ReplyStream::Step::Last);
}

void HttpServer::handle_odata_request(IamContext& iamContext, std::vector<std::string> pathElements,
                                      const std::string& args, Request&& request, std::shared_ptr<HttpServer> keepMe)
{
    (void)keepMe;
    // The root and metadata documents are read from doc_root_, so they are still served when the
    // configuration database is lost.
    const bool documentRequest = pathElements.empty() || pathElements.front() == "$metadata";
    if (request.method() != http::verb::options && !documentRequest) {
        // Nothing would be saved: SQLite refuses every write to a file removed or replaced while open.
        if (const auto configDb = getConfigDbManager(); configDb && configDb->isLost()) {
            std::string body;
            TEV::kzl::Helper::odataErrorMessage("The configuration database was removed or replaced while the "
                                                "program runs; restart the program to make a new one.",
                                                503, body);
            return sendApiReply(Status::service_unavailable, std::move(body), iamContext, request);
        }
    }
    const std::string requestBody = request.body();
    std::string responseBody;
    unsigned status = 200;
    switch (request.method()) {
    case http::verb::delete_:
        status = process_odata_delete_request(iamContext, pathElements, args, requestBody, responseBody);
        break;
    case http::verb::get:
        if (pathElements.empty()) {
            return process_get_file_request(TEV::kzl::Helper::combinePath(*doc_root_, "root.json"), request);
        }
        if (pathElements.front() == "$metadata") {
            return process_get_file_request(TEV::kzl::Helper::combinePath(*doc_root_, "metadata.xml"), request);
        }
        status = process_odata_get_request(iamContext, pathElements, args, requestBody, responseBody);
        // Moving it out leaves pendingRest empty for the next request on this connection, even
        // when the status is not 200 and the rest is simply dropped.
        if (auto rest = std::move(pendingRest)) {
            if (status == 200) {
                return sendApiStream(static_cast<Status>(status), std::move(responseBody), std::move(rest), iamContext,
                                     request);
            }
        }
        break;
    case http::verb::post:
    case http::verb::merge:
        try {
            status = process_odata_post_request(iamContext, pathElements, args, requestBody, responseBody);
        } catch (const std::exception&) {
            status = 400;
        }
        break;
    case http::verb::put:
    case http::verb::options:
        // CORS pre-flight requests.
        break;
    // HEAD and PATCH end up here and get 405 with the shorter list of methods in Allow.
    default:
        return sendApiReply(Status::method_not_allowed, std::string(), iamContext, request, apiAllow);
    }
    sendApiReply(static_cast<Status>(status), std::move(responseBody), iamContext, request);
}
