/*
 * Passes the session's GET and POST entity requests on to function pointers kept in one
 * process-wide record. Installing overwrites that record without a lock, so it has to be finished
 * before requests are served on other threads.
 */
#include "http/EntityApi.h"

#include "http/HttpServer.h"

namespace {

EntityApi& installedEntityApi()
{
    // Built on the first call, so an install made during static initialisation finds it ready;
    // both pointers start null.
    static EntityApi handlers;
    return handlers;
}

} // namespace

void EntityApi::install(const EntityApi& handlers) { installedEntityApi() = handlers; }

const EntityApi& EntityApi::installed() { return installedEntityApi(); }

unsigned HttpServer::process_odata_get_request(IamContext& iamContext, const std::vector<std::string>& pathElements,
                                               const std::string& args, std::string requestBody,
                                               std::string& responseBody)
{
    const auto handler = EntityApi::installed().get;
    // Without a handler the answer is 400 and responseBody stays untouched.
    return handler ? handler(*this, iamContext, pathElements, args, std::move(requestBody), responseBody) : 400;
}

unsigned HttpServer::process_odata_post_request(IamContext& iamContext, const std::vector<std::string>& pathElements,
                                                const std::string& args, std::string requestBody,
                                                std::string& responseBody)
{
    const auto handler = EntityApi::installed().post;
    return handler ? handler(*this, iamContext, pathElements, args, std::move(requestBody), responseBody) : 400;
}
