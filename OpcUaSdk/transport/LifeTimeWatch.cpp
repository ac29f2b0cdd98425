#include <opcua/transport/LifeTimeWatch.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

LifeTimeWatch::~LifeTimeWatch() { handOver(false); }

void LifeTimeWatch::setTransaction(std::shared_ptr<ConnectionDisconnectContext>& newTransaction)
{
    std::lock_guard lock(transactionMutex);
    transaction = newTransaction;
}

std::shared_ptr<ConnectionDisconnectContext> LifeTimeWatch::getTransaction() const
{
    std::lock_guard lock(transactionMutex);
    return transaction;
}

std::shared_ptr<LifeTimeWatch> LifeTimeWatch::enter(const std::weak_ptr<LifeTimeWatch>& watch)
{
    std::shared_ptr<LifeTimeWatch> locked = watch.lock();
    if (locked) {
        std::lock_guard lock(locked->transactionMutex);
        ++locked->handlers;
    }
    return locked;
}

void LifeTimeWatch::onCallbackComplete()
{
    {
        std::lock_guard lock(transactionMutex);
        if (handlers > 0) {
            --handlers;
        }
    }
    handOver(true);
}

void LifeTimeWatch::settle() { handOver(true); }

std::size_t LifeTimeWatch::runningHandlers() const
{
    std::lock_guard lock(transactionMutex);
    return handlers;
}

void LifeTimeWatch::handOver(bool onlyWhenIdle) noexcept
{
    std::shared_ptr<ConnectionDisconnectContext> taken;
    {
        std::lock_guard lock(transactionMutex);
        if (!transaction || !transaction->resultSet()) {
            return;
        }
        if (onlyWhenIdle && (handlers > 0 || isValid())) {
            return;
        }
        taken = std::exchange(transaction, nullptr);
    }
    // Outside the lock: the transaction's callbacks may set the next transaction or drop the watch.
    try {
        if (!taken->completed()) {
            taken->complete();
        }
    } catch (const std::exception& failure) {
        spdlog::error("LifeTimeWatch: completing the transaction failed: {}", failure.what());
    } catch (...) {
        spdlog::error("LifeTimeWatch: completing the transaction failed with an unknown exception");
    }
}

} // namespace TEV::OpcUa
