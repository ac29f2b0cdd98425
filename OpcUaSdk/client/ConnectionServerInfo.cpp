/*
 * Gathers what the client needs to know about a server once its session is active, and then ends
 * the connection attempt. The steps form a chain: namespace array, optional operation limits,
 * configured method calls, type definition files, type discovery and linking. Network answers
 * start the next step, and one shared run object carries the result and a namespace manager that
 * the rest of the connection can't see until the run ends well. A failed limit or method call is
 * only logged, while a failed namespace read or type step fails the attempt. Completion runs as a
 * queued task, which either closes the session, re-creates subscriptions or reports the connection
 * as established.
 */
#include "ConnectionRequests.h"
#include "TypeDiscovery.h"

#include <opcua/runtime/FileUtils.h>

#include <limits>
#include <thread>

namespace TEV::OpcUa {

namespace {

// These ids are used with namespace index 0, the namespace that OPC UA itself defines. Its index
// is the same on all servers, so the nodes can be read before the server's own namespace array is
// known.
constexpr uint32_t namespaceArrayNode = 2255;
constexpr uint32_t maxNodesPerReadNode = 11705;
constexpr uint32_t maxMonitoredItemsPerCallNode = 11714;
// Both paths are relative, so they are resolved against the working directory of the process and
// not against the location of the program. A file that is needed and not found there fails the
// connection attempt in readTypeDefinitions.
constexpr const char* typeDefinitionsFile = "./Opc.Ua.xml";
constexpr const char* deviceIntegrationFile = "./Opc.Ua.Di.xml";
constexpr const char* deviceIntegrationUri = "http://opcfoundation.org/UA/DI/";

// An operation limit of any integer type as an unsigned 32-bit number (larger values are capped);
// empty for a value that is no integer or is negative.
std::optional<uint32_t> limitValue(const Variant& value)
{
    // An array carries the type of its elements in the same field, as the check in
    // onNamespaceArray shows. Without this test an array of UInt32 would pass the switch below as
    // if it were a single number.
    if (value.isArray) {
        return std::nullopt;
    }
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    bool isSigned = true;
    switch (value.type) {
    case Variant::T_SByte:
        signedValue = static_cast<int8_t>(value); // NOLINT(bugprone-signed-char-misuse): an SByte is signed
        break;
    case Variant::T_Int16:
        signedValue = static_cast<int16_t>(value);
        break;
    case Variant::T_Int32:
        signedValue = static_cast<int32_t>(value);
        break;
    case Variant::T_Int64:
        signedValue = static_cast<int64_t>(value);
        break;
    case Variant::T_Byte:
        unsignedValue = static_cast<uint8_t>(value), isSigned = false;
        break;
    case Variant::T_UInt16:
        unsignedValue = static_cast<uint16_t>(value), isSigned = false;
        break;
    case Variant::T_UInt32:
        unsignedValue = static_cast<uint32_t>(value), isSigned = false;
        break;
    case Variant::T_UInt64:
        unsignedValue = static_cast<uint64_t>(value), isSigned = false;
        break;
    default:
        return std::nullopt;
    }
    // Signed and unsigned inputs are kept apart until here so that a negative number is refused
    // before it is converted. An Int32 of -1 gives an empty result; converted directly it would
    // become a huge limit.
    if (isSigned) {
        if (signedValue < 0) {
            return std::nullopt;
        }
        unsignedValue = static_cast<uint64_t>(signedValue);
    }
    // The cap comes before the narrowing cast. A UInt64 of 4294967296 becomes 4294967295 here,
    // whereas the cast alone would turn it into 0, which readOperationLimit exempts from its
    // comparison.
    return static_cast<uint32_t>(std::min<uint64_t>(unsignedValue, std::numeric_limits<uint32_t>::max()));
}

} // namespace

// The state of one server-information run: every step is started by the answer of the previous
// one, so the run never holds a callback-pool thread while it waits for the server.
struct Connection::ServerInfoRun {
    // Held weakly, so a run that is still waiting for an answer does not prolong what it watches.
    // Each answer tests it first and drops out without ending the attempt when it has expired.
    std::weak_ptr<LifeTimeWatch> watch;
    // Filled step by step and private to the run. endServerInfoRun publishes it only after a Good
    // result, so users of the connection don't see a half-filled manager.
    std::shared_ptr<NamespaceManager> manager;
    // A copy taken at the start, so the steps can read their options without holding stateMutex
    // and all decide on the same settings.
    ClientConfiguration configuration;
    // Stays default-constructed, which counts as Good, when no type step is configured. Otherwise
    // it holds the outcome of the latest type step and decides in endServerInfoRun whether the
    // manager is published.
    OperationResult result;
};

// Returns a shared pointer copied under accessMutex. A caller may keep using its manager after a
// later run has installed another one, but has to ask again to see the new one.
std::shared_ptr<NamespaceManager> Connection::getNamespaceManager()
{
    std::lock_guard lock(accessMutex);
    return namespaceManager;
}

void Connection::setNamespaceManager(std::shared_ptr<NamespaceManager> manager)
{
    std::lock_guard lock(accessMutex);
    namespaceManager = std::move(manager);
}

// Builds the run and sends the first read. The returned result is Good whatever happens to that
// read, because its failure arrives later in onNamespaceArray. The caller releases stateMutex
// before calling this.
OperationResult Connection::startGettingServerInfo()
{
    auto run = std::make_shared<ServerInfoRun>();
    run->manager = std::make_shared<NamespaceManager>();
    run->manager->setName(GetName());
    run->manager->clear();
    run->configuration = getConfiguration();
    run->watch = currentLifeTimeWatch();

    auto read = std::make_shared<ReadRequest>(NodeId(namespaceArrayNode, 0));
    // The lambda holds the run by shared pointer, and that keeps the run alive between the steps.
    // The connection is held as a plain this, which is why the watch is tested before a member is
    // used.
    send(read, [this, run](std::shared_ptr<ReadRequest>& request, std::shared_ptr<ReadResponse>& response) {
        onNamespaceArray(run, request, response);
        return true;
    });
    return OperationResult();
}

// Accepts exactly one Good result holding an array of strings. Anything else ends the attempt
// through closeSessionAndFail, because the session already exists on the server by now. On success
// the limits are read next if configured, otherwise the methods are called.
void Connection::onNamespaceArray(const std::shared_ptr<ServerInfoRun>& run, std::shared_ptr<ReadRequest>& request,
                                  std::shared_ptr<ReadResponse>& response)
{
    // Locking the pointer, rather than asking whether it has expired, also keeps the watch object
    // alive until this function returns.
    const std::shared_ptr<LifeTimeWatch> watch = run->watch.lock();
    if (!watch) {
        return;
    }
    touchActivity();
    const std::string connectionName = GetName();
    const StatusCode serviceResult = response->header.serviceResult;
    const bool valueGood = response->results.size() == 1 && !ConnectionDetail::isBad(response->results[0].statusCode);
    if (ConnectionDetail::isBad(serviceResult) || !valueGood) {
        OperationResult failure(StatusCode::BadUnexpectedError,
                                "Failed to read namespace array, error: " + Utils::toString(serviceResult));
        // When the request could not even be sent, the send result is the real cause. It replaces
        // the general failure, so the attempt ends with that status instead of BadUnexpectedError.
        if (ConnectionDetail::isBad(request->header.sendResult)) {
            failure =
                OperationResult(request->header.sendResult,
                                fmt::format("{}: failed to send a request to read namespace array.", connectionName));
        }
        spdlog::critical("{}: {}", connectionName, failure.toString());
        std::unique_lock lock(stateMutex);
        closeSessionAndFail(lock, failure);
        return;
    }
    const Variant& value = response->results[0].value;
    // Both the type and the array flag must match before StringArray is read from the value below,
    // since that member is meaningful only for an array of strings.
    if (value.type != Variant::T_String || !value.isArray) {
        const OperationResult failure(
            StatusCode::BadUnexpectedError,
            fmt::format("Failed to read namespace array, error: value has unexpected type {}.",
                        static_cast<int>(value.type)));
        spdlog::critical("{}: {}", connectionName, failure.toString());
        std::unique_lock lock(stateMutex);
        closeSessionAndFail(lock, failure);
        return;
    }
    // Has to happen before the type steps, because they all work on this manager and one of them
    // asks it whether a namespace URI is present.
    run->manager->setSessionNamespaces(value.value.StringArray);
    if (run->configuration.readServerCapabilites) {
        readOperationLimit(run, true);
    } else {
        callOnConnectionMethods(run);
    }
}

// Reads one limit per call and runs up to twice: first with true, then from its own answer with
// false. If a limit can't be read, the run goes straight on to the method calls. A failed
// maxNodesPerRead therefore means that the second limit is not read either and both configured
// values stay as they were.
void Connection::readOperationLimit(const std::shared_ptr<ServerInfoRun>& run, bool maxNodesPerRead)
{
    if (!maxNodesPerRead) {
        spdlog::trace("{}: Reading value of the variable ServerCapabilities/OperationLimits/MaxMonitoredItemsPerCall.",
                      GetName());
    }
    auto read =
        std::make_shared<ReadRequest>(NodeId(maxNodesPerRead ? maxNodesPerReadNode : maxMonitoredItemsPerCallNode, 0));
    send(read, [this, run, maxNodesPerRead](std::shared_ptr<ReadRequest>&, std::shared_ptr<ReadResponse>& response) {
        const std::shared_ptr<LifeTimeWatch> watch = run->watch.lock();
        if (!watch) {
            return true;
        }
        touchActivity();
        const std::string connectionName = GetName();
        const char* limitName = maxNodesPerRead ? "maxNodesPerRead" : "MaxMonitoredItemsPerCall";
        // Stays empty in each failing branch below, so the single test after the chain covers a
        // bad service result, a wrong number of results, a bad status and an unusable value.
        std::optional<uint32_t> limit;
        if (ConnectionDetail::isBad(response->header.serviceResult)) {
            spdlog::critical("{}: Failed to read operation limit {}, error: {}", connectionName, limitName,
                             Utils::toString(response->header.serviceResult));
        } else if (response->results.size() != 1) {
            spdlog::critical(
                "{}: Failed to read operation limit {}, error: read response has wrong size of results {}.",
                connectionName, limitName, response->results.size());
        } else if (ConnectionDetail::isBad(response->results[0].statusCode)) {
            spdlog::critical("{}: Failed to read operation limit {}, error: {}.", connectionName, limitName,
                             Utils::toString(response->results[0].statusCode));
        } else if (!(limit = limitValue(response->results[0].value))) {
            // Also reached for an array and for a negative number, so the type printed here can be
            // an integer type.
            spdlog::critical("{}: Failed to read operation limit {}, error: value has unexpected type {}.",
                             connectionName, limitName, static_cast<int>(response->results[0].value.type));
        }
        if (!limit) {
            callOnConnectionMethods(run);
            return true;
        }
        const uint32_t value = *limit;
        if (maxNodesPerRead) {
            {
                // The limit goes into the connection's own configuration, which is guarded by
                // stateMutex. The lock ends with this block, before the next read is sent.
                std::lock_guard lock(stateMutex);
                configuration.limits.maxNodesPerRead = value;
            }
            spdlog::info("{}: operation limit maxNodesPerRead = {}.", connectionName, value);
            readOperationLimit(run, false);
            return true;
        }
        uint32_t perSubscription = 0;
        {
            std::lock_guard lock(stateMutex);
            perSubscription = configuration.maxMonitoredItemsPerSubscription;
            configuration.limits.maxMonitoredItemsPerCall = value;
        }
        // A server limit of 0 is left out of the comparison. With perSubscription 1000, a limit of
        // 500 is reported because 500 <= 999, while a limit of 1000 is not. With perSubscription 0
        // the unsigned subtraction wraps to 4294967295, so any nonzero limit is reported. The
        // mismatch is only logged and the run goes on.
        if (value != 0 && value <= perSubscription - 1u) {
            spdlog::critical("{}: Configured option maxMonitoredItemsPerSubscription={} results to the value greater "
                             "than operation limit on the server MaxMonitoredItemsPerCall={}.",
                             connectionName, perSubscription, value);
        } else {
            spdlog::info("{}: operation limit MaxMonitoredItemsPerCall = {}.", connectionName, value);
        }
        callOnConnectionMethods(run);
        return true;
    });
}

// Sends all configured methods in one Call request. Neither a failed service nor a failed method
// stops the run: the outcome is logged and the type definitions follow in each case. With no
// methods configured, no request is sent.
void Connection::callOnConnectionMethods(const std::shared_ptr<ServerInfoRun>& run)
{
    if (run->configuration.methodsToCall.empty()) {
        readTypeDefinitions(run);
        return;
    }
    auto call = std::make_shared<CallRequest>();
    call->methodsToCall = run->configuration.methodsToCall;
    send(call, [this, run](std::shared_ptr<CallRequest>& request, std::shared_ptr<CallResponse>& response) {
        const std::shared_ptr<LifeTimeWatch> watch = run->watch.lock();
        if (!watch) {
            return true;
        }
        touchActivity();
        const std::string connectionName = GetName();
        if (ConnectionDetail::isBad(response->header.serviceResult)) {
            spdlog::error("{}: calling on-connection methods failed with error: {}", connectionName,
                          Utils::toString(response->header.serviceResult));
        } else {
            spdlog::info("{}: calling on-connection methods succeeded.", connectionName);
            // Results belong to methods by position, so the two lists must have equal length
            // before they are indexed together. If they differ, no single result is logged and the
            // delay below is not applied.
            if (response->results.size() != request->methodsToCall.size()) {
                spdlog::error("{}: calling on-connection methods returned unexpected number of results {}.",
                              connectionName, response->results.size());
            } else {
                for (std::size_t index = 0; index < response->results.size(); ++index) {
                    const CallMethodRequest& method = request->methodsToCall[index];
                    const StatusCode status = response->results[index].statusCode;
                    if (ConnectionDetail::isBad(status)) {
                        spdlog::info("{}: call result for the method {} on object {} failed, error: {}.",
                                     connectionName, method.methoddId.toString(), method.objectId.toString(),
                                     Utils::toString(status));
                    } else {
                        spdlog::info("{}: call result for the method {} on object {} succeeded.", connectionName,
                                     method.methoddId.toString(), method.objectId.toString());
                    }
                    if (index == 0) {
                        // Only the context of the first method is looked at. If it holds a
                        // uint32_t, that is a pause in milliseconds before the run continues; the
                        // pointer form of any_cast gives null for any other content, so then there
                        // is no pause. The pause blocks the thread that delivers this answer.
                        const uint32_t* delay = std::any_cast<uint32_t>(&method.context);
                        if (delay && *delay != 0) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
                        }
                    }
                }
            }
        }
        readTypeDefinitions(run);
        return true;
    });
}

