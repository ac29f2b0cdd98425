#include "browse/ScriptHostConfinement.h"

#include "browse/ScriptHostChannel.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace TEV {

namespace {

// The process's working folder, or `fallback` when it cannot be told.
std::string workingFolderOr(const char* fallback)
{
    char* working = ::getcwd(nullptr, 0);
    std::string folder = working != nullptr ? working : fallback;
    std::free(working);
    return folder;
}

// Rights of later kernels than the headers know; their values are the kernel's stable interface.
constexpr uint64_t accessFsTruncate = 1ULL << 14;
constexpr uint64_t accessFsIoctlDevice = 1ULL << 15;
constexpr uint64_t accessNetBindTcp = 1ULL << 0;
constexpr uint64_t accessNetConnectTcp = 1ULL << 1;
constexpr uint64_t scopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t scopeSignal = 1ULL << 1;

// The kernel's ruleset attribute as of its sixth version; older kernels are given its first
// fields only.
struct RulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

std::string errnoText(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string setLimit(int resource, rlim_t value, const char* name)
{
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0 ? std::string() : errnoText(name);
}

// Bytes of address space the process holds now.
uint64_t addressSpaceInUse()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A number after `key` in the text of a /proc status file, or nothing.
std::optional<uint64_t> statusField(const char* text, const char* key)
{
    const char* found = std::strstr(text, key);
    if (found == nullptr) {
        return std::nullopt;
    }
    return std::strtoull(found + std::strlen(key), nullptr, 10);
}

// Processes and threads that run under the real user `user` now. Read with plain reads: a
// machine may run thousands of processes, and the host starts after every kill of its
// predecessor.
uint64_t tasksOfUser(uid_t user)
{
    uint64_t tasks = 0;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return 0;
    }
    char text[4096];
    while (const dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const int file =
            ::openat(::dirfd(processes), (std::string(entry->d_name) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        const ssize_t length = ::read(file, text, sizeof(text) - 1);
        ::close(file);
        if (length <= 0) {
            continue;
        }
        text[length] = '\0';
        // "Uid:" gives the real, effective, saved and file-system user; the first counts.
        const auto real = statusField(text, "\nUid:");
        const auto threads = statusField(text, "\nThreads:");
        if (real && threads && *real == user) {
            tasks += *threads;
        }
    }
    ::closedir(processes);
    return tasks;
}

// All but the open files, which are limited once the paths opened for Landlock are closed.
std::string setResourceLimits(const ScriptHostLimits& limits, uid_t finalUser)
{
    uint64_t allowance = limits.memoryMegabytes * 1024u * 1024u;
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's own bookkeeping (fake stacks, quarantine) takes address space of its
    // own: a test build grants eight times as much.
    allowance *= 8;
#endif
    const uint64_t tasks = tasksOfUser(finalUser) + ScriptHostLimits::extraTasks;
    for (const std::string& error : {
             setLimit(RLIMIT_AS, addressSpaceInUse() + allowance, "RLIMIT_AS"),
             setLimit(RLIMIT_CPU, ScriptHostLimits::cpuSeconds, "RLIMIT_CPU"),
             setLimit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE"),
             setLimit(RLIMIT_NPROC, tasks, "RLIMIT_NPROC"),
             setLimit(RLIMIT_CORE, 0, "RLIMIT_CORE"),
         }) {
        if (!error.empty()) {
            return error;
        }
    }
    return {};
}

// Takes every capability out of the bounding set and the ambient set, then becomes `account`.
std::string becomeUser(const passwd& account)
{
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno == EINVAL) {
            break;
        }
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::setgroups(0, nullptr) != 0) {
        return errnoText("setgroups");
    }
    if (::setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0) {
        return errnoText("setresgid");
    }
    if (::setresuid(account.pw_uid, account.pw_uid, account.pw_uid) != 0) {
        return errnoText("setresuid");
    }
    // A user other than root holds no capabilities after the change; make sure of it.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return errnoText("capget");
    }
    for (const auto& part : data) {
        if (part.effective != 0 || part.permitted != 0 || part.inheritable != 0) {
            return "capabilities are left after the change of user";
        }
    }
    if (::setuid(0) == 0) {
        return "the user root could be taken back";
    }
    return {};
}

