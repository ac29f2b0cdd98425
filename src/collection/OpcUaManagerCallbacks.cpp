// What the connections report: state changes, notifications of the subscriptions and the
// server's answers to CreateMonitoredItems.
#include "collection/OpcUaManager.h"

#include "backends/TimeSeriesDb.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"

#include <opcua/client/Connection.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/types/Formatters.h>
#include <opcua/types/StatusCode.h>

#include <chrono>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Connection;
using TEV::OpcUa::ConnectionState;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::MonitoredItemNotification;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

// Stores the reported state in the server's status, logs it through logConnectionState, and on a
// good Connected starts the periodic reading of values. The status block closes before the logging
// call, so the lock from getLock() is not held while logConnectionState takes outagesMutex.
void OpcUaManager::onConnectionStateChanged(uint32_t serverId, const std::string& serverName,
                                            std::weak_ptr<Connection> connection, ConnectionState state,
                                            const OperationResult& result, double readInterval,
                                            uint32_t maxNodesPerRead, double readMaxAge)
{
    // While collection is paused the statuses show the pause, not the connections being stopped.
    if (!pausedForFullBuffer) {
        auto lock = getLock();
        ServerStatus& status = mapServerStatuses[serverId];
        // While a server is away, the steps of the next attempt (each a Good result) do not
        // replace the reason of the last failure: the status says why the server is not there.
        bool keepFailure = false;
        // A failed step always gets past this test, so the status shows the newest reason for an
        // outage. With a server in lostServers, a good Connecting step after a failure leaves the
        // stored reason alone, while a second failure replaces it.
        if (result.isGood() && state != ConnectionState::Connected && !status.result.isGood() &&
            status.state != ConnectionState::Connected) {
            // outagesMutex is taken here while the lock from getLock() is held. Code that needs
            // both has to take them in this same order, or two threads could block each other.
            std::lock_guard outages(outagesMutex);
            keepFailure = lostServers.count(serverId) != 0;
        }
        if (!keepFailure) {
            status.id = serverId;
            status.state = state;
            status.result = result;
            status.isActive = true;
        }
    }
    // This comes after the status update because logConnectionState changes lostServers: it erases
    // the server on a good Connected and adds it on a failure. The test above therefore sees the
    // outage as it stood before this report.
    logConnectionState(serverId, serverName, state, result);

    // Connected with a bad result means that subscriptions ended within a living session, so no
    // new reading is scheduled for it. An interval of zero or less turns periodic reading off.
    if (state != ConnectionState::Connected || !result.isGood() || readInterval <= 0.0 || pausedForFullBuffer) {
        return;
    }
    // The connection arrives as a weak pointer and may be gone by now. The strong pointer keeps it
    // alive while its limits are read, and the scheduler below is again given only the weak one.
    const auto live = connection.lock();
    if (!live) {
        return;
    }
    // The smaller limit wins, and 0 means no limit on either side. Configured 1000 with a server
    // limit of 500 gives 500, configured 0 with 500 also gives 500, configured 200 with 500 stays
    // 200, and a server limit of 0 leaves the configured value as it is.
    uint32_t effectiveLimit = maxNodesPerRead;
    const uint32_t serverLimit = live->getConfiguration().limits.maxNodesPerRead;
    if (serverLimit != 0) {
        if (maxNodesPerRead == 0) {
            effectiveLimit = serverLimit;
            appLogger()->warn("{}: using server defined value {} for the option MaxNodesPerRead. Configured value {} "
                              "ignored - set to 0, meaning no limit, when actually there is a limit set by the server.",
                              serverName, serverLimit, maxNodesPerRead);
        } else if (serverLimit < maxNodesPerRead) {
            effectiveLimit = serverLimit;
            appLogger()->warn("{}: using server defined value {} for the option MaxNodesPerRead. Configured value {} "
                              "ignored - set to value greater than limit set on the server side.",
                              serverName, serverLimit, maxNodesPerRead);
        }
    }
    if (effectiveLimit != 0) {
        appLogger()->info(
            "Server {}/{}: scheduling reading of values every {} seconds, no more than for {} nodes in one call.",
            serverId, serverName, readInterval, effectiveLimit);
    } else {
        appLogger()->info("Server {}/{}: scheduling reading of values every {} seconds.", serverId, serverName,
                          readInterval);
    }
    scheduleReadValues(serverId, connection, readInterval, effectiveLimit, readMaxAge);
}

