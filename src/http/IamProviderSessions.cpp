/*
 * Checks Basic credentials against the stored accounts and keeps the resulting sessions in
 * activeAccounts, keyed by token. A login reads the header, asks loginThrottle when a client
 * address is given, checks the password in authenticate and reads the database record once more
 * before it stores the session. Later requests send the token as a Bearer header, which
 * findAccountByToken resolves. Code that needs both locks takes the database lock before the
 * session lock. The session lock must be re-entrant, since deleteExpiredTokens takes it while its
 * callers hold it.
 */
#include "http/IamProvider.h"

#include "configuration/ConfigDbManager.h"
#include "core/NamedLogger.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/IamPasswords.h"

#include <fmt/format.h>

#include <utility>

using TEV::kzl::Helper;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::StatusCode;

namespace {

const std::string basicPrefix = "Basic ";
const std::string bearerPrefix = "Bearer ";

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare() clamps the range to the text's length, so a text shorter than the prefix is simply
    // unequal and nothing is thrown.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A hash no password matches, made like the stored ones: checking a password against it costs what
// a check against a stored account costs, so that the time of an answer does not tell whether an
// id exists.
const std::pair<std::string, std::string>& unknownAccountHash()
{
    static const std::pair<std::string, std::string> saltAndHash = [] {
        const std::string salt = Helper::generateSalt(32);
        // The hashed text is a random string that is dropped at once, so nobody holds a password
        // for it.
        return std::pair{salt, Helper::getHash(Helper::generateSalt(32), salt)};
    }();
    return saltAndHash;
}

// Whether a failed login checked a password (and so counts against the account and the address).
bool checkedPassword(const TEV::OpcUa::OperationResult& result)
{
    // An unknown id (BadInternalError), a wrong password and an inactive account all count. The
    // two codes left out stand for an unreadable header and a missing database manager, so a new
    // early exit before the password check needs one of them too.
    return !result.isGood() && result.code != StatusCode::BadInvalidArgument &&
           result.code != StatusCode::BadUnexpectedError;
}

} // namespace

// Sets state, role, name and token only when the password fits and the account is active; a
// failure leaves them as they came. The record goes back to the caller because Login compares it
// with a second read.
IamProvider::Result IamProvider::authenticate(IamAccount& account, UserAccount& record)
{
    auto manager = getDbManager();
    if (!manager || !manager->isInitialized()) {
        return Result(StatusCode::BadUnexpectedError,
                      fmt::format("IamProvider::Login: Database Manager is not initialized at {}", __LINE__));
    }
    if (!manager->GetUserAccountById(account.GetId(), record)) {
        const auto& [salt, hash] = unknownAccountHash();
        Helper::check_hash(account.credentials.password, salt, hash);
        return Result(StatusCode::BadInternalError,
                      fmt::format("Failed to retrieve user account record from the database for account with id = [{}]",
                                  account.GetId()));
    }
    const std::string& password = account.credentials.password;
    if (!Helper::check_hash(password, record.salt, record.hash)) {
        return Result(StatusCode::BadIdentityTokenInvalid, "Login attempt failed, check user name or password.");
    }
    // Asked after the password, so that only someone who knows it learns that the account is
    // inactive.
    if (!record.active) {
        return Result(StatusCode::BadUserAccessDenied, "User account is not active.");
    }
    account.state = IamPasswords::mustBeChanged(account.GetId(), password) ? IamUserState::MustChangePassword
                                                                           : IamUserState::LoggedIn;
    account.role = record.role;
    account.name = record.name;
    account.token = Helper::generateSalt(32);
    account.OnActivity(now());
    return Result(account.state == IamUserState::MustChangePassword ? StatusCode::GoodCallAgain : StatusCode::Good);
}

