#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <opcua/transport/ConnectDisconnectContext.h>

namespace TEV::OpcUa {

// Validity token of one asynchronous undertaking (a connect or disconnect transaction, a
// connection's timers, a transport's I/O). Handlers keep a weak copy, enter it for the time they
// run, work only while it is valid and end with onCallbackComplete, so the watched transaction
// completes once its last running handler has ended.
//
// The handlers that run are counted by enter and onCallbackComplete under the watch's lock, so
// exactly one of them sees the count fall to nothing: no two handlers ending at the same moment
// can each leave the transaction to the other. Owners that only hold the watch (the connection,
// a quick look whether it is still there) do not count. An invalidated watch hands over when its
// result is set and no handler runs; a valid one only on its destruction, as the connection still
// works under it. The transaction is handed over exactly once either way, and never while an
// entered handler has not ended.
class LifeTimeWatch : public std::enable_shared_from_this<LifeTimeWatch> {
public:
    LifeTimeWatch() = default;
    LifeTimeWatch(const LifeTimeWatch&) = delete;
    LifeTimeWatch& operator=(const LifeTimeWatch&) = delete;
    virtual ~LifeTimeWatch();

    void setValid(bool value) { valid.store(value); }
    bool isValid() const { return valid.load(); }

    // The transaction completed once its result is set and its last handler has ended.
    void setTransaction(std::shared_ptr<ConnectionDisconnectContext>& newTransaction);
    std::shared_ptr<ConnectionDisconnectContext> getTransaction() const;

    // The start of a handler: the watch, counted as running until the handler's onCallbackComplete,
    // or nothing once it is gone.
    static std::shared_ptr<LifeTimeWatch> enter(const std::weak_ptr<LifeTimeWatch>& watch);

    // Called once at the end of every handler that entered the watch, valid or not. A call without
    // an entered handler (the end of a disconnect call that set the result itself) only settles.
    virtual void onCallbackComplete();

    // Hands the transaction over when its result is set, the watch is invalidated and no handler runs.
    void settle();

    std::size_t runningHandlers() const;

    std::atomic<bool> valid{true};

private:
    // Takes the transaction out when it has a result and completes it; at most once per transaction.
    void handOver(bool onlyWhenIdle) noexcept;

    // transactionMutex guards transaction and handlers.
    mutable std::mutex transactionMutex;
    std::shared_ptr<ConnectionDisconnectContext> transaction;
    std::size_t handlers = 0;
};

} // namespace TEV::OpcUa
