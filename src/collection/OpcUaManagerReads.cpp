// Timed reads: every "readValuesInterval" seconds the Value attributes of a server's active
// variables are read in requests of at most "maxNodesPerReadRequest" nodes, sent one after the
// other, and passed through the last-value cache into the local buffer.
#include "collection/OpcUaManager.h"

#include "backends/TimeSeriesDb.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"

#include <opcua/client/Connection.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/runtime/Timer.h>
#include <opcua/types/Formatters.h>

#include <any>
#include <chrono>
#include <utility>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Connection;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::ReadRequest;
using TEV::OpcUa::ReadResponse;
using TEV::OpcUa::StatusCode;

namespace {

// What each request of a cycle carries: the variable ids in the order of its nodes and the next
// request of the cycle (null for the last).
using ReadContext = std::pair<std::vector<uint32_t>, std::shared_ptr<ReadRequest>>;

// A request without a ReadContext yields no ids and no next request. Its results then fail the
// count check in onReadValuesCompleted, and the cycle ends there.
ReadContext contextOf(const ReadRequest& request)
{
    // The pointer form of any_cast returns null on another type instead of throwing.
    if (const auto* context = std::any_cast<ReadContext>(&request.context)) {
        return *context;
    }
    return {};
}

// Both timestamps are requested because onReadValuesCompleted checks the source timestamp against
// the server's.
std::shared_ptr<ReadRequest> newReadRequest(double maxAge)
{
    auto request = std::make_shared<ReadRequest>();
    request->maxAge = maxAge;
    request->timestampsToReturn = TEV::OpcUa::TimestampsToReturn::Both;
    return request;
}

// The top two bits of a status code hold its severity, and both are zero for Good. An Uncertain
// code such as 0x40000000 leaves a bit set and fails the test.
bool isGoodStatus(StatusCode code) { return (static_cast<uint32_t>(code) & 0xC0000000u) == 0; }

} // namespace

// Arms the timer for one cycle. The next is armed by onReadValuesCompleted after the cycle's last
// answer, so cycles of one chain do not overlap and the real period is the interval plus the time
// the reads take. If the connection or the timer is gone, nothing is armed and the chain ends.
void OpcUaManager::scheduleReadValues(uint32_t serverId, std::weak_ptr<Connection> wp, double readInterval,
                                      uint32_t maxNodesPerRequest, double maxAge)
{
    const auto connection = wp.lock();
    const auto timer = TEV::OpcUa::Utils::getTimer();
    if (!connection || !timer) {
        return;
    }
    // Held weakly, so that a tick that fires after the watch has gone finds it expired and does
    // nothing.
    std::weak_ptr<TEV::OpcUa::LifeTimeWatch> lifeTime = connection->getLifeTimeWatch();
    // Seconds become whole milliseconds: 2.5 gives 2500, and 0.0004 gives 0, which is raised to 1
    // below. The interval must not be negative, as the result is unsigned.
    auto delay = static_cast<uint64_t>(readInterval * 1000.0);
    if (delay == 0) {
        delay = 1;
    }
    std::weak_ptr<OpcUaManager> weakSelf = weak_from_this();
    // The timer holds only weak references, so a waiting tick keeps neither the manager nor the
    // connection alive.
    timer->add(delay, [weakSelf, wp, lifeTime, serverId, readInterval, maxNodesPerRequest, maxAge](uint32_t) {
        if (auto self = weakSelf.lock()) {
            self->readValuesTick(serverId, wp, lifeTime, readInterval, maxNodesPerRequest, maxAge);
        }
    });
}

