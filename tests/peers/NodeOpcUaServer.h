#pragma once

#include "PortReservation.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::test {

// A node-opcua server (tests/peers/opcua-test-server.js) run as a child process on a free
// loopback port. The constructor returns once the server has printed its ready line, or throws
// std::runtime_error with the server's output when it does not within the start time-out. The
// destructor stops the server and removes the temporary PKI folder.
class NodeOpcUaServer {
public:
    struct Options {
        // Lifetime in milliseconds the server grants to security tokens; 0 keeps its default.
        uint32_t tokenLifetimeMs = 0;
        // Scripts that add nodes to the address space (each exports
        // `async function (server, addressSpace, options)`).
        std::vector<std::filesystem::path> setupModules;
        // NodeSet2 files loaded after the standard nodeset, before the setup modules run; a bare
        // name such as "di" loads that nodeset of node-opcua's own.
        std::vector<std::filesystem::path> nodesets;
        // Users the server accepts with a user name token, each "name:password".
        std::vector<std::string> users;
        // Settings for the setup modules, each "name=value" (see the setup module for its names).
        std::vector<std::string> settings;
        // The server prints "REQUEST <type> <timeout hint>" for every request it receives.
        bool traceRequests = false;
        // The server script; the default is the one next to this header.
        std::filesystem::path script = defaultScript();
        // How long the start may take before the test gives up on the server. A start takes a few
        // processor-seconds (node loads node-opcua and makes its certificate); on two cores beside
        // several program tests it was seen to take more than a minute.
        std::chrono::milliseconds startTimeout = std::chrono::seconds(180);
        // Port on 127.0.0.1 to listen on; 0 takes a free one. A fixed port still taken by a
        // server that is just ending is tried again for a few seconds.
        uint16_t port = 0;
    };

    NodeOpcUaServer() : NodeOpcUaServer(Options{}) {}
    explicit NodeOpcUaServer(Options options);
    ~NodeOpcUaServer();

    NodeOpcUaServer(const NodeOpcUaServer&) = delete;
    NodeOpcUaServer& operator=(const NodeOpcUaServer&) = delete;

    uint16_t port() const { return serverPort; }
    // "opc.tcp://127.0.0.1:<port>"
    const std::string& endpointUrl() const { return url; }
    // The server's application instance certificate, DER.
    const std::filesystem::path& serverCertificatePath() const { return certificatePath; }
    std::vector<uint8_t> serverCertificate() const;

    // Stops the server (or reaps a killed one) and starts it again on the same port with the same
    // PKI folder, so it presents the same certificate; returns once it is ready again and throws
    // std::runtime_error like the constructor when it is not.
    void restart();

    // SIGKILL (the server ends without closing anything), SIGSTOP and SIGCONT.
    void kill();
    void pause();
    void resume();

    // What the server has written to standard output and standard error so far.
    std::string output() const;

    // A TCP port on 127.0.0.1 that nobody listens on, held for this test program until it ends
    // (see PortReservation): a connection to it is refused while nothing listens on it, no other
    // program is handed it, and a listener that binds with SO_REUSEADDR, as the peers and the
    // program's own listener do, still takes it.
    static uint16_t freeLoopbackPort();

    static std::filesystem::path defaultScript()
    {
#ifdef QUARVO_TESTS_DIR
        return std::filesystem::path(QUARVO_TESTS_DIR) / "peers" / "opcua-test-server.js";
#else
        return std::filesystem::path("tests") / "peers" / "opcua-test-server.js";
#endif
    }

private:
    bool start(const Options& options, uint16_t port, std::string& failure);
    // Starts on the fixed port, trying again while it is still in use until the deadline.
    bool startOnPort(uint16_t port, std::string& failure);
    void stop();

    Options options;

    std::filesystem::path folder;
    std::filesystem::path certificatePath;
    std::string url;
    uint16_t serverPort = 0;
    // The server's port, held for it as long as it lives: no other test program takes it while
    // the server starts, is killed or restarts.
    PortReservation reservedPort;
    pid_t child = -1;
    int outputDescriptor = -1;
    int inputDescriptor = -1;
    std::atomic<bool> stopping{false};
    std::thread drain;
    mutable std::mutex outputMutex;
    std::string collectedOutput;
};

} // namespace quarvo::test
