#pragma once

#include "configuration/ConfigDbManager.h"
#include "core/NamedLogger.h"
#include "configuration/DatabaseErrors.h"

#include <exception>
#include <iostream>

// Helpers shared by the manager's operations.
namespace configdb_operation {

// Runs the work in the manager's transaction of its own, committed when the work succeeds, or
// in the thread's current transaction, which it joins and leaves open.
template <class F>
bool inTransaction(ConfigDbManager& manager, F&& work)
{
    auto transaction = manager.getTransaction();
    const bool result = work();
    if (transaction && result) {
        transaction->commit();
    }
    return result;
}

// Runs a write in the manager's transaction (see inTransaction); a database error is logged at
// critical level on "app" as `prefix` followed by its text, and the result is false.
template <class F>
bool loggedWrite(ConfigDbManager& manager, const std::string& prefix, F&& work)
{
    try {
        return inTransaction(manager, [&] {
            work();
            return true;
        });
    } catch (const TEV::kzl::configdb::DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("{}{}", prefix, error.what());
        return false;
    }
}

// "ConfigDbManager::<operation>: exception = <text>" on standard output.
inline void printException(const char* operation, const std::exception& error)
{
    std::cout << "ConfigDbManager::" << operation << ": exception = " << error.what() << std::endl;
}

// The frame of a write whose failure is printed: under the manager's lock, nothing while the
// manager is not initialised, the work in the manager's transaction (see inTransaction), and a
// database error printed by printException with false as the result.
template <class F>
bool printedWrite(ConfigDbManager& manager, const char* operation, F&& work)
{
    auto lock = manager.getLock();
    if (!manager.isInitialized()) {
        return false;
    }
    try {
        return inTransaction(manager, [&] {
            work();
            return true;
        });
    } catch (const TEV::kzl::configdb::DatabaseError& error) {
        printException(operation, error);
        return false;
    }
}

} // namespace configdb_operation
