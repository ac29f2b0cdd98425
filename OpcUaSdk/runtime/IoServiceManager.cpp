#include <opcua/runtime/IoServiceManager.h>

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ThreadName.h>

#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <iostream>
#include <string_view>

namespace TEV::OpcUa {

namespace {

constexpr std::string_view fileName(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The I/O threads report to the application's logger when it exists, and only then.
void reportHandlerFailure(const std::string& text, int line)
{
    std::cerr << "Exception: " << text << std::endl;
    if (auto app = spdlog::get("app")) {
        app->critical("Unexpected error [{}] occurred in IO Service handler at {}/{}", text, fileName(__FILE__), line);
    }
}

} // namespace

IoService::IoService(std::int32_t number) : service(std::make_shared<boost::asio::io_context>()), number(number)
{
    thread = std::make_shared<std::thread>(&IoService::run, service, shutdownRequested, number);
}

IoService::~IoService() { shutdown(); }

void IoService::run(std::shared_ptr<boost::asio::io_context> service,
                    std::shared_ptr<std::atomic<bool>> shutdownRequested, std::int32_t number)
{
    Utils::markWorkerThread();
    Utils::setThreadName("io-" + std::to_string(number));
    if (auto app = spdlog::get("app")) {
        app->info("Starting communication thread {}", number);
    }
    boost::asio::io_context& context = *service;
    // Without outstanding work run() would return at once whenever no transport uses
    // the context, and the thread would have to poll for new work. The guard keeps
    // run() blocked in the context's own wait until a handler arrives or shutdown()
    // stops the context.
    const auto work = boost::asio::make_work_guard(context);
    while (!shutdownRequested->load()) {
        try {
            boost::system::error_code error;
            context.run(error);
            if (error) {
                throw boost::system::system_error(error);
            }
            // With the guard held, run() returns only once the context is stopped, and
            // only shutdown() stops it. The context is never restarted, so a stop can
            // never be undone.
            break;
        } catch (const std::exception& error) {
            reportHandlerFailure(error.what(), __LINE__);
        } catch (const OperationResult& result) {
            // The library's own exception object is not a std::exception; it must not
            // take the whole process down when a completion handler lets it escape.
            reportHandlerFailure(result.toString(), __LINE__);
        } catch (...) {
            reportHandlerFailure("unknown exception", __LINE__);
        }
        // A handler let an exception escape: run() may be called again at once, the
        // context goes on with the next handler.
    }
}

void IoService::shutdown()
{
    shutdownRequested->store(true);
    if (!service) {
        return;
    }
    service->stop();
    if (thread && thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    service.reset();
}

IoServiceManager::IoServiceManager(std::int32_t threads)
{
    const std::int32_t count = threads < 1 ? 1 : (threads > maxServices ? maxServices : threads);
    services.reserve(static_cast<std::size_t>(count));
    for (std::int32_t number = 1; number <= count; ++number) {
        services.push_back(std::make_shared<IoService>(number));
    }
}

IoServiceManager::~IoServiceManager() { shutdown(); }

std::shared_ptr<boost::asio::io_context> IoServiceManager::claimService()
{
    std::shared_ptr<IoService> leastUsed;
    std::int32_t fewestUsers = 0;
    for (const auto& candidate : services) {
        const std::int32_t users = candidate->getNumberOfUsers();
        // "<=": of equally used services the one created last is taken.
        if (!leastUsed || users <= fewestUsers) {
            leastUsed = candidate;
            fewestUsers = users;
        }
    }
    if (!leastUsed) {
        throw OperationResult(StatusCode::BadInvalidState,
                              "No I/O service available: the I/O service manager is shut down.");
    }
    leastUsed->claim();
    return leastUsed->getService();
}

void IoServiceManager::releaseService(std::shared_ptr<boost::asio::io_context>& service)
{
    for (const auto& candidate : services) {
        if (candidate->getService() && candidate->getService() == service) {
            candidate->release();
        }
    }
}

void IoServiceManager::shutdown()
{
    for (const auto& service : services) {
        service->shutdown();
    }
    services.clear();
}

} // namespace TEV::OpcUa