// The folders and files a script may read, opened while the host may still open anything.
std::vector<std::string> readablePaths()
{
    std::vector<std::string> paths{"/usr/lib",         "/usr/lib64",          "/lib",
                                   "/lib64",           "/usr/share/zoneinfo", "/etc/localtime",
                                   "/etc/ld.so.cache", "/dev/null",           "/dev/urandom"};
    const std::string folder = workingFolderOr(".");
    // The interpreter's home and where its links (and the links in its lib folder) lead.
    const std::string home = folder + "/python";
    paths.push_back(home);
    for (const std::string& linkFolder : {home, home + "/lib"}) {
        DIR* entries = ::opendir(linkFolder.c_str());
        if (entries == nullptr) {
            continue;
        }
        while (const dirent* entry = ::readdir(entries)) {
            const std::string path = linkFolder + "/" + entry->d_name;
            char* target = entry->d_type == DT_LNK ? ::realpath(path.c_str(), nullptr) : nullptr;
            // Those into the system's libraries are readable already.
            if (target != nullptr && std::strncmp(target, "/usr/lib/", 9) != 0) {
                paths.emplace_back(target);
            }
            std::free(target);
        }
        ::closedir(entries);
    }
    // The scripts' folders of the instances.
    if (DIR* data = ::opendir((folder + "/data").c_str())) {
        while (const dirent* entry = ::readdir(data)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                paths.push_back(folder + "/data/" + entry->d_name + "/python-scripts");
            }
        }
        ::closedir(data);
    }
    return paths;
}

struct OpenedPath {
    std::string path;
    int descriptor;
    bool folder;
};

std::vector<OpenedPath> openPaths(const std::vector<std::string>& paths)
{
    std::vector<OpenedPath> opened;
    for (const auto& path : paths) {
        const int descriptor = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        struct stat status {};
        if (descriptor < 0) {
            continue;
        }
        if (::fstat(descriptor, &status) != 0) {
            ::close(descriptor);
            continue;
        }
        opened.push_back({path, descriptor, S_ISDIR(status.st_mode)});
    }
    return opened;
}

std::string restrictFiles(int version, const std::vector<OpenedPath>& readable)
{
    uint64_t fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                          LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                          LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                          LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                          LANDLOCK_ACCESS_FS_MAKE_SYM;
    size_t attributesSize = sizeof(uint64_t);
    RulesetAttributes attributes{};
    if (version >= 2) {
        fileRights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (version >= 3) {
        fileRights |= accessFsTruncate;
    }
    if (version >= 4) {
        attributes.handledAccessNet = accessNetBindTcp | accessNetConnectTcp;
        attributesSize = 2 * sizeof(uint64_t);
    }
    if (version >= 5) {
        fileRights |= accessFsIoctlDevice;
    }
    if (version >= 6) {
        attributes.scoped = scopeAbstractUnixSocket | scopeSignal;
        attributesSize = sizeof(RulesetAttributes);
    }
    attributes.handledAccessFs = fileRights;
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, attributesSize, 0));
    if (ruleset < 0) {
        return errnoText("landlock_create_ruleset");
    }
    for (const auto& path : readable) {
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | (path.folder ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
        rule.parent_fd = path.descriptor;
        if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            std::string error = errnoText("landlock_add_rule");
            ::close(ruleset);
            return error;
        }
    }
    const bool restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    std::string error = restricted ? std::string() : errnoText("landlock_restrict_self");
    ::close(ruleset);
    return error;
}

// A call allowed only when each of its given arguments compares as given.
struct Condition {
    unsigned argument;
    scmp_compare compare;
    scmp_datum_t value;
    scmp_datum_t mask = 0;
};

// Adds the filter's rules one after another; the first failure is kept.
class FilterRules {
public:
    explicit FilterRules(scmp_filter_ctx filter) : context(filter) {}

    // Allows `call` when every condition holds (always without conditions). A call this machine's
    // architecture does not have is left out.
    void allow(int call, std::initializer_list<Condition> conditions = {}) { add(SCMP_ACT_ALLOW, call, conditions); }

