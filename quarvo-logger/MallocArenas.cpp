#include "MallocArenas.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

MallocArenas capMallocArenas()
{
    MallocArenas arenas;
    if (const char* setting = std::getenv("MALLOC_ARENA_MAX"); setting != nullptr && *setting != '\0') {
        arenas.fromEnvironment = true;
        arenas.limit = std::atoi(setting);
        return arenas;
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int limit = std::clamp(cores / 2, 2, 4);
    if (mallopt(M_ARENA_MAX, limit) == 1) {
        arenas.limit = limit;
    }
    return arenas;
}
