#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace TEV::OpcUa {

// A fixed set of worker threads that take tasks from one first-in-first-out queue. With one
// worker every task runs in submission order; with several, tasks run concurrently and may start
// and finish in any order. The destructor lets the workers run every queued task before it
// returns.
class ThreadPool {
public:
    // The workers are named "<name>-1", "<name>-2", ..., as thread lists show them.
    explicit ThreadPool(std::uint64_t threads, const std::string& name = "pool");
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
    // A queued task: the packaged task itself, moved in whole and kept inside the Task. A
    // std::function would need a copyable wrapper around it and one more allocation for every
    // task; the allocations, made on the submitting thread and freed on a worker, are most of
    // what a short task costs.
    class Task {
    public:
        Task() noexcept = default;
        template <class Callable, class = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, Task>>>
        explicit Task(Callable&& callable)
        {
            using Stored = std::decay_t<Callable>;
            static_assert(sizeof(Stored) <= inlineSize && alignof(Stored) <= alignof(std::max_align_t) &&
                              std::is_nothrow_move_constructible_v<Stored>,
                          "a packaged task fits a Task");
            ::new (static_cast<void*>(storage)) Stored(std::forward<Callable>(callable));
            operations = &operationsOf<Stored>;
        }
        Task(Task&& other) noexcept { takeFrom(other); }
        Task& operator=(Task&& other) noexcept
        {
            if (this != &other) {
                reset();
                takeFrom(other);
            }
            return *this;
        }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task() { reset(); }

        void operator()() { operations->run(storage); }
        void reset() noexcept
        {
            if (operations != nullptr) {
                operations->destroy(storage);
                operations = nullptr;
            }
        }

    private:
        static constexpr std::size_t inlineSize = 32;
        struct Operations {
            void (*run)(void* storage);
            // Moves the callable into uninitialized storage and ends it where it was.
            void (*relocate)(void* from, void* to) noexcept;
            void (*destroy)(void* storage) noexcept;
        };
        template <class Stored>
        static constexpr Operations operationsOf{
            [](void* storage) { (*std::launder(static_cast<Stored*>(storage)))(); },
            [](void* from, void* to) noexcept {
                Stored* source = std::launder(static_cast<Stored*>(from));
                ::new (to) Stored(std::move(*source));
                source->~Stored();
            },
            [](void* storage) noexcept { std::launder(static_cast<Stored*>(storage))->~Stored(); }};

        void takeFrom(Task& other) noexcept
        {
            if (other.operations != nullptr) {
                other.operations->relocate(other.storage, storage);
                operations = other.operations;
                other.operations = nullptr;
            }
        }

        alignas(std::max_align_t) unsigned char storage[inlineSize];
        const Operations* operations = nullptr;
    };

    // Kept apart from the pool object so that a worker outlives the pool when the
    // pool's last owner lets go of it inside one of the pool's own tasks.
    struct State;

    void push(Task&& task);
    [[noreturn]] static void throwStopped();

    std::vector<std::thread> workers;
    std::shared_ptr<State> state;
};

} // namespace TEV::OpcUa
