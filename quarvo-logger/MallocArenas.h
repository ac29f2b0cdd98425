#pragma once

// glibc gives a thread that finds the arenas in use one of its own, up to eight per core. With the
// OPC UA library's callback, timer and I/O threads and the back-end workers that is dozens of
// arenas, and what a server restart frees (the subscriptions and items of a large server) stays in
// whichever arena held it: the resident size grows with every restart. Fewer arenas share the
// freed memory instead.
struct MallocArenas {
    int limit = 0;                // the cap in force; 0 when none could be set
    bool fromEnvironment = false; // MALLOC_ARENA_MAX was set: the C library applied it itself
};

// Caps the arenas at half the cores (at least 2, at most 4) unless MALLOC_ARENA_MAX is set. Called at the
// start of main, before any thread is made.
MallocArenas capMallocArenas();
