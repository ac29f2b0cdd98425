#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Keeps a failing back end from filling the log with one line: a line is logged when it differs
// from the one before; the same line again is only counted, and the count is logged ("... repeated
// N times in the last M s") at most once a window (a minute).
class RepeatedLineLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedLineLog(std::chrono::milliseconds window = std::chrono::minutes(1)) : window(window) {}

    // Logs the line, or counts it when it repeats the previous one; true when it was logged.
    bool log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, const std::string& text);
    // Logs the count of the repeats held back once their window is over.
    void flush(const std::shared_ptr<spdlog::logger>& logger);

private:
    // With the mutex held.
    void summarise(const std::shared_ptr<spdlog::logger>& logger, Clock::time_point now);

    std::mutex mutex;
    const std::chrono::milliseconds window;
    std::string lastText;
    spdlog::level::level_enum lastLevel = spdlog::level::info;
    uint64_t repeats = 0;
    Clock::time_point windowStart{};
};