// Sorts each report into one of five cases: subscriptions lost within a session, connected,
// failed, a step during an outage, or an ordinary change. lostServers holds the time of the first
// failure for each server that is away, and that entry decides between a plain line and an outage
// line.
void OpcUaManager::logConnectionState(uint32_t serverId, const std::string& serverName, ConnectionState state,
                                      const OperationResult& result)
{
    const auto logger = appLogger();
    const std::string line = fmt::format("Server {}/{}: state changed to {}, status = {}", serverId, serverName,
                                         TEV::OpcUa::Utils::toString(state, "en"), result.toString());
    const auto now = std::chrono::steady_clock::now();
    // This case is handled before lostServers is looked at: the session still exists, so no outage
    // begins or ends here.
    if (state == ConnectionState::Connected && !result.isGood()) {
        // The session stays up, but the server ended subscriptions (or they fell silent) and they
        // are created again: what the server sampled in between never arrives.
        endedSubscriptions += 1;
        endedSubscriptions2 += 1;
        connectionLines.log(
            logger, spdlog::level::warn,
            fmt::format("Server {}/{}: values are missing: {}", serverId, serverName, result.text.text));
        return;
    }
    const auto console = RepeatedLineLog::plainStandardOutput();
    const std::string prefix = fmt::format("Server {}/{}: ", serverId, serverName);
    std::lock_guard lock(outagesMutex);
    const auto lost = lostServers.find(serverId);
    if (state == ConnectionState::Connected && result.isGood()) {
        // Without an entry in lostServers this is a first connection or one after a stop on
        // purpose, so a plain info line is enough and nothing is written to the console.
        if (lost == lostServers.end()) {
            logger->info("{}", line);
            return;
        }
        connectionLines.flush(logger);
        consoleLines.flush(console);
        // The repeats of the last, partial window are counted here; forgetting the lines lets the
        // next outage, however soon, be logged at once.
        const uint64_t attempts = connectionLines.forget(prefix + "not connected");
        connectionLines.forget(prefix);
        consoleLines.forget(prefix);
        // The cast to seconds cuts off the fraction: an outage of 72.9 s is reported as 72 s.
        const std::string back = fmt::format(
            "{}connected again after {} s{}.", prefix,
            std::chrono::duration_cast<std::chrono::seconds>(now - lost->second).count(),
            attempts == 0 ? std::string()
                          : fmt::format(", {} more failed attempts since the last line about it", attempts));
        logger->warn("{}", back);
        console->warn("{}", back);
        // Erased only after the message is built, since the duration is computed from
        // lost->second. Once the entry is gone, the next failure starts a new outage with its own
        // start time.
        lostServers.erase(lost);
        return;
    }
    // A stop of the collection closes its connections on purpose.
    const bool closedOnPurpose = result.code == StatusCode::BadShutdown ||
                                 result.code == StatusCode::BadRequestCancelledByClient ||
                                 state == ConnectionState::Disconnecting;
    if (!result.isGood() && !closedOnPurpose) {
        // Only the first failure sets the time. Later failed attempts leave it alone, so the
        // duration reported on return covers the whole outage and not just the last attempt.
        if (lost == lostServers.end()) {
            lostServers.emplace(serverId, now);
        }
        const std::string away = fmt::format("{}not connected ({}), reason: {}", prefix,
                                             TEV::OpcUa::Utils::toString(state, "en"), result.toString());
        connectionLines.log(logger, spdlog::level::warn, away);
        consoleLines.log(console, spdlog::level::warn, away);
        return;
    }
    if (lost != lostServers.end()) {
        // The steps of every attempt to connect again, while the server is away.
        connectionLines.log(logger, spdlog::level::info, line);
        return;
    }
    logger->info("{}", line);
}

