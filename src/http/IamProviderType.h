#pragma once

#include <cstdint>

// The authentication mode of the identity provider and, for one request, the kind of identity
// the request presented (Invalid until the request layer has looked at its headers).
enum class IamProviderType : int32_t {
    Invalid = 0,
    BuiltIn = 1,
    JWT = 2,
    Builtin_JWT = 3,
};

// State of a built-in login session. Expired is never set: an expired session is removed.
enum class IamUserState : int32_t {
    LoggedOff = 0,
    LoggedIn = 1,
    Expired = 2,
    MustChangePassword = 3,
};
