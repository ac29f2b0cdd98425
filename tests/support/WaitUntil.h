#pragma once

#include <chrono>
#include <thread>

namespace quarvo::test {

// Polls the condition every millisecond until it holds or the time-out passes;
// returns the last result. For events that offer nothing to block on.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace quarvo::test
