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

// A fixed set of worker threads. Each worker has a first-in-first-out queue of its own;
// a task goes to the queue of the worker that submits it, or from any other thread to a
// queue chosen per submitting thread, and an idle worker takes tasks from the other
// queues. With one worker every task runs in submission order; with several, tasks run
// concurrently and may start and finish in any order.
// The destructor lets the workers run every queued task before it returns.
class ThreadPool {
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
        std::packaged_task<Result()> task(
            [function = std::forward<F>(f),
             arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable -> Result {
                return std::apply(function, arguments);
            });
        std::future<Result> result = task.get_future();
        push(Task(std::move(task)));
        return result;
    }

    std::size_t size() const { return workers.size(); }

private:
    // A queued task: the packaged task itself, moved in whole. std::function would need a
    // copyable wrapper around it, one more allocation for every task, and the allocations, made
    // on the submitting thread and freed on a worker, are most of what a short task costs.
    class Task {
    public:
        Task() = default;
        template <class Callable, class = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, Task>>>
        explicit Task(Callable&& callable)
            : model(std::make_unique<Model<std::decay_t<Callable>>>(std::forward<Callable>(callable)))
        {}
        void operator()() { model->run(); }
        void reset() { model.reset(); }

    private:
        struct Concept {
            virtual ~Concept() = default;
            virtual void run() = 0;
        };
        template <class Callable>
        struct Model final : Concept {
            explicit Model(Callable&& from) : callable(std::move(from)) {}
            void run() override { callable(); }
            Callable callable;
        };
        std::unique_ptr<Concept> model;
    };

    // Kept apart from the pool object so that a worker outlives the pool when the
    // pool's last owner lets go of it inside one of the pool's own tasks.
    struct State;

    void push(Task&& task);
    static void workerLoop(std::shared_ptr<State> state, std::size_t number);
    [[noreturn]] static void throwStopped();

    std::vector<std::thread> workers;
    std::shared_ptr<State> state;
};

} // namespace TEV::OpcUa
