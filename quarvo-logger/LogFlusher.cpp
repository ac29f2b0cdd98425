/*
 * Runs one background thread that flushes the loggers once a period. The destructor sets the end
 * flag under the mutex, wakes and joins the thread, then flushes a last time.
 */
#include "LogFlusher.h"

#include <memory>

#include <spdlog/spdlog.h>

#include <opcua/runtime/ThreadName.h>

namespace {

void flushEveryLogger()
{
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

} // namespace

// The thread is the last member declared, so the mutex, condition variable and flag exist before
// run() uses them.
LogFlusher::LogFlusher(std::chrono::milliseconds period) : period(period), thread([this] { run(); }) {}

LogFlusher::~LogFlusher()
{
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    wake.notify_all();
    thread.join();
    flushEveryLogger();
}

void LogFlusher::run()
{
    TEV::OpcUa::Utils::setThreadName("log-flush");
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, period, [this] { return ended; })) {
        // Not under the lock: a flush waits for the disk.
        lock.unlock();
        flushEveryLogger();
        lock.lock();
    }
}
