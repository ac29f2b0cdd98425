#pragma once

#include <opcua/runtime/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace TEV::OpcUa {

using timer_id = std::uint32_t;
using timestamp = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
using duration = std::chrono::milliseconds;
using handler_t = std::function<void(timer_id)>;

namespace detail {

struct Event {
    Event() = default;
    Event(timer_id id, timestamp start, duration period, handler_t handler)
        : id(id), start(start), period(period), handler(std::move(handler)), valid(true)
    {}

    Event(Event&&) = default;
    Event& operator=(Event&&) = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    timer_id id = 0;
    timestamp start{};
    duration period{0};
    handler_t handler;
    bool valid = false;
};

struct Time_event {
    timestamp next;
    timer_id ref;
};

inline bool operator<(const Time_event& left, const Time_event& right) { return left.next < right.next; }

} // namespace detail

// One timer thread decides when events are due and hands their handlers to a
// ThreadPool, so a slow handler never delays another event. Periodic events are
// re-armed from their previous due time, never from the time they ran, so the
// schedule does not drift; a timer that fell behind catches up back to back.
class Timer {
public:
    explicit Timer(std::shared_ptr<ThreadPool>&& pool);
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // A period of zero or less makes the event one-shot.
    timer_id add(const timestamp& when, handler_t&& handler, const duration& period = duration::zero());

    // Delay and period in milliseconds; first due at now plus the delay.
    timer_id add(std::uint64_t delay, handler_t&& handler, std::uint64_t period = 0);

    template <class Rep, class Period>
    timer_id add(std::chrono::duration<Rep, Period> delay, handler_t&& handler,
                 const duration& period = duration::zero())
    {
        const auto when =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(delay);
        return add(timestamp(when), std::move(handler), period);
    }

    // True when the event was registered. A run already handed to the pool still executes.
    bool remove(timer_id id);

    const std::shared_ptr<ThreadPool>& getThreadPool() const { return threadPool; }

private:
    void run();

    std::mutex m;
    std::condition_variable cond;
    std::thread worker;
    bool done = false;
    std::map<timer_id, detail::Event> events;
    std::multiset<detail::Time_event> time_events;
    timer_id nextId = 0;
    std::shared_ptr<ThreadPool> threadPool;
};

} // namespace TEV::OpcUa
