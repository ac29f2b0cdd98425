#pragma once

#include "core/RestClient.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace TEV::kzl::influxdb {

// What one worker thread keeps for the InfluxDB back end: its batch text with its counters and
// its own HTTP client. A thread serves one back end; should another back end use the thread (a
// test, a connection test on the same thread), the state is started afresh for it.
struct ThreadState {
    // The back end it belongs to (each back end object has its own number).
    uint64_t owner = 0;
    std::shared_ptr<std::stringstream> outputBatch;
    uint32_t outputBatchSize = 0;
    uint32_t outputBatchSizeExpanded = 0;
    std::shared_ptr<RestClient> writingRestClient;
    // The "Started" point of a worker that started before the first connection, sent once connected.
    std::string pendingStatusLine;
};

inline ThreadState& threadState(uint64_t owner)
{
    thread_local ThreadState state;
    if (state.owner != owner) {
        state = ThreadState{};
        state.owner = owner;
    }
    return state;
}

} // namespace TEV::kzl::influxdb
