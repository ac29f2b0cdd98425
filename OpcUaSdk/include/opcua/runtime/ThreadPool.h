#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace TEV::OpcUa {

// A fixed set of worker threads fed from one unbounded first-in-first-out queue.
// Tasks start in submission order; with one worker they also finish in that order.
// The destructor lets the workers run every queued task before it returns.
class ThreadPool
{
public:
    explicit ThreadPool(std::uint64_t threads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) with copies of the arguments. Throws CriticalErrorException
    // "enqueue on stopped ThreadPool" once the destructor has started.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>
    {
        using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<Result()>>(
            [function = std::forward<F>(f), arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable -> Result {
                return std::apply(function, arguments);
            });
        std::future<Result> result = task->get_future();
        {
            std::unique_lock<std::mutex> lock(state->queue_mutex);
            if (state->stop)
            {
                throwStopped();
            }
            state->tasks.emplace([task = std::move(task)]() { (*task)(); });
        }
        state->condition.notify_one();
        return result;
    }

    std::size_t size() const { return workers.size(); }

private:
    // Kept apart from the pool object so that a worker outlives the pool when the
    // pool's last owner lets go of it inside one of the pool's own tasks.
    struct State
    {
        std::queue<std::function<void()>, std::deque<std::function<void()>>> tasks;
        std::mutex queue_mutex;
        std::condition_variable condition;
        bool stop = false;
    };

    static void workerLoop(std::shared_ptr<State> state, std::size_t number);
    [[noreturn]] static void throwStopped();

    std::vector<std::thread> workers;
    std::shared_ptr<State> state;
};

} // namespace TEV::OpcUa
