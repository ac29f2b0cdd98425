/*
 * Checks the counters a back end keeps about its writes, and the error text it shows. The tests
 * call the completion callbacks directly, so no worker runs and the expected numbers are exact.
 * The counters exist twice, the second set with a 2 at the end of the getter's name; both count
 * the same events, but resetStatistics clears the second set alone.
 */
#include "support/TestBackend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quarvo::test::backendSettings;
using quarvo::test::TestBackend;

namespace {

// Stands for a back end whose values count when each record is confirmed, not when the batch is
// handed over.
class NoValueCountBackend : public TestBackend {
public:
    using TestBackend::TestBackend;

protected:
    // With false, a completed batch still counts as a successful write but adds no values to the
    // total.
    bool incrementNumberOfWrittenValuesAfterWriteBatch() override { return false; }
};

// The 100 values of the failed batch are neither written nor lost: the batch adds one failure and
// nothing else.
TEST(TimeSeriesDbStatisticsTest, FailedWriteCountsOnlyFailures)
{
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

TEST(TimeSeriesDbStatisticsTest, ResetClearsWindowTwoAlone)
{
    TestBackend backend(backendSettings("PostgreSQL"));
    // Gives each counter a value other than zero: 40 values, one success, one failure and three
    // lost. Only then does the reset show which set it clears.
    backend.onWriteBatchComplete(true, 40, true);
    backend.onWriteBatchComplete(false, 40, true);
    backend.onValuesLost(3);
    const auto before = backend.getStatisticsStartTime2();
    backend.resetStatistics();
    // Not strictly greater, because the clock may not have moved between the two readings.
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

TEST(TimeSeriesDbStatisticsTest, AverageInTheFirstSecondIsTheTotal)
{
    TestBackend backend(backendSettings("PostgreSQL"));
    backend.onWriteBatchComplete(true, 250, true);
    // Both windows started with the back end, well within a second on any machine that got here.
    if (TEV::OpcUa::DateTime::diffInSeconds(backend.getStatisticsStartTime(), TEV::OpcUa::DateTime(true)) == 0) {
        EXPECT_EQ(backend.getAverateWrittenValuesPerSecond(), 250u);
        EXPECT_EQ(backend.getAverateWrittenValuesPerSecond2(), 250u);
    }
}

TEST(TimeSeriesDbStatisticsTest, ValuesCountedOnConfirmationWhenTheSubclassSaysSo)
{
    NoValueCountBackend backend(backendSettings("Kafka"));
    backend.onWriteBatchComplete(true, 10, true);
    EXPECT_EQ(backend.getNumberOfSuccessfulWrites(), 1u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues(), 0u);
    // The successful record adds its 1 and the failed one adds nothing of its 5, so both totals
    // end at 1.
    backend.onWriteRecordComplete(true, 1);
    backend.onWriteRecordComplete(false, 5);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues(), 1u);
    EXPECT_EQ(backend.getTotalNumberOfWrittenValues2(), 1u);
}

TEST(TimeSeriesDbStatisticsTest, StatusTextsCarryNoSourceLocations)
{
    struct Case {
        std::string error;
        std::string shown;
    };
    // The location is cut out of the text wherever it stands: at the end, before ", packet
    // content", or inside brackets whose closing one must stay. "at localhost:5432" also has the
    // form of a name and a number, but it is an address and is kept.
    const std::vector<Case> cases = {
        {"Failed to write data to InfluxDb, error: [boom] at InfluxDbManagerWrite.cpp:163",
         "Failed to write data to InfluxDb, error: [boom]"},
        {"Failed to write 3 data values to InfluxDb, error: [400:Bad Request] at line InfluxDbManagerWrite.cpp:136, "
         "packet content: x",
         "Failed to write 3 data values to InfluxDb, error: [400:Bad Request], packet content: x"},
        {"connect 127.0.0.1:8086: Connection refused [system:111 at "
         "/usr/include/boost/asio/detail/reactive_socket_service.hpp:587:33 in function 'boost::system::error_code "
         "connect(int)']",
         "connect 127.0.0.1:8086: Connection refused [system:111]"},
        // Nothing that only looks alike is cut.
        {"Failed to connect to the TSDB data base [PostgreSQL] at localhost:5432",
         "Failed to connect to the TSDB data base [PostgreSQL] at localhost:5432"},
        {"", ""},
    };
    // One back end serves all rows, so each new error must fully replace the one before, down to
    // the empty text in the last row.
    TestBackend backend(backendSettings("PostgreSQL"));
    for (const auto& c : cases) {
        backend.setLastError(c.error);
        EXPECT_EQ(backend.getLastError(), c.shown);
    }
}

} // namespace
