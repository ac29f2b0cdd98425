#pragma once

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace quarvo::test {

// How long a slow integration test (outages, restarts, soak) keeps going. The test command runs
// the short duration so that a cold run on a small machine stays quick; QUARVO_LONG_TESTS=1 in
// the environment selects the long one for a thorough run.
inline bool longTestsRequested()
{
    const char* setting = std::getenv("QUARVO_LONG_TESTS");
    return setting != nullptr && std::string_view(setting) != "" && std::string_view(setting) != "0";
}

inline std::chrono::milliseconds slowTestDuration(std::chrono::milliseconds shortRun, std::chrono::milliseconds longRun)
{
    return longTestsRequested() ? longRun : shortRun;
}

} // namespace quarvo::test
