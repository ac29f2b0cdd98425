/*
 * Writes the first line of each level and key, opens a window for it, and counts the lines that
 * follow. A held-back count comes out when a repeat arrives after the window's end, when flush()
 * finds the window over, or when the entry must make room. The entries sit in a list with a hash
 * index of iterators into it, and both change together under one mutex. The private helpers take
 * no lock themselves, because their callers already hold this non-recursive mutex.
 */
#include "core/RepeatedLineLog.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <iterator>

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

std::string RepeatedLineLog::mapKey(spdlog::level::level_enum level, bool isKind, const std::string& key)
{
    std::string mapped;
    mapped.reserve(key.size() + 2);
    // The level digit and the letter have a fixed width, so different entries cannot collide: at
    // info, the text "x" maps to "2tx" and the kind "x" to "2kx".
    mapped.push_back(static_cast<char>('0' + static_cast<int>(level)));
    mapped.push_back(isKind ? 'k' : 't');
    mapped += key;
    return mapped;
}

bool RepeatedLineLog::logKeyed(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                               const std::string& key, bool isKind, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    // Comes before the lookup, because it may erase the very entry that the lookup would return.
    forgetQuietLines(now);
    std::string mapped = mapKey(level, isKind, key);
    const auto found = index.find(mapped);
    if (found != index.end()) {
        Line& line = *found->second;
        // With a 60 s window, a line seen at 0 s and again at 70 s is written in full. Had three
        // repeats been held back, the one at 70 s would become the fourth and go into a summary
        // instead.
        if (now - line.windowStart >= window && line.repeats == 0) {
            // Quiet for a whole window: logged as new.
            line.windowStart = now;
            logger->log(level, "{}", text);
            return true;
        }
        ++line.repeats;
        if (isKind) {
            line.lastText = text;
        }
        if (now - line.windowStart >= window) {
            summarise(logger, line, now);
        }
        return false;
    }
    if (lines.size() >= maxLines) {
        // The list's front need not be the oldest, since every summary restarts its entry's
        // window. A count still held back is written before the entry goes.
        const auto oldest = std::min_element(lines.begin(), lines.end(), [](const Line& left, const Line& right) {
            return left.windowStart < right.windowStart;
        });
        if (oldest->repeats > 0) {
            summarise(logger, *oldest, now);
        }
        erase(oldest);
    }
    // The map key is copied into the entry before the next line moves it into the index.
    lines.push_back(Line{key, isKind, std::string(), level, 0, now, mapped});
    index.emplace(std::move(mapped), std::prev(lines.end()));
    logger->log(level, "{}", text);
    return true;
}

void RepeatedLineLog::forgetQuietLines(Clock::time_point now)
{
    // Once per half window: a look at every line is then a small share of the calls.
    if (now < nextQuietCheck) {
        return;
    }
    nextQuietCheck = now + window / 2;
    for (auto line = lines.begin(); line != lines.end();) {
        const auto next = std::next(line);
        if (line->repeats == 0 && now - line->windowStart >= window) {
            erase(line);
        }
        line = next;
    }
}

void RepeatedLineLog::erase(std::list<Line>::iterator line)
{
    // The index goes first, as its key is read from the node that the next line destroys.
    index.erase(line->mapped);
    lines.erase(line);
}

void RepeatedLineLog::flush(const std::shared_ptr<spdlog::logger>& logger)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    for (Line& line : lines) {
        // Entries whose window still runs keep their count for a later call.
        if (line.repeats > 0 && now - line.windowStart >= window) {
            summarise(logger, line, now);
        }
    }
    forgetQuietLines(now);
}

uint64_t RepeatedLineLog::forget(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t repeats = 0;
    for (auto line = lines.begin(); line != lines.end();) {
        const auto next = std::next(line);
        // Compares with the key, not the mapped form, so entries of every level match. Their
        // counts are returned, not logged.
        if (line->key.rfind(prefix, 0) == 0) {
            repeats += line->repeats;
            erase(line);
        }
        line = next;
    }
    return repeats;
}

void RepeatedLineLog::setWindow(std::chrono::milliseconds newWindow)
{
    std::lock_guard<std::mutex> lock(mutex);
    window = newWindow;
}

void RepeatedLineLog::summarise(const std::shared_ptr<spdlog::logger>& logger, Line& line, Clock::time_point now)
{
    // The time really elapsed, cut to whole seconds: it exceeds the window when the next repeat
    // comes late.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - line.windowStart).count();
    if (line.isKind) {
        logger->log(line.level, "{}: {} more in the last {} s, the last: {}", line.key, line.repeats, seconds,
                    line.lastText);
    } else {
        logger->log(line.level, "{} ... repeated {} times in the last {} s", line.key, line.repeats, seconds);
    }
    // The entry stays and starts a new window, so a line that goes on failing yields summaries
    // only.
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
    // Made once, on first use, and shared by all callers.
    static const auto logger = plainLogger("standard-output", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return logger;
}

std::shared_ptr<spdlog::logger> RepeatedLineLog::plainStandardError()
{
    static const auto logger = plainLogger("standard-error", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return logger;
}
