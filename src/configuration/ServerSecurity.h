#pragma once

class Server;

namespace TEV::OpcUa {
class ClientConfiguration;
}

// The security settings a server record imposes on a connection's client settings: Basic256Sha256
// with SignAndEncrypt for a security mode above 1, and a user-name token with the decrypted
// password for the identity token type 1. Anything else is left as it is.
void applyServerSecurity(const Server& server, TEV::OpcUa::ClientConfiguration& configuration);
