#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <opcua/runtime/ConnectionState.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

namespace TEV::OpcUa {

class Connection;

// Progress of one connect or disconnect transaction.
enum class TransactionState : uint8_t {
    New = 0,
    Deferred = 1,
    InProgress = 2,
    Completed = 3,
};

// The callback of one connect or disconnect call.
using generalCallback = std::function<void(std::weak_ptr<Connection>, const OperationResult&)>;

// One connect or disconnect of a connection. It gathers the callbacks of everyone who asked for it
// and completes exactly once: the callbacks run first, then the shared future becomes ready.
class ConnectionDisconnectContext : public std::enable_shared_from_this<ConnectionDisconnectContext> {
public:
    ConnectionDisconnectContext(std::weak_ptr<Connection> connection, generalCallback callback,
                                ConnectionState desiredState);
    ConnectionDisconnectContext(const ConnectionDisconnectContext&) = delete;
    ConnectionDisconnectContext& operator=(const ConnectionDisconnectContext&) = delete;
    ~ConnectionDisconnectContext();

    // The first result stored wins unless a later call overwrites it; nothing changes once completed.
    void setResult(const OperationResult& result, bool overwrite);
    bool resultSet();
    // Stores the state reached while no result is stored yet, or when told to overwrite.
    void setState(ConnectionState state, bool overwrite);
    // Stores the result in any case and the state when none is stored yet or when told to overwrite.
    void setResultAndState(const OperationResult& result, ConnectionState state, bool overwrite);

    void defer();
    bool isDeferred();

    // Both refuse (false) once the transaction is completing.
    bool addCallback(generalCallback callback);
    void clearCallbacks();
    bool setPreAction(std::function<void()>& action);
    bool setNextAction(std::function<void()>& action);

    // Runs the pre-action and the callbacks once, then makes the future ready. A transaction owned by
    // a shared pointer then runs its next action. Later calls only return the future.
    std::shared_future<OperationResult> complete();

    bool completed();
    TransactionState getState();
    ConnectionState getActualState();
    uint32_t getAgeInMs() const;

    std::shared_future<OperationResult> getFuture() const { return future; }
    ConnectionState getDesiredState() const { return nextState; }
    OperationResult getResult();

private:
    std::promise<OperationResult> promise;
    std::vector<generalCallback> callbacks;
    std::shared_future<OperationResult> future;
    ConnectionState nextState;
    ConnectionState actualState = ConnectionState::Invalid;
    OperationResult result;
    std::function<void()> nextAction;
    bool hasNextAction = false;
    std::function<void()> preAction;
    bool hasPreAction = false;
    std::recursive_mutex stateMutex;
    bool isResultSet = false;
    bool isStateSet = false;
    DateTime createdTime;
    // The age is measured on the steady clock so that a change of the system time cannot make a
    // transaction look stale or fresh.
    std::chrono::steady_clock::time_point createdSteadyTime;
    TransactionState ownState = TransactionState::New;
    std::weak_ptr<Connection> connection;
};

} // namespace TEV::OpcUa
