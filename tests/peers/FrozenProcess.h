#pragma once

#include <sys/types.h>

namespace quarvo::test {

// A server that stops answering (hung, swapped out, held by a debugger): SIGSTOP to the process and
// every process it started, SIGCONT to continue them. Its sockets stay open and the kernel still
// takes connections and data; nothing is answered. The process itself first, so that it starts no
// process that the signal would miss.
class FrozenProcess {
public:
    explicit FrozenProcess(pid_t root);
    // Continues the processes.
    ~FrozenProcess();
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;

    // Sends `signal` to the process and to every process below it.
    static void signalTree(pid_t root, int signal);

private:
    pid_t root;
};

} // namespace quarvo::test
