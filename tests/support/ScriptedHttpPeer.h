#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarvo::test {

// An in-process HTTP/1.1 server on a free port of 127.0.0.1 that answers every request with what a
// test's handler says, and records the requests. Optionally HTTPS with a given certificate chain
// and key. All I/O runs on one thread of its own; the destructor stops it.
class ScriptedHttpPeer {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        std::string target;
        // The target's path and its query arguments, percent-decoded, in order.
        std::string path;
        Fields arguments;
        Fields headers;
        std::string body;

        std::string header(const std::string& name) const;
        std::string argument(const std::string& name) const;
        bool hasArgument(const std::string& name) const;
    };

    struct Reply {
        unsigned status = 200;
        std::string body;
        Fields headers;
        // Waits this long before answering (time-out tests).
        std::chrono::milliseconds delay{0};
        // Closes the connection without a reply.
        bool closeWithoutReply = false;
        bool keepAlive = true;
    };

    using Handler = std::function<Reply(const Request&)>;

    struct Tls {
        std::string certificateChainPem;
        std::string privateKeyPem;
    };

    explicit ScriptedHttpPeer(Handler handler, std::optional<Tls> tls = std::nullopt);
    ~ScriptedHttpPeer();
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

    uint16_t port() const { return boundPort; }
    // "http://127.0.0.1:port" (or https).
    std::string url() const;
    void setHandler(Handler handler);
    std::vector<Request> requests() const;
    size_t numberOfRequests() const;
    uint64_t connectionsAccepted() const { return accepted; }
    uint64_t failedHandshakes() const { return handshakeFailures; }

    static std::string percentDecode(const std::string& text);

private:
    struct Server;
    std::unique_ptr<Server> server;
    bool secure = false;
    uint16_t boundPort = 0;
    mutable std::mutex mutex;
    Handler handler;
    std::vector<Request> recorded;
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> handshakeFailures{0};
    std::thread thread;

    Reply answer(Request request);
};

// A reply with the status and body, the rest as the peer's defaults.
inline ScriptedHttpPeer::Reply httpReply(unsigned status, std::string body = {})
{
    ScriptedHttpPeer::Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

} // namespace quarvo::test
