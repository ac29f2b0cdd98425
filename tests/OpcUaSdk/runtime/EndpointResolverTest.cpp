/*
 * Checks how the host name of an endpoint URL is looked up, both through the asynchronous resolver
 * and through a blocking helper. A resolver test passes in a callback made by Outcomes and keeps
 * the returned future, then compares what arrives on the two ways. The scenarios are success,
 * timeout, release of a resolver that is still busy, and a resolver that no shared_ptr owns. Each
 * of them expects exactly one callback.
 */
#include <opcua/runtime/IpAddressResolver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using TEV::OpcUa::IpAddressResolver;
using TEV::OpcUa::ResolveResultType;
using TEV::OpcUa::StatusCode;
using Clock = std::chrono::steady_clock;

// A name under the reserved ".invalid" domain never resolves.
const std::string unknownHostUrl = "opc.tcp://no-such-host.invalid:4840";

// Collects the outcomes a resolver hands to its callback.
struct Outcomes {
    std::mutex mutex;
    std::vector<ResolveResultType> records;
    std::promise<Clock::time_point> first;
    std::atomic<int> calls{0};

    // The lambda captures this, so the Outcomes object has to stay alive for as long as the
    // callback can still be called.
    IpAddressResolver::Callback callback()
    {
        return [this](const ResolveResultType& record) {
            std::lock_guard lock(mutex);
            records.push_back(record);
            // A promise accepts one value and throws on a second, so only the first call sets it.
            // A surplus call still raises the counter and then fails the test's check for 1.
            if (++calls == 1) {
                first.set_value(Clock::now());
            }
        };
    }
};

TEST(EndpointResolverTest, ResolvesLocalhost)
{
    auto resolver = std::make_shared<IpAddressResolver>();
    Outcomes outcomes;
    auto future = resolver->resolve("connection 1", "opc.tcp://localhost:4840/ua", 5000, outcomes.callback());
    // Stops the test here when nothing arrives, because get() below would block without a limit.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    const ResolveResultType& record = future.get();
    EXPECT_EQ(record.result.code, StatusCode::Good);
    EXPECT_TRUE(record.result.text.text.empty());
    EXPECT_TRUE(record.isResolved);
    EXPECT_EQ(record.hostName, "localhost");
    EXPECT_EQ(record.port, 4840u);
    EXPECT_EQ(record.name, "connection 1");
    EXPECT_NE(std::find(record.ip4Addresses.begin(), record.ip4Addresses.end(), "127.0.0.1"),
              record.ip4Addresses.end());
    EXPECT_LE(record.executionTimeInMs, 5000u);

    // Asserted before front(), which is undefined on an empty vector. It also requires the
    // callback to have run by the time the future is ready.
    ASSERT_EQ(outcomes.calls, 1);
    EXPECT_EQ(outcomes.records.front().ip4Addresses, record.ip4Addresses);

    // A second call returns the first call's future and never calls its callback.
    bool secondCalled = false;
    auto again = resolver->resolve("other", "opc.tcp://127.0.0.2:4840", 10,
                                   [&secondCalled](const ResolveResultType&) { secondCalled = true; });
    EXPECT_EQ(again.get().hostName, "localhost");
    resolver.reset();
    EXPECT_FALSE(secondCalled);
    EXPECT_EQ(outcomes.calls, 1);
}

TEST(EndpointResolverTest, UnknownNameTimesOut)
{
    constexpr uint32_t timeoutMs = 1000;
    auto resolver = std::make_shared<IpAddressResolver>();
    Outcomes outcomes;
    auto firstCall = outcomes.first.get_future();
    const auto start = Clock::now();
    auto future = resolver->resolve("connection 2", unknownHostUrl, timeoutMs, outcomes.callback());
    ASSERT_EQ(firstCall.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The callback stored its own time, so a late wake-up of this thread does not count. With a
    // timeout of 1000 ms the callback has to come at 1000 ms or later and before 2000 ms.
    const auto elapsed = firstCall.get() - start;

    EXPECT_GE(elapsed, std::chrono::milliseconds(timeoutMs));
    EXPECT_LT(elapsed, std::chrono::milliseconds(timeoutMs + 1000));

    const ResolveResultType& record = future.get();
    EXPECT_EQ(record.result.code, StatusCode::BadTimeout);
    // The time in the text is built from the record's own field, so the message and
    // executionTimeInMs must agree whatever was measured.
    EXPECT_EQ(record.result.text.text,
              "IpAddressResolver connection 2: Failed to resolve host name in the endpoint URL " + unknownHostUrl +
                  " within " + std::to_string(record.executionTimeInMs) + " ms. Timeout is 1000 ms.");
    EXPECT_GE(record.executionTimeInMs, timeoutMs);
    EXPECT_FALSE(record.isResolved);
    EXPECT_TRUE(record.ip4Addresses.empty());
    EXPECT_EQ(outcomes.calls, 1);
}

TEST(EndpointResolverTest, ReleasingAPendingResolverReportsObjectDeleted)
{
    auto resolver = std::make_shared<IpAddressResolver>();
    Outcomes outcomes;
    auto future = resolver->resolve("connection 3", unknownHostUrl, 60000, outcomes.callback());
    // The wait has to run out, which proves that the lookup is still pending when the resolver is
    // released.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    const auto start = Clock::now();
    resolver.reset();
    // A wait of zero seconds accepts no delay: the result must be set before reset() returns. The
    // clock started before reset(), so the next check limits the release itself to 5 seconds, far
    // below the 60-second timeout.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    const ResolveResultType& record = future.get();
    EXPECT_EQ(record.result.code, StatusCode::BadObjectDeleted);
    EXPECT_EQ(record.result.text.text,
              "Failed to resolve host name in the endpoint URL [" + unknownHostUrl + "], resolver object is deleted.");
    EXPECT_EQ(outcomes.calls, 1);
}

TEST(EndpointResolverTest, ResolverWithoutSharedOwnerFailsAtOnce)
{
    // A stack object has no shared_ptr owner. The error is expected through the future and the
    // callback before resolve() returns, even though localhost could be resolved.
    IpAddressResolver resolver;
    Outcomes outcomes;
    auto future = resolver.resolve("connection 4", "opc.tcp://localhost:4840", 1000, outcomes.callback());
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get().result.code, StatusCode::BadUnexpectedError);
    EXPECT_EQ(outcomes.calls, 1);
}

TEST(EndpointResolverTest, BlockingCheck)
{
    EXPECT_TRUE(TEV::OpcUa::Utils::hostNameCanBeResolved("opc.tcp://localhost:4840", 5000));

    const auto start = Clock::now();
    EXPECT_FALSE(TEV::OpcUa::Utils::hostNameCanBeResolved(unknownHostUrl, 300));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300 + 2000));
}

} // namespace
