#include <opcua/runtime/ThreadPool.h>

#include <opcua/runtime/DeferredRelease.h>

#include <opcua/types/OperationResult.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace TEV::OpcUa {

// Each worker owns a queue under a lock of its own, so submitters and workers spread
// over several locks instead of meeting at one. A worker whose queue is empty takes
// up to half of another worker's queue into its own; the worker it took them from,
// busy with a long task, then holds nothing back that an idle worker could run.
//
// Waking a thread costs far more than a short task. A worker that runs out of tasks
// therefore first looks for new ones for a moment without sleeping (one such worker
// at a time); while it does, a new task wakes nobody. Otherwise a task wakes a
// sleeping worker only when the tasks queued outnumber the wake-ups already on their
// way, and a worker that leaves tasks queued when it takes one wakes the next. A
// steady stream of short tasks is thus taken by the workers already awake instead of
// waking every worker of the pool.
struct ThreadPool::State {
    struct alignas(64) WorkerQueue {
        // mutex guards tasks; size mirrors tasks.size() for a look without the lock.
        std::mutex mutex;
        std::deque<Task> tasks;
        std::atomic<std::size_t> size{0};
    };

    explicit State(std::size_t workerCount) : queueCount(workerCount), queues(new WorkerQueue[workerCount]) {}

    const std::size_t queueCount;
    const std::unique_ptr<WorkerQueue[]> queues;

    // Tasks in all queues, counted up in the queue's lock before a task becomes
    // visible and down after one is taken out, so it never counts fewer than are
    // queued. A worker sleeps only when it reads 0 after announcing itself asleep.
    std::atomic<std::size_t> queuedTasks{0};
    // Set by the destructor before it waits for the submitters that are past the check.
    std::atomic<bool> stop{false};
    // A worker is looking for tasks without sleeping; while it does, a task wakes nobody.
    std::atomic<bool> workerSearching{false};
    // Mirrors sleepingWorkers minus wakesUnderway, so that a submitter takes sleepMutex
    // only when some sleeping worker is not already being woken.
    std::atomic<std::size_t> unwokenSleepers{0};

    // sleepMutex guards every member below it.
    std::mutex sleepMutex;
    std::condition_variable condition;
    // Workers blocked on condition, and wake-ups sent to them that no worker has
    // taken yet; never more wake-ups than sleepers.
    std::size_t sleepingWorkers = 0;
    std::size_t wakesUnderway = 0;
    // Every task accepted before stop is in a queue: workers may end once none is left.
    bool draining = false;

    void add(std::size_t queue, Task&& task);
    bool take(std::size_t own, Task& task);
    bool takeFromOthers(std::size_t own, Task& task);
    void wakeOneIfNeeded();
    void searchBriefly();
    // Called with sleepMutex held after either count changed.
    void mirrorSleepers() { unwokenSleepers.store(sleepingWorkers - wakesUnderway); }
    // Returns false when the worker is to end.
    bool sleepUnlessWork();
};

namespace {
constexpr const char* invalidThreadCount = "ThreadPool: Invalid argument threads";
constexpr const char* stoppedPool = "enqueue on stopped ThreadPool";
// A backlog of this many tasks left after a pop is worth a warning.
constexpr std::size_t queueWarningSize = 10;
// How long a worker without tasks looks for new ones before it goes to sleep: about
// what putting a thread to sleep and waking it again costs.
constexpr auto searchTime = std::chrono::microseconds(50);
// The most tasks a worker takes from another one's queue at once.
constexpr std::size_t largestTakeOver = 32;

// The pool and queue of the worker running on this thread, if any: a task submitted
// from a worker goes to that worker's own queue.
thread_local const void* currentPool = nullptr;
thread_local std::size_t currentQueue = 0;

// Threads outside the pool are spread over the queues, each keeping to one queue.
std::atomic<std::size_t> submitterCount{0};
std::size_t submitterNumber()
{
    thread_local const std::size_t number = submitterCount.fetch_add(1, std::memory_order_relaxed);
    return number;
}
} // namespace

void ThreadPool::State::add(std::size_t queue, Task&& task)
{
    WorkerQueue& target = queues[queue];
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        // Checked in the queue's lock: the destructor takes every queue's lock after
        // setting stop, so a task accepted here is queued before the workers may end.
        if (stop.load()) {
            throwStopped();
        }
        queuedTasks.fetch_add(1);
        target.tasks.push_back(std::move(task));
        target.size.store(target.tasks.size(), std::memory_order_relaxed);
    }
    wakeOneIfNeeded();
}

bool ThreadPool::State::take(std::size_t own, Task& task)
{
    WorkerQueue& mine = queues[own];
    if (mine.size.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lock(mine.mutex);
        if (!mine.tasks.empty()) {
            task = std::move(mine.tasks.front());
            mine.tasks.pop_front();
            mine.size.store(mine.tasks.size(), std::memory_order_relaxed);
            return true;
        }
    }
    return queueCount > 1 && takeFromOthers(own, task);
}

