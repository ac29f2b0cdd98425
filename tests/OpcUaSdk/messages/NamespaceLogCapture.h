/*
 * Redirects spdlog's default logger into an in-memory ring buffer for the lifetime of the object,
 * so a test can read back or count what was logged.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

// Replaces the default logger (the manager writes there) by one that keeps
// every line as "level|message", and puts the previous one back afterwards.
class NamespaceLogCapture {
public:
    NamespaceLogCapture()
        : previous(spdlog::default_logger())
        , sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096))
    {
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>("namespace-capture", sink);
        // The logger itself must let trace through, otherwise low levels would be dropped before
        // they reach the sink.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~NamespaceLogCapture() { spdlog::set_default_logger(previous); }

    // The ring buffer holds 4096 lines and drops the oldest beyond that. The formatter ends each
    // line with the platform's line break, which is cut off here so that lines compare equal to
    // plain text.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result = sink->last_formatted();
        for (std::string& line : result) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return result;
    }

    size_t count(const std::string& line) const
    {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};
