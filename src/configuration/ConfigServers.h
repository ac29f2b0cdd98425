#pragma once

#include <cstdint>

// The link of one server to one collector configuration.
class ConfigServer {
public:
    uint32_t id = 0;
    uint32_t configId = 0;
    uint32_t serverId = 0;
};
