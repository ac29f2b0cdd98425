/*
 * Decides whether an HTTP request may proceed. The request's headers are first turned into an
 * IamContext, which the access check then weighs against the path and method; if it refuses, a
 * further step puts the refusal into words for the client. Questions of identity and role go to
 * the provider fetched anew in each call, and without a provider nothing is granted.
 */
#include "http/HttpServer.h"

#include "core/Helper.h"
#include "http/EntityAccess.h"
#include "http/IamProvider.h"

namespace http = boost::beast::http;
using TEV::OpcUa::StatusCode;

// True means that the headers could be taken in, not that the caller is accepted: the built-in
// case merely stores the Authorization text, and the token is judged later in validateToken. A JWT
// is parsed here, and one that does not parse gives false.
bool HttpServer::process_auth_headers(const Request& request, IamContext& iamContext)
{
    iamContext.isVerified = false;
    iamContext.type = IamProviderType::Invalid;
    auto provider = getIamProvider();
    if (!provider) {
        return false;
    }
    const std::string authorization(request[http::field::authorization]);
    switch (provider->GetProviderType()) {
    case IamProviderType::BuiltIn:
        iamContext.type = IamProviderType::BuiltIn;
        iamContext.authorizationHeader = authorization;
        return true;
    case IamProviderType::JWT: {
        iamContext.type = IamProviderType::JWT;
        const std::string token(request[provider->GetJwtHeaderName()]);
        return provider->ParseJwt(token, iamContext).isGood();
    }
    // Both kinds of login are possible here and the JWT header decides: if it is absent or empty,
    // the request counts as built-in, otherwise as JWT.
    default: {
        iamContext.authorizationHeader = authorization;
        const std::string token(request[provider->GetJwtHeaderName()]);
        if (token.empty()) {
            iamContext.type = IamProviderType::BuiltIn;
            return true;
        }
        const bool parsed = provider->ParseJwt(token, iamContext).isGood();
        // Set even when parsing failed, so a bad JWT is not treated as a built-in login.
        iamContext.type = IamProviderType::JWT;
        return parsed;
    }
    }
}

// Works in two stages: a request without a valid token can pass only by the exceptions in the
// first block, while one with a valid token is measured against the role that requiredEntityRole
// gives for path and method. The path is expected without a leading slash, as in "instances".
http::status HttpServer::validateToken(const IamContext& iamContext, const std::string& path, http::verb requestType)
{
    auto app = TEV::kzl::namedLogger("app");
    auto provider = getIamProvider();
    if (!provider) {
        app->critical("Invalid state detected at {}/{}", __FILE__, __LINE__);
        return Status::internal_server_error;
    }
    const std::string methodText(http::to_string(requestType));
    if (!provider->IsTokenValid(iamContext).isGood()) {
        // A client that is logging in has no token yet, so credentials in its Authorization header
        // are enough to reach the login path.
        if (iamContext.type == IamProviderType::BuiltIn &&
            IamProvider::HasLoginCredentials(iamContext.authorizationHeader) && path.compare(0, 5, "login") == 0) {
            return Status::ok;
        }
        // Only the instance list itself may be read without a token.
        if (requestType == http::verb::get && path == "instances") {
            return Status::ok;
        }
        app->warn("Access denied for request of type [{}], path [{}] (probably token expired).", methodText, path);
        return Status::unauthorized;
    }
    if (iamContext.type == IamProviderType::BuiltIn && path.compare(0, 5, "login") == 0 &&
        requestType == http::verb::post) {
        // Logging in, out and changing one's own password need no role.
        return Status::ok;
    }
    const EntityRole role = requiredEntityRole(path, requestType);
    // Administrator entities take two checks: a read needs CanUserRead and a write CanUserWrite,
    // and both must then pass IsUserAdmin below. Reader entities stop at CanUserRead; any other
    // role needs CanUserWrite.
    if (role == EntityRole::Reader || (role == EntityRole::Administrator && !isEntityWrite(requestType))) {
        if (!CanUserRead(iamContext)) {
            return Status::forbidden;
        }
    } else if (!CanUserWrite(iamContext)) {
        app->warn("Access denied for request of type [{}], path [{}] (forbidded).", methodText, path);
        return Status::forbidden;
    }
    if (role == EntityRole::Administrator && !IsUserAdmin(iamContext)) {
        app->warn("Access denied for request of type [{}], path [{}] (forbidded).", methodText, path);
        return Status::forbidden;
    }
    return Status::ok;
}

unsigned HttpServer::refuseAccess(const IamContext& iamContext, std::string_view path, http::verb requestType,
                                  Status access, std::string& responseBody)
{
    const auto status = static_cast<unsigned>(access);
    if (access == Status::unauthorized) {
        return TEV::kzl::Helper::odataErrorMessage(
            "No valid token: log in with POST login and send its token as \"Authorization: Bearer <token>\".", status,
            responseBody);
    }
    // Statuses other than 401 and 403, such as the 500 for a missing provider, go out with an
    // empty body.
    if (access != Status::forbidden) {
        responseBody.clear();
        return status;
    }
    auto provider = getIamProvider();
    // Asked before the role-based text, because a user whose password change is pending would
    // otherwise be told about a missing role.
    if (provider && provider->IsTokenValid(iamContext).code == StatusCode::GoodCallAgain) {
        return TEV::kzl::Helper::odataErrorMessage(
            "The password must be changed first: POST login with {\"action\": \"change\", \"oldPassword\", "
            "\"newPassword\", \"newPassword2\"} and this token.",
            status, responseBody);
    }
    const std::string_view ownText = administratorRefusal(path, requestType);
    return TEV::kzl::Helper::odataErrorMessage(ownText.empty() ? std::string("Not authorized") : std::string(ownText),
                                               status, responseBody);
}

// A missing provider counts as a refusal, here and in the two role checks below.
bool HttpServer::CanUserWrite(const IamContext& iamContext)
{
    auto provider = getIamProvider();
    return provider && provider->CanUserWrite(iamContext);
}

bool HttpServer::CanUserRead(const IamContext& iamContext)
{
    auto provider = getIamProvider();
    return provider && provider->CanUserRead(iamContext);
}

bool HttpServer::IsUserAdmin(const IamContext& iamContext)
{
    auto provider = getIamProvider();
    return provider && provider->IsUserAdmin(iamContext);
}

TEV::OpcUa::OperationResult HttpServer::IsTokenValid(const IamContext& iamContext)
{
    auto provider = getIamProvider();
    if (!provider) {
        return TEV::OpcUa::OperationResult(StatusCode::BadInternalError);
    }
    return provider->IsTokenValid(iamContext);
}
