#include "browse/ScriptHostConfinement.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace TEV {

namespace {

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
    char* working = ::getcwd(nullptr, 0);
    const std::string folder = working != nullptr ? working : ".";
    std::free(working);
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
        opened.push_back({descriptor, S_ISDIR(status.st_mode)});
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

std::string filterSystemCalls()
{
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return "seccomp_init failed";
    }
    const auto self = static_cast<scmp_datum_t>(::getpid());
    const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
    int failed = 0;
    const auto refuse = [&](int call) {
        if (failed == 0) {
            failed = ::seccomp_rule_add(filter, refused, call, 0);
        }
    };
    // Refused unless the first argument is this process.
    const auto onlyToSelf = [&](int call) {
        if (failed == 0) {
            failed = ::seccomp_rule_add(filter, refused, call, 1, SCMP_A0(SCMP_CMP_NE, self));
        }
    };
    for (const int call :
         {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace),
          SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal),
          SCMP_SYS(tkill), SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
          SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(io_uring_setup)}) {
        refuse(call);
    }
    for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
        onlyToSelf(call);
    }
    if (failed == 0) {
        // Threads only: a clone that does not share the thread group makes a process.
        failed = ::seccomp_rule_add(filter, refused, SCMP_SYS(clone), 1,
                                    SCMP_A0(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(CLONE_THREAD), 0));
    }
    if (failed == 0) {
        // Its flags lie in memory, out of the filter's sight: "not implemented" makes the C
        // library fall back to clone, whose flags the filter sees.
        failed = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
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

} // namespace

int landlockVersion()
{
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

std::string confineScriptHost(const ScriptHostLimits& limits)
{
    struct {
        std::string error;
    } outcome;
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
    outcome.error = setResourceLimits(limits, root ? account.pw_uid : ::getuid());
    if (outcome.error.empty() && root) {
        outcome.error = becomeUser(account);
    }
    // A change of user clears the parent-death signal: set it again, and end if the service has
    // gone meanwhile.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    if (outcome.error.empty() && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        outcome.error = errnoText("PR_SET_NO_NEW_PRIVS");
    }
    const int version = landlockVersion();
    // Without Landlock the rest still holds; the service warns of it.
    if (outcome.error.empty() && version > 0) {
        outcome.error = restrictFiles(version, readable);
    }
    closeReadable();
    if (outcome.error.empty()) {
        outcome.error = setLimit(RLIMIT_NOFILE, ScriptHostLimits::openFiles, "RLIMIT_NOFILE");
    }
    if (outcome.error.empty()) {
        outcome.error = filterSystemCalls();
    }
    return outcome.error;
}

} // namespace TEV
