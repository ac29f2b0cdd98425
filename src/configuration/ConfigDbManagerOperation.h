#pragma once

#include "configuration/ConfigDbManager.h"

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

// "ConfigDbManager::<operation>: exception = <text>" on standard output.
inline void printException(const char* operation, const std::exception& error)
{
    std::cout << "ConfigDbManager::" << operation << ": exception = " << error.what() << std::endl;
}

} // namespace configdb_operation
