// The frame of the REST entity API's GET and POST handlers: access, key, query options, the
// configuration database, then the first entity set of the handler's table that takes the request.

#include "api/EntityFrame.h"

#include "api/EntityKeys.h"
#include "api/EntityRequest.h"
#include "api/EntitySets.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"

#include <exception>

namespace http = boost::beast::http;

unsigned getEntities(HttpServer& server, IamContext& iamContext, const std::vector<std::string>& pathElements,
                     const std::string& args, std::string requestBody, std::string& responseBody)
{
    if (pathElements.empty()) {
        return 400;
    }
    auto app = TEV::kzl::namedLogger("app");
    const HttpServer::Status access = server.validateToken(iamContext, pathElements.front(), http::verb::get);
    if (access != HttpServer::Status::ok) {
        app->warn("process_odata_get_request: token validation failed");
        return server.refuseAccess(iamContext, pathElements.front(), http::verb::get, access, responseBody);
    }
    GetEntityKey key = readGetEntityKey(pathElements.front());
    EntityRequest request{server, iamContext, std::move(key.entitySet), std::move(key.keyText), key.key};
    // A malformed piece of the query text is left out; the others stay. A filter or order that
    // cannot be read is refused instead: leaving it out would list what the caller did not ask for.
    if (parseArguments(args, request.queryFields) != 200) {
        for (const std::string& piece : TEV::kzl::Helper::splitString(args, '&', 0)) {
            if ((piece.rfind("$filter=", 0) == 0 || piece.rfind("$orderby=", 0) == 0) &&
                TEV::kzl::Helper::splitString(piece, '=', 0).size() != 2) {
                return TEV::kzl::Helper::odataErrorMessage("Invalid $filter or $orderby: refused text [" + piece +
                                                               "]: more than one \"=\" outside quotes",
                                                           400, responseBody);
            }
        }
    }
    const auto field = [&request](const char* name) {
        const auto found = request.queryFields.find(name);
        return found == request.queryFields.end() ? std::string() : found->second;
    };
    request.filterText = field("$filter");
    request.orderText = field("$orderby");
    getFilters(request.queryFields, request.filters);
    for (auto [name, count] : {std::pair{"$top", &request.top}, std::pair{"$skip", &request.skip}}) {
        const std::string text = field(name);
        if (text.empty()) {
            continue;
        }
        const auto value = readPageCount(text);
        if (!value) {
            return 400;
        }
        *count = *value;
    }
    request.body = std::move(requestBody);
    request.configDb = server.getConfigDbManager();
    if (!request.configDb) {
        app->critical("Unexpected state (configuration database manager is null) detected at {}/{}", __FILE__,
                      __LINE__);
        return 500;
    }
    for (const auto& set : getEntitySets()) {
        if (!set.matches(request.entitySet)) {
            continue;
        }
        if (set.branch == nullptr) {
            return 400;
        }
        try {
            return set.branch(request, responseBody);
        } catch (const std::exception& error) {
            // No request may end the worker thread.
            app->error("GET of [{}] failed: {}", request.entitySet, error.what());
            return 400;
        }
    }
    return 400;
}

unsigned postEntities(HttpServer& server, IamContext& iamContext, const std::vector<std::string>& pathElements,
                      const std::string& args, std::string requestBody, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    if (pathElements.empty()) {
        app->critical("Invalid request URL at {}/{}. Parameters are: [{}]", __FILE__, __LINE__, args);
        return 400;
    }
    // MERGE comes here too and is judged as the write it is.
    const HttpServer::Status access = server.validateToken(iamContext, pathElements.front(), http::verb::post);
    if (access != HttpServer::Status::ok) {
        return server.refuseAccess(iamContext, pathElements.front(), http::verb::post, access, responseBody);
    }
    // The router decoded the target once; a second decoding would change keys holding "%".
    const std::string& element = pathElements.front();
    PostEntityKey key = readPostEntityKey(element);
    EntityRequest request{server, iamContext, element, std::move(key.keyText), key.key};
    if (parseArguments(args, request.queryFields) != 200) {
        app->critical("Failed to parse request at {}/{}", __FILE__, __LINE__);
        return 400;
    }
    request.configDb = server.getConfigDbManager();
    request.iamProvider = server.getIamProvider();
    if (!request.configDb || !request.iamProvider) {
        return 500;
    }
    request.body = std::move(requestBody);
    for (const auto& set : postEntitySets()) {
        if (!set.matches(element)) {
            continue;
        }
        if (set.branch == nullptr) {
            return 400;
        }
        std::optional<unsigned> status;
        try {
            status = set.branch(request, responseBody);
        } catch (const std::exception& error) {
            app->error("POST to [{}] failed: {}", element, error.what());
            return 400;
        }
        if (status) {
            return *status;
        }
    }
    return 400;
}
