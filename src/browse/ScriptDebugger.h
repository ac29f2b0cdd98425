#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace TEV {

// The switch and state of the debugger that attaches to the embedded interpreter. Switched on by
// KZL_PYTHON_START_DEBUGGER (read at construction), scripts run in this process's interpreter so
// that a debug client can reach them; KZL_PYTHON_WAIT_FOR_CLIENT makes the first runs wait for
// one. Every method may be called from any thread.
class ScriptDebugger {
public:
    static constexpr const char* defaultHost = "127.0.0.1";
    static constexpr uint16_t defaultPort = 5678;

    struct Endpoint {
        std::string host;
        uint16_t port = defaultPort;
    };

    ScriptDebugger();

    bool switchedOn() const { return startDebugger; }
    bool waitsForClient() const { return waitForClientConnection; }

    void setEndpoint(const std::string& host, uint16_t port);
    Endpoint endpoint() const;

    void setState(const std::string& text);
    std::string state() const;
    // Where the debugger listens, when it does, then its state.
    std::string status() const;

    void markListening() { listening = true; }
    bool isListening() const { return listening; }
    void setClientConnected(bool connected) { clientConnected = connected; }
    bool isClientConnected() const { return clientConnected; }

private:
    bool startDebugger = false;
    bool waitForClientConnection = false;
    std::atomic<bool> listening{false};
    std::atomic<bool> clientConnected{false};

    // Guards the endpoint and the state text.
    mutable std::mutex mutex;
    Endpoint address{defaultHost, defaultPort};
    std::string stateText;
};

} // namespace TEV
