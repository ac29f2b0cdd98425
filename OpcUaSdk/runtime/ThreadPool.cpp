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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TEV::OpcUa {

// One queue under one mutex, and workers that sleep on a condition variable while it is empty.
// A task wakes one sleeping worker if there is one; a worker that finishes a task takes the next
// without sleeping. Every rule the pool keeps follows from the mutex: a task is in the queue or
// in a worker's hands, and the queue is only looked at under the lock.
struct ThreadPool::State {
    // A ring that only ever grows: taking a task out frees no memory and adding one allocates
    // only when the ring is full, so a steady stream of tasks holds the lock across no call of
    // the allocator.
    using TaskRing = boost::circular_buffer<Task>;
    static constexpr std::size_t initialRingSize = 64;

    // mutex guards every member below it.
    std::mutex mutex;
    std::condition_variable workAvailable;
    TaskRing tasks{initialRingSize};
    // Workers waiting on workAvailable.
    std::size_t sleepingWorkers = 0;
    // Set by the destructor: no task is accepted any more, and workers end once the queue is empty.
    bool stop = false;

    // A backlog left after a pop is logged at once, then at most once per backlogWarningInterval
    // with the number of pops in between that left one too: a burst of N tasks would otherwise
    // write about N lines.
    std::atomic<std::chrono::steady_clock::rep> nextBacklogWarning{0};
    std::atomic<std::size_t> backlogsNotLogged{0};
    void warnOfBacklog(std::size_t left);

    void add(Task&& task);
    void work(std::size_t number);
    // Lets the workers run every queued task and joins them.
    void end(std::vector<std::thread>& workers);
};

namespace {
constexpr const char* invalidThreadCount = "ThreadPool: Invalid argument threads";
constexpr const char* stoppedPool = "enqueue on stopped ThreadPool";
// A backlog of this many tasks left after a pop is worth a warning.
constexpr std::size_t queueWarningSize = 10;
constexpr auto backlogWarningInterval = std::chrono::minutes(1);
} // namespace

void ThreadPool::State::add(Task&& task)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) {
            throwStopped();
        }
        // A full ring grows to at least twice its size; where memory is short that throws with
        // the ring as it was, and the task is simply not queued.
        if (tasks.full()) {
            tasks.set_capacity(std::max(tasks.capacity() * 2, initialRingSize));
        }
        tasks.push_back(std::move(task));
        wake = sleepingWorkers > 0;
    }
    if (wake) {
        workAvailable.notify_one();
    }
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

void ThreadPool::State::work(std::size_t number)
{
    spdlog::info("Starting thread {} of the pool", number);
    Utils::markWorkerThread();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (tasks.empty()) {
            if (stop) {
                return;
            }
            ++sleepingWorkers;
            workAvailable.wait(lock);
            --sleepingWorkers;
            continue;
        }
        Task task = std::move(tasks.front());
        tasks.pop_front();
        const std::size_t left = tasks.size();
        lock.unlock();
        if (left >= queueWarningSize) {
            warnOfBacklog(left);
        }
        // The packaged task stores whatever the callable throws in its future. The task (and what
        // it captured) is destroyed before the next one is taken.
        task();
        task.reset();
        lock.lock();
    }
}

ThreadPool::ThreadPool(std::uint64_t threads, const std::string& name)
{
    if (threads == 0) {
        spdlog::critical(invalidThreadCount);
        throw CriticalErrorException(invalidThreadCount);
    }
    state = std::make_shared<State>();
    workers.reserve(threads);
    std::size_t starting = 0;
    try {
        for (std::uint64_t i = 0; i < threads; ++i) {
            starting = static_cast<std::size_t>(i + 1);
            workers.emplace_back([state = state, number = starting, name] {
                Utils::setThreadName(name + "-" + std::to_string(number));
                state->work(number);
            });
        }
    } catch (const std::exception& error) {
        // The threads already started end before the error goes on: a std::thread destroyed while
        // its thread runs would end the process.
        spdlog::error("Could not start thread {} of the pool {}: {}", starting, name, error.what());
        state->end(workers);
        throw;
    }
}

ThreadPool::~ThreadPool() { state->end(workers); }

void ThreadPool::State::end(std::vector<std::thread>& workers)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    workAvailable.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers) {
        if (worker.get_id() == self) {
            // Joining ourselves would abort the process. The worker holds the shared state,
            // finishes the task that is destroying the pool, drains the queue and then ends on
            // its own.
            spdlog::warn("ThreadPool destroyed on its own worker thread; that worker drains the queue detached");
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::push(Task&& task) { state->add(std::move(task)); }

void ThreadPool::throwStopped() { throw CriticalErrorException(stoppedPool); }

} // namespace TEV::OpcUa