IamProvider::Result IamProvider::Login(IamAccount& account)
{
    UserAccount record;
    Result result = authenticate(account, record);
    if (!result.isGood()) {
        return result;
    }
    // The password was checked without any lock (bcrypt is slow). The session is stored under the
    // database lock once the account proves unchanged, so that an account changed or deleted
    // meanwhile, whose sessions are ended after the change, cannot keep this one.
    auto manager = getDbManager();
    if (!manager) {
        return Result(StatusCode::BadUnexpectedError,
                      fmt::format("IamProvider::Login: Database Manager is not initialized at {}", __LINE__));
    }
    // Held until the function returns, so no change made under this lock can fall between the
    // second read and the storing of the session.
    auto databaseLock = manager->getLock();
    UserAccount current;
    // If an account's role is lowered while the password is being checked, current.role differs
    // from record.role and the login is refused, instead of a session starting with the old role.
    if (!manager->GetUserAccountById(account.GetId(), current) || current.hash != record.hash ||
        current.salt != record.salt || current.role != record.role || !current.active) {
        return Result(StatusCode::BadIdentityTokenInvalid, "Login attempt failed, check user name or password.");
    }
    auto lock = getLock();
    deleteExpiredTokens();
    // Cleared before the copy into activeAccounts, so that no stored session holds a password.
    account.credentials.password.clear();
    account.OnActivity(now());
    activeAccounts[account.token] = account;
    return result;
}

IamProvider::Result IamProvider::readBasicCredentials(const std::string& header, IamAccount& account)
{
    const Result invalid(StatusCode::BadInvalidArgument, "Login failed, invalid credentials.");
    // Also guarantees that the header is at least as long as the prefix, which substr below needs.
    if (!HasLoginCredentials(header)) {
        return invalid;
    }
    std::string decoded;
    try {
        decoded = Helper::base64decode(header.substr(basicPrefix.size()));
    } catch (const std::exception&) {
        // Malformed Base64 is a bad login like any other, not a fault of the server.
        return invalid;
    }
    const auto pieces = Helper::splitString(decoded, ':');
    if (pieces.size() != 2) {
        return invalid;
    }
    account.credentials = IamCredentials(pieces[0], pieces[1]);
    return Result(StatusCode::Good);
}

IamProvider::Result IamProvider::Login(const std::string& header, IamAccount& account)
{
    const Result read = readBasicCredentials(header, account);
    return read.isGood() ? Login(account) : read;
}

// Shared by Login and CheckCredentials, so failures in either one delay both. A header that cannot
// be read returns before the throttle is asked and counts nothing.
IamProvider::Result IamProvider::throttled(const std::string& header, const std::string& clientAddress,
                                           IamAccount& account, const std::function<Result(IamAccount&)>& check)
{
    const Result read = readBasicCredentials(header, account);
    if (!read.isGood()) {
        return read;
    }
    const std::string id = account.GetId();
    const auto wait = loginThrottle.waitBefore(id, clientAddress);
    if (wait.count() > 0) {
        account.credentials.password.clear();
        // Rounds up, so that the message never says 0 seconds: 1 ms gives (1 + 999) / 1000 = 1,
        // and 1500 ms gives 2.
        const auto seconds = (wait.count() + 999) / 1000;
        TEV::kzl::namedLogger("app")->warn("Login of id [{}] from [{}] refused for {} s after failed logins", id,
                                           clientAddress, seconds);
        return Result(StatusCode::BadTooManyOperations, fmt::format("Too many failed logins. Try again in {} second{}.",
                                                                    seconds, seconds == 1 ? "" : "s"));
    }
    Result result = check(account);
    // Success clears the account's count but not the address's. A failure that checked no password
    // changes neither.
    if (result.isGood()) {
        loginThrottle.succeeded(id);
    } else if (checkedPassword(result)) {
        loginThrottle.failed(id, clientAddress);
    }
    return result;
}

IamProvider::Result IamProvider::Login(const std::string& header, const std::string& clientAddress, IamAccount& account)
{
    return throttled(header, clientAddress, account, [this](IamAccount& checked) { return Login(checked); });
}

IamProvider::Result IamProvider::CheckCredentials(const std::string& header, const std::string& clientAddress,
                                                  IamAccount& account)
{
    Result result = throttled(header, clientAddress, account, [this](IamAccount& checked) {
        UserAccount record;
        return authenticate(checked, record);
    });
    // The token was never put into activeAccounts and would open nothing, so it is cleared with
    // the password; state, role and name stay for the caller.
    account.credentials.password.clear();
    account.token.clear();
    return result;
}

