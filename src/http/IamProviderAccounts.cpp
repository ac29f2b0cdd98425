/*
 * Administers the stored accounts and keeps the open sessions in step with them. Deleting and
 * updating read the record, check it and write it under one hold of the database manager's lock,
 * and end sessions only after that lock is released. A password change starts from the caller's
 * session, proves the old password under the login throttle, stores the new hash and then ends the
 * user's other sessions. Failures come back as status codes with a text, and a failed database
 * write leaves the sessions as they were.
 */
#include "http/IamProvider.h"

#include "configuration/ConfigDbManager.h"
#include "core/NamedLogger.h"
#include "core/Helper.h"
#include "http/IamPasswords.h"

#include <fmt/format.h>

#include <algorithm>

using TEV::kzl::Helper;
using TEV::OpcUa::StatusCode;

namespace {

// Whether an account other than `id` is an active administrator.
bool anotherActiveAdministrator(const std::vector<UserAccount>& accounts, const std::string& id)
{
    // The account about to lose its rights is left out, and inactive administrators do not count.
    // With "a" active and "b" inactive, both administrators, asking about "a" gives false.
    return std::any_of(accounts.begin(), accounts.end(), [&id](const UserAccount& account) {
        return account.id != id && account.role == "admin" && account.active;
    });
}

} // namespace

IamProvider::Result IamProvider::Register(const IamAccount& account)
{
    auto manager = getDbManager();
    if (!manager) {
        return Result(StatusCode::BadUnexpectedError,
                      fmt::format("IamProvider::Register: Database Manager is not initialized at {}", __LINE__));
    }
    UserAccount record;
    record.id = account.GetId();
    record.name = account.name;
    record.role = account.role;
    record.active = account.active;
    record.salt = Helper::generateSalt(16);
    // The hash depends on the salt, so the two are made together and stored in the same record.
    record.hash = Helper::getHash(account.credentials.password, record.salt);
    if (!manager->AddUserAccount(record)) {
        return Result(StatusCode::BadInternalError, "Failed to add new user account to the configuration database");
    }
    return Result(StatusCode::Good);
}

IamProvider::Result IamProvider::UnRegister(const IamAccount& account)
{
    auto manager = getDbManager();
    if (!manager) {
        return Result(StatusCode::BadUnexpectedError,
                      fmt::format("IamProvider::UnRegister: Database Manager is not initialized at {}", __LINE__));
    }
    const std::string& id = account.GetId();
    {
        // The check for a remaining administrator and the deletion it allows form one step:
        // two deletions at once must not both see the other's account still there.
        auto databaseLock = manager->getLock();
        UserAccount stored;
        if (!manager->GetUserAccountById(id, stored)) {
            return Result(StatusCode::BadInvalidArgument,
                          fmt::format("Failed to delete user account, record with id = [{}] not found.", id));
        }
        // The stored role decides, not the one in the passed account, which could otherwise leave
        // out the check by naming another role.
        if (stored.role == "admin") {
            std::vector<UserAccount> accounts;
            if (!manager->GetUserAccounts(accounts)) {
                return Result(
                    StatusCode::BadUnexpectedError,
                    fmt::format("Failed to delete user account with id = [{}]: internal error {}.", id, __LINE__));
            }
            if (!anotherActiveAdministrator(accounts, stored.id)) {
                return Result(StatusCode::BadRequestNotAllowed,
                              fmt::format("Failed to delete user account with id = [{}]: this is the only user with "
                                          "admin rights, and cannot be deleted.",
                                          id));
            }
        }
        if (!manager->DeleteUserAccount(id)) {
            return Result(
                StatusCode::BadInternalError,
                fmt::format("Failed to delete user account with id = [{}] (name = [{}]) from configuration database",
                            id, account.name));
        }
    }
    // After the deletion: a login that read the account before it is gone has stored its session
    // by now, as logins store theirs under the database lock after reading the account again.
    endSessions(id);
    return Result(StatusCode::Good);
}

