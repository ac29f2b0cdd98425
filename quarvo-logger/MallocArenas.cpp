/*
 * Sets two glibc malloc parameters, the arena cap and the mmap threshold, and returns what is in
 * force. Each step looks at the environment first and leaves the parameter alone when it is set
 * there; a refused mallopt call leaves its field at 0.
 */
#include "MallocArenas.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t fixedMmapThreshold = 128 * 1024;

const char* environmentSetting(const char* name)
{
    const char* setting = std::getenv(name);
    return setting != nullptr && *setting != '\0' ? setting : nullptr;
}

// The cores the process may run on, which under taskset or a cgroup's cpuset are fewer than the machine's.
int usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof(cores), &cores) == 0) {
        return CPU_COUNT(&cores);
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

void capArenas(MallocArenas& arenas)
{
    if (const char* setting = environmentSetting("MALLOC_ARENA_MAX")) {
        arenas.fromEnvironment = true;
        arenas.limit = std::atoi(setting);
        return;
    }
    // Eight usable cores give 4 and six give 3; two give 1, which is raised to 2, as is an unknown
    // count of 0.
    const int limit = std::clamp(usableCores() / 2, 2, 4);
    if (mallopt(M_ARENA_MAX, limit) == 1) {
        arenas.limit = limit;
    }
}

void fixMmapThreshold(MallocArenas& arenas)
{
    // This variable can hold several tunables in one string, so it counts only when it names the
    // threshold.
    const char* tunables = environmentSetting("GLIBC_TUNABLES");
    if (environmentSetting("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        (tunables != nullptr &&
         std::string_view(tunables).find("glibc.malloc.mmap_threshold") != std::string_view::npos)) {
        arenas.thresholdFromEnvironment = true;
        return;
    }
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(fixedMmapThreshold)) == 1) {
        arenas.mmapThreshold = fixedMmapThreshold;
    }
}

} // namespace

MallocArenas capMallocArenas()
{
    MallocArenas arenas;
    capArenas(arenas);
    fixMmapThreshold(arenas);
    return arenas;
}
