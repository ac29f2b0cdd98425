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
        const auto started = currentWriteStart();
        firstFailedWriteStart =
            started == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : started;
    }
    if (isSuccessfull) {
        if (incrementNumberOfWrittenValuesAfterWriteBatch()) {
            numberOfValuesWrittenSinceStart += numberOfWrittenValues_;
            numberOfValuesWrittenSinceStart2 += numberOfWrittenValues_;
        }
        if (incrmentBatchCounter) {
            ++numberOfSuccessfulWrites;
            ++numberOfSuccessfulWrites2;
        }
    } else if (incrmentBatchCounter) {
        ++numberOfFailedWrites;
        ++numberOfFailedWrites2;
    }
}

void TimeSeriesDb::countWrittenValues(uint64_t values)
{
    if (values == 0 || !incrementNumberOfWrittenValuesAfterWriteBatch()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    numberOfValuesWrittenSinceStart += values;
    numberOfValuesWrittenSinceStart2 += values;
}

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
    numberOfValuesWrittenSinceStart += numberOfWrittenValues_;
    numberOfValuesWrittenSinceStart2 += numberOfWrittenValues_;
}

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

std::optional<std::chrono::steady_clock::time_point> TimeSeriesDb::writesFailingSince()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return firstFailedWriteStart;
}

void TimeSeriesDb::onValuesLost(uint64_t numberOfLostValues_)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    numberOfLostValues += numberOfLostValues_;
    numberOfLostValues2 += numberOfLostValues_;
    lostInCurrentBatch() += numberOfLostValues_;
}

bool TimeSeriesDb::incrementNumberOfWrittenValuesAfterWriteBatch() { return true; }

uint64_t TimeSeriesDb::getTotalNumberOfWrittenValues()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return numberOfValuesWrittenSinceStart;
}

uint64_t TimeSeriesDb::getTotalNumberOfWrittenValues2() { return numberOfValuesWrittenSinceStart2; }

uint64_t TimeSeriesDb::getAverateWrittenValuesPerSecond()
{
    return perSecond(numberOfValuesWrittenSinceStart, getStatisticsStartTime());
}

uint64_t TimeSeriesDb::getAverateWrittenValuesPerSecond2()
{
    return perSecond(numberOfValuesWrittenSinceStart2, getStatisticsStartTime2());
}

TEV::OpcUa::DateTime TimeSeriesDb::getStatisticsStartTime()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return startTime;
}

TEV::OpcUa::DateTime TimeSeriesDb::getStatisticsStartTime2()
{
    // The start time is not atomic: read it under the lock the reset takes.
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return startTime2;
}

void TimeSeriesDb::resetStatistics()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    startTime2.now();
    numberOfValuesWrittenSinceStart2 = 0;
    numberOfSuccessfulWrites2 = 0;
    numberOfFailedWrites2 = 0;
    numberOfLostValues2 = 0;
}
