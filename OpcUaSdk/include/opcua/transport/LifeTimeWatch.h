#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <opcua/transport/ConnectDisconnectContext.h>

namespace TEV::OpcUa {

// Validity token of one asynchronous undertaking (a connect or disconnect transaction, a
// connection's timers, a transport's I/O). Handlers keep a weak copy, lock it for the time they
// run, work only while it is valid and end with onCallbackComplete, so the watched transaction
// completes once its last outstanding handler has finished.
//
// The last holder is judged from the owner count: the caller's own reference and the one the
// check takes are allowed, and one more (the connection's) once the watch has been invalidated.
// Two handlers that end at the same moment may each still see the other; then the watch completes
// the transaction when it is destroyed. The transaction is handed over exactly once either way,
// and never while a handler that has not ended still holds the watch.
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

    // Called once at the end of every handler that locked the watch, valid or not.
    virtual void onCallbackComplete();

    std::atomic<bool> valid{true};

private:
    // Takes the transaction out when it has a result and completes it; at most once per transaction.
    void handOver() noexcept;

    mutable std::mutex transactionMutex;
    std::shared_ptr<ConnectionDisconnectContext> transaction;
};

} // namespace TEV::OpcUa
