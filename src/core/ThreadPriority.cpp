#include "core/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool lowerThreadPriorityForBacklogWork()
{
    // On Linux a thread's id given with PRIO_PROCESS names that thread alone, and the process's id
    // its main thread. The level is taken from the main thread's, not from the calling thread's: a
    // thread started by backlog work has its starter's lower level already and keeps it.
    errno = 0;
    const int program = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (program == -1 && errno != 0) {
        return false;
    }
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) {
        return false;
    }
    constexpr int lowest = 19;
    const int wanted = std::min(lowest, program + backlogWorkNiceSteps);
    return current >= wanted || ::setpriority(PRIO_PROCESS, thread, wanted) == 0;
}
