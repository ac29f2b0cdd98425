#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ReleaseInProgress.h>
#include <opcua/runtime/ThreadName.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa::Utils {

namespace {

thread_local bool libraryWorker = false;
thread_local bool releasingThread = false;

struct Release {
    std::function<void()> run;
    std::string what;
};

struct Releaser {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::deque<Release> queue;
    std::string running;
    bool busy = false;
    // The stop flag of the thread that takes releases now; null when none does.
    std::shared_ptr<bool> currentStop;
    // Threads started and not yet joined; a stopped one ends without taking another release.
    std::vector<std::thread> threads;
    // Releases that run on other threads now (ReleaseInProgress), by number.
    std::map<uint64_t, std::string> elsewhere;
    uint64_t lastElsewhere = 0;
};

// Never destroyed: a worker may hand over a release while static objects are being destroyed.
Releaser& releaser()
{
    static Releaser* const instance = new Releaser();
    return *instance;
}

void runRelease(Release& release)
{
    try {
        release.run();
    } catch (const std::exception& error) {
        spdlog::error("Releasing {} failed: {}", release.what, error.what());
    } catch (...) {
        spdlog::error("Releasing {} failed with an unknown exception", release.what);
    }
    release.run = nullptr;
}

void runReleases(Releaser& state, std::shared_ptr<bool> stop)
{
    releasingThread = true;
    setThreadName("release");
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.changed.wait(lock, [&state, &stop] { return *stop || !state.queue.empty(); });
        if (*stop) {
            return;
        }
        Release next = std::move(state.queue.front());
        state.queue.pop_front();
        state.busy = true;
        state.running = next.what;
        lock.unlock();
        // The function may hold the object's last references: they go there, not under the lock.
        runRelease(next);
        lock.lock();
        state.busy = false;
        state.running.clear();
        state.changed.notify_all();
    }
}

} // namespace

void markWorkerThread() { libraryWorker = true; }

bool onWorkerThread() { return libraryWorker; }

void releaseElsewhere(std::function<void()> release, std::string what)
{
    Releaser& state = releaser();
    std::lock_guard lock(state.mutex);
    state.queue.push_back({std::move(release), std::move(what)});
    if (!state.currentStop) {
        auto stop = std::make_shared<bool>(false);
        try {
            state.threads.emplace_back(runReleases, std::ref(state), stop);
            state.currentStop = std::move(stop);
        } catch (const std::exception& error) {
            // The release stays queued with no thread to take it: the next hand-over tries again
            // to start one, and finishReleases runs what is still queued on its own thread.
            spdlog::error("Could not start the releasing thread for {}: {}", state.queue.back().what, error.what());
        }
    }
    state.changed.notify_all();
}

void finishReleases()
{
    if (releasingThread) {
        return;
    }
    Releaser& state = releaser();
    std::vector<std::thread> ending;
    // Releases handed over while no releasing thread could be started.
    std::deque<Release> untaken;
    {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&state] { return (state.queue.empty() || !state.currentStop) && !state.busy; });
        if (state.currentStop) {
            *state.currentStop = true;
            state.currentStop.reset();
        }
        state.changed.notify_all();
        ending.swap(state.threads);
        untaken.swap(state.queue);
    }
    for (std::thread& thread : ending) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // The caller waits for every release anyway, so it is a thread where waiting is safe.
    for (Release& release : untaken) {
        runRelease(release);
    }
}

std::vector<std::string> pendingReleases()
{
    Releaser& state = releaser();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> names;
    if (state.busy) {
        names.push_back(state.running + " (being released)");
    }
    for (const Release& waiting : state.queue) {
        names.push_back(waiting.what);
    }
    for (const auto& running : state.elsewhere) {
        names.push_back(running.second + " (being released)");
    }
    return names;
}

ReleaseInProgress::ReleaseInProgress(std::string what)
{
    Releaser& state = releaser();
    std::lock_guard lock(state.mutex);
    number = ++state.lastElsewhere;
    state.elsewhere.emplace(number, std::move(what));
}

ReleaseInProgress::~ReleaseInProgress()
{
    Releaser& state = releaser();
    std::lock_guard lock(state.mutex);
    state.elsewhere.erase(number);
}

} // namespace TEV::OpcUa::Utils
