#include <opcua/client/LifeTimeWatch.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

LifeTimeWatch::~LifeTimeWatch() {
    completeDisconnect();
}

void LifeTimeWatch::attachDisconnect(DisconnectCompletion completion) {
    std::lock_guard lock(disconnectMutex);
    disconnectCompletion = std::move(completion);
}

void LifeTimeWatch::setDisconnectResult(const OperationResult& result) {
    std::lock_guard lock(disconnectMutex);
    disconnectResult = result;
}

bool LifeTimeWatch::hasPendingDisconnect() const {
    std::lock_guard lock(disconnectMutex);
    return static_cast<bool>(disconnectCompletion);
}

void LifeTimeWatch::onCallbackComplete() {
    // The caller's own locked pointer is the one reference allowed to remain; a watch that is
    // not owned by a shared pointer at all has no other holder either.
    if (weak_from_this().use_count() <= 1) {
        completeDisconnect();
    }
}

void LifeTimeWatch::completeDisconnect() noexcept {
    DisconnectCompletion completion;
    OperationResult result;
    {
        std::lock_guard lock(disconnectMutex);
        if (!disconnectCompletion || !disconnectResult) {
            return;
        }
        completion = std::exchange(disconnectCompletion, nullptr);
        result = *disconnectResult;
        disconnectResult.reset();
    }
    // Outside the lock: the completion may attach the next transaction or drop the watch.
    try {
        completion(result);
    } catch (const OperationResult& failure) {
        spdlog::error("LifeTimeWatch: completing the disconnect failed: {}", failure.toString());
    } catch (const std::exception& failure) {
        spdlog::error("LifeTimeWatch: completing the disconnect failed: {}", failure.what());
    } catch (...) {
        spdlog::error("LifeTimeWatch: completing the disconnect failed with an unknown exception");
    }
}

} // namespace TEV::OpcUa