    void add(uint32_t action, int call, std::initializer_list<Condition> conditions = {})
    {
        if (failed != 0 || call < 0) {
            return;
        }
        std::vector<scmp_arg_cmp> comparisons;
        for (const Condition& condition : conditions) {
            scmp_arg_cmp comparison{};
            comparison.arg = condition.argument;
            comparison.op = condition.compare;
            if (condition.compare == SCMP_CMP_MASKED_EQ) {
                comparison.datum_a = condition.mask;
                comparison.datum_b = condition.value;
            } else {
                comparison.datum_a = condition.value;
            }
            comparisons.push_back(comparison);
        }
        failed = ::seccomp_rule_add_array(context, action, call, static_cast<unsigned>(comparisons.size()),
                                          comparisons.data());
    }

    int failed = 0;

private:
    scmp_filter_ctx context;
};

Condition equals(unsigned argument, scmp_datum_t value) { return {argument, SCMP_CMP_EQ, value}; }

// The argument with the bits of `mask` as in `value`.
Condition bits(unsigned argument, scmp_datum_t mask, scmp_datum_t value)
{
    return {argument, SCMP_CMP_MASKED_EQ, value, mask};
}

// The calls the interpreter and the host need that touch only the host itself (its memory, its
// threads, its descriptors, its clock) or read what Landlock and the host's own file system let it.
constexpr int plainCalls[] = {
    // Descriptors.
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),
    SCMP_SYS(preadv),
    SCMP_SYS(pwritev),
    SCMP_SYS(preadv2),
    SCMP_SYS(pwritev2),
    SCMP_SYS(close),
    SCMP_SYS(close_range),
    SCMP_SYS(lseek),
    SCMP_SYS(dup),
    SCMP_SYS(dup2),
    SCMP_SYS(dup3),
    SCMP_SYS(pipe),
    SCMP_SYS(pipe2),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(select),
    SCMP_SYS(pselect6),
    SCMP_SYS(epoll_create),
    SCMP_SYS(epoll_create1),
    SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_wait),
    SCMP_SYS(epoll_pwait),
    SCMP_SYS(epoll_pwait2),
    // The channel to the service, a socket it made (no descriptors passed).
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    // Reading the file system.
    SCMP_SYS(stat),
    SCMP_SYS(fstat),
    SCMP_SYS(lstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(statfs),
    SCMP_SYS(fstatfs),
    SCMP_SYS(access),
    SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2),
    SCMP_SYS(readlink),
    SCMP_SYS(readlinkat),
    SCMP_SYS(getdents),
    SCMP_SYS(getdents64),
    SCMP_SYS(getcwd),
    SCMP_SYS(chdir),
    SCMP_SYS(fchdir),
    SCMP_SYS(umask),
    SCMP_SYS(fadvise64),
    // Memory.
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mprotect),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(mincore),
    SCMP_SYS(msync),
    // Threads, signals of the host's own, time.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address),
    SCMP_SYS(sched_yield),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigpending),
    SCMP_SYS(rt_sigsuspend),
    SCMP_SYS(rt_sigtimedwait),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    SCMP_SYS(getitimer),
    SCMP_SYS(setitimer),
    SCMP_SYS(alarm),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(arch_prctl),
    // About the host itself.
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getppid),
    SCMP_SYS(getpgrp),
    SCMP_SYS(getuid),
    SCMP_SYS(geteuid),
    SCMP_SYS(getgid),
    SCMP_SYS(getegid),
    SCMP_SYS(getgroups),
    SCMP_SYS(getresuid),
    SCMP_SYS(getresgid),
    SCMP_SYS(uname),
    SCMP_SYS(sysinfo),
    SCMP_SYS(getrandom),
    SCMP_SYS(times),
    SCMP_SYS(getrusage),
    SCMP_SYS(getcpu),
    SCMP_SYS(capget),
};

// Calls whose first argument names a process to change: allowed for 0 (the caller) and the host
// itself. None that changes scheduling (CPUs, policy, priority): the host keeps the service's, so
// that a script's threads run on no CPU the operator kept from the service and above none of its
// priorities.
constexpr int processChanges[] = {
    SCMP_SYS(prlimit64),
    SCMP_SYS(get_robust_list),
};

