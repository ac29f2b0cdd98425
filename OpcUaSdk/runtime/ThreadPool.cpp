#include <opcua/runtime/ThreadPool.h>

#include <opcua/runtime/DeferredRelease.h>

#include <opcua/types/OperationResult.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace TEV::OpcUa {

namespace {
constexpr const char* invalidThreadCount = "ThreadPool: Invalid argument threads";
constexpr const char* stoppedPool = "enqueue on stopped ThreadPool";
// A backlog of this many tasks left after a pop is worth a warning.
constexpr std::size_t queueWarningSize = 10;
// How long a worker without tasks looks for new ones before it goes to sleep: about
// what putting a thread to sleep and waking it again costs.
constexpr auto searchTime = std::chrono::microseconds(50);

// Returns when a task may be queued or the search time is over; the caller checks
// again under the lock.
void searchBriefly(const std::atomic<std::size_t>& queuedTasks)
{
    const auto deadline = std::chrono::steady_clock::now() + searchTime;
    while (queuedTasks.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::yield();
    }
}
} // namespace

ThreadPool::ThreadPool(std::uint64_t threads) : state(std::make_shared<State>())
{
    if (threads == 0)
    {
        spdlog::critical(invalidThreadCount);
        throw CriticalErrorException(invalidThreadCount);
    }
    workers.reserve(threads);
    for (std::uint64_t i = 0; i < threads; ++i)
    {
        workers.emplace_back(&ThreadPool::workerLoop, state, static_cast<std::size_t>(i + 1));
    }
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(state->queue_mutex);
        state->stop = true;
    }
    state->condition.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers)
    {
        if (worker.get_id() == self)
        {
            // Joining ourselves would abort the process. The worker holds the shared
            // state, finishes the task that is destroying the pool, drains the queue
            // and then ends on its own.
            spdlog::warn("ThreadPool destroyed on its own worker thread; that worker drains the queue detached");
            worker.detach();
        }
        else if (worker.joinable())
        {
            worker.join();
        }
    }
}

bool ThreadPool::State::claimWake()
{
    if (!workerSearching && sleepingWorkers > wakesUnderway && tasks.size() > wakesUnderway)
    {
        ++wakesUnderway;
        return true;
    }
    return false;
}

void ThreadPool::push(std::function<void()>&& task)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(state->queue_mutex);
        if (state->stop)
        {
            throwStopped();
        }
        state->tasks.push(std::move(task));
        state->queuedTasks.store(state->tasks.size(), std::memory_order_relaxed);
        wake = state->claimWake();
    }
    if (wake)
    {
        state->condition.notify_one();
    }
}

void ThreadPool::workerLoop(std::shared_ptr<State> state, std::size_t number)
{
    spdlog::info("Starting thread {} of the pool", number);
    Utils::markWorkerThread();
    std::unique_lock<std::mutex> lock(state->queue_mutex);
    for (;;)
    {
        if (!state->stop && state->tasks.empty() && !state->workerSearching)
        {
            state->workerSearching = true;
            lock.unlock();
            searchBriefly(state->queuedTasks);
            lock.lock();
            // Cleared under the lock: a task queued from here on wakes a sleeper, and
            // one queued before is seen by the check below.
            state->workerSearching = false;
        }
        while (!state->stop && state->tasks.empty())
        {
            ++state->sleepingWorkers;
            state->condition.wait(lock);
            --state->sleepingWorkers;
            // Whichever worker wakes takes one wake-up off the count, also one that
            // woke spuriously: the count then never exceeds the sleepers, so a wake-up
            // can never be counted as underway while no worker is left to take it.
            if (state->wakesUnderway > 0)
            {
                --state->wakesUnderway;
            }
        }
        if (state->stop && state->tasks.empty())
        {
            return;
        }
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop();
        state->queuedTasks.store(state->tasks.size(), std::memory_order_relaxed);
        if (state->tasks.size() >= queueWarningSize)
        {
            spdlog::warn("Pop - Thread pool task queue size is {}", state->tasks.size());
        }
        const bool wakeNext = state->claimWake();
        lock.unlock();
        if (wakeNext)
        {
            state->condition.notify_one();
        }
        // The packaged task stores whatever the callable throws in its future. The task
        // (and what it captured) is destroyed before the lock is taken again.
        task();
        task = nullptr;
        lock.lock();
    }
}

void ThreadPool::throwStopped()
{
    throw CriticalErrorException(stoppedPool);
}

} // namespace TEV::OpcUa