// Chooses the type steps from two options. With neither set, the run ends at once. With either
// set, the local files are parsed first; then the server is explored if
// readTypeDefinitionsOnConnect is set, otherwise the run goes directly to linking. A missing or
// unparsable file ends the run with a failure, which makes the whole attempt fail.
void Connection::readTypeDefinitions(const std::shared_ptr<ServerInfoRun>& run)
{
    const ClientConfiguration& settings = run->configuration;
    if (!settings.readTypeDefinitionsOnConnect && !settings.readXmlTypeDictionaryOnConnect) {
        endServerInfoRun(run);
        return;
    }
    const auto parse = [&](const char* path) {
        if (!Utils::fileExists(path)) {
            return OperationResult(StatusCode::BadUnexpectedError,
                                   fmt::format("Type definitions file {} not found.", path));
        }
        return run->manager->parseXmlTypeDefinition(path, true);
    };
    run->result = parse(typeDefinitionsFile);
    // The second file is needed only when the server's namespaces include the device integration
    // URI. Servers without it connect even if that file is absent.
    if (run->result.isGood() && run->manager->hasNamespaceUri(deviceIntegrationUri)) {
        run->result = parse(deviceIntegrationFile);
    }
    if (!run->result.isGood()) {
        spdlog::critical("{}: {}", GetName(), run->result.toString());
        endServerInfoRun(run);
        return;
    }
    if (!settings.readTypeDefinitionsOnConnect) {
        linkTypeDefinitions(run);
        return;
    }
    spdlog::info("{}: Reading type definitions (nodes under DataTypes / BaseDataType / Structure'.", GetName());
    discoverServerTypes(run);
}

