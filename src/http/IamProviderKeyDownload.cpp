#include "http/IamProvider.h"

#include "core/Helper.h"
#include "core/RestClient.h"

#include <rapidjson/document.h>

#include <chrono>
#include <exception>

using TEV::kzl::Helper;
using TEV::kzl::RestClient;

// A client for one key download: one second for connecting, sending and receiving, the server's
// certificate and host name checked unless the settings switch that off.
std::shared_ptr<RestClient> createRestClient(const JwtSettings& settings)
{
    RestClient::Properties properties;
    properties.connectTimeout = std::chrono::milliseconds(1000);
    properties.sendTimeout = std::chrono::milliseconds(1000);
    properties.receiveTimeout = std::chrono::milliseconds(1000);
    properties.verifyServerCertificate = settings.tlsVerify;
    properties.caFile = settings.caFile;
    return std::make_shared<RestClient>(properties);
}

std::string getPublicKey(const std::string& url, const JwtSettings& settings)
{
    unsigned status = 0;
    std::string body;
    try {
        auto client = createRestClient(settings);
        RestClient::Reply reply = client->get(url);
        status = reply.statusCode;
        body = std::move(reply.body);
    } catch (const std::exception&) {
        // A failed download shows as the missing key of the token check.
        status = 0;
    }
    if (status != 200) {
        return std::string();
    }
    rapidjson::Document document;
    if (!Helper::jsonFromString(body, document)) {
        return std::string();
    }
    return Helper::jsonGetString(document, "public_key");
}
