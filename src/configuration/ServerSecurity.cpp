/*
 * Carries a server's security mode and user login over to the client configuration.
 */
#include "configuration/ServerSecurity.h"

#include "configuration/Server.h"
#include "core/Helper.h"

#include <opcua/client/ClientConfiguration.h>

void applyServerSecurity(const Server& server, TEV::OpcUa::ClientConfiguration& configuration)
{
    // Modes 0 and 1 keep the caller's securityMode.
    if (server.security_mode > 1) {
        configuration.securityMode.policyId = TEV::OpcUa::SecurityPolicyId::Basic256Sha256;
        configuration.securityMode.messageSecurityMode = TEV::OpcUa::MessageSecurityMode::SignAndEncrypt;
    }
    if (server.getIdentityTokenType() == 1) {
        auto token = std::make_shared<TEV::OpcUa::UserNameIdentityToken>();
        token->userName = server.getUserName();
        // getPassword() returns the stored form, so it is decrypted here, just before it goes into
        // the token.
        token->password = TEV::kzl::Helper::decrypt(server.getPassword());
        configuration.identityToken = token;
    }
}
