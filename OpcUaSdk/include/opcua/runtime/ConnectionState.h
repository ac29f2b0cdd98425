#pragma once

#include <cstdint>

namespace TEV::OpcUa {

// State of a connection (and of its transport) as it is reported to the owner.
enum class ConnectionState : uint8_t {
    Invalid = 0,
    Disconnected = 1,
    Connecting = 2,
    Connected = 3,
    Disconnecting = 4,
};

} // namespace TEV::OpcUa
