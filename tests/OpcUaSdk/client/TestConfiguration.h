#pragma once

#include <opcua/client/ClientConfiguration.h>

#include "support/TempFolder.h"

#include <string>

namespace quarvo::test {

// A connection's configuration for the client tests: the client's own certificates in one folder
// of the test program, made once, and no reconnect by the status monitor within a test's time.
inline TEV::OpcUa::ClientConfiguration testConfiguration(const std::string& url, bool createSession)
{
    static const TempFolder pki("client-tests-pki");
    TEV::OpcUa::ClientConfiguration configuration(url, createSession);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.connectionSettings.reconnectInterval = 600000;
    return configuration;
}

// A session without security that accepts the test server's certificate and does not reconnect
// by itself.
inline TEV::OpcUa::ClientConfiguration plainSessionConfiguration(const std::string& url)
{
    TEV::OpcUa::ClientConfiguration configuration = testConfiguration(url, true);
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    configuration.securityMode =
        TEV::OpcUa::SecurityMode(TEV::OpcUa::SecurityPolicyId::None, TEV::OpcUa::MessageSecurityMode::None);
    configuration.connectionSettings.autoReconnect = false;
    return configuration;
}

} // namespace quarvo::test
