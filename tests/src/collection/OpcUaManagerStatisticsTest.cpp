/*
 * Checks the status map, value counters and lock of a manager that is built but not run, so the
 * tests feed it by hand. Status calls read and write one map by server id, the value counts come
 * from lastValues, and the read rates come from totals divided by the time since their window
 * began.
 */
#include "collection/OpcUaManager.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <opcua/types/StatusCode.h>

#include <thread>

using TEV::OpcUa::ConnectionState;
using TEV::OpcUa::StatusCode;

namespace {

TEST(OpcUaManagerStatisticsTest, UnknownServerStatusIsInsertedWithIdZero)
{
    OpcUaManager manager;
    const ServerStatus status = manager.getServerStatus(42);
    EXPECT_EQ(status.id, 42u);
    EXPECT_EQ(status.result.code, StatusCode::BadInvalidState);
    EXPECT_EQ(status.state, ConnectionState::Invalid);
    EXPECT_TRUE(status.isActive);
    const auto all = manager.getServerStatuses();
    ASSERT_EQ(all.size(), 1u);
    // The returned copy carries the id asked for, 42, but the entry the getter left in the map
    // keeps id 0.
    EXPECT_EQ(all.at(42).id, 0u);

    ServerStatus off = status;
    off.isActive = false;
    off.state = ConnectionState::Disconnected;
    manager.updateServerStatus(off);
    EXPECT_FALSE(manager.getServerStatus(42).isActive);
    EXPECT_EQ(manager.getServerStatus(42).state, ConnectionState::Disconnected);
}

TEST(OpcUaManagerStatisticsTest, CollectionStatsCountUncertainAsGoodAndNewEntriesAsBad)
{
    quarvo::test::LogCapture log;
    OpcUaManager manager;
    manager.lastValues[1].dataValue.statusCode = StatusCode::Good;
    manager.lastValues[2].dataValue.statusCode = StatusCode::UncertainLastUsableValue;
    // operator[] alone creates the entry; its default status counts as bad, giving 3 = 2 + 1.
    manager.lastValues[3];
    const CollectionStats stats = manager.getCollectionStats();
    EXPECT_EQ(stats.allVariables, 3u);
    EXPECT_EQ(stats.goodVariables, 2u);
    EXPECT_EQ(stats.badVariables, 1u);
    EXPECT_EQ(CollectionStats().allVariables, 0u);
}

TEST(OpcUaManagerStatisticsTest, ReadRateWindows)
{
    OpcUaManager manager;
    EXPECT_EQ(manager.getReadValuesPerSecond(), 0u);
    manager.addReadValues(100);
    EXPECT_EQ(manager.getTotalReadValues(), 100u);
    EXPECT_EQ(manager.getTotalReadValues2(), 100u);
    // The windows start one second before their first values.
    EXPECT_GE(manager.getReadValuesPerSecond(), 50u);
    // 100 values over one second give 100; a slow run still passes until two seconds, at 50.
    EXPECT_LE(manager.getReadValuesPerSecond(), 100u);
    manager.resetStatistics();
    EXPECT_EQ(manager.getTotalReadValues2(), 0u);
    // The reset clears the second total only; the first one keeps counting.
    EXPECT_EQ(manager.getTotalReadValues(), 100u);
    manager.addReadValues(10);
    EXPECT_EQ(manager.getTotalReadValues2(), 10u);
    EXPECT_EQ(manager.getReadValuesPerSecond2(), 10u) << "under one second counts as one";
}

TEST(OpcUaManagerStatisticsTest, LockIsRecursiveAndHeldByItsCopies)
{
    OpcUaManager manager;
    auto lock = manager.getLock();
    auto copy = lock;
    lock.reset();
    EXPECT_EQ(manager.getServerStatus(1).id, 1u) << "the holder can still call the getters";
    std::atomic<bool> entered{false};
    std::thread other([&] {
        auto guard = manager.getLock();
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    // Must come before join: the other thread waits for this last copy of the lock.
    copy.reset();
    other.join();
    EXPECT_TRUE(entered.load());
}

} // namespace
