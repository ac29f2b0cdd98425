#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarvo::test {

// Makes a capturing logger the process's default logger for the lifetime of the
// object, so a test can check the lines the library logs through spdlog's
// free functions. The previous default logger comes back on destruction.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture() : sink(std::make_shared<Sink>()), previous(spdlog::default_logger())
    {
        logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }

    ~LogCapture()
    {
        spdlog::set_default_logger(previous);
        // A thread that took the default logger just before the switch may still be logging
        // through it, even while the process exits, so it is never destroyed.
        static auto* retiredMutex = new std::mutex;
        static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>;
        std::lock_guard<std::mutex> lock(*retiredMutex);
        retired->push_back(std::move(logger));
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(sink->linesMutex);
        return sink->captured;
    }

    // Heap bytes the captured lines hold, so that a test measuring the process's heap can leave
    // its own capture out.
    size_t heldBytes() const
    {
        std::lock_guard<std::mutex> lock(sink->linesMutex);
        size_t bytes = sink->captured.capacity() * sizeof(Line);
        for (const auto& line : sink->captured) {
            if (line.text.capacity() > 15) // longer texts live outside the string object
            {
                bytes += line.text.capacity() + 1;
            }
        }
        return bytes;
    }

    std::vector<std::string> texts(spdlog::level::level_enum level) const
    {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            if (line.level == level) {
                result.push_back(line.text);
            }
        }
        return result;
    }

    // True when a line at the level holds the fragment.
    bool contains(spdlog::level::level_enum level, const std::string& fragment) const
    {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const Line& line) {
            return line.level == level && line.text.find(fragment) != std::string::npos;
        });
    }

    std::size_t count(const std::string& text) const
    {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&text](const Line& line) { return line.text == text; }));
    }

    // Waits until a line with the text has been logged, at most until the deadline.
    bool waitFor(const std::string& text, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(text) < times) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex linesMutex;
        std::vector<Line> captured;

    protected:
        void sink_it_(const spdlog::details::log_msg& message) override
        {
            std::lock_guard<std::mutex> lock(linesMutex);
            captured.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> previous;
};

// Captured lines as "level|text".
inline std::vector<std::string> logged(const LogCapture& log)
{
    std::vector<std::string> result;
    for (const auto& line : log.lines()) {
        const auto level = spdlog::level::to_string_view(line.level);
        result.push_back(std::string(level.data(), level.size()) + "|" + line.text);
    }
    return result;
}

// How many logged lines contain the text.
inline size_t linesContaining(const LogCapture& log, const std::string& text)
{
    size_t count = 0;
    for (const auto& line : log.lines()) {
        count += line.text.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace quarvo::test
