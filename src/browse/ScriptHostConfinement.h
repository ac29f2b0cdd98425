#pragma once

#include <cstdint>
#include <string>

namespace TEV {

// What confines the script host, so that whatever a filter script does there, it reaches neither
// the service nor the machine beyond computing its result. The host confines itself at its start,
// before any Python runs, in this order:
//   - resource limits: address space (`memoryMegabytes` beyond what the host holds at that moment),
//     CPU time (`cpuSeconds` for the host's life; the service replaces a host that has used half),
//     open files (`openFiles`), file size (0: the host writes no files), processes and threads of
//     its user (`extraTasks` beyond those the user runs at that moment);
//   - when started by root: every capability out of the bounding set, then the user `user`
//     (nobody by default) with its group and no supplementary groups;
//   - no new privileges;
//   - Landlock, where the kernel offers it: files only readable, and only those of the Python
//     installation (the interpreter's home and what its links lead to, the system's libraries),
//     the scripts' folders (data/<instance>/python-scripts) and a few files of the system
//     (/dev/null, /dev/urandom, /etc/localtime, /etc/ld.so.cache); no TCP, no signals or abstract
//     sockets outside the host where the kernel scopes them;
//   - a system-call filter: no new processes or programs (fork, vfork, clone without
//     CLONE_THREAD, clone3, execve, execveat), no signals to other processes (kill, tkill, tgkill,
//     rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_send_signal), no tracing or access to other
//     processes' memory or descriptors (ptrace, process_vm_readv/writev, pidfd_getfd), no new
//     sockets or connections (socket, socketpair, connect, bind, listen, accept, accept4,
//     io_uring_setup). The host's channels, made by the service, stay usable.
struct ScriptHostLimits {
    static constexpr uint64_t defaultMemoryMegabytes = 1024;
    static constexpr const char* defaultUser = "nobody";
    static constexpr uint32_t cpuSeconds = 3600;
    static constexpr uint32_t openFiles = 128;
    static constexpr uint32_t extraTasks = 64;

    uint64_t memoryMegabytes = defaultMemoryMegabytes;
    std::string user = defaultUser;
};

// Confines the calling process as above; call it while the process has one thread. Returns the
// error when the process could not be confined (the host then runs no script), else empty.
std::string confineScriptHost(const ScriptHostLimits& limits);

// The Landlock ABI version the kernel offers; 0 when it has none.
int landlockVersion();

} // namespace TEV