IamProvider::Result IamProvider::Update(const std::string& oldId, const IamAccount& account)
{
    auto manager = getDbManager();
    if (!manager) {
        return Result(StatusCode::BadUnexpectedError,
                      fmt::format("IamProvider::Update: Database Manager is not initialized at {}", __LINE__));
    }
    // Declared outside the locked block because its id, name and active flag are still needed once
    // the lock is released.
    UserAccount record;
    bool endSessionsOfAccount = false;
    {
        auto databaseLock = manager->getLock();
        if (!manager->GetUserAccountById(oldId, record)) {
            return Result(StatusCode::BadInvalidArgument,
                          fmt::format("Failed to update user account, record with id = [{}] not found.", oldId));
        }
        // Only an update that takes administrator rights away needs another active administrator.
        // Renaming the sole administrator passes; setting that account to "readOnly" or inactive
        // is refused.
        if (record.role == "admin" && (account.role != "admin" || !account.active)) {
            std::vector<UserAccount> accounts;
            if (!manager->GetUserAccounts(accounts)) {
                return Result(
                    StatusCode::BadUnexpectedError,
                    fmt::format("Failed to update user account with id = [{}]: internal error {}.", oldId, __LINE__));
            }
            if (!anotherActiveAdministrator(accounts, record.id)) {
                return Result(StatusCode::BadRequestNotAllowed,
                              fmt::format("Failed to update user account with id = [{}]: this is the only user with "
                                          "admin rights, after update there would be no active administrator.",
                                          record.id));
            }
        }
        const std::string& password = account.credentials.password;
        // An empty password means "leave it": the record then keeps the salt and hash it was read
        // with.
        if (!password.empty()) {
            // The stored id counts as well as the given one: the record keeps its id whatever the
            // account says.
            if (IamPasswords::isDefaultAdministrator(account.GetId(), password) ||
                IamPasswords::isDefaultAdministrator(record.id, password)) {
                return Result(StatusCode::BadInvalidArgument, "Using default credentials not allowed.");
            }
            // Stands before the general weak-password test, which matches this password too, so
            // that the pair gets its own message.
            if ((account.GetId() == "admin" || record.id == "admin") && password == "tulipmoc") {
                return Result(StatusCode::BadInvalidArgument, "Using these credentials not allowed.");
            }
            if (IamPasswords::isWeak(password)) {
                return Result(StatusCode::BadInvalidArgument, "The password is not secure.");
            }
            record.salt = Helper::generateSalt(16);
            record.hash = Helper::getHash(password, record.salt);
        }
        // Sessions carry the role and active flag of their login, and were opened with the old
        // password: any of these changing ends them.
        endSessionsOfAccount = !password.empty() || record.role != account.role || record.active != account.active;
        // The record may be overwritten only from here on, since the comparison above needs the
        // old role and active flag.
        record.active = account.active;
        record.name = account.name;
        record.role = account.role;
        if (!manager->UpdateUserAccount(record)) {
            return Result(
                StatusCode::BadInternalError,
                fmt::format("Failed to update user account with id = [{}] (name = [{}]) in configuration database",
                            record.id, record.name));
        }
    }
    // The order of the operands matters: endSessions must run for a changed role or password too,
    // so the active flag, which only decides about the log message, comes after it.
    if (endSessionsOfAccount && endSessions(record.id) > 0 && !record.active) {
        TEV::kzl::namedLogger("app")->debug("User account {}/{} de-activated", record.id, record.name);
    }
    return Result(StatusCode::Good);
}

IamProvider::Result IamProvider::ChangePassword(const std::string& header, const std::string& oldPassword,
                                                const std::string& newPassword, const std::string& clientAddress)
{
    IamAccount account;
    Result result = Validate(header, account);
    if (!result.isGood()) {
        return result;
    }
    // Saved now because authenticate puts a new token into the account, and the caller's session
    // could not be found by that one.
    const std::string callerToken = account.token;
    // A stolen session would otherwise guess the password at full speed.
    const std::string id = account.GetId();
    if (const auto wait = loginThrottle.waitBefore(id, clientAddress); wait.count() > 0) {
        // Rounds milliseconds up to whole seconds, so nobody is told to come back too early: 1000
        // gives 1, 1001 gives 2.
        const auto seconds = (wait.count() + 999) / 1000;
        TEV::kzl::namedLogger("app")->warn("Password change of id [{}] from [{}] refused for {} s after failed logins",
                                           id, clientAddress, seconds);
        return Result(StatusCode::BadTooManyOperations, fmt::format("Too many failed logins. Try again in {} second{}.",
                                                                    seconds, seconds == 1 ? "" : "s"));
    }
    account.credentials.password = oldPassword;
    // Checks the old password the way a login does, without opening a session for it.
    UserAccount stored;
    result = authenticate(account, stored);
    // Cleared before the result is looked at, so the clear-text password leaves the account on
    // success and on failure alike.
    account.credentials.password.clear();
    if (!result.isGood()) {
        // Counted as a login counts it: not a malformed request nor a failure of the database.
        if (result.code != StatusCode::BadInvalidArgument && result.code != StatusCode::BadUnexpectedError) {
            loginThrottle.failed(id, clientAddress);
        }
        return result;
    }
    // Reported before the new password is judged: the old one was right, so refusing the new one
    // below does not count as a failed login.
    loginThrottle.succeeded(id);
    if (IamPasswords::isDefaultAdministrator(account.GetId(), newPassword)) {
        return Result(StatusCode::BadInvalidArgument, "Change to default credentials not allowed.");
    }
    if (IamPasswords::isWeak(newPassword)) {
        return Result(StatusCode::BadInvalidArgument, "New password is not safe.");
    }
    // Read after authenticate, which fills in the account's state along with its role and name.
    const bool mustChangePassword = account.state == IamUserState::MustChangePassword;

    // Stays in force when the manager is gone, the account has been deleted meanwhile or the
    // update fails; only a completed write replaces it.
    result = Result(StatusCode::BadUnexpectedError);
    if (auto manager = getDbManager()) {
        auto databaseLock = manager->getLock();
        UserAccount record;
        // The record is read again under the database lock rather than taken from the earlier
        // check, so a role or name changed in between is not overwritten with old values.
        if (manager->GetUserAccountById(account.GetId(), record)) {
            record.hash = Helper::getHash(newPassword, record.salt);
            if (manager->UpdateUserAccount(record)) {
                TEV::kzl::namedLogger("app")->info("User [{}/{}] changed password", record.id, record.name);
                result = Result(StatusCode::Good);
            }
        }
    }
    if (!result.isGood()) {
        return result;
    }
    // Taken only after the database lock's block has ended. One hold covers ending the other
    // sessions and changing the caller's; endSessions locks again inside it, which the recursive
    // mutex allows.
    auto lock = getLock();
    // Whoever still holds a session opened with the old password loses it; the caller goes on.
    endSessions(account.GetId(), callerToken);
    const auto caller = activeAccounts.find(callerToken);
    // The caller's session may have ended since Validate, so it is looked up again. Its state is
    // lifted only if it was still waiting for a password change; any other state stays as it is.
    if (mustChangePassword && caller != activeAccounts.end() &&
        caller->second.state == IamUserState::MustChangePassword) {
        caller->second.state = IamUserState::LoggedIn;
    }
    return result;
}