// Calls whose first argument names a process or thread to read about. The C library asks them of
// the host's threads by their ids, which the filter cannot tell from other processes' ids: in the
// host's own PID namespace every id is one of the host's threads, elsewhere they are allowed for 0
// and the host itself, and for other ids "not implemented", which the C library takes as no answer.
constexpr int processQueries[] = {
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(sched_getparam),
    SCMP_SYS(sched_getscheduler),
    SCMP_SYS(sched_getattr),
    SCMP_SYS(sched_rr_get_interval),
    SCMP_SYS(getpgid),
    SCMP_SYS(getsid),
};

// What `fcntl` may do: no locks or leases (they would hold up the service on a file a script can
// read), no owner or signal for the descriptor's events.
constexpr scmp_datum_t fcntlCommands[] = {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_GETLK, F_GETPIPE_SZ};

// What `ioctl` may do: ask whether a descriptor is a terminal and how much it holds, set its
// blocking and closing on exec; nothing that reaches a terminal's input.
constexpr scmp_datum_t ioctlRequests[] = {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX};

// What `prctl` may do: name threads, read the host's own settings.
constexpr scmp_datum_t prctlOptions[] = {PR_SET_NAME,     PR_GET_NAME,    PR_GET_DUMPABLE, PR_GET_NO_NEW_PRIVS,
                                         PR_CAPBSET_READ, PR_GET_SECCOMP, PR_SET_VMA};

// The bit of O_TMPFILE that O_DIRECTORY does not have.
constexpr scmp_datum_t temporaryFileBit = 020000000;
// Bits of the flags of an opening that write, create or truncate.
constexpr scmp_datum_t writingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | temporaryFileBit;

// Allows what the host needs and refuses the rest. `self` is the host's process id as the host
// sees it; `writesRefused` tells that Landlock refuses the host to open any file for writing;
// `ownPidNamespace` that the host is alone in a PID namespace of its own.
std::string filterSystemCalls(pid_t self, bool writesRefused, bool ownPidNamespace)
{
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        return "seccomp_init failed";
    }
    FilterRules rules(filter);
    const auto host = static_cast<scmp_datum_t>(self);
    for (const int call : plainCalls) {
        rules.allow(call);
    }
    for (const int call : processChanges) {
        rules.allow(call, {equals(0, 0)});
        rules.allow(call, {equals(0, host)});
    }
    for (const int call : processQueries) {
        if (ownPidNamespace) {
            rules.allow(call);
        } else {
            rules.allow(call, {equals(0, 0)});
            rules.allow(call, {equals(0, host)});
            rules.add(SCMP_ACT_ERRNO(ENOSYS), call, {{0, SCMP_CMP_LT, host}});
            rules.add(SCMP_ACT_ERRNO(ENOSYS), call, {{0, SCMP_CMP_GT, host}});
        }
    }
    // Priorities name the process in their second argument, after the kind of its first; they
    // are read only.
    rules.allow(SCMP_SYS(getpriority), {equals(0, PRIO_PROCESS), equals(1, 0)});
    rules.allow(SCMP_SYS(getpriority), {equals(0, PRIO_PROCESS), equals(1, host)});
    // IOPRIO_WHO_PROCESS.
    rules.allow(SCMP_SYS(ioprio_get), {equals(0, 1), equals(1, 0)});
    rules.allow(SCMP_SYS(ioprio_get), {equals(0, 1), equals(1, host)});
    // Signals only to the host itself: no process group, no other process, no thread of one.
    for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
        rules.allow(call, {equals(0, host)});
    }
    // Threads only: a clone that does not share the thread group makes a process.
    rules.allow(SCMP_SYS(clone), {bits(0, CLONE_THREAD, CLONE_THREAD)});
    // Its flags lie in memory, out of the filter's sight: "not implemented" makes the C library
    // fall back to clone, whose flags the filter sees. The same for openat2 and openat.
    rules.add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
    rules.add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
    // Openings for reading only; one for writing is refused as Landlock refuses it.
    rules.allow(SCMP_SYS(openat), {bits(2, writingOpenFlags, 0)});
    rules.allow(SCMP_SYS(open), {bits(1, writingOpenFlags, 0)});
    for (const scmp_datum_t flag : {scmp_datum_t{O_WRONLY}, scmp_datum_t{O_RDWR}, scmp_datum_t{O_CREAT},
                                    scmp_datum_t{O_TRUNC}, scmp_datum_t{O_APPEND}, temporaryFileBit}) {
        rules.add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(openat), {bits(2, flag, flag)});
        rules.add(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(open), {bits(1, flag, flag)});
    }
    for (const scmp_datum_t command : fcntlCommands) {
        rules.allow(SCMP_SYS(fcntl), {equals(1, command)});
    }
    // No signal for the descriptor's events.
    rules.allow(SCMP_SYS(fcntl), {equals(1, F_SETFL), bits(2, O_ASYNC, 0)});
    for (const scmp_datum_t request : ioctlRequests) {
        rules.allow(SCMP_SYS(ioctl), {equals(1, request)});
    }
    for (const scmp_datum_t option : prctlOptions) {
        rules.allow(SCMP_SYS(prctl), {equals(0, option)});
    }
    // A descriptor open for writing that ftruncate could shorten exists only where Landlock does
    // not refuse the host to open files for writing (the channels and pipes it holds cannot be
    // truncated).
    if (writesRefused) {
        rules.allow(SCMP_SYS(ftruncate));
    }
    int failed = rules.failed;
    if (failed == 0) {
        // A call of another architecture (int 0x80 on x86-64, x32) ends the host at once.
        failed = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    }
    if (failed == 0) {
        failed = ::seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    }
    if (failed == 0) {
        failed = ::seccomp_load(filter);
    }
    ::seccomp_release(filter);
    return failed == 0 ? std::string() : fmt::format("the system-call filter: {}", std::strerror(-failed));
}

