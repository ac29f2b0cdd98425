/*
 * Lets type discovery send its requests over this connection. typeDiscoveryServices bundles
 * browse, read and browseNext functions that share one lambda, which refuses to send once the
 * connection is going down and drops answers for a connect attempt that was given up. The read
 * methods hand such a bundle to TypeDiscovery, without an attempt to watch, and the outcome comes
 * back through done.
 */
#include "ConnectionRequests.h"
#include "TypeDiscovery.h"

namespace TEV::OpcUa {

// A watch ties the walk to one connect attempt; without it only the life of the connection counts.
// The functions hold this as a plain pointer and a weak one beside it, so the bundle does not keep
// the connection alive: a walk that outlasts it gets false from its next call.
std::shared_ptr<const TypeDiscoveryServices>
Connection::typeDiscoveryServices(std::optional<std::weak_ptr<LifeTimeWatch>> watch)
{
    auto services = std::make_shared<TypeDiscoveryServices>();
    services->connectionName = GetName();
    const std::weak_ptr<Connection> self = getWeakPtrFromThis();
    // The answers arrive in response tasks, which run only while the connection lives; a walk of a
    // connect transaction that has been given up drops them.
    const auto sendThrough = [this, self, watch]<typename Request, typename Response>(
                                 std::shared_ptr<Request> request,
                                 std::function<void(std::shared_ptr<Response>)> answer) -> bool {
        // The order matters: once the connection is gone, shuttingDown belongs to a destroyed
        // object and must not be read, so self is tested first.
        if (self.expired() || shuttingDown || (watch && watch->expired())) {
            return false;
        }
        ServiceCallback<Request, Response> callback =
            [this, watch, answer = std::move(answer)](std::shared_ptr<Request>&, std::shared_ptr<Response>& response) {
                // Tested again because the attempt may end between request and answer.
                if (watch && watch->expired()) {
                    return true;
                }
                touchActivity();
                answer(response);
                return true;
            };
        send(request, std::move(callback));
        // True means only that the request was handed to send; a failed send shows up in the
        // answer.
        return true;
    };
    // Each function holds its own copy of the lambda, so the bundle stays usable after this method
    // returns.
    services->browse = [sendThrough](std::shared_ptr<BrowseRequest> request,
                                     TypeDiscoveryServices::Answer<BrowseResponse> answer) {
        return sendThrough(std::move(request), std::move(answer));
    };
    services->read = [sendThrough](std::shared_ptr<ReadRequest> request,
                                   TypeDiscoveryServices::Answer<ReadResponse> answer) {
        return sendThrough(std::move(request), std::move(answer));
    };
    services->browseNext = [sendThrough](std::shared_ptr<BrowseNextRequest> request,
                                         TypeDiscoveryServices::Answer<BrowseNextResponse> answer) {
        return sendThrough(std::move(request), std::move(answer));
    };
    return services;
}

void Connection::readPrimitiveSubtypes(std::shared_ptr<const ClientConfiguration> configuration,
                                       std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes,
                                       std::vector<QualifiedName> names, int32_t level,
                                       std::function<void(OperationResult)> done)
{
    // With nullopt the walk belongs to no connect attempt, so only the end or shutdown of the
    // connection stops its sends.
    TypeDiscovery::readPrimitiveSubtypes(typeDiscoveryServices(std::nullopt), std::move(configuration),
                                         std::move(manager), std::move(nodes), std::move(names), level,
                                         std::move(done));
}

void Connection::readEnumerations(std::shared_ptr<const ClientConfiguration> configuration,
                                  std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes, int32_t level,
                                  std::function<void(OperationResult)> done)
{
    TypeDiscovery::readEnumerations(typeDiscoveryServices(std::nullopt), std::move(configuration), std::move(manager),
                                    std::move(nodes), level, std::move(done));
}

void Connection::readDataTypeDefinitions(std::shared_ptr<const ClientConfiguration> configuration,
                                         std::shared_ptr<NamespaceManager> manager, std::vector<NodeId> nodes,
                                         int32_t level, std::function<void(OperationResult)> done)
{
    TypeDiscovery::readDataTypeDefinitions(typeDiscoveryServices(std::nullopt), std::move(configuration),
                                           std::move(manager), std::move(nodes), level, std::move(done));
}

} // namespace TEV::OpcUa
