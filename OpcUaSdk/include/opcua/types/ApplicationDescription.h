#pragma once

#include <opcua/types/LocalizedText.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TEV::OpcUa {

// The kind of an OPC UA application, numbered as on the wire.
enum class ApplicationType : uint32_t {
    SERVER_0 = 0,
    CLIENT_1 = 1,
    CLIENTANDSERVER_2 = 2,
    DISCOVERYSERVER_3 = 3,
};

// The OPC UA ApplicationDescription structure.
struct ApplicationDescription {
    std::string applicationUri;
    std::string productUri;
    LocalizedText applicationName;
    ApplicationType applicationType = ApplicationType::SERVER_0;
    std::string gatewayServerUri;
    std::string discoveryProfileUri;
    std::vector<std::string> discoveryUrls;
};

} // namespace TEV::OpcUa