// Writes `text` into the file `path`; the error, or empty.
std::string writeFile(const std::string& path, const std::string& text)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return errnoText(path.c_str());
    }
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    std::string error = written ? std::string() : errnoText(path.c_str());
    ::close(file);
    return error;
}

// Makes the folders of `path` below `root`, and `path` itself as a folder or an empty file.
bool makeMountPoint(const std::string& root, const std::string& path, bool folder)
{
    std::string made = root;
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        made += path.substr(at - 1, end - at + 1);
        const bool last = end == path.size();
        if (!last || folder) {
            if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        } else {
            const int file = ::open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (file < 0) {
                return false;
            }
            ::close(file);
        }
        at = end + 1;
    }
    return true;
}

// Makes the mount at `path` (and below it) read-only and without set-user programs.
std::string makeReadOnly(const char* path, unsigned flags)
{
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attributes, sizeof(attributes)) != 0) {
        return errnoText("mount_setattr");
    }
    return {};
}

std::string bindReadable(const std::vector<OpenedPath>& readable, const std::string& workingFolder);

// Replaces the file system the process sees by one in memory that holds only `readable`, bound
// read-only at their paths, and the working folder. Needs the mount namespace's capabilities.
std::string enterOwnFileSystem(const std::vector<OpenedPath>& readable, const std::string& workingFolder)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errnoText("making the mounts private");
    }
    // Opened again: a bind takes its source from this namespace's mounts. The new root is then
    // mounted where the host needs nothing, as the sources are reached through these descriptors.
    std::vector<OpenedPath> sources;
    for (const auto& path : readable) {
        const int descriptor = ::open(path.path.c_str(), O_PATH | O_CLOEXEC);
        if (descriptor >= 0) {
            sources.push_back({path.path, descriptor, path.folder});
        }
    }
    const auto closeSources = [&sources] {
        for (const auto& source : sources) {
            ::close(source.descriptor);
        }
    };
    std::string error = bindReadable(sources, workingFolder);
    closeSources();
    return error;
}