// Pairs requested items with results by index and warns about those with a bad status. It reads
// variables without locking, and updateRevisedValues calls it with the lock from getLock() held.
void OpcUaManager::logRefusedItems(const TEV::OpcUa::CreateMonitoredItemsRequest& request,
                                   const TEV::OpcUa::CreateMonitoredItemsResponse& response)
{
    // A few by name; a server that refuses thousands must not fill the log with them.
    constexpr size_t namedAtMost = 20;
    size_t refused = 0;
    const auto logger = appLogger();
    // Stopping at the shorter of the two lists keeps both index accesses within bounds if the
    // server answers with a different number of results.
    for (size_t i = 0; i < request.itemsToCreate.size() && i < response.results.size(); ++i) {
        const StatusCode code = response.results[i].statusCode;
        if (!TEV::OpcUa::StatusCodeUtil::isBad(code)) {
            continue;
        }
        // Counting goes on past the limit so that the closing line has the full number: with 25
        // refused items, 20 are named and the last line reports 5 more.
        if (++refused > namedAtMost) {
            continue;
        }
        const auto& item = request.itemsToCreate[i];
        // The client handle of a monitored item is the id of the variable, which is how an answer
        // finds its way back to the configuration.
        const uint32_t variableId = item.monitoringParameters.clientHandle;
        std::string variableName;
        // Walks the variables of all servers for each named item, which stays affordable because
        // at most 20 items get here. If no variable has the id, the name is logged empty.
        for (const auto& [serverId, list] : variables) {
            for (const auto& variable : list) {
                if (variable.id == variableId) {
                    variableName = variable.displayName;
                }
            }
        }
        logger->warn("OpcUaManager: variable {} [{}] with node id [{}] is not monitored, error: [{}].", variableId,
                     variableName, item.itemToMonitor.nodeId.toString(),
                     TEV::OpcUa::StatusCodeUtil::toString(code, true));
    }
    if (refused > namedAtMost) {
        logger->warn("OpcUaManager: {} more variables are not monitored.", refused - namedAtMost);
    }
}

// Takes each data change notification through counting, status update, client timestamps,
// comparison with the last values, and the write to the local buffer. The message is not const
// because the timestamps and replacement values are written into its items before they are stored.
void OpcUaManager::onPublishNotification(TEV::OpcUa::NotificationMessage& message, const std::string& connectionName,
                                         const std::weak_ptr<Connection>& connection, uint32_t serverId)
{
    const auto logger = appLogger();
    for (auto& element : message.notificationData) {
        // One message can carry several kinds of notification. The cast yields null for anything
        // but data changes, and those elements are passed over.
        auto* dataChanges = dynamic_cast<TEV::OpcUa::DataChangeNotification*>(element.get());
        if (dataChanges == nullptr) {
            continue;
        }
        auto& notifications = dataChanges->monitoredItems;
        const size_t count = notifications.size();
        logger->trace("OpcUaManager, [{}]: Received notification with sequence number = {}, {} data changes",
                      connectionName, message.sequenceNumber, count);
        // Counted before any of the exits below, so the number of collected values includes those
        // that are later skipped or refused.
        addReadValues(count);
        if (count == 0) {
            continue;
        }
        noteValuesLostAtServer(notifications, serverId, connectionName);
        DateTime now;
        now.now();
        // live may be null when the connection is already destroyed. The values are still
        // processed and stored in that case, only without a status update and without a namespace
        // manager.
        const auto live = connection.lock();
        // The values the library hands over when a connection is lost do not make it connected.
        if (!pausedForFullBuffer && live && live->isConnected()) {
            ServerStatus status;
            status.id = serverId;
            status.state = ConnectionState::Connected;
            status.isActive = true;
            status.result =
                OperationResult(StatusCode::Good, fmt::format("Received {} data values at {}.", count, now.toString()));
            updateServerStatus(status);
        }

        std::vector<TEV::kzl::DataChangeContext> contexts;
        const auto localBuffer = buffer();
        const auto nsManager = live ? live->getNamespaceManager() : nullptr;
        // Leaving before updateLastValues keeps the remembered values unchanged when there is no
        // buffer to write to. Otherwise a value that was never stored would become the reference
        // for the next deadband check.
        if (!localBuffer) {
            continue;
        }
        // The level is tested first because the conversion of a structure to JSON would otherwise
        // run for every such value, even with tracing off.
        if (logger->should_log(spdlog::level::trace) && nsManager) {
            for (const auto& item : notifications) {
                if (item.dataValue.value.type == TEV::OpcUa::Variant::T_ExtensionObject) {
                    logger->trace("OpcUaManager, Variable {}: received complex type value {}", item.clientHandle,
                                  item.dataValue.value.toJson(nsManager, 0));
                }
            }
        }
        // Has to happen before updateLastValues, which copies the received values into lastValues.
        // All items without a client timestamp get the same time, and one that is already set is
        // kept.
        if (const auto tsdb = backEnd(); tsdb && tsdb->getOptionStoreClientTimestamp()) {
            for (auto& item : notifications) {
                if (!item.dataValue.clientTimestamp.isSet()) {
                    item.dataValue.clientTimestamp = now;
                }
            }
        }
        // Fills contexts with one entry per notification in the same order. The write below relies
        // on them to tell changed values from skipped ones.
        if (!updateLastValues(notifications, contexts, nsManager, serverId)) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const OperationResult written = writeToBuffer(localBuffer, notifications, serverId, contexts);
        // Repeated refusals are gathered under one fixed key, although the text with the count and
        // the error differs from one to the next. The first successful write flushes what was
        // gathered.
        if (!written.isGood()) {
            bufferRefusalLines.log(logger, spdlog::level::critical, "OpcUaManager: the local buffer refused values",
                                   fmt::format("OpcUaManager, [{}]: the local buffer refused [{}] values, error: {}.",
                                               connectionName, count, written.toString()));
        } else {
            bufferRefusalLines.flush(logger);
            logger->trace(
                "OpcUaManager, [{}]: Wrote [{}] values into Local Storage in {} ms.", connectionName, count,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count());
        }
    }
}

