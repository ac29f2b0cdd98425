// What a server drops: values that arrive with the Overflow bit stand for older values the server
// discarded because the queue of their monitored item was full. They are counted and logged, the
// first at once and then once a window, so that an operator learns that collection falls behind.
#include "collection/OpcUaManager.h"

#include "core/Loggers.h"

#include <opcua/types/StatusCode.h>

using TEV::kzl::detail::appLogger;

namespace {

// The info bits of a StatusCode: InfoType DataValue (0x400) with the Overflow bit (0x80).
constexpr uint32_t overflowBits = 0x480u;

// Both bits must be set, hence the comparison with the whole mask instead of with zero: 0x480 and
// 0x80000480 count, while 0x400 or 0x80 alone does not. The severity in the top bits plays no
// part.
bool carriesOverflow(TEV::OpcUa::StatusCode code)
{
    return (static_cast<uint32_t>(code) & overflowBits) == overflowBits;
}

// The length is cut to whole seconds: 59.9 s is logged as 59.
void logSummary(uint32_t serverId, const std::string& connectionName, uint64_t values, size_t variables,
                std::chrono::steady_clock::duration length)
{
    appLogger()->warn("Server {}/{}: {} values of {} variables arrived with the Overflow bit in the last {} s: the "
                      "server discarded one or more values before each.",
                      serverId, connectionName, values, variables,
                      std::chrono::duration_cast<std::chrono::seconds>(length).count());
}

} // namespace

// Logs the first loss of a server at once and opens a window; later losses are added up until the
// window has run out. With a window of 60 s, 3 flagged values at 0 s are logged immediately; 5 at
// 20 s and 2 at 70 s, with no call in between, give one summary of 7 values at 70 s.
void OpcUaManager::noteValuesLostAtServer(const std::vector<TEV::OpcUa::MonitoredItemNotification>& notifications,
                                          uint32_t serverId, const std::string& connectionName)
{
    uint64_t values = 0;
    for (const auto& notification : notifications) {
        values += carriesOverflow(notification.dataValue.statusCode) ? 1 : 0;
    }
    // No timer closes the windows: messages without losses do it here, for the windows of every
    // server. The flush takes lostAtServerMutex itself, so it is called before this function locks
    // it.
    if (values == 0) {
        flushLostAtServerLog();
        return;
    }
    // Both counters grow together; resetStatistics sets only the second back to zero.
    lostAtServer += values;
    lostAtServer2 += values;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(lostAtServerMutex);
    auto found = lostAtServerWindows.find(serverId);
    if (found != lostAtServerWindows.end() && now - found->second.windowStart >= summaryWindow) {
        if (found->second.values == 0) {
            // A whole window without a loss: the next one is news again.
            lostAtServerWindows.erase(found);
            found = lostAtServerWindows.end();
        }
    }
    if (found == lostAtServerWindows.end()) {
        // A set, so that a variable counts once however many of its values are flagged: five
        // flagged values with one client handle are 5 values of 1 variable.
        std::set<uint32_t> variables;
        for (const auto& notification : notifications) {
            if (carriesOverflow(notification.dataValue.statusCode)) {
                variables.insert(notification.clientHandle);
            }
        }
        appLogger()->warn("Server {}/{}: {} values of {} variables arrived with the Overflow bit: the server "
                          "discarded older values of each, as the queue of their monitored items was full (one or "
                          "more values before each flagged one); further ones are summarised every {} s.",
                          serverId, connectionName, values, variables.size(),
                          std::chrono::duration_cast<std::chrono::seconds>(summaryWindow).count());
        // Starts with a count of zero because these values have just been logged; counting them
        // here would report them again in the summary.
        lostAtServerWindows.emplace(serverId, LostAtServerWindow{connectionName, now, 0, {}});
        return;
    }
    LostAtServerWindow& window = found->second;
    window.values += values;
    for (const auto& notification : notifications) {
        if (carriesOverflow(notification.dataValue.statusCode)) {
            window.variables.insert(notification.clientHandle);
        }
    }
    if (now - window.windowStart >= summaryWindow) {
        logSummary(serverId, window.connectionName, window.values, window.variables.size(), now - window.windowStart);
        window.values = 0;
        window.variables.clear();
        // Restarts from now, not from the planned end of the old window, so the length printed
        // next time is again the time that really passed.
        window.windowStart = now;
    }
}

// In normal running, a window that is still open is left alone, an expired one with losses is
// logged and restarted, and an expired one without losses is removed. At stop, age does not
// matter: counts that are not zero are logged and every window is removed, so the first loss after
// the next start is logged at once.
void OpcUaManager::flushLostAtServerLog(bool atStop)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(lostAtServerMutex);
    for (auto entry = lostAtServerWindows.begin(); entry != lostAtServerWindows.end();) {
        LostAtServerWindow& window = entry->second;
        if (atStop) {
            if (window.values != 0) {
                logSummary(entry->first, window.connectionName, window.values, window.variables.size(),
                           now - window.windowStart);
            }
            // erase returns the next entry, so the loop continues without advancing again.
            entry = lostAtServerWindows.erase(entry);
            continue;
        }
        if (now - window.windowStart < summaryWindow) {
            ++entry;
            continue;
        }
        if (window.values == 0) {
            entry = lostAtServerWindows.erase(entry);
            continue;
        }
        logSummary(entry->first, window.connectionName, window.values, window.variables.size(),
                   now - window.windowStart);
        window.values = 0;
        window.variables.clear();
        window.windowStart = now;
        ++entry;
    }
}

// Also applies to windows already open, as their age is compared with the current value: after a
// change from 60 s to 10 s, a window 15 s old has expired at the next check.
void OpcUaManager::setLogSummaryWindow(std::chrono::milliseconds window)
{
    connectionLines.setWindow(window);
    consoleLines.setWindow(window);
    std::lock_guard lock(lostAtServerMutex);
    summaryWindow = window;
}
