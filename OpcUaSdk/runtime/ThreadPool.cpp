#include <opcua/runtime/ThreadPool.h>

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ThreadName.h>

#include <opcua/types/OperationResult.h>

#include <boost/circular_buffer.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TEV::OpcUa {

// Each worker owns a queue under a lock of its own, so submitters and workers spread
// over several locks instead of meeting at one. A worker whose queue is empty takes
// up to half of another worker's queue into its own; the worker it took them from,
// busy with a long task, then holds nothing back that an idle worker could run.
//
// Waking a thread costs far more than a short task, and every worker more that takes
// from the same queues makes the others slower. A worker that runs out of tasks
// therefore first looks for new ones for a moment without sleeping (one such worker
// at a time); while it does, a new task wakes nobody. Otherwise a sleeping worker is
// woken when no worker is awake, or when the tasks queued outnumber what the awake
// workers will soon take (wakeThreshold for each of them). A steady stream of short
// tasks thus stays with the few workers that keep up with it.
//
// A task left queued below that threshold may sit behind workers that are all busy
// with long tasks, or blocked waiting for that very task. A watcher thread looks at
// the queues every millisecond while any holds tasks: a queue that holds more than
// was taken from it since the last look wakes one sleeping worker more. The watcher
// sleeps while the queues are empty; a task queued without waking anybody wakes it.

struct ThreadPool::State {
    // A lock held for a handful of instructions: a waiter spins instead of sleeping in the
    // kernel, and yields its core after a while in case the holder lost its own.
    class SpinLock {
    public:
        void lock()
        {
            for (unsigned spins = 0; !try_lock();) {
                while (locked.load(std::memory_order_relaxed)) {
                    if (++spins < 100) {
                        pause();
                    } else {
                        std::this_thread::yield();
                    }
                }
            }
        }
        bool try_lock() { return !locked.exchange(true, std::memory_order_acquire); }
        void unlock() { locked.store(false, std::memory_order_release); }

    private:
        static void pause()
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::atomic<bool> locked{false};
    };

    // A worker's queue is a ring that only ever grows: taking a task out frees no memory and
    // adding one allocates only when the ring is full, so the queue's lock is never held across
    // the allocator's own locks in a steady stream of tasks.
    using TaskRing = boost::circular_buffer<Task>;
    // Grows the ring, at least doubling it, so that it holds `more` tasks beyond those it holds.
    // Throws, with the ring unchanged, where memory is short.
    static void makeRoom(TaskRing& ring, std::size_t more)
    {
        if (ring.capacity() - ring.size() < more) {
            ring.set_capacity(std::max({ring.capacity() * 2, ring.size() + more, initialRingSize}));
        }
    }
    static void append(TaskRing& ring, Task&& task)
    {
        makeRoom(ring, 1);
        ring.push_back(std::move(task));
    }
    static constexpr std::size_t initialRingSize = 64;

    struct alignas(64) WorkerQueue {
        // mutex guards tasks; size mirrors tasks.size() and taken counts the tasks
        // ever taken out, both for a look without the lock.
        SpinLock mutex;
        TaskRing tasks{initialRingSize};
        std::atomic<std::size_t> size{0};
        std::atomic<std::uint64_t> taken{0};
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

    // The watcher's own lock and wake-up; watcherParked is set while it sleeps until a
    // task is queued, and cleared by whoever wakes it.
    std::mutex watchMutex;
    std::condition_variable watchCondition;
    std::atomic<bool> watcherParked{false};
    bool watcherStop = false;

    // A backlog left after a pop is logged at once, then at most once per backlogWarningInterval
    // with the number of pops in between that left one too: a burst of N tasks would otherwise
    // write about N lines.
    std::atomic<std::chrono::steady_clock::rep> nextBacklogWarning{0};
    std::atomic<std::size_t> backlogsNotLogged{0};
    void warnOfBacklog(std::size_t left);

