#pragma once

#include <cstdint>

#include <opcua/types/DateTime.h>

namespace TEV::OpcUa {

// The token of a secure channel as the server issued it.
struct ChannelSecurityToken {
    ChannelSecurityToken() : CreatedAt(true) {}

    uint32_t SecureChannelId = 0;
    uint32_t TokenId = 0;
    DateTime CreatedAt;
    int32_t RevisedLifetime = 5000;
};

} // namespace TEV::OpcUa
