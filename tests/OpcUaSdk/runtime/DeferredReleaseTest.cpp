#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/ReleaseInProgress.h>

#include "ThreadStartRefusal.h"

#include <support/LogCapture.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::LogCapture;
using quarvo::test::threadStartsLeft;

// Every thread of this test program starts here, std::thread's among them.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept
{
    if (threadStartsLeft == 0) {
        return EAGAIN;
    }
    if (threadStartsLeft > 0) {
        --threadStartsLeft;
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym hands out functions as void*
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attributes, start, argument);
}

namespace {

// Runs finishReleases on a thread of its own, so that a wait that never ends fails the test
// instead of hanging it.
bool finishReleasesWithin(std::chrono::seconds limit)
{
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    std::thread([finished] {
        Utils::finishReleases();
        finished->set_value();
    }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

// Hands over a release that counts itself while no thread can be started for it.
void handOverWithoutThreads(std::atomic<int>& released)
{
    threadStartsLeft = 0;
    Utils::releaseElsewhere([&released] { ++released; }, "the first object");
    threadStartsLeft = -1;
}

} // namespace

TEST(DeferredReleaseTest, AReleaseWhoseThreadCannotStartRunsInFinishReleases)
{
    LogCapture log;
    std::atomic<int> released{0};
    handOverWithoutThreads(released);
    EXPECT_EQ(Utils::pendingReleases(), std::vector<std::string>{"the first object"});

    ASSERT_TRUE(finishReleasesWithin(std::chrono::seconds(10)));
    EXPECT_EQ(released.load(), 1);
    EXPECT_TRUE(Utils::pendingReleases().empty());
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("Could not start the releasing thread for the first object"), std::string::npos)
        << errors[0];
}

TEST(DeferredReleaseTest, TheNextHandOverStartsTheThreadForEveryReleaseLeftQueued)
{
    LogCapture log;
    std::atomic<int> released{0};
    handOverWithoutThreads(released);
    std::promise<void> secondRan;
    Utils::releaseElsewhere(
        [&released, &secondRan] {
            ++released;
            secondRan.set_value();
        },
        "the second object");
    ASSERT_EQ(secondRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(released.load(), 2);
    ASSERT_TRUE(finishReleasesWithin(std::chrono::seconds(10)));
}

// An object that stops its threads on the thread that drops it is named among the pending releases
// while it does, after the queued ones, for the report of a stop that hangs.
TEST(DeferredReleaseTest, AReleaseOnItsOwnThreadIsNamedWhileItRuns)
{
    LogCapture log;
    std::atomic<int> released{0};
    handOverWithoutThreads(released);
    {
        const Utils::ReleaseInProgress backEnd("the back end's workers");
        EXPECT_EQ(Utils::pendingReleases(),
                  (std::vector<std::string>{"the first object", "the back end's workers (being released)"}));
    }
    EXPECT_EQ(Utils::pendingReleases(), std::vector<std::string>{"the first object"});
    ASSERT_TRUE(finishReleasesWithin(std::chrono::seconds(10)));
    EXPECT_TRUE(Utils::pendingReleases().empty());
}
