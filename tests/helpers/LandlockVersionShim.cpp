// A preloaded library for the browse tests: makes a process and the programs it starts with
// posix_spawn see the Landlock of an older kernel, or none. QUARVO_TEST_LANDLOCK_ABI gives the
// version that Landlock's version query answers; 0 hides Landlock (every Landlock call then fails
// as on a kernel without it).
#include <dlfcn.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long versionQuery = 1; // LANDLOCK_CREATE_RULESET_VERSION

// The version to pretend, or -1 when the process should see the kernel's.
long pretendedVersion()
{
    const char* text = std::getenv("QUARVO_TEST_LANDLOCK_ABI");
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : -1;
}

} // namespace

extern "C" long syscall(long number, ...)
{
    va_list list;
    va_start(list, number);
    long arguments[6];
    for (long& argument : arguments) {
        argument = va_arg(list, long);
    }
    va_end(list);
    const long version = pretendedVersion();
    const bool landlock = number == SYS_landlock_create_ruleset || number == SYS_landlock_add_rule ||
                          number == SYS_landlock_restrict_self;
    if (landlock && version == 0) {
        errno = ENOSYS;
        return -1;
    }
    if (number == SYS_landlock_create_ruleset && version > 0 && (arguments[2] & versionQuery) != 0) {
        return version;
    }
    using Call = long (*)(long, ...);
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

// Started programs (the script host) get this library and its setting, whatever environment the
// starting process gives them.
extern "C" int posix_spawn(pid_t* process, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[])
{
    std::vector<std::string> kept;
    for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("QUARVO_TEST_LANDLOCK_ABI=", 0) != 0) {
            kept.push_back(text);
        }
    }
    for (const char* name : {"LD_PRELOAD", "QUARVO_TEST_LANDLOCK_ABI"}) {
        if (const char* value = std::getenv(name)) {
            kept.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> pointers;
    pointers.reserve(kept.size() + 1);
    for (auto& text : kept) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    static const auto real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
    return real(process, path, actions, attributes, arguments, pointers.data());
}
