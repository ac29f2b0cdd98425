#include "core/RepeatedLineLog.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>

bool RepeatedLineLog::log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                          const std::string& text)
{
    return logKeyed(logger, level, text, false, text);
}

bool RepeatedLineLog::log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                          const std::string& kind, const std::string& text)
{
    return logKeyed(logger, level, kind, true, text);
}

bool RepeatedLineLog::logKeyed(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                               const std::string& key, bool isKind, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const Line& line) {
        return line.level == level && line.isKind == isKind && line.key == key;
    });
    if (found != lines.end()) {
        found->lastSeen = now;
        if (now - found->windowStart >= window && found->repeats == 0) {
            // Quiet for a whole window: logged as new.
            found->windowStart = now;
            logger->log(level, "{}", text);
            return true;
        }
        ++found->repeats;
        if (isKind) {
            found->lastText = text;
        }
        if (now - found->windowStart >= window) {
            summarise(logger, *found, now);
        }
        return false;
    }
    if (lines.size() >= maxLines) {
        const auto oldest = std::min_element(lines.begin(), lines.end(), [](const Line& left, const Line& right) {
            return left.lastSeen < right.lastSeen;
        });
        if (oldest->repeats > 0) {
            summarise(logger, *oldest, now);
        }
        lines.erase(oldest);
    }
    lines.push_back({key, isKind, std::string(), level, 0, now, now});
    logger->log(level, "{}", text);
    return true;
}

void RepeatedLineLog::flush(const std::shared_ptr<spdlog::logger>& logger)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    for (auto& line : lines) {
        if (line.repeats > 0 && now - line.windowStart >= window) {
            summarise(logger, line, now);
        }
    }
}

uint64_t RepeatedLineLog::forget(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t repeats = 0;
    std::erase_if(lines, [&](const Line& line) {
        if (line.key.rfind(prefix, 0) != 0) {
            return false;
        }
        repeats += line.repeats;
        return true;
    });
    return repeats;
}

void RepeatedLineLog::setWindow(std::chrono::milliseconds newWindow)
{
    std::lock_guard<std::mutex> lock(mutex);
    window = newWindow;
}

void RepeatedLineLog::summarise(const std::shared_ptr<spdlog::logger>& logger, Line& line, Clock::time_point now)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - line.windowStart).count();
    if (line.isKind) {
        logger->log(line.level, "{}: {} more in the last {} s, the last: {}", line.key, line.repeats, seconds,
                    line.lastText);
    } else {
        logger->log(line.level, "{} ... repeated {} times in the last {} s", line.key, line.repeats, seconds);
    }
    line.repeats = 0;
    line.lastText.clear();
    line.windowStart = now;
}

namespace {

std::shared_ptr<spdlog::logger> plainLogger(const char* name, spdlog::sink_ptr sink)
{
    // Not registered: the program's own loggers are found by name, these never.
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    return logger;
}

} // namespace

std::shared_ptr<spdlog::logger> RepeatedLineLog::plainStandardOutput()
{
    static const auto logger = plainLogger("standard-output", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return logger;
}

std::shared_ptr<spdlog::logger> RepeatedLineLog::plainStandardError()
{
    static const auto logger = plainLogger("standard-error", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return logger;
}
