/*
 * Counts written, lost and failed work and remembers since when writes have been failing. The
 * counters exist twice, one set running on and one restarted by resetStatistics, in an object that
 * successive back ends can share. Thread-local values carry details of the current batch between a
 * back end's write and the worker that called it, so they have meaning only on that worker's
 * thread.
 */
#include "backends/TimeSeriesDb.h"

namespace {

uint64_t perSecond(uint64_t values, const TEV::OpcUa::DateTime& since)
{
    uint64_t seconds = TEV::OpcUa::DateTime::diffInSeconds(since, TEV::OpcUa::DateTime(true));
    // A clock set back gives a huge unsigned count; treat it like less than a second.
    if (seconds == 0 || seconds > (uint64_t(1) << 62)) {
        seconds = 1;
    }
    return values / seconds;
}

} // namespace

void TimeSeriesDb::onWriteBatchComplete(bool isSuccessfull, uint64_t numberOfWrittenValues_, bool incrmentBatchCounter)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    if (isSuccessfull) {
        firstFailedWriteStart.reset();
    } else if (!firstFailedWriteStart) {
        // Failure is dated from the start of the write, not its end: a write begun at second 10
        // that times out at second 40 counts as failing since second 10. A default time point
        // means that this thread has recorded no start. Later failures keep the first date.
        const auto started = currentWriteStart();
        firstFailedWriteStart =
            started == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : started;
    }
    if (isSuccessfull) {
        // The count can be 0 on success: when the deletion is left to the read-ahead, the worker
        // counts the values later through countWrittenValues.
        if (incrementNumberOfWrittenValuesAfterWriteBatch()) {
            statistics->writtenValues += numberOfWrittenValues_;
            statistics->writtenValues2 += numberOfWrittenValues_;
        }
        if (incrmentBatchCounter) {
            ++statistics->successfulWrites;
            ++statistics->successfulWrites2;
        }
    } else if (incrmentBatchCounter) {
        ++statistics->failedWrites;
        ++statistics->failedWrites2;
    }
}

void TimeSeriesDb::countWrittenValues(uint64_t values)
{
    if (values == 0 || !incrementNumberOfWrittenValuesAfterWriteBatch()) {
        return;
    }
    statistics->writtenValues += values;
    statistics->writtenValues2 += values;
}

// Reports single records and leaves the batch counters alone. Unlike the batch path it does not
// ask incrementNumberOfWrittenValuesAfterWriteBatch, so a back end that counts here needs false
// from that method to avoid counting twice.
void TimeSeriesDb::onWriteRecordComplete(bool isSuccessfull, uint64_t numberOfWrittenValues_)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    if (!isSuccessfull) {
        if (!firstFailedWriteStart) {
            firstFailedWriteStart = std::chrono::steady_clock::now();
        }
        return;
    }
    firstFailedWriteStart.reset();
    statistics->writtenValues += numberOfWrittenValues_;
    statistics->writtenValues2 += numberOfWrittenValues_;
}

// The worker sets this to 0 before each WriteBatch and subtracts it afterwards: 100 values with 3
// lost count as 97 written.
uint64_t& TimeSeriesDb::lostInCurrentBatch()
{
    thread_local uint64_t lost = 0;
    return lost;
}

bool& TimeSeriesDb::currentBatchTimedOut()
{
    thread_local bool timedOut = false;
    return timedOut;
}

std::chrono::steady_clock::time_point& TimeSeriesDb::currentWriteStart()
{
    thread_local std::chrono::steady_clock::time_point started;
    return started;
}

// Empty while no failure has been noted since the last success. The copy is made under the lock.
std::optional<std::chrono::steady_clock::time_point> TimeSeriesDb::writesFailingSince()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return firstFailedWriteStart;
}

void TimeSeriesDb::onValuesLost(uint64_t numberOfLostValues_)
{
    statistics->lostValues += numberOfLostValues_;
    statistics->lostValues2 += numberOfLostValues_;
    // Must run on the thread that writes the batch; from another thread the totals rise, but the
    // worker's own count is not reduced.
    lostInCurrentBatch() += numberOfLostValues_;
}

bool TimeSeriesDb::incrementNumberOfWrittenValuesAfterWriteBatch() { return true; }

uint64_t TimeSeriesDb::getTotalNumberOfWrittenValues() { return statistics->writtenValues; }

uint64_t TimeSeriesDb::getTotalNumberOfWrittenValues2() { return statistics->writtenValues2; }

uint64_t TimeSeriesDb::getAverateWrittenValuesPerSecond()
{
    return perSecond(statistics->writtenValues, getStatisticsStartTime());
}

uint64_t TimeSeriesDb::getAverateWrittenValuesPerSecond2()
{
    return perSecond(statistics->writtenValues2, getStatisticsStartTime2());
}

TEV::OpcUa::DateTime TimeSeriesDb::getStatisticsStartTime()
{
    std::lock_guard<std::mutex> lock(statistics->mutex);
    return statistics->startTime;
}

TEV::OpcUa::DateTime TimeSeriesDb::getStatisticsStartTime2()
{
    // The start time is not atomic: read it under the lock the reset takes.
    std::lock_guard<std::mutex> lock(statistics->mutex);
    return statistics->startTime2;
}

// Restarts only the second set; the totals since the first start time stay.
void TimeSeriesDb::resetStatistics()
{
    std::lock_guard<std::mutex> lock(statistics->mutex);
    statistics->startTime2.now();
    statistics->writtenValues2 = 0;
    statistics->successfulWrites2 = 0;
    statistics->failedWrites2 = 0;
    statistics->lostValues2 = 0;
}

// Shares the object instead of copying it, so both back ends count into the same totals from then
// on.
void TimeSeriesDb::continueStatisticsOf(const TimeSeriesDb& previous) { statistics = previous.statistics; }
