#pragma once

#include <string>
#include <vector>

class HttpServer;
class IamContext;

// The REST entity API's GET and POST handlers. The entity sets sit above the HTTP server, which
// reaches them only through these two functions: the entity sets install them when the program
// starts, and until they do every entity request is answered 400.
struct EntityApi {
    using Handler = unsigned (*)(HttpServer& server, IamContext& iamContext,
                                 const std::vector<std::string>& pathElements, const std::string& args,
                                 std::string requestBody, std::string& responseBody);

    Handler get = nullptr;
    Handler post = nullptr;

    // Set once before the first request is served; read by every request.
    static void install(const EntityApi& handlers);
    static const EntityApi& installed();
};