// Writes a batch and reports a buffer that is out of memory to onBufferRefused, together with the
// number of values lost. Other errors are only returned to the caller.
OperationResult OpcUaManager::writeToBuffer(const std::shared_ptr<TEV::kzl::LocalbufferManager>& localBuffer,
                                            std::vector<MonitoredItemNotification>& batch, uint32_t serverId,
                                            std::vector<TEV::kzl::DataChangeContext>& contexts)
{
    OperationResult result = localBuffer->Write(batch, serverId, contexts);
    if (result.code == StatusCode::BadOutOfMemory) {
        // Only values marked as updated count as lost. Of 10 values with 3 held back by a
        // deadband, 7 are refused, since updateLastValues has already counted the 3 as skipped.
        // Without contexts the whole batch counts.
        size_t refused = contexts.empty() ? batch.size() : 0;
        for (const auto& context : contexts) {
            refused += context.isUpdated ? 1 : 0;
        }
        onBufferRefused(result, refused);
    }
    return result;
}

// Copies the sampling interval and queue size that the server settled on into the last value
// entries, matching request and response by index.
void OpcUaManager::updateRevisedValues(std::shared_ptr<TEV::OpcUa::CreateMonitoredItemsRequest> request,
                                       std::shared_ptr<TEV::OpcUa::CreateMonitoredItemsResponse> response)
{
    if (!request || !response) {
        return;
    }
    appLogger()->info("OpcUaManager: received CreateMonitoredItems response, status = {}, for {} monitored items.",
                      TEV::OpcUa::Utils::toString(response->header.serviceResult, false), response->results.size());
    // Held to the end of the method, because logRefusedItems reads variables and the loop below
    // writes to lastValues.
    auto lock = getLock();
    // With different sizes an index no longer says which item a result belongs to, so neither the
    // refusals nor the revised values are used.
    if (request->itemsToCreate.size() != response->results.size()) {
        return;
    }
    logRefusedItems(*request, *response);
    for (size_t i = 0; i < request->itemsToCreate.size(); ++i) {
        // Creates the entry if the variable has none yet. It then starts with the status
        // BadDisconnect and an empty value, so the first value to arrive counts as new.
        auto& entry = lastValues[request->itemsToCreate[i].monitoringParameters.clientHandle];
        entry.revisedSamplingInterval = response->results[i].revisedSamplingInterval;
        entry.revisedQueueSize = response->results[i].revisedQueueSize;
    }
}