// The three walks, each started by the end of the one before and only after a Good one.
void Connection::discoverServerTypes(const std::shared_ptr<ServerInfoRun>& run)
{
    const auto services = typeDiscoveryServices(run->watch);
    // Shared and constant because the walks go on after this function has returned; a reference to
    // a local object would dangle in their callbacks.
    const auto configuration = std::make_shared<const ClientConfiguration>(run->configuration);
    const std::vector<NodeId> primitiveTypes = {NodeId(1, 0),  NodeId(15, 0), NodeId(23, 0),
                                                NodeId(13, 0), NodeId(26, 0), NodeId(12, 0)};
    // Each step goes on only while the connect transaction that started the run lasts.
    const auto stillRunning = [run] { return !run->watch.expired(); };

    // Declared first because the callbacks below capture it, but it runs last. It is also the
    // common exit for failures: an earlier walk that fails passes its result here, so the result
    // is stored and linkTypeDefinitions is still reached.
    const auto afterStructures = [this, run, stillRunning](OperationResult result) {
        if (!stillRunning()) {
            return;
        }
        if (result.isGood()) {
            spdlog::info("{}: Successfully read type definitions by exploring below the Structure node.", GetName());
        }
        run->result = result;
        linkTypeDefinitions(run);
    };
    const auto afterEnumerations = [this, run, services, configuration, stillRunning,
                                    afterStructures](OperationResult result) {
        if (!stillRunning()) {
            return;
        }
        if (!result.isGood()) {
            afterStructures(result);
            return;
        }
        spdlog::info("{}: Successfully read enumerations.", GetName());
        // Node 22 in namespace 0 is the Structure node that the success message above names. This
        // walk comes last, after the primitive subtypes and enumerations have been read into the
        // same manager.
        TypeDiscovery::readDataTypeDefinitions(services, configuration, run->manager, {NodeId(22, 0)}, 0,
                                               afterStructures);
    };
    // The walks start here, in the opposite order to the lambdas above: primitive subtypes, then
    // enumerations, then structures.
    TypeDiscovery::readPrimitiveSubtypes(
        services, configuration, run->manager, primitiveTypes, {}, 0,
        [run, services, configuration, stillRunning, afterEnumerations, afterStructures](OperationResult result) {
            if (!stillRunning()) {
                return;
            }
            if (!result.isGood()) {
                afterStructures(result);
                return;
            }
            TypeDiscovery::readEnumerations(services, configuration, run->manager, {NodeId(29, 0)}, 0,
                                            afterEnumerations);
        });
}

