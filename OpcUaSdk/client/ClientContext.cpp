/*
 * Turns a timeout in milliseconds into a deadline with a margin on top; a timeout of 0 sets the
 * latest time point, which means no limit.
 */
#include <opcua/client/ClientContext.h>

namespace TEV::OpcUa {

void ClientContext::setTimeout(uint32_t timeoutMs)
{
    if (timeoutMs == 0) {
        deadline = Clock::time_point::max();
        return;
    }
    // A timeout of 2000 gets 1000 more, 20000 gets 2000 and 60000 gets 5000; the 64-bit sum cannot
    // wrap.
    uint64_t margin = 5000;
    if (timeoutMs <= 9999) {
        margin = 1000;
    } else if (timeoutMs <= 50009) {
        margin = timeoutMs / 10;
    }
    deadline = Clock::now() + std::chrono::milliseconds(uint64_t(timeoutMs) + margin);
}

} // namespace TEV::OpcUa
