#include <opcua/runtime/ThreadPool.h>

#include <support/LogCapture.h>
#include <support/ProcessCpuTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::LogCapture;
using quarvo::test::processCpuSeconds;

namespace {
// While set, allocations of this size or more made by this thread fail: a worker's queue growing
// beyond its first 64 tasks asks for one.
thread_local bool failLargeAllocations = false;
constexpr std::size_t largeAllocation = 4096;

void* allocate(std::size_t size)
{
    if (failLargeAllocations && size >= largeAllocation) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
} // namespace

// The replaceable allocation functions of this test program; every form that pairs with free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*unused*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*unused*/) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t& /*unused*/) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t& /*unused*/) noexcept { std::free(memory); }

TEST(ThreadPoolMemoryTest, ATaskRefusedForWantOfMemoryLeavesNoWorkerLookingForIt)
{
    LogCapture quiet;
    ThreadPool pool(2);
    // Both workers wait, so that the tasks queued next stay in the submitter's queue and fill it.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::vector<std::future<void>> waiting;
    std::vector<std::promise<void>> started(2);
    for (auto& start : started) {
        waiting.push_back(pool.enqueue([&start, opened] {
            start.set_value();
            opened.wait();
        }));
        ASSERT_EQ(start.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    std::vector<std::future<void>> queued;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        failLargeAllocations = true;
        try {
            queued.push_back(pool.enqueue([] {}));
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        failLargeAllocations = false;
    }
    ASSERT_TRUE(refused) << "the queue grew without a large allocation";
    open.set_value();
    for (auto& task : queued) {
        ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // Every queued task has run: a worker still awake looks for one that is not there.
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(processCpuSeconds() - before, 0.1);
    EXPECT_EQ(pool.enqueue([] { return 5; }).get(), 5);
}
