#include <opcua/runtime/Timer.h>

#include <opcua/runtime/ThreadName.h>
#include <opcua/types/OperationResult.h>

#include <spdlog/spdlog.h>

#include <system_error>

namespace TEV::OpcUa {

Timer::Timer(std::shared_ptr<ThreadPool>&& pool) : threadPool(std::move(pool))
{
    if (!threadPool) {
        // Without a pool every due event would be dispatched into nothing.
        throw CriticalErrorException("Timer: no thread pool to run the handlers on");
    }
    std::lock_guard<std::mutex> lock(m);
    nextId = 0;
    done = false;
    worker = std::thread(&Timer::run, this);
}

Timer::~Timer()
{
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cond.notify_all();
    try {
        worker.join();
    } catch (const std::system_error&) {
        // Nothing left to do: the thread is gone or was never started.
    }
    // Pending events never run; runs already handed to the pool still do.
    events.clear();
    time_events.clear();
    threadPool.reset();
}

timer_id Timer::add(const timestamp& when, handler_t&& handler, const duration& period)
{
    timer_id id;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(m);
        id = ++nextId;
        // After the count wraps, an id still in use is skipped so that a new event
        // never replaces a live one.
        while (events.count(id) != 0) {
            id = ++nextId;
        }
        events.insert_or_assign(id, detail::Event(id, when, period, std::move(handler)));
        // A multiset puts equal keys after the existing ones, so events due at the
        // same time run in the order they were added.
        const auto entry = time_events.insert(detail::Time_event{when, id});
        earliest = entry == time_events.begin();
    }
    // The timer thread sleeps until the earliest event is due; only an event that comes
    // before it changes that time. Waking the thread for every other one would make it
    // a hot spot shared by every connection and buffer that adds events.
    if (earliest) {
        cond.notify_all();
    }
    return id;
}

timer_id Timer::add(std::uint64_t delay, handler_t&& handler, std::uint64_t period)
{
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    return add(timestamp(when), std::move(handler), duration(static_cast<duration::rep>(period)));
}

bool Timer::remove(timer_id id)
{
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(m);
        removed = events.erase(id) > 0;
        for (auto entry = time_events.begin(); entry != time_events.end(); ++entry) {
            if (entry->ref == id) {
                time_events.erase(entry);
                break;
            }
        }
    }
    // Nothing to wake the timer thread for: if it sleeps until the removed event was
    // due, it then finds the next one itself.
    return removed;
}

void Timer::run()
{
    Utils::setThreadName("timer");
    std::unique_lock<std::mutex> lock(m);
    while (!done) {
        if (time_events.empty()) {
            cond.wait(lock);
            continue;
        }
        const auto earliest = time_events.begin();
        // A copy: remove() may erase the entry while the wait has the lock released.
        const timestamp next = earliest->next;
        if (std::chrono::steady_clock::now() < next) {
            cond.wait_until(lock, next);
            continue;
        }

        const detail::Time_event due = *earliest;
        time_events.erase(earliest);
        auto event = events.find(due.ref);
        if (event == events.end()) {
            continue;
        }
        handler_t handler = event->second.handler;
        if (event->second.valid && event->second.period > duration::zero()) {
            time_events.insert(detail::Time_event{due.next + event->second.period, due.ref});
        } else {
            events.erase(event);
        }

        lock.unlock();
        try {
            threadPool->enqueue(std::move(handler), due.ref);
        } catch (const std::exception& error) {
            // The timer thread must survive a pool that refuses work.
            spdlog::error("Timer failed to dispatch event {}: {}", due.ref, error.what());
        }
        lock.lock();
    }
}

} // namespace TEV::OpcUa
