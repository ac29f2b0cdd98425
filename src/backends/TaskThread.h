#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A thread that runs one task at a time for its owner: started with the first task, kept for
// the next ones, and joined when the owner goes. A worker that reads its next batch beside every
// write hands the read to such a thread rather than to a new thread per batch.
class TaskThread {
public:
    // `name` is the thread's name in thread lists.
    explicit TaskThread(std::string name);
    // Waits for the task in hand, then ends and joins the thread.
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Hands `task` to the thread, after the task before it has finished; the first call starts
    // the thread and throws std::system_error when it cannot start. `task` must not throw.
    void run(std::function<void()> task);
    // Returns once the task handed last has finished.
    void wait();

private:
    void loop();

    const std::string name;
    // Guards the three members below it.
    std::mutex mutex;
    std::condition_variable changed;
    // The task handed over and not yet taken by the thread.
    std::function<void()> pending;
    // From run() until the task handed there has finished.
    bool busy = false;
    bool ending = false;
    // Last, so that the thread starts after the members it uses exist.
    std::thread thread;
};
