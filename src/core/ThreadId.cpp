/*
 * Asks the kernel for the calling thread's id through the raw system call.
 */
#include "core/ThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

uint64_t currentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }
