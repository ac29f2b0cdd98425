#pragma once

#include <functional>
#include <string>
#include <vector>

namespace TEV::OpcUa::Utils {

// Objects whose destructors wait for the library's tasks (a connection waits until no task holds
// its lifetime watch; the application's collection manager waits for its disconnections) must
// never be destroyed on one of the threads that run those tasks: the wait would wait for itself.
// The library's worker threads mark themselves; a last reference dropped on one of them hands
// the destruction to the releasing thread, which runs no task of the library.

// Marks the calling thread as a worker of the library (callback and timer pools, I/O threads).
void markWorkerThread();
// True on a thread marked by markWorkerThread.
bool onWorkerThread();

// Runs `release` on the releasing thread, in the order handed over; `what` names it in
// pendingReleases. Starts the releasing thread when it is not running.
void releaseElsewhere(std::function<void()> release, std::string what);

// Waits until every handed-over release has run, then ends the releasing thread. A release handed
// over later starts it again. Releases for which no releasing thread could be started run here, on
// the calling thread. Does nothing when called on the releasing thread itself.
void finishReleases();

// What the releasing thread runs now and what waits for it, for a report of a stop that hangs.
std::vector<std::string> pendingReleases();

// A deleter for shared pointers of such objects: deletes at once where waiting is safe, and on
// the releasing thread when the last reference goes on a worker of the library.
template <typename T>
struct ReleaseWhereWaitingIsSafe {
    std::string what;

    void operator()(T* object) const
    {
        if (object == nullptr) {
            return;
        }
        if (!onWorkerThread()) {
            delete object;
            return;
        }
        releaseElsewhere([object] { delete object; }, what);
    }
};

} // namespace TEV::OpcUa::Utils
