#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TEV {

// What confines the script host, so that whatever a filter script does there, it reaches neither
// the service, nor another process, nor a file of the service, whoever runs the service. The host
// confines itself at its start, before any Python runs, in this order:
//   - resource limits: address space (`memoryMegabytes` beyond what the host holds at that moment),
//     CPU time (`cpuSeconds` for the host's life; the service replaces a host that has used half),
//     open files (`openFiles`), file size (0: the host writes no files), processes and threads of
//     its user (`extraTasks` beyond those the user runs at that moment);
//   - when started by root: every capability out of the bounding set, then the user `user`
//     (nobody by default) with its group and no supplementary groups;
//   - where the kernel lets an ordinary user make them: its own user, PID and mount namespaces.
//     The host forks once: the child, the first process of the new PID namespace, runs the
//     scripts and sees no other process; the parent only waits for it and ends as it ended. The
//     child's file system is a read-only one in memory that holds only what a script may read
//     (below), each bound read-only; then every capability of the namespace is given up;
//   - no new privileges;
//   - Landlock, where the kernel offers it: files only readable, and only those of the Python
//     installation (the interpreter's home and what its links lead to, the system's libraries),
//     the scripts' folders (data/<instance>/python-scripts) and a few files of the system
//     (/dev/null, /dev/urandom, /etc/localtime, /etc/ld.so.cache); no truncation, no TCP, no
//     signals or abstract sockets outside the host where the kernel's Landlock covers them;
//   - a system-call filter that allows only the calls the interpreter and the host need (those
//     that name a process only for the host itself, no change of scheduling, modes, owners or
//     times, no opening for writing, no truncation where Landlock does not refuse it) and refuses every
//     other with "operation not permitted"; a call of another architecture ends the host.
struct ScriptHostLimits {
    static constexpr uint64_t defaultMemoryMegabytes = 1024;
    static constexpr const char* defaultUser = "nobody";
    static constexpr uint32_t cpuSeconds = 3600;
    static constexpr uint32_t openFiles = 128;
    static constexpr uint32_t extraTasks = 64;

    uint64_t memoryMegabytes = defaultMemoryMegabytes;
    std::string user = defaultUser;
    // The host's channel to the service: a host that its filter ended says so there.
    int channel = -1;
};

// Confines the calling process as above; call it while the process has one thread. Returns the
// error when the process could not be confined (the host then runs no script), else empty.
std::string confineScriptHost(const ScriptHostLimits& limits);

// The Landlock ABI version the kernel offers; 0 when it has none.
int landlockVersion();

// The first folder on the way from the root to the standard library of the interpreter at `home`
// that this process's user cannot enter and read, with the reason; empty when it can read them
// all. The interpreter's own error names only what it failed to load, not why. In a confined host
// the answer is the one found before it entered a file system of its own, where such a folder is
// not there at all.
std::string unreadableFolderOnTheWay(const std::string& home);

// The confinement a script host gets on this machine, as seen before one starts.
struct ScriptHostLayers {
    // The Landlock ABI version; 0 without Landlock.
    int landlock = 0;
    // Whether the host gets its own user, PID and mount namespaces; else why not.
    bool namespaces = false;
    std::string namespaceError;
    // The user the host runs as.
    std::string user;
};

// Finds the layers by trying them in a short-lived child process.
ScriptHostLayers probeScriptHostLayers(const ScriptHostLimits& limits);

// One line that names the layers in force.
std::string describeScriptHostLayers(const ScriptHostLayers& layers, const ScriptHostLimits& limits);

// A warning for each missing or old layer, saying what a script can then do.
std::vector<std::string> scriptHostLayerWarnings(const ScriptHostLayers& layers);

} // namespace TEV
