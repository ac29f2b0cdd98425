#include <opcua/runtime/IoServiceManager.h>
#include <opcua/types/OperationResult.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;

namespace {

// Number (from 1) of the service that owns the context, 0 when none does.
int serviceNumberOf(const IoServiceManager& manager, const std::shared_ptr<boost::asio::io_context>& context)
{
    for (const auto& service : manager.getServices()) {
        if (service->getService() == context) {
            return service->getNumber();
        }
    }
    return 0;
}

// Voluntary context switches of every thread of this process so far: each time a
// thread went to sleep.
long sleepsOfThisProcess()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

} // namespace

TEST(IoServiceManagerTest, IdleThreadsSleepUntilWorkArrives)
{
    IoServiceManager manager(8);
    std::vector<std::shared_ptr<boost::asio::io_context>> contexts;
    contexts.reserve(8);
    for (int i = 0; i < 8; ++i) {
        contexts.push_back(manager.claimService());
    }
    // Every thread has run a handler, so each one is inside its context, now idle.
    for (auto& context : contexts) {
        std::promise<void> ran;
        boost::asio::post(*context, [&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    }
    // A thread that polled its idle context would go to sleep and wake again hundreds
    // of times in this window; a waiting one not at all.
    const long before = sleepsOfThisProcess();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(sleepsOfThisProcess() - before, 50);

    // Work that arrives after the quiet time still runs at once.
    for (auto& context : contexts) {
        std::promise<void> ran;
        boost::asio::post(*context, [&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
        manager.releaseService(context);
    }
}

TEST(IoServiceManagerTest, NumberOfServicesIsClampedToOneToEight)
{
    struct Case {
        int requested;
        std::size_t created;
    };
    for (const Case& c : {Case{-3, 1}, Case{0, 1}, Case{1, 1}, Case{5, 5}, Case{8, 8}, Case{12, 8}}) {
        IoServiceManager manager(c.requested);
        ASSERT_EQ(manager.getServices().size(), c.created) << "requested " << c.requested;
        for (std::size_t i = 0; i < c.created; ++i) {
            EXPECT_EQ(manager.getServices()[i]->getNumber(), static_cast<int>(i + 1));
        }
    }
}

TEST(IoServiceManagerTest, ClaimsGoToTheLeastUsedServiceNewestFirst)
{
    IoServiceManager manager(3);
    std::vector<int> numbers;
    numbers.reserve(6);
    for (int i = 0; i < 6; ++i) {
        numbers.push_back(serviceNumberOf(manager, manager.claimService()));
    }
    EXPECT_EQ(numbers, (std::vector<int>{3, 2, 1, 3, 2, 1}));
    for (const auto& service : manager.getServices()) {
        EXPECT_EQ(service->getNumberOfUsers(), 2);
    }
}

TEST(IoServiceManagerTest, ReleasedServiceIsPreferredByTheNextClaim)
{
    IoServiceManager manager(2);
    auto first = manager.claimService();
    auto second = manager.claimService();
    EXPECT_EQ(serviceNumberOf(manager, first), 2);
    EXPECT_EQ(serviceNumberOf(manager, second), 1);
    manager.releaseService(first);
    EXPECT_TRUE(first) << "the caller's pointer is left as it was";
    EXPECT_EQ(manager.claimService(), first);

    auto foreign = std::make_shared<boost::asio::io_context>();
    manager.releaseService(foreign);
    EXPECT_EQ(manager.getServices()[0]->getNumberOfUsers(), 1);
    EXPECT_EQ(manager.getServices()[1]->getNumberOfUsers(), 1);
}

TEST(IoServiceManagerTest, ThrowingHandlerIsReportedAndNextHandlerStillRuns)
{
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    spdlog::register_logger(std::make_shared<spdlog::logger>("app", sink));
    IoServiceManager manager(1);
    auto context = manager.claimService();

    testing::internal::CaptureStderr();
    std::promise<void> nextRan;
    boost::asio::post(*context, [] { throw std::runtime_error("handler blew up"); });
    boost::asio::post(*context, [&nextRan] { nextRan.set_value(); });
    const bool ran = nextRan.get_future().wait_for(10s) == std::future_status::ready;
    const std::string errors = testing::internal::GetCapturedStderr();
    spdlog::drop("app");

    EXPECT_TRUE(ran);
    EXPECT_EQ(errors, "Exception: handler blew up\n");
    std::vector<std::string> critical;
    for (const auto& message : sink->last_raw()) {
        if (message.level == spdlog::level::critical) {
            critical.emplace_back(message.payload.begin(), message.payload.end());
        }
    }
    ASSERT_EQ(critical.size(), 1U);
    EXPECT_EQ(critical[0].rfind(
                  "Unexpected error [handler blew up] occurred in IO Service handler at IoServiceManager.cpp/", 0),
              0U)
        << critical[0];
}

TEST(IoServiceManagerTest, LibraryExceptionFromHandlerDoesNotEndTheThread)
{
    IoServiceManager manager(1);
    auto context = manager.claimService();
    testing::internal::CaptureStderr();
    std::promise<void> nextRan;
    boost::asio::post(*context, [] { throw OperationResult(StatusCode::BadInternalError, "broken"); });
    boost::asio::post(*context, [&nextRan] { nextRan.set_value(); });
    const bool ran = nextRan.get_future().wait_for(10s) == std::future_status::ready;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_NE(errors.find("Exception: "), std::string::npos);
    EXPECT_NE(errors.find("broken"), std::string::npos);
}

TEST(IoServiceManagerTest, ShutdownReturnsWhilePendingWorkStillWaits)
{
    // A timer far in the future keeps the context busy; shutdown must stop it and
    // return rather than wait for it. Repeated to give the stop/restart race a chance.
    for (int round = 0; round < 20; ++round) {
        IoServiceManager manager(2);
        auto context = manager.claimService();
        boost::asio::steady_timer pending(*context, 1h);
        pending.async_wait([](const boost::system::error_code&) {});
        if (round % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        }
        manager.shutdown();
        EXPECT_TRUE(manager.getServices().empty());
        manager.shutdown();
        EXPECT_THROW(manager.claimService(), OperationResult);
        manager.releaseService(context);
    }
}

TEST(IoServiceManagerTest, ManagerReleasedInsideItsOwnHandlerNeitherBlocksNorCrashes)
{
    // The last owner of the manager can be a completion handler running on one of the
    // manager's own threads (a resolver or transport dropped when its work ends). That
    // thread cannot join itself; it must finish the handler and end on its own.
    for (int round = 0; round < 10; ++round) {
        auto manager = std::make_shared<IoServiceManager>(2);
        auto context = manager->claimService();
        std::promise<void> released;
        auto done = released.get_future();
        boost::asio::post(*context, [owner = std::move(manager), &released]() mutable {
            owner.reset();
            released.set_value();
        });
        manager.reset();
        context.reset();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }
}

TEST(IoServiceManagerTest, StartingThreadIsAnnouncedOnTheApplicationLogger)
{
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto app = std::make_shared<spdlog::logger>("app", sink);
    spdlog::register_logger(app);
    {
        IoServiceManager manager(2);
        manager.shutdown();
    }
    spdlog::drop("app");
    std::vector<std::string> lines;
    for (const auto& message : sink->last_raw()) {
        lines.emplace_back(message.payload.begin(), message.payload.end());
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Starting communication thread 1", "Starting communication thread 2"}));
}