// Mounts the new root and binds `sources` into it, then makes it the root.
std::string bindReadable(const std::vector<OpenedPath>& readable, const std::string& workingFolder)
{
    const std::string root = "/tmp";
    if (::mount("quarvo-script-host", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=256k,mode=0755") !=
        0) {
        return errnoText("mounting the script host's root");
    }
    std::vector<const OpenedPath*> ordered;
    ordered.reserve(readable.size());
    for (const auto& path : readable) {
        ordered.push_back(&path);
    }
    // Shorter paths first; a path bound already, or below one, is seen through it.
    std::sort(ordered.begin(), ordered.end(),
              [](const OpenedPath* left, const OpenedPath* right) { return left->path.size() < right->path.size(); });
    std::vector<std::string> bound;
    for (const OpenedPath* path : ordered) {
        const bool below = std::any_of(bound.begin(), bound.end(), [&](const std::string& done) {
            return path->path == done || path->path.compare(0, done.size() + 1, done + "/") == 0;
        });
        if (below || path->path.empty() || path->path[0] != '/') {
            continue;
        }
        const std::string target = root + path->path;
        const std::string source = "/proc/self/fd/" + std::to_string(path->descriptor);
        if (!makeMountPoint(root, path->path, path->folder)) {
            return errnoText(("making the mount point for " + path->path).c_str());
        }
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return errnoText(("binding " + path->path).c_str());
        }
        if (std::string error = makeReadOnly(target.c_str(), AT_RECURSIVE); !error.empty()) {
            return error;
        }
        bound.push_back(path->path);
    }
    if (!makeMountPoint(root, workingFolder, true)) {
        return errnoText("making the working folder");
    }
    if (::chdir(root.c_str()) != 0) {
        return errnoText("chdir");
    }
    // The old root goes under the new one and is then taken away; where the old root is no mount
    // point (some containers), the new one is moved over it instead.
    if (::syscall(SYS_pivot_root, ".", ".") == 0) {
        if (::umount2(".", MNT_DETACH) != 0) {
            return errnoText("unmounting the old root");
        }
    } else if (::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 || ::chroot(".") != 0) {
        return errnoText("changing the root");
    }
    if (::chdir("/") != 0) {
        return errnoText("chdir");
    }
    if (std::string error = makeReadOnly("/", 0); !error.empty()) {
        return error;
    }
    if (::chdir(workingFolder.c_str()) != 0) {
        return errnoText("entering the working folder");
    }
    return {};
}

// Gives up every capability, of the bounding set too.
std::string giveUpCapabilities()
{
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno == EINVAL) {
            break;
        }
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) {
        return errnoText("capset");
    }
    return {};
}

// What unreadableFolderOnTheWay answers in a host once it is confined.
std::optional<std::string>& unreadableFolderBeforeConfinement()
{
    static std::optional<std::string> found;
    return found;
}

std::string firstUnreadableFolder(const std::string& home)
{
    std::filesystem::path walked;
    for (const auto& part : std::filesystem::path(home) / "lib" / "encodings") {
        walked /= part;
        if (::faccessat(AT_FDCWD, walked.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
            return fmt::format("the user {} of this process cannot read the folder [{}]: {}", ::geteuid(),
                               walked.string(), std::strerror(errno));
        }
    }
    return {};
}

// The namespaces a host makes for itself.
constexpr int hostNamespaces = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;

// Maps the process's user and group in its new user namespace to themselves.
std::string mapOwnUser(uid_t user, gid_t group)
{
    // After a change of user the process's /proc files belong to root until it is dumpable again.
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    std::string error = writeFile("/proc/self/setgroups", "deny");
    if (error.empty()) {
        error = writeFile("/proc/self/uid_map", fmt::format("{} {} 1", user, user));
    }
    if (error.empty()) {
        error = writeFile("/proc/self/gid_map", fmt::format("{} {} 1", group, group));
    }
    ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
    return error;
}

// The parent's side after the fork: waits for the host in the new namespaces and ends as it
// ended. It holds nothing but the channel, on which it reports a host that its filter ended.
// SIGTERM has it kill the host and reap it before it ends itself: killed together, the host would
// be left to the system's init to reap, which not every init does.
[[noreturn]] void waitForHost(pid_t host, int channel)
{
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    if (channel > 0) {
        ::syscall(SYS_close_range, 0, channel - 1, 0);
    }
    ::syscall(SYS_close_range, channel + 1, ~0U, 0);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, SIGTERM);
    int status = 0;
    while (true) {
        const pid_t ended = ::waitpid(host, &status, __WALL | WNOHANG);
        if (ended == host) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            ::_exit(2);
        }
        if (ended == 0 && ::sigwaitinfo(&wake, nullptr) == SIGTERM) {
            ::kill(host, SIGKILL);
        }
    }
    if (!WIFSIGNALED(status)) {
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    const int ending = WTERMSIG(status);
    if (ending == SIGSYS && channel >= 0) {
        ScriptHostChannel::send(channel, ScriptHostChannel::encode(
                                             {"error", "0",
                                              "the script host was ended by its system-call filter: the script made a "
                                              "system call of another architecture"}));
    }
    // Ends by the same signal, so that the service sees how the host ended.
    ::signal(ending, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, ending);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), ending);
    ::_exit(128 + ending);
}