// Builds all requests of the cycle up front, each linked to the next through its context, and
// sends only the first; the answers drive the rest. Every early return ends the chain without
// arming the timer, so reading then starts again only through a new scheduleReadValues call.
void OpcUaManager::readValuesTick(uint32_t serverId, const std::weak_ptr<Connection>& wp,
                                  const std::weak_ptr<TEV::OpcUa::LifeTimeWatch>& lifeTime, double readInterval,
                                  uint32_t maxNodesPerRequest, double maxAge)
{
    const auto connection = wp.lock();
    const auto token = lifeTime.lock();
    if (!connection || !token || pausedForFullBuffer) {
        return;
    }
    std::vector<std::shared_ptr<ReadRequest>> requests;
    {
        // Held until the requests are built, because serverVariables points into the variables
        // container.
        auto lock = getLock();
        const auto found = variables.find(serverId);
        if (found == variables.end()) {
            return;
        }
        auto request = newReadRequest(maxAge);
        std::vector<uint32_t> ids;
        // Inactive variables are not collected: neither subscribed nor read.
        std::vector<const LoggingVariable*> serverVariables;
        serverVariables.reserve(found->second.size());
        for (const auto& variable : found->second) {
            if (variable.active) {
                serverVariables.push_back(&variable);
            }
        }
        for (size_t i = 0; i < serverVariables.size(); ++i) {
            const LoggingVariable& variable = *serverVariables[i];
            TEV::OpcUa::NodeId nodeId;
            // A variable whose node id does not parse is left out of both the nodes and the ids;
            // the two lists must stay the same length and order, since results are matched by
            // position.
            if (!nodeId.parse(variable.opcNodeId)) {
                appLogger()->critical("OpcUaManager: failed to parse node id [{}] for server {}, variable {}.",
                                      variable.opcNodeId, serverId, variable.id);
                continue;
            }
            request->nodesToRead.emplace_back(nodeId, TEV::OpcUa::valueAttributeId);
            ids.push_back(variable.id);
            // Prevents an empty request at the end. With a maximum of 2, four variables give
            // requests of 2 and 2, and five give 2, 2 and 1. A maximum of 0 puts all of them into
            // one request.
            const bool moreFollow = i + 1 < serverVariables.size();
            if (moreFollow && maxNodesPerRequest != 0 && request->nodesToRead.size() >= maxNodesPerRequest) {
                // The next request is created before the current one is closed, because the
                // current one's context has to point to it.
                auto next = newReadRequest(maxAge);
                request->context = ReadContext(std::move(ids), next);
                requests.push_back(std::move(request));
                // A moved-from vector has an unspecified content, so it is cleared before it is
                // filled again.
                ids.clear();
                request = std::move(next);
            }
        }
        // The null pointer marks the end of the cycle. This request is added even without active
        // variables, so requests has a first element below.
        request->context = ReadContext(std::move(ids), nullptr);
        requests.push_back(std::move(request));
    }
    appLogger()->info("OpcUaManager: sending request 1 of {} to read {} values for server id {}.", requests.size(),
                      requests.front()->nodesToRead.size(), serverId);
    sendReadRequest(connection, requests.front(), serverId, readInterval, maxNodesPerRequest);
}

// Sends one request and leaves the rest to onReadValuesCompleted. The interval and node maximum
// travel along in the callback only because the last answer needs them to arm the next cycle.
void OpcUaManager::sendReadRequest(const std::shared_ptr<Connection>& connection, std::shared_ptr<ReadRequest>& request,
                                   uint32_t serverId, double readInterval, uint32_t maxNodesPerRequest)
{
    std::weak_ptr<OpcUaManager> weakSelf = weak_from_this();
    // The callback gets a weak pointer, as a strong one would keep the connection alive for as
    // long as the request is pending.
    std::weak_ptr<Connection> wp = connection;
    TEV::OpcUa::ServiceCallback<ReadRequest, ReadResponse> onResponse =
        [weakSelf, wp, serverId, readInterval, maxNodesPerRequest](std::shared_ptr<ReadRequest>& sent,
                                                                   std::shared_ptr<ReadResponse>& response) {
            auto self = weakSelf.lock();
            if (!self) {
                return true;
            }
            return self->onReadValuesCompleted(wp, sent, response, serverId, readInterval, maxNodesPerRequest);
        };
    // The answer is handled by the callback; the future is not waited on.
    connection->send(request, std::move(onResponse));
}

