/*
 * Stores, reads, changes and deletes UserAccount rows, each method under the recursive mutex and
 * only once initializedFlag is set. Every method asks getTransaction for a transaction, does its
 * database work and then commits if it was given one. The reads log both DatabaseError and
 * std::runtime_error and return false, whereas the writes catch DatabaseError alone, so an
 * exception of another type reaches their caller.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/ObjectOperations.h"
#include "configuration/UserAccountTable.h"

#include <iostream>

using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::AddUserAccount(const UserAccount& account)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        auto transaction = getTransaction();
        db->persist(account);
        // getTransaction may hand back an empty result, so it is tested before the commit. The
        // commit stays inside the try block, so a DatabaseError it throws is logged and reported
        // as false too.
        if (transaction) {
            transaction->commit();
        }
        return true;
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::AddUserAccount: exception = {}", error.what());
        return false;
    }
}

bool ConfigDbManager::GetUserAccounts(std::vector<UserAccount>& accounts)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Cleared before the flag is checked, so a caller never keeps accounts from an earlier call,
    // even when the manager is not initialized.
    accounts.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        auto transaction = getTransaction();
        for (const auto& row : db->query<UserAccount>()) {
            accounts.push_back(*row);
        }
        if (transaction) {
            transaction->commit();
        }
        return true;
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetUserAccounts: exception = {}", error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetUserAccounts: runtime error [{}] occurred at {}/{}",
                                               error.what(), __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::GetUserAccountById(const std::string& id, UserAccount& account)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        auto transaction = getTransaction();
        const auto rows = db->query<UserAccount>(Columns<UserAccount>::id == id);
        const bool found = !rows.empty();
        // The account is overwritten only when a row matches. For an unknown id the transaction is
        // still committed and the method returns false without logging, so false alone does not
        // tell a missing account from a database error.
        if (found) {
            account = *rows.front();
        }
        if (transaction) {
            transaction->commit();
        }
        return found;
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetUserAccountById: exception = {}", error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::GetUserAccountById: runtime error [{}] occurred at {}/{}", error.what(), __FILE__,
            __LINE__);
    }
    return false;
}

bool ConfigDbManager::UpdateUserAccount(const UserAccount& account)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        auto transaction = getTransaction();
        // The result of update is not looked at: true means that neither it nor the commit threw,
        // not that a row was changed.
        db->update(account);
        if (transaction) {
            transaction->commit();
        }
        return true;
    } catch (const DatabaseError& error) {
        const std::string text =
            std::string("ConfigDbManager::UpdateUserAccount: run-time error occurred: [") + error.what() + "].";
        std::cerr << text << std::endl;
        // The text is passed as an argument rather than as the format, so braces within the
        // database's message are printed as they are.
        TEV::kzl::namedLogger("app")->critical("{}", text);
        return false;
    }
}

bool ConfigDbManager::DeleteUserAccount(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        auto transaction = getTransaction();
        // As with the update, true says only that nothing threw; it does not confirm that an
        // account with this id existed.
        db->erase<UserAccount>(id);
        if (transaction) {
            transaction->commit();
        }
        return true;
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::DeleteUserAccount: exception = {}", error.what());
        return false;
    }
}
