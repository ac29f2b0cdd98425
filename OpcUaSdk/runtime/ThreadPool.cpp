#include <opcua/runtime/ThreadPool.h>

#include <opcua/runtime/DeferredRelease.h>

#include <opcua/types/OperationResult.h>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace {
constexpr const char* invalidThreadCount = "ThreadPool: Invalid argument threads";
constexpr const char* stoppedPool = "enqueue on stopped ThreadPool";
// A backlog of this many tasks left after a pop is worth a warning.
constexpr std::size_t queueWarningSize = 10;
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

void ThreadPool::workerLoop(std::shared_ptr<State> state, std::size_t number)
{
    spdlog::info("Starting thread {} of the pool", number);
    Utils::markWorkerThread();
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(state->queue_mutex);
            state->condition.wait(lock, [&state] { return state->stop || !state->tasks.empty(); });
            if (state->stop && state->tasks.empty())
            {
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop();
            if (state->tasks.size() >= queueWarningSize)
            {
                spdlog::warn("Pop - Thread pool task queue size is {}", state->tasks.size());
            }
        }
        // The packaged task stores whatever the callable throws in its future.
        task();
    }
}

void ThreadPool::throwStopped()
{
    throw CriticalErrorException(stoppedPool);
}

} // namespace TEV::OpcUa