    void add(std::size_t queue, Task&& task);
    bool take(std::size_t own, Task& task);
    bool takeFromOthers(std::size_t own, Task& task);
    void wakeOneIfNeeded();
    void wakeUpTo(std::size_t count);
    void rouseWatcher();
    void watch();
    // Queues holding more tasks than were taken from them since the previous call.
    std::size_t queuesFallingBehind(std::vector<std::uint64_t>& takenBefore) const;
    void searchBriefly();
    // Called with sleepMutex held after either count changed.
    void mirrorSleepers() { unwokenSleepers.store(sleepingWorkers - wakesUnderway); }
    // Returns false when the worker is to end.
    bool sleepUnlessWork();
    // Stops the watcher, lets the workers run every queued task and joins them.
    void end(std::vector<std::thread>& workers, std::thread& watcher);
};

namespace {
constexpr const char* invalidThreadCount = "ThreadPool: Invalid argument threads";
constexpr const char* stoppedPool = "enqueue on stopped ThreadPool";
// A backlog of this many tasks left after a pop is worth a warning.
constexpr std::size_t queueWarningSize = 10;
constexpr auto backlogWarningInterval = std::chrono::minutes(1);
// How long a worker without tasks looks for new ones before it goes to sleep: about
// what putting a thread to sleep and waking it again costs.
constexpr auto searchTime = std::chrono::microseconds(50);
// The most tasks a worker takes from another one's queue at once.
constexpr std::size_t largestTakeOver = 32;
// Tasks queued for each awake worker before one more is woken: about what an awake
// worker takes in the time a sleeping one needs to wake.
constexpr std::size_t wakeThreshold = 128;
// How often the watcher looks at queues that hold tasks.
constexpr auto watchInterval = std::chrono::milliseconds(1);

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
        std::lock_guard<SpinLock> lock(target.mutex);
        // Checked in the queue's lock: the destructor takes every queue's lock after
        // setting stop, so a task accepted here is queued before the workers may end.
        if (stop.load()) {
            throwStopped();
        }
        // Counted once it is in the ring, still under the queue's lock that every taker takes
        // first: a ring that cannot grow throws with the count unchanged, where a count left one
        // too high would keep every idle worker looking for a task that is not there.
        append(target.tasks, std::move(task));
        queuedTasks.fetch_add(1);
        target.size.store(target.tasks.size(), std::memory_order_relaxed);
    }
    wakeOneIfNeeded();
}

void ThreadPool::State::warnOfBacklog(std::size_t left)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = nextBacklogWarning.load(std::memory_order_relaxed);
    if (now < due ||
        !nextBacklogWarning.compare_exchange_strong(
            due,
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(backlogWarningInterval).count())) {
        backlogsNotLogged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::size_t notLogged = backlogsNotLogged.exchange(0, std::memory_order_relaxed);
    if (notLogged == 0) {
        spdlog::warn("Pop - Thread pool task queue size is {}", left);
    } else {
        spdlog::warn("Pop - Thread pool task queue size is {} ({} more pops left {} or more since the last such line)",
                     left, notLogged, queueWarningSize);
    }
}

