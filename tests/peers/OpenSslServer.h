#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quarvo::test {

// `openssl s_server -www` on a free loopback port with the given certificate and key files: answers
// every GET with a status page. Started by the constructor (which returns once the port accepts
// connections, or throws), stopped by the destructor.
class OpenSslServer {
public:
    OpenSslServer(const std::string& certificateFile, const std::string& keyFile);
    ~OpenSslServer();
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    uint16_t port() const { return serverPort; }

private:
    pid_t child = -1;
    uint16_t serverPort = 0;
};

} // namespace quarvo::test
