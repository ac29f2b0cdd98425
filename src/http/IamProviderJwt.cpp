/*
 * Reads the token settings from environment variables, hands them to the validator and reports
 * settings that weaken or prevent token checks. Then it settles where the verification key comes
 * from: a key file is loaded at once, while without one it only checks that there is an address to
 * download from. Problems are logged to both the application log and the console and do not stop
 * the start. Parsing a token is passed on to the same validator.
 */
#include "http/IamProvider.h"

#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <opcua/runtime/FileUtils.h>

#include <cstdlib>

using TEV::kzl::Helper;

namespace {

std::string jwtSetting(const char* name, const std::string& defaultValue)
{
    return Helper::getEnvironmentVariable(name, defaultValue, true);
}

void logSettingProblem(spdlog::level::level_enum level, const std::string& text)
{
    TEV::kzl::namedLogger("app")->log(level, "{}", text);
    TEV::kzl::namedLogger("console")->log(level, "{}", text);
}

} // namespace

void IamProvider::readJwtSettings()
{
    JwtSettings settings;
    settings.jwtHeaderName = jwtSetting("KZL_JWT_HEADER", settings.jwtHeaderName);
    // The path is split at each slash, so the default leads to "realm_access" and, inside it,
    // "roles".
    settings.pathToRoles = Helper::splitString(jwtSetting("KZL_JWT_ROLES_PATH", "realm_access/roles"), '/');
    settings.roleMapRead = jwtSetting("KZL_JWT_ROLE_MAP_READ", settings.roleMapRead);
    settings.roleMapWrite = jwtSetting("KZL_JWT_ROLE_MAP_WRITE", settings.roleMapWrite);
    settings.roleMapAdmin = jwtSetting("KZL_JWT_ROLE_MAP_ADMIN", settings.roleMapAdmin);
    // Verification is on unless switched off explicitly.
    settings.verifyJwt = jwtSetting("KZL_JWT_VERIFY", "1") != "0";
    settings.issuerUrl = jwtSetting("KZL_JWT_ISSUER_URL", "");
    settings.jwtKeyPath = jwtSetting("KZL_JWT_KEY_URL", "iss");
    settings.caFile = jwtSetting("KZL_JWT_CA_FILE", "");
    // Only the exact text "0" switches the check off; "false" or "no" leaves it on.
    settings.tlsVerify = jwtSetting("KZL_JWT_TLS_VERIFY", "1") != "0";
    // Must come before usesKeyFile and keyAddress below, which are asked of the validator and not
    // of the local settings.
    jwt.setSettings(settings);

    if (!settings.verifyJwt) {
        logSettingProblem(spdlog::level::warn,
                          "IamProvider: KZL_JWT_VERIFY is \"0\": access tokens are accepted without "
                          "checking their signature, issuer or validity.");
    }
    if (!settings.tlsVerify) {
        logSettingProblem(spdlog::level::warn,
                          "IamProvider: KZL_JWT_TLS_VERIFY is \"0\": the JWT key server's certificate "
                          "and host name are not checked.");
    }
    // The file is read here and not per token, so a replaced key file takes effect when the
    // settings are read again.
    if (jwt.usesKeyFile()) {
        const std::string& path = settings.jwtKeyPath;
        if (!Helper::fileExists(path)) {
            logSettingProblem(spdlog::level::critical,
                              fmt::format("IamProvider: JWT key file [{}] does not exist.", path));
            return;
        }
        std::string key;
        // An empty file counts as a failed read, so setKey does not receive an empty key.
        if (TEV::OpcUa::Utils::readFileToString(path, key, false) < 0 || key.empty()) {
            logSettingProblem(spdlog::level::critical,
                              fmt::format("IamProvider: failed to read JWT key from file [{}].", path));
            return;
        }
        jwt.setKey(key);
    } else if (settings.verifyJwt && jwt.keyAddress().empty()) {
        // A token must never choose where its own verification key comes from.
        if (providerType == IamProviderType::JWT) {
            // Critical in this mode because there are no built-in logins to fall back on.
            logSettingProblem(
                spdlog::level::critical,
                "IamProvider: KZL_JWT_KEY_URL is \"iss\" but KZL_JWT_ISSUER_URL is not set: there is no address to "
                "download the JWT key from, and every access token will be refused.");
        } else {
            // The built-in logins work: only the tokens of another identity provider are refused,
            // which matters only to an operator who set up JWT.
            logSettingProblem(std::getenv("KZL_JWT_KEY_URL") != nullptr ? spdlog::level::warn : spdlog::level::info,
                              "IamProvider: KZL_JWT_KEY_URL is \"iss\" but KZL_JWT_ISSUER_URL is not set: access "
                              "tokens of an identity provider are refused; built-in logins work.");
        }
    }
}

IamProvider::Result IamProvider::ParseJwt(const std::string& accessToken, IamContext& context)
{
    return jwt.ParseJwt(accessToken, context);
}
