#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <opcua/transport/ConnectDisconnectContext.h>

namespace TEV::OpcUa {

// Validity token of one asynchronous undertaking (a connect or disconnect transaction, a
// connection's timers, a transport's I/O). Handlers keep a weak copy, enter it for the time they
// run and work only while it is valid, so the watched transaction completes once its last running
// handler has ended.
//
// Entering gives a Handler, and only its destruction ends the run: no return, throw or forgotten
// call can leave a handler counted for ever, nor can a handler end twice. The count is kept under
// the watch's lock, so exactly one end sees it fall to nothing, and that end completes the
// transaction of an invalidated watch once its result is set, whoever holds the watch besides
// (the connection does until its next transaction). Owners that only hold the watch, or lock a
// weak copy for a look, are no handlers and do not count. A result set while no handler runs is
// handed over by settle, which whoever set it calls; a valid watch only hands over on its
// destruction, as the connection still works under it.
class LifeTimeWatch : public std::enable_shared_from_this<LifeTimeWatch> {
public:
    // One handler's run under a watch, from enter to its destruction (or end). Empty when the
    // watch was gone.
    class Handler {
    public:
        Handler() = default;
        Handler(Handler&& other) noexcept;
        Handler& operator=(Handler&& other) noexcept;
        Handler(const Handler&) = delete;
        Handler& operator=(const Handler&) = delete;
        ~Handler() { end(); }

        explicit operator bool() const noexcept { return static_cast<bool>(watch); }
        LifeTimeWatch* operator->() const noexcept { return watch.get(); }
        // The watch itself, to compare it or hold it; a copy does not keep the handler running.
        const std::shared_ptr<LifeTimeWatch>& get() const noexcept { return watch; }

        // Ends the run before the scope does; later calls do nothing.
        void end() noexcept;

    private:
        friend class LifeTimeWatch;
        explicit Handler(std::shared_ptr<LifeTimeWatch> entered) noexcept : watch(std::move(entered)) {}

        std::shared_ptr<LifeTimeWatch> watch;
    };

    LifeTimeWatch() = default;
    LifeTimeWatch(const LifeTimeWatch&) = delete;
    LifeTimeWatch& operator=(const LifeTimeWatch&) = delete;
    virtual ~LifeTimeWatch();

    void setValid(bool value) { valid.store(value); }
    bool isValid() const { return valid.load(); }

    // The transaction completed once its result is set and its last handler has ended.
    void setTransaction(std::shared_ptr<ConnectionDisconnectContext>& newTransaction);
    std::shared_ptr<ConnectionDisconnectContext> getTransaction() const;

    // The start of a handler: the watch, counted as running until the Handler goes, or an empty
    // Handler once the watch is gone.
    [[nodiscard]] static Handler enter(const std::weak_ptr<LifeTimeWatch>& watch);

    // Hands the transaction over when its result is set, the watch is invalidated and no handler
    // runs: for whoever set the result outside a handler.
    void settle();

    std::size_t runningHandlers() const;

    std::atomic<bool> valid{true};

protected:
    // Called once at the end of every entered handler, by its Handler alone, so that no path can
    // skip it or call it twice; the end that leaves none running settles.
    virtual void onCallbackComplete() noexcept;

private:
    // Takes the transaction out when it has a result and completes it; at most once per
    // transaction. With onlyWhenIdle, only while the watch is invalidated and no handler runs.
    void handOver(bool onlyWhenIdle) noexcept;
    // The taking out, under transactionMutex; nothing when the transaction stays.
    std::shared_ptr<ConnectionDisconnectContext> takeTransaction(bool onlyWhenIdle);
    // The completion of what was taken out, outside the lock.
    static void complete(const std::shared_ptr<ConnectionDisconnectContext>& taken) noexcept;

    // transactionMutex guards transaction and handlers.
    mutable std::mutex transactionMutex;
    std::shared_ptr<ConnectionDisconnectContext> transaction;
    std::size_t handlers = 0;
};

} // namespace TEV::OpcUa
