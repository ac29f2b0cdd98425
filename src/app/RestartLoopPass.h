#pragma once

// The state of one pass of the restart loop, shared by the files of RestartLoop.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/spdlog.h>

#include "core/NamedLogger.h"
#include "app/RestartLoop.h"

class CollectionManager;
class OpcUaManager;

// The HTTP server of a pass: its I/O context, acceptor and worker threads.
struct RestartLoop::HttpServer {
    explicit HttpServer(int threadCount) : ioc(std::max(threadCount, 1)) { threads.reserve(std::max(threadCount, 0)); }

    ~HttpServer() { stop(); }

    void stop()
    {
        ioc.stop();
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    boost::asio::io_context ioc;
    std::vector<std::thread> threads;
    std::shared_ptr<HttpListener> listener;
};

struct RestartLoop::Pass {
    std::shared_ptr<ConfigDbManager> dbManager;
    std::shared_ptr<TEV::kzl::LocalbufferManager> localBuffer;
    // Values collected into a buffer that is not open would be lost: until it opens, collection
    // and the back end go without it.
    bool localBufferOpen = false;
    std::shared_ptr<IamProvider> iamProvider;
    std::unique_ptr<HttpServer> http;
    // The endpoint the HTTP server could not listen on yet: the sync loop tries it again at the
    // reconnect pace, while collection goes on without the REST API.
    std::optional<boost::asio::ip::tcp::endpoint> listenPending;
    std::chrono::steady_clock::time_point nextListenAttempt;
    // The failure last reported and when, so that a port that stays taken is not reported on
    // every attempt.
    std::string listenFailure;
    std::chrono::steady_clock::time_point listenFailureReported;

    std::shared_ptr<TEV::kzl::LocalbufferManager> usableBuffer() const
    {
        return localBufferOpen ? localBuffer : nullptr;
    }

    std::shared_ptr<HttpListener> listener() const { return http ? http->listener : nullptr; }
};

namespace restart_loop {

inline std::shared_ptr<spdlog::logger> app() { return TEV::kzl::namedLogger("app"); }

// The collection manager as the back end and the HTTP sessions know it.
std::weak_ptr<OpcUaManager> collectionManagerOf(const std::shared_ptr<CollectionManager>& manager);

// A critical line on the logger "app" and on `stream`.
void reportCritical(const std::string& text, std::ostream& stream);

} // namespace restart_loop