IamProvider::Result IamProvider::CheckCredentials(const std::string& header, IamAccount& account)
{
    Result result = readBasicCredentials(header, account);
    if (result.isGood()) {
        UserAccount record;
        result = authenticate(account, record);
    }
    account.credentials.password.clear();
    account.token.clear();
    return result;
}

IamProvider::Result IamProvider::Validate(IamAccount& account)
{
    // Judges by the state in the account passed in and does not look into activeAccounts; the
    // overload with a header looks up the session first.
    switch (account.GetState()) {
    case IamUserState::LoggedIn:
        return Result(StatusCode::Good);
    case IamUserState::MustChangePassword:
        return Result(StatusCode::GoodCallAgain);
    default:
        TEV::kzl::namedLogger("app")->warn("Validation of user account [{}/{}] failed", account.GetId(), account.name);
        return Result(StatusCode::BadInvalidState, "Account is not logged in.");
    }
}

IamProvider::Result IamProvider::Validate(const std::string& header, IamAccount& account)
{
    if (!findAccountByToken(header, account)) {
        TEV::kzl::namedLogger("app")->warn("Validation of session token failed");
        return Result(StatusCode::BadUserAccessDenied, "Token validation failed.");
    }
    return Validate(account);
}

IamProvider::Result IamProvider::Logout(IamAccount& account)
{
    // Changes only the caller's copy; the session ends with the erase below, which does nothing
    // for an unknown token.
    account.state = IamUserState::LoggedOff;
    {
        auto lock = getLock();
        activeAccounts.erase(account.token);
    }
    TEV::kzl::namedLogger("app")->debug("User [{}/{}] logged out", account.GetId(), account.name);
    return Result(StatusCode::Good);
}

IamProvider::Result IamProvider::Logout(const std::string& header)
{
    IamAccount account;
    if (!findAccountByToken(header, account)) {
        return Result(StatusCode::BadInvalidArgument, "Logout failed, invalid or expired token.");
    }
    return Logout(account);
}

IamProvider::Result IamProvider::DeactivateTokenForUser(const std::string& id)
{
    return Result(endSessions(id) > 0 ? StatusCode::Good : StatusCode::BadNotFound);
}

size_t IamProvider::endSessions(const std::string& id, const std::string& keep)
{
    auto lock = getLock();
    size_t ended = 0;
    for (auto session = activeAccounts.begin(); session != activeAccounts.end();) {
        if (session->second.GetId() == id && session->first != keep) {
            // erase() returns the next element, so this branch must not advance the iterator
            // again.
            session = activeAccounts.erase(session);
            ++ended;
        } else {
            ++session;
        }
    }
    return ended;
}

bool IamProvider::HasLoginCredentials(const std::string& header) { return startsWith(header, basicPrefix); }

std::string IamProvider::getToken(const std::string& header)
{
    return startsWith(header, bearerPrefix) ? header.substr(bearerPrefix.size()) : std::string();
}

bool IamProvider::findAccountByToken(const std::string& header, IamAccount& account)
{
    const std::string token = getToken(header);
    if (token.empty()) {
        return false;
    }
    auto lock = getLock();
    // Must come before the lookup: otherwise a session idle for too long would be found and
    // renewed by OnActivity.
    deleteExpiredTokens();
    const auto session = activeAccounts.find(token);
    if (session == activeAccounts.end()) {
        return false;
    }
    session->second.OnActivity(now());
    // Copied under the lock, so the caller can go on without it while the session is changed or
    // erased.
    account = session->second;
    return true;
}

void IamProvider::deleteExpiredTokens()
{
    auto lock = getLock();
    const DateTime current = now();
    for (auto session = activeAccounts.begin(); session != activeAccounts.end();) {
        // The idle time below is cut to whole minutes: with maxIdleMinutes at 30, a session idle
        // for 30 min 59 s counts 30 and stays, and at 31 min it goes.
        const DateTime& used = session->second.lastActivityTime;
        // A session used "after now" means the clock went back: its real idle time is unknown.
        const bool expired =
            current < used || DateTime::diffInMilliseconds(used, current).count() / 1000 / 60 > int64_t(maxIdleMinutes);
        session = expired ? activeAccounts.erase(session) : std::next(session);
    }
}