// Puts the host into namespaces of its own (see the header). Returns in the host, with `entered`
// telling whether it is in them; the error when the kernel refused them (the host goes on without)
// or when they were made but could not be set up (the host then runs nothing).
std::string enterNamespaces(const std::vector<OpenedPath>& readable, int channel, bool& entered)
{
    entered = false;
    const uid_t user = ::getuid();
    const gid_t group = ::getgid();
    if (::unshare(hostNamespaces) != 0) {
        return errnoText("unshare");
    }
    // From here on the host cannot go on without them: no thread can start before the fork.
    entered = true;
    if (std::string error = mapOwnUser(user, group); !error.empty()) {
        return error;
    }
    const std::string workingFolder = workingFolderOr("/");
    const pid_t host = ::fork();
    if (host < 0) {
        return errnoText("fork");
    }
    if (host > 0) {
        waitForHost(host, channel);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::string error = enterOwnFileSystem(readable, workingFolder); !error.empty()) {
        return error;
    }
    return giveUpCapabilities();
}

} // namespace

std::string unreadableFolderOnTheWay(const std::string& home)
{
    const auto& before = unreadableFolderBeforeConfinement();
    return before ? *before : firstUnreadableFolder(home);
}

int landlockVersion()
{
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

std::string confineScriptHost(const ScriptHostLimits& limits)
{
    std::string error;
    const pid_t parent = ::getppid();
    const bool root = ::geteuid() == 0;
    passwd account{};
    passwd* found = nullptr;
    std::vector<char> accountText(16384);
    if (root) {
        ::getpwnam_r(limits.user.c_str(), &account, accountText.data(), accountText.size(), &found);
        if (found == nullptr || account.pw_uid == 0) {
            return fmt::format("the user [{}] to run scripts as is not known or is root", limits.user);
        }
    }
    const std::vector<OpenedPath> readable = openPaths(readablePaths());
    const auto closeReadable = [&readable] {
        for (const auto& path : readable) {
            ::close(path.descriptor);
        }
    };
    error = setResourceLimits(limits, root ? account.pw_uid : ::getuid());
    if (error.empty() && root) {
        error = becomeUser(account);
    }
    // A change of user clears the parent-death signal: set it again, and end if the service has
    // gone meanwhile.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    // As the host's user, while the service's file system is still there to be looked at.
    unreadableFolderBeforeConfinement() = firstUnreadableFolder(workingFolderOr(".") + "/python");
    bool entered = false;
    if (error.empty()) {
        const std::string refused = enterNamespaces(readable, limits.channel, entered);
        // Where the kernel refuses the namespaces the rest still holds; the service warns of it.
        if (entered) {
            error = refused;
        }
    }
    if (error.empty() && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = errnoText("PR_SET_NO_NEW_PRIVS");
    }
    const int version = landlockVersion();
    // Without Landlock the rest still holds; the service warns of it.
    if (error.empty() && version > 0) {
        error = restrictFiles(version, readable);
    }
    closeReadable();
    if (error.empty()) {
        error = setLimit(RLIMIT_NOFILE, ScriptHostLimits::openFiles, "RLIMIT_NOFILE");
    }
    if (error.empty()) {
        error = filterSystemCalls(::getpid(), version > 0, entered);
    }
    return error;
}

ScriptHostLayers probeScriptHostLayers(const ScriptHostLimits& limits)
{
    ScriptHostLayers layers;
    layers.landlock = landlockVersion();
    const bool root = ::geteuid() == 0;
    passwd account{};
    passwd* found = nullptr;
    std::vector<char> accountText(16384);
    if (root) {
        ::getpwnam_r(limits.user.c_str(), &account, accountText.data(), accountText.size(), &found);
    }
    if (found != nullptr) {
        layers.user = found->pw_name;
    } else if (root) {
        layers.user = limits.user + " (unknown: scripts do not run)";
    } else {
        passwd own{};
        passwd* ownFound = nullptr;
        ::getpwuid_r(::getuid(), &own, accountText.data(), accountText.size(), &ownFound);
        layers.user = ownFound != nullptr ? std::string(ownFound->pw_name) : std::to_string(::getuid());
    }
    // A child that takes the host's user and tries the namespaces: only calls that are safe after
    // a fork of a process with threads.
    const pid_t child = ::fork();
    if (child == 0) {
        if (found != nullptr &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0 ||
             ::setresuid(account.pw_uid, account.pw_uid, account.pw_uid) != 0)) {
            ::_exit(255);
        }
        ::_exit(::unshare(hostNamespaces) == 0 ? 0 : errno);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    layers.namespaces = code == 0;
    if (code == 255) {
        layers.namespaceError = "the change of user failed";
    } else if (code > 0) {
        layers.namespaceError = std::strerror(code);
    } else if (code < 0) {
        layers.namespaceError = "the probe did not run";
    }
    return layers;
}

std::string describeScriptHostLayers(const ScriptHostLayers& layers, const ScriptHostLimits& limits)
{
    return fmt::format(
        "Script host confinement: system-call filter (allow-list; another architecture ends the host); {}; user "
        "{}; {}; limits {} MB memory, {} CPU-s, {} open files, no file writing, {} processes or threads more.",
        layers.landlock > 0 ? fmt::format("Landlock ABI {}", layers.landlock) : std::string("no Landlock"), layers.user,
        layers.namespaces ? std::string("own user, PID and mount namespaces")
                          : fmt::format("no namespaces ({})", layers.namespaceError),
        limits.memoryMegabytes, ScriptHostLimits::cpuSeconds, ScriptHostLimits::openFiles,
        ScriptHostLimits::extraTasks);
}

std::vector<std::string> scriptHostLayerWarnings(const ScriptHostLayers& layers)
{
    std::vector<std::string> warnings;
    if (!layers.namespaces) {
        warnings.push_back(fmt::format(
            "Script host: the kernel gives it no namespaces of its own ({}); a filter script sees every process "
            "of the machine and {}.",
            layers.namespaceError,
            layers.landlock > 0 ? "reads only what Landlock grants"
                                : "can read every file that the user " + layers.user +
                                      " can read, the service's configuration database and keys included "
                                      "when that is the service's own user"));
    }
    if (layers.landlock == 0) {
        warnings.push_back(
            layers.namespaces
                ? "Script host: this kernel has no Landlock; a filter script reads only the files of its own file "
                  "system (the Python installation, the scripts' folders), and nothing keeps it from TCP connections "
                  "but the system-call filter."
                : "Script host: this kernel has no Landlock; nothing but the system-call filter and the file "
                  "permissions keeps a filter script from the files of the user it runs as.");
    } else {
        if (layers.landlock < 3) {
            warnings.push_back(fmt::format("Script host: this kernel's Landlock (ABI {}) does not cover truncation; "
                                           "only the system-call filter refuses it.",
                                           layers.landlock));
        }
        if (layers.landlock < 6) {
            warnings.push_back(fmt::format(
                "Script host: this kernel's Landlock (ABI {}) does not scope signals and abstract sockets; {} a "
                "filter script from signalling processes of its user.",
                layers.landlock,
                layers.namespaces ? "only the system-call filter and the host's own PID namespace keep"
                                  : "only the system-call filter keeps"));
        }
    }
    return warnings;
}

} // namespace TEV
