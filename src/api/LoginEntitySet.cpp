// POST "login": opening a session with Basic credentials, changing the own password and ending
// the session. Passwords and tokens are never logged; the login id may be.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/IamProvider.h"

using TEV::kzl::Helper;

namespace {

std::string textMember(const rapidjson::Document& body, const char* name)
{
    const auto member = body.FindMember(name);
    return member != body.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

unsigned login(EntityRequest& request, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    IamAccount account;
    const auto result =
        request.iamProvider->Login(request.identity.authorizationHeader, request.session.clientAddress(), account);
    // The clear-text password is of no further use.
    account.credentials.password.clear();
    if (result.code == TEV::OpcUa::StatusCode::BadTooManyOperations) {
        return Helper::odataErrorMessage(result.text.text, 429, responseBody);
    }
    if (!result.isGood()) {
        // The provider's reason stays in the log: the client learns nothing about which part was wrong.
        app->warn("Failed login attempt with id = [{}]", account.GetId());
        return Helper::odataErrorMessage(
            "Login attempt failed. Make sure that Login (User Id) and Password are correct.", 401, responseBody);
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("status", 201, allocator);
    value.AddMember("role", rapidjson::Value(account.role.c_str(), allocator), allocator);
    value.AddMember("name", rapidjson::Value(account.name.c_str(), allocator), allocator);
    value.AddMember("token", rapidjson::Value(account.token.c_str(), allocator), allocator);
    value.AddMember("must_change", account.GetState() == IamUserState::MustChangePassword, allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    app->debug("User [{}] logged in", account.GetId());
    return 201;
}

unsigned changePassword(EntityRequest& request, const rapidjson::Document& body, std::string& responseBody)
{
    const std::string oldPassword = textMember(body, "oldPassword");
    const std::string newPassword = textMember(body, "newPassword");
    // Every check of the request runs before the provider is asked, so a refused one changes nothing.
    if (newPassword.size() < 5) {
        return Helper::odataErrorMessage("Password must have at least 5 symbols", 400, responseBody);
    }
    if (newPassword != textMember(body, "newPassword2")) {
        return Helper::odataErrorMessage("Passwords do not match", 400, responseBody);
    }
    if (newPassword == oldPassword) {
        return Helper::odataErrorMessage("New password must be different than the old password.", 400, responseBody);
    }
    const auto result = request.iamProvider->ChangePassword(request.identity.authorizationHeader, oldPassword,
                                                            newPassword, request.session.clientAddress());
    if (result.code == TEV::OpcUa::StatusCode::BadTooManyOperations) {
        return Helper::odataErrorMessage(result.text.text, 429, responseBody);
    }
    if (!result.isGood()) {
        TEV::kzl::namedLogger("app")->warn("Change password failed: {}", result.text.text);
        return Helper::odataErrorMessage(result.text.text, 403, responseBody);
    }
    responseBody.clear();
    return 201;
}

} // namespace

std::optional<unsigned> postLogin(EntityRequest& request, std::string& responseBody)
{
    using namespace JsonType;
    rapidjson::Document body;
    if (auto refused = RequestBody::read(
            request.body,
            {{"action", String}, {"oldPassword", String}, {"newPassword", String}, {"newPassword2", String}}, body,
            responseBody)) {
        return refused;
    }
    const std::string action = textMember(body, "action");
    if (action == "login") {
        return login(request, responseBody);
    }
    if (action == "change") {
        return changePassword(request, body, responseBody);
    }
    if (action == "logout") {
        // Ends the session of a bearer token; anything else ends nothing and is answered alike.
        request.iamProvider->Logout(request.identity.authorizationHeader);
        responseBody.clear();
        return 201;
    }
    // Not an action of this set: the later sets are tried.
    return std::nullopt;
}
