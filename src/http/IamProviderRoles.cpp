/*
 * Decides what a request may do, by one of two routes. A token request is judged by the roles
 * mapped into its context, without touching the session map. A built-in request is judged by its
 * session, which the read, write and administrator checks look up through findAccountByToken, and
 * IsTokenValid looks up directly in the map. Roles form no hierarchy here: each check lists the
 * role names it accepts.
 */
#include "http/IamProvider.h"

#include <initializer_list>

using TEV::OpcUa::StatusCode;

namespace {

bool isOneOf(const std::string& role, std::initializer_list<const char*> roles)
{
    // The comparison is exact, so an empty or unknown role matches nothing and is refused.
    for (const char* candidate : roles) {
        if (role == candidate) {
            return true;
        }
    }
    return false;
}

} // namespace

bool IamProvider::IsReadRole(const std::string& role) { return isOneOf(role, {"admin", "readOnly", "readWrite"}); }

bool IamProvider::CanUserRead(const IamContext& context)
{
    if (context.type == IamProviderType::JWT) {
        return context.HasOneOfRoles({"admin", "readOnly", "readWrite"});
    }
    IamAccount account;
    // The type is tested first, so other types never reach the session lookup. A session that must
    // change its password is found but fails the state test, whatever its role.
    return context.type == IamProviderType::BuiltIn && findAccountByToken(context.authorizationHeader, account) &&
           account.state == IamUserState::LoggedIn && isOneOf(account.role, {"admin", "readOnly", "readWrite"});
}

bool IamProvider::CanUserWrite(const IamContext& context)
{
    if (context.type == IamProviderType::JWT) {
        return context.HasOneOfRoles({"admin", "readWrite"});
    }
    IamAccount account;
    return context.type == IamProviderType::BuiltIn && findAccountByToken(context.authorizationHeader, account) &&
           account.state == IamUserState::LoggedIn && isOneOf(account.role, {"admin", "readWrite"});
}

bool IamProvider::IsUserAdmin(const IamContext& context)
{
    if (context.type == IamProviderType::JWT) {
        return context.HasOneOfRoles({"admin"});
    }
    IamAccount account;
    return context.type == IamProviderType::BuiltIn && findAccountByToken(context.authorizationHeader, account) &&
           account.state == IamUserState::LoggedIn && account.active && account.role == "admin";
}

IamProvider::Result IamProvider::IsTokenValid(const IamContext& context)
{
    switch (context.type) {
    case IamProviderType::BuiltIn: {
        const std::string token = getToken(context.authorizationHeader);
        if (token.empty()) {
            return Result(StatusCode::BadInvalidArgument);
        }
        // Held until the state has been read, because the iterator points into the shared map and
        // another thread could remove the session.
        auto lock = getLock();
        // Runs before the lookup, so a session idle for too long is reported as not found.
        deleteExpiredTokens();
        const auto session = activeAccounts.find(token);
        if (session == activeAccounts.end()) {
            return Result(StatusCode::BadNotFound);
        }
        switch (session->second.state) {
        case IamUserState::LoggedIn:
            return Result(StatusCode::Good);
        case IamUserState::MustChangePassword:
            // The token is known, but the session grants nothing yet; this code tells the caller
            // so without calling it an error.
            return Result(StatusCode::GoodCallAgain);
        default:
            return Result(StatusCode::BadUserAccessDenied);
        }
    }
    case IamProviderType::JWT:
        // Relies on the flag already set in the context; the token is not checked again.
        return Result(context.isVerified ? StatusCode::Good : StatusCode::BadUserAccessDenied);
    default:
        return Result(StatusCode::Good);
    }
}
