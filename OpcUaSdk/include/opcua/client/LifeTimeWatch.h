#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

// Validity token of one asynchronous undertaking (a connection attempt, a connection's life).
// Handlers keep a weak copy, lock it for the time they run, work only while it is valid and end
// with onCallbackComplete, so the owner can tell when the last outstanding handler has finished.
//
// A disconnect waits for the handlers still running on the old watch: the connection attaches
// its completion and, once known, the result, then drops its own reference. The handler that
// finishes as the last holder completes the disconnect; should two finish at the same moment and
// neither see itself as the last, the watch completes it when it is destroyed. Either way the
// completion runs exactly once and never while a handler still holds the watch.
class LifeTimeWatch : public std::enable_shared_from_this<LifeTimeWatch> {
public:
    using DisconnectCompletion = std::function<void(const OperationResult&)>;

    LifeTimeWatch() = default;
    LifeTimeWatch(const LifeTimeWatch&) = delete;
    LifeTimeWatch& operator=(const LifeTimeWatch&) = delete;
    virtual ~LifeTimeWatch();

    void setValid(bool value) { valid.store(value); }
    bool isValid() const { return valid.load(); }

    // Attaches the disconnect transaction; it completes once its result is set as well.
    void attachDisconnect(DisconnectCompletion completion);
    void setDisconnectResult(const OperationResult& result);
    bool hasPendingDisconnect() const;

    // Called once at the end of every handler that locked the watch, valid or not. Completes an
    // attached disconnect that has its result when the caller holds the last reference.
    virtual void onCallbackComplete();

    std::atomic<bool> valid{true};

private:
    void completeDisconnect() noexcept;

    mutable std::mutex disconnectMutex;
    DisconnectCompletion disconnectCompletion;
    std::optional<OperationResult> disconnectResult;
};

} // namespace TEV::OpcUa
