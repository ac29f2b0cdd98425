#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace TEV::OpcUa {

// One I/O context with the one thread that runs it. The context keeps a work guard
// for its whole life, so a thread with nothing to do sleeps until work arrives.
class IoService {
public:
    explicit IoService(std::int32_t number);
    ~IoService();

    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    std::int32_t getNumberOfUsers() const { return numberOfUsers.load(); }
    void claim() { ++numberOfUsers; }
    void release() { --numberOfUsers; }
    std::shared_ptr<boost::asio::io_context>& getService() { return service; }
    std::int32_t getNumber() const { return number; }

    // Stops the context and joins the thread. Called from one of the context's own
    // handlers (the last owner released inside a completion), it cannot join itself:
    // the thread is then left to finish that handler and end on its own.
    void shutdown();

private:
    // The thread keeps its own references to the context and the stop flag, so it
    // never reads this object, which may be gone when a handler released the service.
    static void run(std::shared_ptr<boost::asio::io_context> context,
                    std::shared_ptr<std::atomic<bool>> shutdownRequested, std::int32_t number);

    std::shared_ptr<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> shutdownRequested = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::int32_t> numberOfUsers{0};
    std::shared_ptr<boost::asio::io_context> service;
    std::int32_t number;
};

// Owns 1 to 8 I/O services and gives each new user the least used context.
class IoServiceManager {
public:
    static constexpr std::int32_t maxServices = 8;

    explicit IoServiceManager(std::int32_t threads);
    ~IoServiceManager();

    IoServiceManager(const IoServiceManager&) = delete;
    IoServiceManager& operator=(const IoServiceManager&) = delete;

    // Among equally used services the one created last wins. Throws OperationResult
    // BadInvalidState after shutdown, when no context is left to hand out.
    std::shared_ptr<boost::asio::io_context> claimService();
    void releaseService(std::shared_ptr<boost::asio::io_context>& service);
    void shutdown();

    const std::vector<std::shared_ptr<IoService>>& getServices() const { return services; }

private:
    std::vector<std::shared_ptr<IoService>> services;
};

} // namespace TEV::OpcUa
