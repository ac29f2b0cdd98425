#pragma once

#include <cstddef>

// glibc gives a thread that finds the arenas in use one of its own, up to eight per core. With the
// OPC UA library's callback, timer and I/O threads and the back-end workers that is dozens of
// arenas, and what a server restart frees (the subscriptions and items of a large server) stays in
// whichever arena held it: the resident size grows with every restart. Fewer arenas share the
// freed memory instead.
//
// glibc also raises its mmap threshold each time a large block is freed, up to 32 MiB, so that after the
// first restart the large blocks of the next one come from the arenas too and stay there, fragmented. A
// fixed threshold keeps large blocks in their own mappings, which go back to the system when freed.
struct MallocArenas {
    int limit = 0;                         // the cap in force; 0 when none could be set
    bool fromEnvironment = false;          // MALLOC_ARENA_MAX was set: the C library applied it itself
    std::size_t mmapThreshold = 0;         // the fixed mmap threshold in bytes; 0 when glibc's own rule applies
    bool thresholdFromEnvironment = false; // the threshold was set through the environment
};

// Caps the arenas at half the cores this process may run on (at least 2, at most 4) unless MALLOC_ARENA_MAX
// is set, and fixes the mmap threshold at 128 KiB unless MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES sets it.
// Called at the start of main, before any thread is made.
MallocArenas capMallocArenas();
