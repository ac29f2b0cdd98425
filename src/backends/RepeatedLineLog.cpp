/*
 * Reduces a run of identical log lines to the first one plus periodic counts. Both log and flush
 * work under the mutex and report through summarise, which also restarts the count and the window.
 */
#include "backends/RepeatedLineLog.h"

bool RepeatedLineLog::log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                          const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    if (text == lastText && level == lastLevel) {
        ++repeats;
        // With a one-minute window and a repeat every second, the 60th repeat logs the count.
        if (now - windowStart >= window) {
            summarise(logger, now);
        }
        return false;
    }
    // The held-back count must go out before lastText is overwritten, because summarise prints
    // that text.
    if (repeats > 0) {
        summarise(logger, now);
    }
    lastText = text;
    lastLevel = level;
    windowStart = now;
    logger->log(level, "{}", text);
    return true;
}

void RepeatedLineLog::flush(const std::shared_ptr<spdlog::logger>& logger) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    if (repeats > 0 && now - windowStart >= window) {
        summarise(logger, now);
    }
}

void RepeatedLineLog::summarise(const std::shared_ptr<spdlog::logger>& logger, Clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - windowStart).count();
    logger->log(lastLevel, "{} ... repeated {} times in the last {} s", lastText, repeats, seconds);
    repeats = 0;
    windowStart = now;
}
