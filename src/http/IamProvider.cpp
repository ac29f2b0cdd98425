/*
 * Sets up the one provider the process shares and picks its authentication mode from the
 * environment. Init stores the database manager first, then the mode, and reads the token settings
 * when the mode admits tokens. The other methods guard the manager pointer, the clock and the
 * session map with the provider lock.
 */
#include "http/IamProvider.h"

#include "core/NamedLogger.h"

#include <cstdlib>

std::shared_ptr<IamProvider> iamProvider;

namespace {

std::mutex instanceMutex;

} // namespace

IamProvider::IamProvider()
{
    // The settings are asked for at download time, so the downloader installed here works with
    // those that readJwtSettings stores later.
    jwt.setKeyDownloader([this](const std::string& url) { return getPublicKey(url, jwt.getSettings()); });
}

std::shared_ptr<IamProvider> IamProvider::GetInstance()
{
    // Covers both the test and the creation, so two first callers cannot each make a provider.
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!iamProvider) {
        iamProvider = std::make_shared<IamProvider>();
    }
    return iamProvider;
}

std::string IamProvider::getAuthType()
{
    const char* value = std::getenv("KZL_AUTH_TYPE");
    if (value == nullptr) {
        const std::string text =
            "IamProvider: environment variable 'KZL_AUTH_TYPE' is not defined.  Using mode JWT_BUILTIN.";
        // The default mode: nothing is wrong.
        TEV::kzl::namedLogger("app")->info("{}", text);
        TEV::kzl::namedLogger("console")->info("{}", text);
        return "JWT_BUILTIN";
    }
    std::string mode(value);
    // The match is exact: "jwt" in small letters is logged as invalid and gives JWT_BUILTIN.
    if (mode == "BUILTIN" || mode == "JWT" || mode == "JWT_BUILTIN") {
        TEV::kzl::namedLogger("app")->trace("IamProvider: environment variable 'KZL_AUTH_TYPE' is set to {}", mode);
        TEV::kzl::namedLogger("console")->trace("IamProvider: environment variable 'KZL_AUTH_TYPE' is set to {}", mode);
        return mode;
    }
    TEV::kzl::namedLogger("app")->critical(
        "IamProvider: environment variable 'KZL_AUTH_TYPE' is not valid. Using mode JWT_BUILTIN.");
    TEV::kzl::namedLogger("console")->critical(
        "IamProvider: environment variable 'KZL_AUTH_TYPE' is not valid.  Using mode JWT_BUILTIN.");
    return "JWT_BUILTIN";
}

bool IamProvider::Init(std::weak_ptr<ConfigDbManager> manager)
{
    SetDbManager(std::move(manager));
    const std::string mode = getAuthType();
    if (mode == "JWT") {
        providerType = IamProviderType::JWT;
    } else if (mode == "JWT_BUILTIN") {
        providerType = IamProviderType::Builtin_JWT;
    } else {
        providerType = IamProviderType::BuiltIn;
    }
    // The mode must be stored before this call, because readJwtSettings chooses the level of a log
    // message by it.
    if (providerType != IamProviderType::BuiltIn) {
        readJwtSettings();
    }
    return true;
}

void IamProvider::SetDbManager(std::weak_ptr<ConfigDbManager> manager)
{
    auto lock = getLock();
    dbManager = std::move(manager);
}

std::shared_ptr<std::lock_guard<std::recursive_mutex>> IamProvider::getLock()
{
    // The mutex stays locked until the last copy of the returned pointer is gone, so callers must
    // keep it in a named variable.
    return std::make_shared<std::lock_guard<std::recursive_mutex>>(mutex);
}

void IamProvider::ClearCache()
{
    auto lock = getLock();
    activeAccounts.clear();
}

void IamProvider::setClock(Clock newClock)
{
    auto lock = getLock();
    clock = std::move(newClock);
}

TEV::OpcUa::DateTime IamProvider::now()
{
    auto lock = getLock();
    return clock ? clock() : TEV::OpcUa::DateTime(true);
}

std::shared_ptr<ConfigDbManager> IamProvider::getDbManager()
{
    auto lock = getLock();
    // Gives null once the manager is destroyed; otherwise the returned pointer keeps it alive
    // while the caller works with it.
    return dbManager.lock();
}
