/*
 * Hands a connect or disconnect transaction over for completion once its result is set and the
 * connection is idle. enter() counts a handler in; ending the Handler counts it out and tries the
 * hand-over, as settle() also does. The transaction is taken out of its slot under
 * transactionMutex, so two threads cannot both take it, and is completed after the lock is
 * released.
 */
#include <opcua/transport/LifeTimeWatch.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

LifeTimeWatch::Handler::Handler(Handler&& other) noexcept : watch(std::exchange(other.watch, nullptr)) {}

LifeTimeWatch::Handler& LifeTimeWatch::Handler::operator=(Handler&& other) noexcept
{
    if (this != &other) {
        // The handler held so far is counted out first; otherwise its count would stay and keep
        // the old watch from becoming idle.
        end();
        watch = std::exchange(other.watch, nullptr);
    }
    return *this;
}

void LifeTimeWatch::Handler::end() noexcept
{
    // Taken out first: the hand-over may drop the last other reference to the watch.
    if (const std::shared_ptr<LifeTimeWatch> ending = std::exchange(watch, nullptr)) {
        ending->onCallbackComplete();
    }
}

// This is the last chance for a hand-over, so the idle condition is waived.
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

LifeTimeWatch::Handler LifeTimeWatch::enter(const std::weak_ptr<LifeTimeWatch>& watch)
{
    std::shared_ptr<LifeTimeWatch> locked = watch.lock();
    // An expired watch gives an empty Handler, whose end() does nothing.
    if (locked) {
        std::lock_guard lock(locked->transactionMutex);
        ++locked->handlers;
    }
    return Handler(std::move(locked));
}

void LifeTimeWatch::onCallbackComplete() noexcept
{
    std::shared_ptr<ConnectionDisconnectContext> taken;
    {
        std::lock_guard lock(transactionMutex);
        if (handlers > 0) {
            --handlers;
        }
        taken = takeTransaction(true);
    }
    complete(taken);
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
        taken = takeTransaction(onlyWhenIdle);
    }
    complete(taken);
}

std::shared_ptr<ConnectionDisconnectContext> LifeTimeWatch::takeTransaction(bool onlyWhenIdle)
{
    // The caller must hold transactionMutex. A transaction without a result stays in place, and
    // with onlyWhenIdle so does one whose handlers still run or whose watch is still valid.
    if (!transaction || (onlyWhenIdle && (handlers > 0 || isValid())) || !transaction->resultSet()) {
        return nullptr;
    }
    return std::exchange(transaction, nullptr);
}

void LifeTimeWatch::complete(const std::shared_ptr<ConnectionDisconnectContext>& taken) noexcept
{
    if (!taken) {
        return;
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
