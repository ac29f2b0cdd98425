#pragma once

// Ending the child process of a peer fixture: ask first, kill when asking does not help, reap.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quarvo::test {

// Waits for the child to end until the deadline; true when it has been reaped.
inline bool reapChildUntil(pid_t child, std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        int status = 0;
        const pid_t result = waitpid(child, &status, WNOHANG);
        if (result == child || (result < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends SIGTERM (and SIGCONT, as a paused child handles the signal only once it runs again), kills
// the child when it has not ended within 5 s, and reaps it.
inline void endChild(pid_t child)
{
    ::kill(child, SIGTERM);
    ::kill(child, SIGCONT);
    if (!reapChildUntil(child, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
        ::kill(child, SIGKILL);
        reapChildUntil(child, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
}

// Kills the child at once and reaps it.
inline void killChild(pid_t child)
{
    ::kill(child, SIGKILL);
    reapChildUntil(child, std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

} // namespace quarvo::test
