#pragma once

#include "http/IamAccount.h"
#include "http/IamContext.h"
#include "http/IamCredentials.h"
#include "http/IamProviderType.h"
#include "http/JwtValidator.h"
#include "http/LoginThrottle.h"

#include "configuration/UserAccount.h"

#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ConfigDbManager;

// The identity and access provider of the HTTP interface: the authentication mode, the built-in
// logins with their session tokens and idle expiry, the role checks of every API request and the
// administration of the user accounts stored in the configuration database.
//
// Sessions live in memory only, keyed by their token. The provider lock guards them and is never
// held while the configuration database is called; where both are needed, the database manager's
// lock is taken first.
class IamProvider {
public:
    using Result = TEV::OpcUa::OperationResult;
    // The source of the current time for login times and idle expiry.
    using Clock = std::function<TEV::OpcUa::DateTime()>;

    // A session ends after this many whole minutes without use, counted from the next minute on.
    static constexpr uint64_t maxIdleMinutes = 14;

    IamProvider();
    IamProvider(const IamProvider&) = delete;
    IamProvider& operator=(const IamProvider&) = delete;

    // The process-wide provider, created on the first call.
    static std::shared_ptr<IamProvider> GetInstance();

    // Takes the configuration database manager of this pass and the authentication mode from
    // KZL_AUTH_TYPE. Sessions are kept. Always true.
    bool Init(std::weak_ptr<ConfigDbManager> manager);
    void SetDbManager(std::weak_ptr<ConfigDbManager> manager);
    // "BUILTIN", "JWT" or "JWT_BUILTIN" from KZL_AUTH_TYPE; anything else gives "JWT_BUILTIN".
    static std::string getAuthType();
    IamProviderType GetProviderType() const { return providerType.load(); }
    // The request header that carries a JSON Web Token.
    std::string GetJwtHeaderName() const { return jwt.getSettings().jwtHeaderName; }

    // ---- JSON Web Tokens ----
    // Decodes the token into the context and, unless verification is switched off, checks its
    // issuer, signature and time claims; Good when the token is accepted.
    Result ParseJwt(const std::string& accessToken, IamContext& context);
    // The token settings and key; the key downloader can be replaced (tests).
    JwtValidator& getJwtValidator() { return jwt; }

    // ---- Logins and sessions ----
    // Checks the account's id and password against the stored account and opens a session; the
    // account gets the session's token, role and display name. GoodCallAgain when the password
    // must be changed before the session grants anything.
    Result Login(IamAccount& account);
    // The same for an Authorization header "Basic " + Base64("id:password").
    Result Login(const std::string& header, IamAccount& account);
    // Checks the credentials of a "Basic " header against the stored account like a login, but
    // opens no session: for clients that send their credentials with every request. The account
    // gets its state, role and display name.
    Result CheckCredentials(const std::string& header, IamAccount& account);
    // Login and CheckCredentials for a request from `clientAddress`, slowed down by the failed logins
    // of the id and the address (LoginThrottle): while they must wait, BadTooManyOperations whose
    // text tells how long, and no password is checked.
    Result Login(const std::string& header, const std::string& clientAddress, IamAccount& account);
    Result CheckCredentials(const std::string& header, const std::string& clientAddress, IamAccount& account);
    LoginThrottle& getLoginThrottle() { return loginThrottle; }
    Result Validate(IamAccount& account);
    // Looks up the session of a "Bearer " header (restarting its idle time) and validates it.
    Result Validate(const std::string& header, IamAccount& account);
    Result Logout(IamAccount& account);
    Result Logout(const std::string& header);
    // Ends every session of the account id; BadNotFound when it had none.
    Result DeactivateTokenForUser(const std::string& id);

    // ---- Role checks of a request; a built-in session's idle time restarts ----
    bool CanUserRead(const IamContext& context);
    bool CanUserWrite(const IamContext& context);
    bool IsUserAdmin(const IamContext& context);
    // Whether the request's identity is usable, without restarting the idle time.
    Result IsTokenValid(const IamContext& context);

    bool findAccountByToken(const std::string& header, IamAccount& account);
    // "admin", "readWrite" and "readOnly" may read.
    static bool IsReadRole(const std::string& role);
    static bool HasLoginCredentials(const std::string& header);
    // The token of a "Bearer " header, else empty.
    static std::string getToken(const std::string& header);
    std::shared_ptr<std::lock_guard<std::recursive_mutex>> getLock();
    // Removes the sessions idle for longer than allowed, and those used "in the future" (the
    // clock was set back).
    void deleteExpiredTokens();
    // Ends every session.
    void ClearCache();

    // ---- Account administration ----
    // Adds an account with a fresh salt and the hash of its password; no strength check.
    Result Register(const IamAccount& account);
    // Deletes an account and ends its sessions; the last active administrator stays.
    Result UnRegister(const IamAccount& account);
    // Changes the stored account `oldId`: display name, role, active flag and, when a password is
    // given, salt and hash. Ends its sessions when its role, active flag or password changes.
    Result Update(const std::string& oldId, const IamAccount& account);
    // Changes the password of the session's user after checking the old one; the caller's session
    // stays (and may grant again), every other session of the user ends. The old password is a
    // password check like a login's: it counts with the logins of the user's id and of
    // `clientAddress` (the request's), and while they must wait the result is
    // BadTooManyOperations and nothing is checked.
    Result ChangePassword(const std::string& header, const std::string& oldPassword, const std::string& newPassword,
                          const std::string& clientAddress = std::string());

    // Replaces the source of the current time; an empty function restores the system clock.
    void setClock(Clock clock);

private:
    // Reads the token settings from the environment and, for a key file, the key.
    void readJwtSettings();
    TEV::OpcUa::DateTime now();
    // The configuration database manager when it still exists.
    std::shared_ptr<ConfigDbManager> getDbManager();
    // Checks id and password against the stored account and fills the account for a session
    // (state, role, name, activity time, new token) without opening one; `record` gets the
    // stored account.
    Result authenticate(IamAccount& account, UserAccount& record);
    // The id and password of a "Basic " header into the account's credentials.
    static Result readBasicCredentials(const std::string& header, IamAccount& account);
    // Runs `check` on the credentials of a "Basic " header unless the throttle refuses them, and
    // tells the throttle how it ended.
    Result throttled(const std::string& header, const std::string& clientAddress, IamAccount& account,
                     const std::function<Result(IamAccount&)>& check);
    // Ends the sessions of `id` except the one with token `keep`; how many ended. Takes the lock.
    size_t endSessions(const std::string& id, const std::string& keep = std::string());

    std::weak_ptr<ConfigDbManager> dbManager;
    std::recursive_mutex mutex;
    std::map<std::string, IamAccount> activeAccounts;
    std::atomic<IamProviderType> providerType{IamProviderType::BuiltIn};
    Clock clock;
    JwtValidator jwt;
    LoginThrottle loginThrottle;
};

namespace TEV::kzl {
class RestClient;
}

// Returns the "public_key" text of the key document at `url`, empty on any failure. The TLS
// settings are those of the token settings (authorities, verification).
std::string getPublicKey(const std::string& url, const JwtSettings& settings);
// A new client for one key download.
std::shared_ptr<TEV::kzl::RestClient> createRestClient(const JwtSettings& settings);

extern std::shared_ptr<IamProvider> iamProvider;
