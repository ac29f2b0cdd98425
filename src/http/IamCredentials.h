#pragma once

#include "http/IamProviderType.h"

#include <string>
#include <utility>

// The credentials presented at login. The clear-text password is kept only for the duration of
// the call that checks it.
class IamCredentials {
public:
    IamCredentials() = default;
    IamCredentials(std::string userName, std::string password)
        : userName(std::move(userName)), password(std::move(password)), providerType(IamProviderType::BuiltIn)
    {}

    const std::string& getUserName() const { return userName; }
    const std::string& getPassword() const { return password; }
    void setUserName(const std::string& value) { userName = value; }
    void setPassword(const std::string& value) { password = value; }

    // The account id (login name).
    std::string userName;
    std::string password;
    IamProviderType providerType = IamProviderType::Invalid;
};
