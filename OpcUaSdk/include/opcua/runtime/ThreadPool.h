#pragma once

#include <atomic>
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
        push([task = std::move(task)]() { (*task)(); });
        return result;
    }

    std::size_t size() const { return workers.size(); }

private:
    // Kept apart from the pool object so that a worker outlives the pool when the
    // pool's last owner lets go of it inside one of the pool's own tasks.
    //
    // Waking a thread costs far more than a short task. A worker that runs out of
    // tasks therefore first looks for new ones for a moment without sleeping (one such
    // worker at a time); while it does, a new task wakes nobody. Otherwise a task wakes
    // a sleeping worker only when the tasks waiting outnumber the wake-ups already on
    // their way, and a woken worker that leaves a backlog behind wakes the next one.
    // A steady stream of short tasks is thus taken by the workers already awake instead
    // of waking (and fighting over the lock with) every worker of the pool.
    struct State
    {
        // queue_mutex guards every member below it.
        std::mutex queue_mutex;
        std::condition_variable condition;
        std::queue<std::function<void()>, std::deque<std::function<void()>>> tasks;
        bool stop = false;
        // Workers blocked on condition, and wake-ups sent to them that no worker has
        // taken yet; never more wake-ups than sleepers.
        std::size_t sleepingWorkers = 0;
        std::size_t wakesUnderway = 0;
        // A worker is looking for tasks without the lock and without sleeping.
        bool workerSearching = false;

        // Written with queue_mutex held, read without it by the searching worker.
        std::atomic<std::size_t> queuedTasks{0};

        // Called with queue_mutex held: true when one more worker must be woken for
        // the queued tasks, counted as underway.
        bool claimWake();
    };

    void push(std::function<void()>&& task);
    static void workerLoop(std::shared_ptr<State> state, std::size_t number);
    [[noreturn]] static void throwStopped();

    std::vector<std::thread> workers;
    std::shared_ptr<State> state;
};

} // namespace TEV::OpcUa
