#include <opcua/client/Connection.h>

namespace TEV::OpcUa {

void Connection::SetStateChangeCallback(StateChangeCallback callback)
{
    std::lock_guard access(accessMutex);
    stateChangeCallback = std::move(callback);
}

Connection::StateChangeCallback Connection::currentStateChangeCallback() const
{
    std::lock_guard access(accessMutex);
    return stateChangeCallback;
}

void Connection::callStateChangeCallback(std::unique_lock<std::recursive_mutex>& lock, ConnectionState state,
                                         const OperationResult& result)
{
    const bool callerOwned = lock.owns_lock();
    std::unique_lock own(stateMutex, std::defer_lock);
    if (!callerOwned) {
        own.lock();
    }
    const std::string url = currentUrl;
    if (state == lastReportedState && result == lastReportedResult) {
        return;
    }
    lastReportedState = state;
    lastReportedResult = result;
    // The application's callback never runs while this call holds the state mutex; a recursive
    // mutex the caller holds more than once stays held, which the callback must tolerate.
    if (callerOwned) {
        lock.unlock();
    } else {
        own.unlock();
    }
    callStateChangeCallback(url, state, result);
    if (callerOwned) {
        lock.lock();
    }
}

void Connection::callStateChangeCallback(const std::string&, ConnectionState state, const OperationResult& result)
{
    if (!currentLifeTimeWatch() || shuttingDown) {
        return;
    }
    const std::weak_ptr<Connection> self = getWeakPtrFromThis();
    if (self.expired()) {
        return;
    }
    // A copy: the application may replace the callback while this one runs.
    const StateChangeCallback callback = currentStateChangeCallback();
    if (callback) {
        callback(self, state, result);
    }
}

} // namespace TEV::OpcUa
