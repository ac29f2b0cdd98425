#pragma once

#include "buffer/DbId.h"

#include <atomic>
#include <memory>

// What travels with one produced message to its delivery report: the record's buffer key and
// the producing thread's connection flag.
struct KafkaUserData {
    TEV::kzl::DbId dbId;
    std::shared_ptr<std::atomic<bool>> isConnectedFlag;
};
