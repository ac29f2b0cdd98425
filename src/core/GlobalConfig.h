#pragma once

#include "configuration/UserAccount.h"

#include <string>

// The process-wide settings of the program. For now: the class-wide names of the schema
// scripts and the default administrator account.
class GlobalConfig {
public:
    static std::string GetDefaultSQLiteInitFileName();
    static std::string GetDefaultPostgreSQLInitFileName();

    // The default administrator: KZL_USER_ID (else "admin"), KZL_USER_DISPLAY_NAME (else
    // "Administrator"), password KZL_USER_PASSWORD (else the built-in default). A variable that
    // is set but empty counts as not set.
    static std::string getDefaultUserId();
    static std::string getDefaultUserName();
    static std::string getDefaultUserPassword();
    static std::string getDefaultUserSalt();
    static std::string getDefaultUserHash();
    // A new account for the default administrator with a fresh salt and the hash of the default
    // password; remembers the salt and the hash. Touches no database.
    static UserAccount getDefaultUserAccount();
    // Remembers the salt and hash of the stored administrator and forgets the plain password
    // (the next getDefaultUserPassword reads it again).
    static void resetDefaultUserAccount(std::string salt, const std::string& hash);
};