bool ThreadPool::State::take(std::size_t own, Task& task)
{
    WorkerQueue& mine = queues[own];
    if (mine.size.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<SpinLock> lock(mine.mutex);
        if (!mine.tasks.empty()) {
            task = std::move(mine.tasks.front());
            mine.tasks.pop_front();
            mine.size.store(mine.tasks.size(), std::memory_order_relaxed);
            mine.taken.store(mine.taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
        std::size_t count = std::min(largestTakeOver, (other.tasks.size() + 1) / 2);
        // Room for the tasks taken over is made before any moves: a ring that cannot grow leaves
        // both queues as they were, and the worker takes just the one task it runs.
        try {
            makeRoom(mine.tasks, count - 1);
        } catch (const std::bad_alloc&) {
            count = 1;
        }
        task = std::move(other.tasks.front());
        other.tasks.pop_front();
        for (std::size_t i = 1; i < count; ++i) {
            append(mine.tasks, std::move(other.tasks.front()));
            other.tasks.pop_front();
        }
        other.size.store(other.tasks.size(), std::memory_order_relaxed);
        other.taken.store(other.taken.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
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
    const std::size_t unwoken = unwokenSleepers.load();
    if (workerSearching.load() || unwoken == 0) {
        return;
    }
    const std::size_t awake = queueCount - unwoken;
    if (awake > 0 && queuedTasks.load() < wakeThreshold * awake) {
        // The awake workers will likely take it; if they are all stuck in long tasks,
        // the watcher finds out.
        rouseWatcher();
        return;
    }
    wakeUpTo(1);
}

void ThreadPool::State::wakeUpTo(std::size_t count)
{
    std::size_t woken = 0;
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        while (woken < count && sleepingWorkers > wakesUnderway && queuedTasks.load() > wakesUnderway) {
            ++wakesUnderway;
            ++woken;
        }
        mirrorSleepers();
    }
    for (; woken > 0; --woken) {
        condition.notify_one();
    }
}

void ThreadPool::State::rouseWatcher()
{
    // The watcher sets the flag before it looks at queuedTasks for the last time, and
    // the caller changed queuedTasks before it reads the flag: one sees the other.
    if (watcherParked.load() && watcherParked.exchange(false)) {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchCondition.notify_one();
    }
}

std::size_t ThreadPool::State::queuesFallingBehind(std::vector<std::uint64_t>& takenBefore) const
{
    std::size_t behind = 0;
    for (std::size_t i = 0; i < queueCount; ++i) {
        const std::uint64_t taken = queues[i].taken.load(std::memory_order_relaxed);
        const std::uint64_t takenSince = taken - takenBefore[i];
        takenBefore[i] = taken;
        if (queues[i].size.load(std::memory_order_relaxed) > takenSince) {
            ++behind;
        }
    }
    return behind;
}

void ThreadPool::State::watch()
{
    std::vector<std::uint64_t> takenBefore(queueCount, 0);
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watcherStop) {
        if (queuedTasks.load() == 0) {
            watcherParked.store(true);
            if (queuedTasks.load() == 0) {
                watchCondition.wait(lock, [this] { return watcherStop || !watcherParked.load(); });
            } else {
                watcherParked.store(false);
            }
            // What was taken while the watcher slept says nothing about the queues now.
            queuesFallingBehind(takenBefore);
        }
        watchCondition.wait_for(lock, watchInterval, [this] { return watcherStop; });
        if (!watcherStop) {
            const std::size_t behind = queuesFallingBehind(takenBefore);
            if (behind > 0) {
                wakeUpTo(behind);
            }
        }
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

ThreadPool::ThreadPool(std::uint64_t threads, const std::string& name)
{
    if (threads == 0) {
        spdlog::critical(invalidThreadCount);
        throw CriticalErrorException(invalidThreadCount);
    }
    state = std::make_shared<State>(static_cast<std::size_t>(threads));
    workers.reserve(threads);
    std::string starting;
    try {
        for (std::uint64_t i = 0; i < threads; ++i) {
            const auto number = static_cast<std::size_t>(i + 1);
            starting = "thread " + std::to_string(number);
            workers.emplace_back([state = state, number, name] {
                Utils::setThreadName(name + "-" + std::to_string(number));
                workerLoop(state, number);
            });
        }
        if (threads > 1) {
            starting = "the watcher";
            watcher = std::thread([shared = state, name] {
                Utils::setThreadName(name + "-watch");
                shared->watch();
            });
        }
    } catch (const std::exception& error) {
        // The threads already started end before the error goes on: a std::thread destroyed while
        // its thread runs would end the process.
        spdlog::error("Could not start {} of the pool {}: {}", starting, name, error.what());
        state->end(workers, watcher);
        throw;
    }
}

ThreadPool::~ThreadPool() { state->end(workers, watcher); }

void ThreadPool::State::end(std::vector<std::thread>& workers, std::thread& watcher)
{
    if (watcher.joinable()) {
        // Draining wakes every worker; nothing is left for the watcher to find.
        {
            std::lock_guard<std::mutex> lock(watchMutex);
            watcherStop = true;
        }
        watchCondition.notify_one();
        watcher.join();
    }
    stop.store(true);
    // A submitter that passed the stop check still holds its queue's lock; once every
    // lock has been taken once, each accepted task is counted and queued.
    for (std::size_t i = 0; i < queueCount; ++i) {
        std::lock_guard<SpinLock> lock(queues[i].mutex);
    }
    {
        std::lock_guard<std::mutex> lock(sleepMutex);
        draining = true;
    }
    condition.notify_all();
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
                state->warnOfBacklog(left);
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
