#pragma once

#include <string>

// The passwords a built-in account may log in with but must change, and must not be given.
class IamPasswords {
public:
    // One of the well-known passwords of first installations.
    static bool isWeak(const std::string& password);
    // The default administrator's id with the default administrator's password.
    static bool isDefaultAdministrator(const std::string& id, const std::string& password);
    // A session opened with this password grants nothing until the password has been changed.
    static bool mustBeChanged(const std::string& id, const std::string& password)
    {
        return isWeak(password) || isDefaultAdministrator(id, password);
    }
};
