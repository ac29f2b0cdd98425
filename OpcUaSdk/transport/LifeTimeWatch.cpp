#include <opcua/transport/LifeTimeWatch.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

LifeTimeWatch::~LifeTimeWatch() { handOver(); }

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

void LifeTimeWatch::onCallbackComplete()
{
    const std::shared_ptr<LifeTimeWatch> self = weak_from_this().lock();
    // This reference and the caller's; one more, the connection's, once the watch is invalidated.
    const long allowedOwners = isValid() ? 2 : 3;
    if (self && self.use_count() > allowedOwners) {
        return;
    }
    handOver();
}

void LifeTimeWatch::handOver() noexcept
{
    std::shared_ptr<ConnectionDisconnectContext> taken;
    {
        std::lock_guard lock(transactionMutex);
        if (!transaction || !transaction->resultSet()) {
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
