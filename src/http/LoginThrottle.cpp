/*
 * Counts failed logins per account and per client address and turns the counts into a waiting
 * time. The caller asks waitBefore, checks the password only when it returns zero, and then
 * reports through failed or succeeded. Both tables are read and changed under one mutex.
 */
#include "http/LoginThrottle.h"

#include <algorithm>

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}) {}

LoginThrottle::LoginThrottle(Limits limits, Clock clockSource) : settings(limits), clock(std::move(clockSource)) {}

LoginThrottle::TimePoint LoginThrottle::now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

unsigned LoginThrottle::current(const Table& table, const std::string& key, TimePoint at) const
{
    const auto found = table.find(key);
    if (found == table.end() || at - found->second.latest >= settings.window) {
        return 0;
    }
    return found->second.count;
}

std::chrono::milliseconds LoginThrottle::accountDelay(unsigned failures) const
{
    if (failures < settings.firstDelayedFailure) {
        return std::chrono::milliseconds(0);
    }
    std::chrono::milliseconds delay = settings.firstDelay;
    // With the default limits 3 failures give 500 ms, 4 give 1000, 5 give 2000 and 6 or more 4000.
    // The loop ends at the maximum, so a large count cannot overflow the delay.
    for (unsigned step = settings.firstDelayedFailure; step < failures && delay < settings.maximumDelay; ++step) {
        delay *= 2;
    }
    return std::min(delay, settings.maximumDelay);
}

std::chrono::milliseconds LoginThrottle::waitBefore(const std::string& accountId, const std::string& clientAddress)
{
    const TimePoint at = now();
    std::lock_guard<std::mutex> lock(mutex);
    std::chrono::milliseconds wait(0);
    const auto remaining = [at](TimePoint until) {
        // Rounded up: a rest below 1 ms must not become zero, which would let the attempt through
        // early.
        return until > at ? std::chrono::ceil<std::chrono::milliseconds>(until - at) : std::chrono::milliseconds(0);
    };
    if (const unsigned failures = current(accounts, accountId, at); failures > 0) {
        // operator[] adds no entry here, since a count above 0 proves that the key exists.
        wait = remaining(accounts[accountId].latest + accountDelay(failures));
    }
    if (current(addresses, clientAddress, at) >= settings.addressLimit) {
        wait = std::max(wait, remaining(addresses[clientAddress].latest + settings.window));
    }
    return wait;
}

void LoginThrottle::count(Table& table, const std::string& key, TimePoint at)
{
    // A key already in the table needs no room, so only a new one evicts.
    if (table.size() >= settings.maximumKeys && table.find(key) == table.end()) {
        std::erase_if(table, [this, at](const auto& entry) { return at - entry.second.latest >= settings.window; });
        if (table.size() >= settings.maximumKeys) {
            // Still full of live keys: the one that failed longest ago goes.
            table.erase(std::min_element(table.begin(), table.end(), [](const auto& first, const auto& second) {
                return first.second.latest < second.second.latest;
            }));
        }
    }
    Failures& failures = table[key];
    // Five failures followed by a quiet window restart at 1, not 6.
    if (at - failures.latest >= settings.window) {
        failures.count = 0;
    }
    ++failures.count;
    failures.latest = at;
}

void LoginThrottle::failed(const std::string& accountId, const std::string& clientAddress)
{
    const TimePoint at = now();
    std::lock_guard<std::mutex> lock(mutex);
    count(accounts, accountId, at);
    count(addresses, clientAddress, at);
}

void LoginThrottle::succeeded(const std::string& accountId)
{
    std::lock_guard<std::mutex> lock(mutex);
    accounts.erase(accountId);
}
