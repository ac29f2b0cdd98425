#include "TestBackend.h"

#include <gtest/gtest.h>

using quarvo::test::backendSettings;
using quarvo::test::TestBackend;

namespace {

class NoValueCountBackend : public TestBackend {
public:
    using TestBackend::TestBackend;

protected:
    bool incrementNumberOfWrittenValuesAfterWriteBatch() override { return false; }
};

TEST(TimeSeriesDbStatisticsTest, FailedWriteCountsOnlyFailures) {
    TestBackend backend(backendSettings("PostgreSQL"));
    backend.onWriteBatchComplete(false, 100, true);
    EXPECT_EQ(backend.getNumberOfFailedWrites(), 1u);
    EXPECT_EQ(backend.getNumberOfFailedWrites2(), 1u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues(), 0u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues2(), 0u);
    EXPECT_EQ(backend.getNumberOfSuccessfulWrites(), 0u);
    EXPECT_EQ(backend.getNumberOfLostValues(), 0u);
    EXPECT_EQ(backend.getNumberOfLostValues2(), 0u);
}

TEST(TimeSeriesDbStatisticsTest, ResetClearsWindowTwoAlone) {
    TestBackend backend(backendSettings("PostgreSQL"));
    backend.onWriteBatchComplete(true, 40, true);
    backend.onWriteBatchComplete(false, 40, true);
    backend.onValuesLost(3);
    const auto before = backend.getStatisticsStartTime2();
    backend.resetStatistics();
    EXPECT_GE(backend.getStatisticsStartTime2(), before);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues2(), 0u);
    EXPECT_EQ(backend.getNumberOfSuccessfulWrites2(), 0u);
    EXPECT_EQ(backend.getNumberOfFailedWrites2(), 0u);
    EXPECT_EQ(backend.getNumberOfLostValues2(), 0u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues(), 40u);
    EXPECT_EQ(backend.getNumberOfSuccessfulWrites(), 1u);
    EXPECT_EQ(backend.getNumberOfFailedWrites(), 1u);
    EXPECT_EQ(backend.getNumberOfLostValues(), 3u);
}

TEST(TimeSeriesDbStatisticsTest, AverageInTheFirstSecondIsTheTotal) {
    TestBackend backend(backendSettings("PostgreSQL"));
    backend.onWriteBatchComplete(true, 250, true);
    // Both windows started with the back end, well within a second on any machine that got here.
    if (TEV::OpcUa::DateTime::diffInSeconds(backend.getStatisticsStartTime(), TEV::OpcUa::DateTime(true)) == 0) {
        EXPECT_EQ(backend.getAverateWrittenValuesPerSecond(), 250u);
        EXPECT_EQ(backend.getAverateWrittenValuesPerSecond2(), 250u);
    }
}

TEST(TimeSeriesDbStatisticsTest, ValuesCountedOnConfirmationWhenTheSubclassSaysSo) {
    NoValueCountBackend backend(backendSettings("Kafka"));
    backend.onWriteBatchComplete(true, 10, true);
    EXPECT_EQ(backend.getNumberOfSuccessfulWrites(), 1u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues(), 0u);
    backend.onWriteRecordComplete(true, 1);
    backend.onWriteRecordComplete(false, 5);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues(), 1u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues2(), 1u);
}

} // namespace
