#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace TEV::OpcUa {

// The log of a connection's failed attempts to connect: a server that is away fails every attempt
// the same way, every few seconds. The first failure is logged, the same failure again within a
// window (a minute) is only counted and the count logged once the window is over, and the return
// is logged with the attempts not yet counted in a line. A different failure is logged at once.
class FailedAttemptLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit FailedAttemptLog(std::chrono::milliseconds window = std::chrono::minutes(1)) : window(window) {}

    void failed(const std::string& connectionName, const std::string& reason)
    {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (!failing) {
            failing = true;
            since = now;
        }
        if (reason != lastReason) {
            summarise(connectionName, now);
            lastReason = reason;
            windowStart = now;
            spdlog::error("{}: not connected: {}", connectionName, reason);
            return;
        }
        ++repeats;
        if (now - windowStart >= window) {
            summarise(connectionName, now);
        }
    }

    void connected(const std::string& connectionName)
    {
        std::lock_guard lock(mutex);
        if (!failing) {
            return;
        }
        const auto now = Clock::now();
        spdlog::warn("{}: connected again after {} s{}.", connectionName,
                     std::chrono::duration_cast<std::chrono::seconds>(now - since).count(),
                     repeats == 0 ? std::string()
                                  : fmt::format(", {} more failed attempts since the last line about it", repeats));
        failing = false;
        repeats = 0;
        lastReason.clear();
    }

private:
    // With the mutex held.
    void summarise(const std::string& connectionName, Clock::time_point now)
    {
        if (repeats != 0) {
            spdlog::error("{}: not connected: {} ... repeated {} times in the last {} s", connectionName, lastReason,
                          repeats, std::chrono::duration_cast<std::chrono::seconds>(now - windowStart).count());
        }
        repeats = 0;
        windowStart = now;
    }

    std::mutex mutex;
    // Guarded by mutex.
    std::chrono::milliseconds window;
    bool failing = false;
    Clock::time_point since{};
    Clock::time_point windowStart{};
    std::string lastReason;
    uint64_t repeats = 0;
};

} // namespace TEV::OpcUa
