#include "configuration/GlobalConfig.h"

#include "core/Helper.h"

#include <mutex>

namespace {

// The default administrator's values, one copy per process.
struct DefaultUser {
    std::mutex mutex;
    std::string password;
    std::string salt;
    std::string hash;
};

DefaultUser& defaultUser()
{
    static DefaultUser user;
    return user;
}

std::string setting(const char* name, const char* defaultValue)
{
    return TEV::kzl::Helper::getEnvironmentVariable(name, std::string(defaultValue), true);
}

} // namespace

std::string GlobalConfig::GetDefaultSQLiteInitFileName() { return "./init-config-db-sqlite.sql"; }

std::string GlobalConfig::GetDefaultPostgreSQLInitFileName() { return "./init-config-db-postgre.sql"; }

// Read on every call rather than kept from the first: the environment does not change while the
// program runs, and tests that set it see their own values.
std::string GlobalConfig::getDefaultUserId() { return setting("KZL_USER_ID", "admin"); }

std::string GlobalConfig::getDefaultUserName() { return setting("KZL_USER_DISPLAY_NAME", "Administrator"); }

std::string GlobalConfig::getDefaultUserPassword()
{
    auto& user = defaultUser();
    std::lock_guard<std::mutex> lock(user.mutex);
    if (user.password.empty()) {
        // The documented first password of a fresh installation; the README asks users to set
        // KZL_USER_PASSWORD, and the identity provider demands a change after a login with it.
        user.password = setting("KZL_USER_PASSWORD", "tulipmoc");
    }
    return user.password;
}

std::string GlobalConfig::getDefaultUserSalt()
{
    auto& user = defaultUser();
    std::lock_guard<std::mutex> lock(user.mutex);
    return user.salt;
}

std::string GlobalConfig::getDefaultUserHash()
{
    auto& user = defaultUser();
    std::lock_guard<std::mutex> lock(user.mutex);
    return user.hash;
}

UserAccount GlobalConfig::getDefaultUserAccount()
{
    UserAccount account;
    account.active = true;
    account.id = getDefaultUserId();
    account.name = getDefaultUserName();
    account.role = "admin";
    account.salt = TEV::kzl::Helper::generateSalt(32);
    account.hash = TEV::kzl::Helper::getHash(getDefaultUserPassword(), account.salt);
    auto& user = defaultUser();
    std::lock_guard<std::mutex> lock(user.mutex);
    user.salt = account.salt;
    user.hash = account.hash;
    return account;
}

void GlobalConfig::resetDefaultUserAccount(std::string salt, const std::string& hash)
{
    auto& user = defaultUser();
    std::lock_guard<std::mutex> lock(user.mutex);
    user.salt = std::move(salt);
    user.hash = hash;
    user.password.clear();
}
