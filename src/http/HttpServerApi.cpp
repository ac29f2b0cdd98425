#include "http/HttpServer.h"

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"

#include <boost/beast/version.hpp>

#include <exception>
#include <stdexcept>

namespace http = boost::beast::http;

namespace {

constexpr const char* apiMethods = "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, MERGE";
// What the API answers; HEAD and PATCH are listed by the API's CORS headers but served by nothing.
constexpr const char* apiAllow = "GET, POST, PUT, DELETE, OPTIONS, MERGE";

} // namespace

void HttpServer::sendApiReply(Status status, std::string body, const IamContext& iamContext, const Request& request,
                              const char* allow)
{
    sendJsonReply(status, std::move(body), request, allow,
                  iamContext.isVerified && iamContext.type == IamProviderType::JWT ? "OK" : "");
}

void HttpServer::sendJsonReply(Status status, std::string body, const Request& request, const char* allow,
                               const char* jwt)
{
    http::response<http::string_body> reply{status, request.version()};
    reply.set(http::field::server, "Boost.Beast/347");
    reply.set(http::field::content_type, "application/json");
    reply.set(http::field::access_control_allow_origin, "*");
    reply.set(http::field::access_control_allow_methods, apiMethods);
    reply.set(http::field::allow, allow != nullptr ? allow : apiMethods);
    reply.set(http::field::access_control_allow_headers, "X-PINGOTHER, Content-Type");
    if (jwt != nullptr) {
        reply.set("JWT", jwt);
    }
    reply.keep_alive(request.keep_alive());
    reply.body() = std::move(body);
    reply.prepare_payload();
    lambda_(std::move(reply));
}

void HttpServer::handle_odata_request(IamContext& iamContext, std::vector<std::string> pathElements,
                                      const std::string& args, Request&& request, std::shared_ptr<HttpServer> keepMe)
{
    (void)keepMe;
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
        break;
    case http::verb::post:
    case http::verb::merge:
        try {
            status = process_odata_post_request(iamContext, pathElements, args, requestBody, responseBody);
        }
        catch (const std::exception&) {
            status = 400;
        }
        break;
    case http::verb::put:
    case http::verb::options:
        // CORS pre-flight requests.
        break;
    default:
        return sendApiReply(Status::method_not_allowed, std::string(), iamContext, request, apiAllow);
    }
    sendApiReply(static_cast<Status>(status), std::move(responseBody), iamContext, request);
}
