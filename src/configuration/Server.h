#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "configuration/JsonSettings.h"
#include "configuration/quarvo-logger-enums.h"

namespace TEV::OpcUa {
class ClientConfiguration;
}

// One OPC UA server the program connects to. The options text carries the client settings of the
// connection and the server's collection options.
class Server : public JsonSettings {
public:
    Server() = default;
    Server(const Server&) = default;
    Server& operator=(const Server&) = default;
    virtual ~Server() = default;

    std::string getUserName() const;
    // The stored form, usually encrypted: callers decrypt it before use.
    std::string getPassword() const;
    uint16_t getIdentityTokenType() const;
    // 2 when not set; values above the 16-bit range give 65535.
    uint16_t getPublishRequestQueueSize() const;
    // Milliseconds; 0 gives 600000, anything below 1000 gives 1000.
    uint32_t getSecurityTokenLifetime() const;
    bool supportsAbsoluteDeadband() const;
    bool supportsPercentDeadband() const;
    bool supportsDeadband(DeadBandType type) const;
    // The tag, or when it is empty the name (without blanks when asked).
    std::string getNormalizedTagValue(bool removeSpaces) const;

    // Applies the options this record knows onto a configuration the caller filled before; an
    // empty text on success, "Failed to parse JSON" (and nothing changed) otherwise.
    std::string getClientConfiguration(TEV::OpcUa::ClientConfiguration& config) const;

    uint32_t id = 0;
    std::string name;
    std::string endpointUrl;
    uint32_t timeout = 0;
    bool active = true;
    uint32_t security_mode = 0;
    boost::posix_time::ptime modifiedAt;
    std::string modifiedBy;
    std::string tag;
    std::string nsm;
};

// The tag, or when it is empty the name with every blank removed when `removeSpaces` is set.
std::string normalizedTagValue(const std::string& tag, const std::string& name, bool removeSpaces);