// Stores the values of one answer, then keeps the chain going: the next request of the cycle if
// there is one, otherwise the timer for a new cycle. A failed request or a refused write is logged
// and does not by itself break the chain.
bool OpcUaManager::onReadValuesCompleted(std::weak_ptr<Connection> wp, std::shared_ptr<ReadRequest>& request,
                                         std::shared_ptr<ReadResponse>& response, uint32_t serverId,
                                         double readInterval, uint32_t maxNodesPerRequest)
{
    if (!request) {
        return true;
    }
    // A copy, which also keeps the next request alive independently of the answered one.
    const ReadContext context = contextOf(*request);
    const auto connection = wp.lock();
    const auto logger = appLogger();
    const size_t nodeCount = request->nodesToRead.size();

    if (response && response->isGood()) {
        logger->info(
            "OpcUaManager: read values for {} variables for server {}, the response has values for {} variables.",
            nodeCount, serverId, response->results.size());
        // Results carry no variable id and are matched by position alone, so with differing counts
        // none can be assigned and the whole answer is dropped.
        if (nodeCount != response->results.size() || context.first.size() != nodeCount) {
            logger->critical(
                "OpcUaManager, the read response for server {}: expected results for {} variables, but got for {}.",
                serverId, nodeCount, response->results.size());
        } else if (const auto localBuffer = buffer()) {
            const auto nsManager = connection ? connection->getNamespaceManager() : nullptr;
            DateTime now;
            // Taken once, so the values of one answer that lack a client timestamp all get the
            // same one.
            now.now();
            const auto tsdb = backEnd();
            const bool storeClientTimestamp = tsdb && tsdb->getOptionStoreClientTimestamp();
            // Asked once per answer; it spares formatting two timestamps for each corrected value
            // when trace is off.
            const bool trace = logger->should_log(spdlog::level::trace);
            // The maximum age is in milliseconds; a negative one counts as 0 and a fraction is cut
            // off.
            const auto maxAgeMilliseconds =
                std::chrono::milliseconds(request->maxAge > 0 ? static_cast<int64_t>(request->maxAge) : 0);

            std::vector<MonitoredItemNotification> batch;
            batch.reserve(nodeCount);
            for (size_t i = 0; i < nodeCount; ++i) {
                MonitoredItemNotification item;
                item.clientHandle = context.first[i];
                item.dataValue = response->results[i];
                auto& value = item.dataValue;
                if (storeClientTimestamp && !value.clientTimestamp.isSet()) {
                    value.clientTimestamp = now;
                }
                if (!TEV::OpcUa::Utils::isGood(value.statusCode)) {
                    // Read again every interval: one line, then a count per window.
                    connectionLines.log(
                        logger, spdlog::level::err, fmt::format("OpcUaManager: values not read on server {}", serverId),
                        fmt::format("OpcUaManager: failed to read value for variable {} on server {}, error: [{}].",
                                    item.clientHandle, serverId, TEV::OpcUa::Utils::toString(value.statusCode, false)));
                    continue;
                }
                // A source timestamp older than the reference is replaced by the reference's time.
                // Only a Good value becomes GoodEntryInserted: an Uncertain one keeps saying so.
                auto replaceWith = [&](const DateTime& reference, const DateTime& replacement, const char* which) {
                    // A missing source timestamp is replaced as well. With a maximum age of 500 ms
                    // and a server time of 12:00:10.000 the reference is 12:00:09.500: a source
                    // time of 12:00:09.400 becomes 12:00:10.000, while 12:00:09.500 stays.
                    if (value.sourceTimestamp.isSet() && !(value.sourceTimestamp < reference)) {
                        return;
                    }
                    if (isGoodStatus(value.statusCode)) {
                        value.statusCode = StatusCode::GoodEntryInserted;
                    }
                    if (trace) {
                        logger->trace("OpcUaManager: timestamp on value read for variable {} modified from {} to {} "
                                      "timestamp {}.",
                                      item.clientHandle, value.sourceTimestamp.toString(), which,
                                      replacement.toString());
                    }
                    value.sourceTimestamp = replacement;
                };
                // The closest clock available is used: the value's own server timestamp, then the
                // time of the response, then that of the request.
                if (value.serverTimestamp.isSet()) {
                    replaceWith(value.serverTimestamp - maxAgeMilliseconds, value.serverTimestamp, "server");
                } else if (response->header.timestamp.isSet()) {
                    const DateTime& responseTime = response->header.timestamp;
                    // The response time belongs to the whole message, so one more second is
                    // allowed. With a maximum age of 500 ms and a response at 12:00:10.000, source
                    // times from 12:00:08.500 on are kept.
                    replaceWith(responseTime - maxAgeMilliseconds - std::chrono::milliseconds(1000), responseTime,
                                "response");
                } else if (request->header.utcTime.isSet()) {
                    replaceWith(request->header.utcTime - maxAgeMilliseconds, request->header.utcTime, "request");
                } else {
                    // With no reference time at all, the value is still stored with the source
                    // timestamp it came with.
                    logger->warn("OpcUaManager: could not verify timestamp for variable {} at {}", item.clientHandle,
                                 TEV::kzl::detail::location());
                }
                batch.push_back(std::move(item));
            }
            if (!batch.empty()) {
                // Counted as collected whether the buffer takes them or not: a refusal counts them lost.
                addReadValues(batch.size());
                std::vector<TEV::kzl::DataChangeContext> contexts;
                // Must come before the write, which is handed the same batch and contexts.
                updateLastValues(batch, contexts, nsManager, serverId);
                const auto started = std::chrono::steady_clock::now();
                const OperationResult written = writeToBuffer(localBuffer, batch, serverId, contexts);
                const std::string name = connection ? connection->GetName() : std::string();
                if (!written.isGood()) {
                    bufferRefusalLines.log(
                        logger, spdlog::level::critical, "OpcUaManager: the local buffer refused values",
                        fmt::format("OpcUaManager, [{}]: the local buffer refused [{}] read values, error: {}.", name,
                                    batch.size(), written.toString()));
                } else {
                    logger->trace("OpcUaManager, [{}]: Wrote [{}] read values into Local Storage in {} ms.", name,
                                  batch.size(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
                }
            }
        }
    } else {
        // Without a response there is no service result, so a general error code takes its place
        // in the log line.
        const StatusCode code = response ? response->header.serviceResult : StatusCode::BadInternalError;
        connectionLines.log(logger, spdlog::level::err,
                            fmt::format("OpcUaManager: request to read {} values for server {} failed, error: [{}]",
                                        nodeCount, serverId, TEV::OpcUa::Utils::toString(code, false)));
    }

    // A lost connection or a pause ends the chain here, including the unsent requests of this
    // cycle. The pause is checked after the write, so one set by then takes effect at once.
    if (!connection || !connection->isConnected() || pausedForFullBuffer) {
        return true;
    }
    auto next = context.second;
    // The next request can be empty if none of the variables left for it had a node id that
    // parses; it is then skipped and the cycle counts as finished.
    if (next && !next->nodesToRead.empty()) {
        logger->trace("OpcUaManager, server {}: sending next read request to read values for {} variables.", serverId,
                      next->nodesToRead.size());
        sendReadRequest(connection, next, serverId, readInterval, maxNodesPerRequest);
    } else {
        // The maximum age is not a parameter of the callback, so it is taken from the answered
        // request.
        scheduleReadValues(serverId, connection, readInterval, maxNodesPerRequest, request->maxAge);
    }
    return true;
}
