#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Flushes every logger of the process once a period, so that the log files, `tail -f` and a file
// left by a process that was killed lag the program by at most that much. Warnings and worse are
// flushed at once by the loggers themselves.
class LogFlusher {
public:
    explicit LogFlusher(std::chrono::milliseconds period);
    // Flushes once more and stops.
    ~LogFlusher();
    LogFlusher(const LogFlusher&) = delete;
    LogFlusher& operator=(const LogFlusher&) = delete;

private:
    void run();

    const std::chrono::milliseconds period;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex.
    bool ended = false;
    std::thread thread;
};
