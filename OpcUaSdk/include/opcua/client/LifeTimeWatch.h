#pragma once

#include <atomic>
#include <memory>

namespace TEV::OpcUa {

// Validity token of one asynchronous undertaking (a connection attempt, a connect transaction).
// Handlers keep a weak copy, lock it for the time they run, work only while it is valid and end
// with onCallbackComplete, so the owner can tell when the last outstanding handler has finished.
class LifeTimeWatch : public std::enable_shared_from_this<LifeTimeWatch> {
public:
    LifeTimeWatch() = default;
    LifeTimeWatch(const LifeTimeWatch&) = delete;
    LifeTimeWatch& operator=(const LifeTimeWatch&) = delete;
    virtual ~LifeTimeWatch() = default;

    void setValid(bool value) { valid.store(value); }
    bool isValid() const { return valid.load(); }

    // Called once at the end of every handler that locked the watch. A plain watch carries no
    // transaction to complete; owners that attach one override this.
    virtual void onCallbackComplete() {}

    std::atomic<bool> valid{true};
};

} // namespace TEV::OpcUa
