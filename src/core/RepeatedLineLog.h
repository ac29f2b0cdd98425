#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <list>
#include <unordered_map>

// Keeps a failing peer (a back end, an OPC UA server, the configuration database) from filling the
// log or the console: a line is logged the first time; the same line
// again within a window (a minute) is only counted, and the count is logged ("... repeated N times
// in the last M s") once the window is over. A failure that cycles through a few different lines
// (a connect that fails in two steps, a client library's events) is held back line by line.
//
// Lines about single values (a NaN, a value set aside) differ by variable and time; they are held
// back by their kind instead, so that a hundred variables with the same fault write one line and
// one count a window, not a hundred: "<kind>: N more in the last M s, the last: <line>".
//
// Every line seen within the last window is followed, however many there are (twenty servers that
// cannot be reached write two or three lines each); a line quiet for a whole window with nothing
// left to summarise is forgotten, as its next occurrence is logged anew in any case.
class RepeatedLineLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedLineLog(std::chrono::milliseconds window = std::chrono::minutes(1)) : window(window) {}

    // Logs the line, or counts it when it was logged within the window; true when it was logged.
    bool log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, const std::string& text);
    // The same for a line of the given kind: lines of one kind count as repeats of each other.
    bool log(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, const std::string& kind,
             const std::string& text);
    // Logs the counts of the repeats held back whose window is over.
    void flush(const std::shared_ptr<spdlog::logger>& logger);
    // Forgets the lines whose text (or kind) starts with the prefix, so that the next one is logged
    // at once: for a fault that has ended, whose return is logged with the count this returns, the
    // repeats held back since the last summary.
    uint64_t forget(const std::string& prefix);
    // Tests shorten the window.
    void setWindow(std::chrono::milliseconds newWindow);

    // Loggers that write the bare line to standard output or standard error, as the program's
    // console messages are written, for console lines that go through a RepeatedLineLog.
    static std::shared_ptr<spdlog::logger> plainStandardOutput();
    static std::shared_ptr<spdlog::logger> plainStandardError();

private:
    struct Line {
        // The text itself, or the kind of the lines it stands for.
        std::string key;
        bool isKind = false;
        std::string lastText;
        spdlog::level::level_enum level = spdlog::level::info;
        uint64_t repeats = 0;
        Clock::time_point windowStart{};
        std::string mapped;
    };
    // A bound only for lines whose text never repeats (a number in it that was meant to be a
    // kind): past it, the line whose window started first makes room for a new one.
    static constexpr size_t maxLines = 4096;

    bool logKeyed(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                  const std::string& key, bool isKind, const std::string& text);
    // With the mutex held.
    static void summarise(const std::shared_ptr<spdlog::logger>& logger, Line& line, Clock::time_point now);
    // With the mutex held: drops the lines quiet for a whole window with no repeats held back.
    void forgetQuietLines(Clock::time_point now);
    void erase(std::list<Line>::iterator line);
    static std::string mapKey(spdlog::level::level_enum level, bool isKind, const std::string& key);

    std::mutex mutex;
    // Guarded by mutex.
    std::chrono::milliseconds window;
    // In the order first seen, so that summaries come in that order; found by level, whether a
    // kind, and key.
    std::list<Line> lines;
    std::unordered_map<std::string, std::list<Line>::iterator> index;
    Clock::time_point nextQuietCheck{};
};
