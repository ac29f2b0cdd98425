#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace TEV::kzl {

// Watches the buffer's backlog through samples of its totals taken now and then. At the end of
// every window (a minute) it tells whether the backlog grew through the whole window (its lowest
// sample stayed above the highest sample of the window before, so that the saw-tooth of batches
// being written does not count as growth) and gives the rates in and out over the window.
// A total stall, values stored while nothing at all is forwarded, is plain growth that needs no
// minute to be sure of: it is reported once as soon as it has lasted the shorter stall window,
// and the window reports count it as growth for as long as it lasts.
class BacklogWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Sample {
        Clock::time_point time;
        int64_t added = 0;   // values stored since the buffer opened
        int64_t deleted = 0; // values forwarded and deleted since the buffer opened
        int64_t backlog = 0; // values waiting
    };

    struct Report {
        bool growing = false;
        double inPerSecond = 0;
        double outPerSecond = 0;
        int64_t backlog = 0;
        int64_t growth = 0; // change of the backlog over the window
        // A report ahead of the window's end: nothing has been forwarded for `seconds` while
        // values were stored. The rates and the growth are then those of the stall.
        bool stallSeen = false;
        double seconds = 0; // length of the time reported on
    };

    explicit BacklogWatch(std::chrono::milliseconds window = std::chrono::minutes(1),
                          std::chrono::milliseconds stallWindow = std::chrono::seconds(15))
        : window(window), stallWindow(stallWindow)
    {}

    // A report at the end of each window, and one when a stall is first seen.
    std::optional<Report> add(const Sample& sample);

private:
    std::chrono::milliseconds window;
    std::chrono::milliseconds stallWindow;
    bool started = false;
    // The first sample since which nothing has been forwarded, and whether that stall was reported.
    Sample stallStart;
    bool stallReported = false;
    Sample windowStart;
    int64_t windowLowest = std::numeric_limits<int64_t>::max();
    int64_t windowHighest = std::numeric_limits<int64_t>::min();
    int64_t previousHighest = 0;
};

inline std::optional<BacklogWatch::Report> BacklogWatch::add(const Sample& sample)
{
    // Totals that went back mean that the buffer was opened again: the watch starts afresh.
    if (!started || sample.added < windowStart.added || sample.deleted < windowStart.deleted) {
        started = true;
        windowStart = sample;
        stallStart = sample;
        stallReported = false;
        previousHighest = sample.backlog;
        windowLowest = std::numeric_limits<int64_t>::max();
        windowHighest = std::numeric_limits<int64_t>::min();
        return std::nullopt;
    }
    windowLowest = std::min(windowLowest, sample.backlog);
    windowHighest = std::max(windowHighest, sample.backlog);
    if (sample.deleted != stallStart.deleted) {
        stallStart = sample;
        stallReported = false;
    }
    const bool stalled = sample.time - stallStart.time >= stallWindow && sample.added > stallStart.added &&
                         sample.backlog > stallStart.backlog;
    const auto elapsed = sample.time - windowStart.time;
    if (elapsed < window) {
        if (!stalled || stallReported) {
            return std::nullopt;
        }
        stallReported = true;
        const double stallSeconds = std::chrono::duration<double>(sample.time - stallStart.time).count();
        Report report;
        report.growing = true;
        report.stallSeen = true;
        report.inPerSecond = static_cast<double>(sample.added - stallStart.added) / stallSeconds;
        report.backlog = sample.backlog;
        report.growth = sample.backlog - stallStart.backlog;
        report.seconds = stallSeconds;
        return report;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    Report report;
    report.growing = windowLowest > previousHighest || stalled;
    report.seconds = seconds;
    stallReported = stallReported || stalled;
    report.inPerSecond = static_cast<double>(sample.added - windowStart.added) / seconds;
    report.outPerSecond = static_cast<double>(sample.deleted - windowStart.deleted) / seconds;
    report.backlog = sample.backlog;
    report.growth = sample.backlog - windowStart.backlog;
    previousHighest = windowHighest;
    windowStart = sample;
    windowLowest = std::numeric_limits<int64_t>::max();
    windowHighest = std::numeric_limits<int64_t>::min();
    return report;
}

} // namespace TEV::kzl
