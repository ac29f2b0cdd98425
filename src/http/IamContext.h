#pragma once

#include "http/IamProviderType.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

// The identity of one HTTP request: the Authorization header of a built-in login session, or a
// decoded JSON Web Token with the role names mapped from its claims.
class IamContext {
public:
    // True when the role set exists and holds at least one of the names; false for an empty list.
    bool HasOneOfRoles(const std::vector<std::string>& roles) const;
    // True when the role set exists, is not empty and holds every one of the names (so an empty
    // list passes a non-empty set).
    bool HasAllRoles(const std::vector<std::string>& roles) const;
    const std::string& getUserName() const { return userName; }

    IamProviderType type = IamProviderType::Invalid;
    std::string authorizationHeader;
    // The decoded token's header and payload; null until a token has been decoded.
    std::shared_ptr<nlohmann::json> jwt;
    // "admin", "readWrite" and "readOnly" as granted by the token; null until a token is parsed.
    std::shared_ptr<std::set<std::string>> mappedRoles;
    bool isVerified = false;
    std::string userName;
    std::string email;
};
