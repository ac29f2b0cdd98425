/*
 * Runs an owner's tasks one after another on a single lazily started thread. The owner and loop
 * share pending, busy and ending under one mutex, and one condition variable announces changes in
 * both directions.
 */
#include "backends/TaskThread.h"

#include <opcua/runtime/ThreadName.h>

#include <utility>

TaskThread::TaskThread(std::string name) : name(std::move(name)) {}

TaskThread::~TaskThread()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !busy; });
        ending = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void TaskThread::run(std::function<void()> task)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !busy; });
        if (!thread.joinable()) {
            thread = std::thread([this] { loop(); });
        }
        pending = std::move(task);
        // Set under the same lock as pending, so a wait() after run() cannot return before the
        // task has finished.
        busy = true;
    }
    changed.notify_all();
}

void TaskThread::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !busy; });
}

void TaskThread::loop()
{
    TEV::OpcUa::Utils::setThreadName(name);
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        changed.wait(lock, [this] { return ending || pending; });
        if (!pending) {
            return;
        }
        // The exchange leaves pending definitely empty; otherwise the next pass could take the
        // same task again.
        const std::function<void()> task = std::exchange(pending, nullptr);
        lock.unlock();
        task();
        lock.lock();
        busy = false;
        changed.notify_all();
    }
}
