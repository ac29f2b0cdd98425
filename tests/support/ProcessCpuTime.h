#pragma once

// Processor time (user and system) that this process has used so far, in seconds: what the
// benchmarks divide by their wall time to give a share of one core.

#include <sys/resource.h>

namespace quarvo::test {

inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace quarvo::test
