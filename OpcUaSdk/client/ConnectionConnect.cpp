#include <opcua/client/Connection.h>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

std::shared_future<OperationResult> Connection::connect(generalCallback callback) {
    auto refused = std::make_shared<ConnectionDisconnectContext>(getWeakPtrFromThis(), std::move(callback),
                                                                 ConnectionState::Connected);
    refused->setResult(OperationResult(StatusCode::BadNotImplemented, "Connecting is not available yet."), false);
    return refused->complete();
}

std::shared_future<OperationResult> Connection::disconnect(bool reconnect, bool, generalCallback callback) {
    auto ending = std::make_shared<ConnectionDisconnectContext>(getWeakPtrFromThis(), std::move(callback),
                                                                ConnectionState::Disconnected);
    std::unique_lock lock(stateMutex);
    if (lifeTimeWatch) {
        lifeTimeWatch->setValid(false);
    }
    if (shuttingDown) {
        ending->setResult(OperationResult(StatusCode::Good, "Shutting down"), false);
    } else {
        requestedState = reconnect ? ConnectionState::Connected : ConnectionState::Disconnected;
        connectionState = ConnectionState::Disconnected;
        secureChannelState = ConnectionState::Disconnected;
        sessionState = ConnectionState::Disconnected;
        ending->setResultAndState(OperationResult(StatusCode::Good, "Already disconnected"),
                                  ConnectionState::Disconnected, false);
    }
    lock.unlock();
    return ending->complete();
}

} // namespace TEV::OpcUa
