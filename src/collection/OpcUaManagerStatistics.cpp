/*
 * Hands out the lock on the shared maps and answers the questions about server states, variable
 * quality and read rates. The maps lastValues and mapServerStatuses are reached under getLock,
 * while the read counters are atomics that need no lock. addReadValues feeds two sets of counters
 * and stamps their start times at the first values; ratePerSecond divides a count by the time
 * since its stamp. One set runs on from the start, the other can be restarted with
 * resetStatistics.
 */
#include "collection/OpcUaManager.h"

#include <spdlog/spdlog.h>

using TEV::OpcUa::DateTime;

// A lock_guard can be neither copied nor moved, so it travels in a shared_ptr. The mutex stays
// locked until the last copy of the pointer is gone: the caller must keep the result in a
// variable, and release it on the same thread. As the mutex is recursive, a thread that holds it
// may call this again.
std::shared_ptr<std::lock_guard<std::recursive_mutex>> OpcUaManager::getLock()
{
    return std::make_shared<std::lock_guard<std::recursive_mutex>>(mutexLastValues);
}

ServerStatus OpcUaManager::getServerStatus(uint32_t id)
{
    auto lock = getLock();
    // An unknown id gets a default entry that stays in the map; a known one is left as it is.
    ServerStatus status = mapServerStatuses.try_emplace(id).first->second;
    status.id = id;
    return status;
}

std::map<uint32_t, ServerStatus> OpcUaManager::getServerStatuses()
{
    auto lock = getLock();
    return mapServerStatuses;
}

void OpcUaManager::updateServerStatus(const ServerStatus& status)
{
    auto lock = getLock();
    mapServerStatuses[status.id] = status;
}

CollectionStats OpcUaManager::getCollectionStats()
{
    CollectionStats stats;
    auto lock = getLock();
    DateTime started;
    started.now();
    for (const auto& [id, entry] : lastValues) {
        ++stats.allVariables;
        // The top bit marks a Bad status: 0x80340000 counts as bad, while an Uncertain one such as
        // 0x40000000 counts as good.
        if ((static_cast<uint32_t>(entry.dataValue.statusCode) & 0x80000000u) == 0) {
            ++stats.goodVariables;
        } else {
            ++stats.badVariables;
        }
    }
    if (auto logger = spdlog::get("app")) {
        DateTime finished;
        finished.now();
        // DateTime counts in steps of 100 ns: a difference of 25000 is 2500 microseconds.
        const int64_t microseconds = (finished.value - started.value) / 10;
        constexpr auto message =
            "OpcUaManager, variable statistics: bad {}, good {}, total {}, updated in {} microseconds.";
        // Asked for by every status page refresh: logged when the figures change, not each time.
        bool changed = false;
        {
            std::lock_guard figures(statisticsLogMutex);
            const auto now = std::make_tuple(stats.badVariables, stats.goodVariables, stats.allVariables);
            changed = now != loggedStatistics;
            loggedStatistics = now;
        }
        // At trace level each call is logged; otherwise only changed figures with at least one bad
        // variable are.
        if (logger->should_log(spdlog::level::trace)) {
            logger->trace(message, stats.badVariables, stats.goodVariables, stats.allVariables, microseconds);
        } else if (changed && stats.badVariables != 0) {
            logger->warn(message, stats.badVariables, stats.goodVariables, stats.allVariables, microseconds);
        }
    }
    return stats;
}

// An average since the start stamp, not the current rate, cut to a whole number: 255 values in 10
// s give 25. Less than a second counts as one, which avoids a division by zero.
uint64_t OpcUaManager::ratePerSecond(const std::atomic<int64_t>& startTicks, const std::atomic<uint64_t>& count)
{
    DateTime now;
    now.now();
    uint64_t seconds = DateTime::diffInSeconds(DateTime(startTicks.load()), now);
    if (seconds == 0) {
        seconds = 1;
    }
    return count.load() / seconds;
}

uint64_t OpcUaManager::getTotalReadValues() { return numberOfReadValuesSinceStart.load(); }
uint64_t OpcUaManager::getReadValuesPerSecond() { return ratePerSecond(startTime, numberOfReadValuesSinceStart); }
uint64_t OpcUaManager::getTotalReadValues2() { return numberOfReadValuesSinceStart2.load(); }
uint64_t OpcUaManager::getReadValuesPerSecond2() { return ratePerSecond(startTime2, numberOfReadValuesSinceStart2); }

void OpcUaManager::resetStatistics()
{
    DateTime now;
    now.now();
    // A real time instead of zero, so that addReadValues does not stamp it again and the rate
    // counts from the reset.
    startTime2.store(now.value);
    numberOfReadValuesSinceStart2.store(0);
    lostAtServer2.store(0);
    skippedValues2.store(0);
    endedSubscriptions2.store(0);
}

void OpcUaManager::addReadValues(uint64_t count)
{
    DateTime oneSecondAgo;
    oneSecondAgo.now();
    oneSecondAgo = oneSecondAgo - std::chrono::milliseconds(1000);
    int64_t unset = 0;
    startTime.compare_exchange_strong(unset, oneSecondAgo.value);
    // The exchange succeeds only while the stamp is still 0. When it fails it writes the stored
    // stamp into unset, which must be 0 again for the second comparison.
    unset = 0;
    startTime2.compare_exchange_strong(unset, oneSecondAgo.value);
    numberOfReadValuesSinceStart += count;
    numberOfReadValuesSinceStart2 += count;
}
