#pragma once

#include <string>
#include <vector>

class HttpServer;
class IamContext;

// The REST entity API's GET and POST requests of a session: access, key, query options, then the
// entity set that takes the request. The HTTP server calls them through EntityApi.
unsigned getEntities(HttpServer& server, IamContext& iamContext, const std::vector<std::string>& pathElements,
                     const std::string& args, std::string requestBody, std::string& responseBody);
unsigned postEntities(HttpServer& server, IamContext& iamContext, const std::vector<std::string>& pathElements,
                      const std::string& args, std::string requestBody, std::string& responseBody);
