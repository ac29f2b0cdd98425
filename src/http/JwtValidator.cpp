/*
 * Decodes an access token into the name, email and roles of an IamContext and decides whether it
 * is accepted. ParseJwt first decodes without checking the signature, to read the claims; with
 * verification on it then compares the issuer, obtains the key and decodes again with the check.
 * The context can therefore be filled for a token that is refused, and only isVerified and the
 * returned code tell the outcome. A downloaded key is cached for later requests.
 */
#include "http/JwtValidator.h"

#include "core/NamedLogger.h"

#include <jwt/jwt.hpp>

#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

using nlohmann::json;
using TEV::OpcUa::StatusCode;

namespace {

// Lives as long as the program, so claim() and claimMember() can return a reference to it.
const json nullClaim;

// A missing claim reads as null.
const json& claim(const json& claims, const std::string& name)
{
    if (!claims.is_object()) {
        return nullClaim;
    }
    const auto found = claims.find(name);
    return found == claims.end() ? nullClaim : *found;
}

// The member `name` of an object, null for a missing member or a null value; any other value
// cannot be indexed by a name.
const json& claimMember(const json& value, const std::string& name)
{
    // Null is passed on, so with the path realm_access, roles a token without realm_access just
    // has no roles. If realm_access is a string, the next step throws and ParseJwt refuses the
    // token.
    if (value.is_null()) {
        return nullClaim;
    }
    if (!value.is_object()) {
        throw json::type_error::create(
            305, "cannot use operator[] with a string argument with " + std::string(value.type_name()), &value);
    }
    return claim(value, name);
}

void logBoth(spdlog::level::level_enum level, const std::string& text)
{
    // The text is passed as an argument, not as the format, because it may hold an issuer from the
    // token with braces in it.
    TEV::kzl::namedLogger("app")->log(level, "{}", text);
    TEV::kzl::namedLogger("console")->log(level, "{}", text);
}

int64_t secondsSinceEpoch()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void JwtValidator::setKey(const std::string& pem)
{
    std::lock_guard<std::mutex> lock(keyMutex);
    jwtKey = pem;
}

std::string JwtValidator::getKey()
{
    std::lock_guard<std::mutex> lock(keyMutex);
    return jwtKey;
}

std::string JwtValidator::keyAddress() const
{
    if (settings.jwtKeyPath == "iss") {
        // The key never comes from an address that the token names: only the configured issuer.
        return settings.issuerUrl;
    }
    // Matches "https" too. usesKeyFile repeats these two tests and has to change with them.
    if (settings.jwtKeyPath.compare(0, 4, "http") == 0) {
        return settings.jwtKeyPath;
    }
    return std::string();
}

bool JwtValidator::usesKeyFile() const
{
    // Not the same as an empty keyAddress(): for "iss" without a configured issuer the address is
    // empty, yet no key file is used.
    return settings.jwtKeyPath != "iss" && settings.jwtKeyPath.compare(0, 4, "http") != 0;
}

std::string JwtValidator::tokenFingerprint(const std::string& accessToken)
{
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(accessToken);
    return Botan::hex_encode(hash->final(), false).substr(0, 8);
}

std::string JwtValidator::toPublicKeyPem(const std::string& base64Body)
{
    return "-----BEGIN PUBLIC KEY-----\n" + base64Body + "\n-----END PUBLIC KEY-----";
}

std::string JwtValidator::obtainKey()
{
    std::string key = getKey();
    if (!key.empty()) {
        return key;
    }
    const std::string address = keyAddress();
    // For a key file that gave no key or a missing issuer the empty key goes back, and ParseJwt
    // refuses the token.
    if (address.empty() || !keyDownloader) {
        return key;
    }
    // keyMutex is not held during the download, so getKey and setKey do not wait for the network.
    std::lock_guard<std::mutex> download(downloadMutex);
    // Another request may have fetched it while this one waited.
    key = getKey();
    if (!key.empty()) {
        return key;
    }
    const std::string body = keyDownloader(address);
    // A failed download is not remembered: the next request, or one waiting on downloadMutex,
    // tries again.
    if (body.empty()) {
        return key;
    }
    key = toPublicKeyPem(body);
    setKey(key);
    return key;
}

// Returns normally only for an accepted token; a failure is an exception that ParseJwt catches.
void JwtValidator::verifySignature(const std::string& accessToken, const std::string& key) const
{
    // Only RS256 is accepted; cpp-jwt checks "exp" and "nbf" with no leeway.
    const auto verified = jwt::decode(accessToken, jwt::params::algorithms({"RS256"}), jwt::params::secret(key),
                                      jwt::params::verify(true), jwt::params::leeway(0));
    const json payload = verified.payload().create_json_obj();
    const json& issuedAt = claim(payload, "iat");
    if (issuedAt.is_null()) {
        return;
    }
    if (!issuedAt.is_number()) {
        throw std::runtime_error("claim \"iat\" is not a number");
    }
    // Compared as double because the claim may have a fraction. An "iat" equal to the current
    // second passes, one second ahead is refused.
    if (issuedAt.get<double>() > static_cast<double>(secondsSinceEpoch())) {
        throw std::runtime_error("token used before it was issued");
    }
}

JwtValidator::Result JwtValidator::ParseJwt(const std::string& accessToken, IamContext& context)
{
    Result result(StatusCode::BadUnexpectedError);
    // A context used before must not keep an earlier acceptance.
    context.isVerified = false;
    if (accessToken.empty()) {
        logBoth(spdlog::level::err, "IamProvider::ParseJwt: accessToken is empty");
        return result;
    }
    auto app = TEV::kzl::namedLogger("app");
    auto console = TEV::kzl::namedLogger("console");
    try {
        // cpp-jwt's base64 decoder indexes its table with a plain char, so a byte above 0x7F would
        // read outside it; no token is anything but ASCII.
        if (std::any_of(accessToken.begin(), accessToken.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
            throw std::runtime_error("the token holds bytes that are not ASCII");
        }
        const auto decoded = jwt::decode(accessToken, jwt::params::algorithms({"RS256"}), jwt::params::verify(false));
        const json payload = decoded.payload().create_json_obj();
        context.jwt =
            std::make_shared<json>(json{{"header", decoded.header().create_json_obj()}, {"payload", payload}});

        // A token without a name is refused: get() on null throws a type_error, which the outer
        // handler turns into a bad result. The same error for the email is caught right here and
        // only logged.
        context.userName = claim(payload, "name").get<std::string>();
        try {
            context.email = claim(payload, "email").get<std::string>();
        } catch (const json::type_error&) {
            app->warn("IamProvider::ParseJwt: failed to parse email field. Probably email is not defiend for the user "
                      "{}. Location code: {}.",
                      context.userName, 707);
        } catch (const std::exception&) {
            app->warn("IamProvider::ParseJwt: failed to parse email field. Probably email is not defiend for the user "
                      "{}. Location code: {}.",
                      context.userName, 713);
        }

        context.mappedRoles = std::make_shared<std::set<std::string>>();
        // A pointer, since it moves one level down per step; it points into payload, which
        // outlives its use. An empty path leaves it at null and gives no roles.
        const json* roles = &nullClaim;
        for (size_t index = 0; index < settings.pathToRoles.size(); ++index) {
            roles = index == 0 ? &claim(payload, settings.pathToRoles[0])
                               : &claimMember(*roles, settings.pathToRoles[index]);
        }
        std::set<std::string> tokenRoles;
        // Accepts one string or an array; other types give no roles, and array entries that are
        // not strings are skipped.
        if (roles->is_string()) {
            tokenRoles.insert(roles->get<std::string>());
        } else if (roles->is_array()) {
            for (const auto& role : *roles) {
                if (role.is_string()) {
                    tokenRoles.insert(role.get<std::string>());
                }
            }
        }
        // With the default names, the roles kzl-read, kzl-admin and other give readOnly and admin.
        // A token without a known role is not refused for that; its mappedRoles stays empty.
        for (const auto& role : tokenRoles) {
            if (role == settings.roleMapRead) {
                context.mappedRoles->insert("readOnly");
            } else if (role == settings.roleMapWrite) {
                context.mappedRoles->insert("readWrite");
            } else if (role == settings.roleMapAdmin) {
                context.mappedRoles->insert("admin");
            }
        }
        for (const auto& role : *context.mappedRoles) {
            app->trace("IamProvider::ParseJwt: Detected role {}.", role);
        }

        // With verification off, isVerified only means that the token could be decoded and its
        // claims read.
        if (!settings.verifyJwt) {
            context.isVerified = true;
            return Result(StatusCode::Good);
        }

        // A missing "iss" throws here; the test below catches one that is present but empty.
        const std::string issuer = claim(payload, "iss").get<std::string>();
        if (issuer.empty()) {
            const std::string text = "IAM Provider: failed to get issuer URL field from authorization token.";
            logBoth(spdlog::level::err, text);
            return Result(StatusCode::BadUserAccessDenied, text);
        }
        if (!settings.issuerUrl.empty() && settings.issuerUrl != issuer) {
            const std::string text = fmt::format(
                "IAM Provider: configured issuer URL {} does not match with actual {}.", settings.issuerUrl, issuer);
            logBoth(spdlog::level::err, text);
            return Result(StatusCode::BadUserAccessDenied, text);
        }
        // Comes after the issuer check, so a token refused for its issuer starts no download.
        const std::string key = obtainKey();
        if (key.empty()) {
            const std::string text = "IAM Provider: failed to get public key required to verify authorization token.";
            logBoth(spdlog::level::err, text);
            return Result(StatusCode::BadUserAccessDenied, text);
        }
        verifySignature(accessToken, key);
        context.isVerified = true;
        app->debug("IAM Provider: detected verified access token.");
        console->debug("IAM Provider: detected verified access token.");
        return Result(StatusCode::Good);
    } catch (const json::type_error& error) {
        app->critical("IAM Provider: failed to parse token, error: {}, token = [{}]", error.what(),
                      tokenFingerprint(accessToken));
        console->critical("IAM Provider: failed to parse token, error: {}", error.what());
    } catch (const std::runtime_error& error) {
        app->critical("IAM Provider: failed to verify token, error: {}, token = [{}]", error.what(),
                      tokenFingerprint(accessToken));
        console->critical("IAM Provider: failed to verify token, error: {}", error.what());
    } catch (const std::exception& error) {
        app->critical("IAM Provider: failed to verify token, unexpected exception: {}, token = [{}]", error.what(),
                      tokenFingerprint(accessToken));
        console->critical("IAM Provider: failed to verify token, unexpected exception: {}", error.what());
    }
    // Reached only after an exception. It undoes an acceptance set just before a later line threw.
    context.isVerified = false;
    return result;
}