// Reads the XML type dictionaries first if configured, and hands them the result so far. Their
// callback's result replaces it, and encoding nodes are linked only when that is Good. Without the
// option, linking follows directly and run->result is left as the walks set it.
void Connection::linkTypeDefinitions(const std::shared_ptr<ServerInfoRun>& run)
{
    if (run->configuration.readXmlTypeDictionaryOnConnect) {
        // Runs whatever the type discovery gave; a failure skips the linking.
        TypeDiscovery::readXmlTypeDictionaries(typeDiscoveryServices(run->watch),
                                               std::make_shared<const ClientConfiguration>(run->configuration),
                                               run->manager, run->result, [this, run](OperationResult result) {
                                                   if (run->watch.expired()) {
                                                       return;
                                                   }
                                                   run->result = std::move(result);
                                                   if (run->result.isGood()) {
                                                       linkEncodingNodes(run);
                                                   } else {
                                                       endServerInfoRun(run);
                                                   }
                                               });
        return;
    }
    linkEncodingNodes(run);
}

// Types without a definition are logged one by one but don't change the result, so they don't fail
// the connection.
void Connection::linkEncodingNodes(const std::shared_ptr<ServerInfoRun>& run)
{
    // The manager is still private to the run.
    for (const QualifiedName& missing : run->manager->linkEncodingsToDefinitions()) {
        spdlog::critical("{}: could not find type definition for type [{}].", GetName(), missing.toString());
    }
    endServerInfoRun(run);
}