bool ThreadPool::State::takeFromOthers(std::size_t own, Task& task)
{
    WorkerQueue& mine = queues[own];
    for (std::size_t step = 1; step < queueCount; ++step) {
        WorkerQueue& other = queues[(own + step) % queueCount];
        if (other.size.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        // Both locks at once (std::scoped_lock orders them), so the tasks taken over are
        // in one queue or the other at every moment.
        std::scoped_lock lock(other.mutex, mine.mutex);
        if (other.tasks.empty()) {
            continue;
        }
        const std::size_t count = std::min(largestTakeOver, (other.tasks.size() + 1) / 2);
        task = std::move(other.tasks.front());
        other.tasks.pop_front();
        for (std::size_t i = 1; i < count; ++i) {
            mine.tasks.push_back(std::move(other.tasks.front()));
            other.tasks.pop_front();
        }
        other.size.store(other.tasks.size(), std::memory_order_relaxed);
        mine.size.store(mine.tasks.size(), std::memory_order_relaxed);
        return true;
    }
    return false;
}

void ThreadPool::State::wakeOneIfNeeded()
{
    // Both loads follow the caller's change of queuedTasks in the single total order
    // of these atomics, and a worker announces itself searching or asleep before it
    // reads queuedTasks: one of the two sides always sees the other. A sleeper that
    // a wake-up is already on its way to looks through the queues once it wakes.
    if (workerSearching.load() || unwokenSleepers.load() == 0) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        if (sleepingWorkers > wakesUnderway && queuedTasks.load() > wakesUnderway) {
            ++wakesUnderway;
            mirrorSleepers();
            wake = true;
        }
    }
    if (wake) {
        condition.notify_one();
    }
}

void ThreadPool::State::searchBriefly()
{
    const auto deadline = std::chrono::steady_clock::now() + searchTime;
    while (queuedTasks.load(std::memory_order_relaxed) == 0 && !stop.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

bool ThreadPool::State::sleepUnlessWork()
{
    std::unique_lock<std::mutex> lock(sleepMutex);
    if (draining && queuedTasks.load() == 0) {
        return false;
    }
    ++sleepingWorkers;
    mirrorSleepers();
    if (queuedTasks.load() == 0 && !draining) {
        condition.wait(lock);
    }
    --sleepingWorkers;
    // Whichever worker wakes takes one wake-up off the count, also one that woke
    // spuriously or never slept: the count then never exceeds the sleepers, so a
    // wake-up can never be counted as underway while no worker is left to take it.
    if (wakesUnderway > 0) {
        --wakesUnderway;
    }
    mirrorSleepers();
    return true;
}

ThreadPool::ThreadPool(std::uint64_t threads)
{
    if (threads == 0) {
        spdlog::critical(invalidThreadCount);
        throw CriticalErrorException(invalidThreadCount);
    }
    state = std::make_shared<State>(static_cast<std::size_t>(threads));
    workers.reserve(threads);
    for (std::uint64_t i = 0; i < threads; ++i) {
        workers.emplace_back(&ThreadPool::workerLoop, state, static_cast<std::size_t>(i + 1));
    }
}

ThreadPool::~ThreadPool()
{
    state->stop.store(true);
    // A submitter that passed the stop check still holds its queue's lock; once every
    // lock has been taken once, each accepted task is counted and queued.
    for (std::size_t i = 0; i < state->queueCount; ++i) {
        std::lock_guard<std::mutex> lock(state->queues[i].mutex);
    }
    {
        std::lock_guard<std::mutex> lock(state->sleepMutex);
        state->draining = true;
    }
    state->condition.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers) {
        if (worker.get_id() == self) {
            // Joining ourselves would abort the process. The worker holds the shared
            // state, finishes the task that is destroying the pool, drains the queue
            // and then ends on its own.
            spdlog::warn("ThreadPool destroyed on its own worker thread; that worker drains the queue detached");
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::push(Task&& task)
{
    const std::size_t queue = currentPool == state.get() ? currentQueue : submitterNumber() % state->queueCount;
    state->add(queue, std::move(task));
}

void ThreadPool::workerLoop(std::shared_ptr<State> state, std::size_t number)
{
    spdlog::info("Starting thread {} of the pool", number);
    Utils::markWorkerThread();
    const std::size_t own = number - 1;
    currentPool = state.get();
    currentQueue = own;
    for (;;) {
        Task task;
        if (state->take(own, task)) {
            const std::size_t left = state->queuedTasks.fetch_sub(1) - 1;
            if (left >= queueWarningSize) {
                spdlog::warn("Pop - Thread pool task queue size is {}", left);
            }
            if (left > 0) {
                state->wakeOneIfNeeded();
            }
            // The packaged task stores whatever the callable throws in its future. The
            // task (and what it captured) is destroyed before the next one is taken.
            task();
            task.reset();
            continue;
        }
        if (!state->workerSearching.exchange(true)) {
            state->searchBriefly();
            // Cleared before the queue is looked at again: a task queued from here on
            // wakes a sleeper, and one queued before is seen below.
            state->workerSearching.store(false);
            if (state->queuedTasks.load() > 0) {
                continue;
            }
        }
        if (!state->sleepUnlessWork()) {
            currentPool = nullptr;
            return;
        }
    }
}

void ThreadPool::throwStopped() { throw CriticalErrorException(stoppedPool); }

} // namespace TEV::OpcUa