// Publishing has to come before the completion is queued, because completeServerInfo passes the
// published manager to the user's callback. After a failure the manager of an earlier connection
// stays in place.
void Connection::endServerInfoRun(const std::shared_ptr<ServerInfoRun>& run)
{
    if (run->result.isGood()) {
        setNamespaceManager(run->manager);
    }
    onGetServerInfoComplete(run->result);
}

bool Connection::onGetServerInfoComplete(OperationResult result)
{
    spdlog::trace("Completed reading server info with result {}.", result.toString());
    // The result is captured by value, as the task may run after this function and the run itself
    // are gone.
    enqueueTask([this, result] { completeServerInfo(result); }, "the end of the server information run");
    return true;
}

// Last step of a successful attempt, or the start of its failure path. It ends the attempt itself
// unless subscriptions have to be re-created, in which case their answers do.
void Connection::completeServerInfo(const OperationResult& result)
{
    std::unique_lock lock(stateMutex);
    if (!result.isGood()) {
        // The session is active by now: close it so that the failed attempt leaves nothing on the server.
        closeSessionAndFail(lock, result);
        return;
    }
    // Copied under the lock and called without it, so a slow callback doesn't block other threads
    // that need stateMutex.
    const std::function<void(std::shared_ptr<NamespaceManager>)> callback = namespaceManagerUpdatedCallback;
    lock.unlock();
    if (callback) {
        callback(getNamespaceManager());
    }
    lock.lock();
    // Looked up after the lock is taken again, since the state may have changed while the callback
    // ran.
    if (getNextConnectionAction(false) == Action::RecreateSubscriptions) {
        subscriptionsToRecreate = 0;
        std::vector<std::pair<std::shared_ptr<CreateSubscriptionRequest>, NotificationCallback>> toRecreate;
        // Only requests that still have a notification callback are re-created. With requests
        // under handles 1, 2 and 3 and callbacks for 1 and 3, two subscriptions are counted and
        // sent. If none is left, the attempt ends normally below.
        for (const auto& [handle, request] : subscriptionRequests) {
            const auto notify = notificationCallbacks.find(handle);
            if (notify != notificationCallbacks.end()) {
                toRecreate.emplace_back(request, notify->second);
            }
        }
        if (!toRecreate.empty()) {
            // The answers of the re-created subscriptions end the attempt.
            subscriptionsToRecreate = toRecreate.size();
            // The count is set before the lock is released, because answers may arrive on another
            // thread as soon as the requests go out.
            lock.unlock();
            recreateSubscriptions(toRecreate);
            return;
        }
    }
    connectionActions.clear();
    finishConnectionAttempt(lock, ConnectionState::Connected, result);
}

} // namespace TEV::OpcUa
