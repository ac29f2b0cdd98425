#pragma once

#include "backends/TimeSeriesDb.h"
#include "buffer/LocalbufferManager.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace quarvo::test {

// True once the back end's workers have emptied the buffer within `limit`; a back end that a failed
// write left unconnected is connected again, as the program does.
inline bool drainsLikeTheProgram(TimeSeriesDb& backend, TEV::kzl::LocalbufferManager& buffer,
                                 std::chrono::seconds limit)
{
    return waitUntil(
        [&] {
            if (!backend.isConnected()) {
                backend.Init(true, false);
            }
            return buffer.getStats().numberOfRecords == 0;
        },
        limit);
}

// A back end whose batch writes the test decides; everything else is the base's.
class TestBackend : public TimeSeriesDb {
public:
    explicit TestBackend(const DbSettings& settings) : TimeSeriesDb(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
    ~TestBackend() override { StopQueueProcessing(); }

    bool Init(bool reconnecting, bool testing) override
    {
        if (!TimeSeriesDb::Init(reconnecting, testing)) {
            return false;
        }
        initialized = true;
        lastConnectionState = ConnectionState::Connected;
        return true;
    }

    bool Read(std::vector<TsdbRecord>&, uint32_t, const DateTime&, const DateTime&) override { return false; }

    // Test controls.
    std::atomic<bool> writeSucceeds{true};
    std::atomic<bool> deleteAfterWrite{true};
    std::atomic<bool> throwInWrite{false};
    std::atomic<uint32_t> refuseHandle{0};
    std::atomic<uint64_t> writeCalls{0};
    std::atomic<int> connectionChecks{0};
    // Each pass of a worker ends with a poll of the back end.
    std::atomic<uint64_t> polls{0};
    // The write call (counted from 1) that fails, once; 0: none.
    std::atomic<uint64_t> failingCall{0};

    // The buffer's record count at the start of every write call, in order.
    std::vector<int64_t> recordsAtWrites()
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        return recordsAtWrite;
    }

    // At the start of every write call: the values counted stored plus the records in the buffer.
    std::vector<uint64_t> storedAndBufferedAtWrites()
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        return storedAndBufferedAtWrite;
    }

    // Keys of every unit in batches that WriteBatch accepted, by client handle order of arrival.
    std::vector<TEV::kzl::DbId> writtenKeys()
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        return written;
    }
    // The size of every batch that WriteBatch accepted, in order.
    std::vector<size_t> batchSizes()
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        return sizes;
    }
    std::set<std::thread::id> writerThreads()
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        return threads;
    }

    using TimeSeriesDb::completeReadRecord;
    using TimeSeriesDb::measurementMode;
    using TimeSeriesDb::onValuesLost;
    using TimeSeriesDb::onWriteBatchComplete;
    using TimeSeriesDb::onWriteRecordComplete;
    using TimeSeriesDb::processCompletedRecordsQueue;
    using TimeSeriesDb::StartQueueProcessing;
    using TimeSeriesDb::StopThreads;

    size_t runningThreads()
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        return queueProcessingThreads.size();
    }
    int32_t threadCount() const { return numberOfThreads; }

    bool CheckConnection(bool) override
    {
        ++connectionChecks;
        return isConnected();
    }

    void Poll() override
    {
        ++polls;
        TimeSeriesDb::Poll();
    }

protected:
    bool AddToBatch(const TEV::kzl::StorageUnit& unit) override
    {
        return refuseHandle == 0 || unit.data.clientHandle != refuseHandle;
    }
    bool WriteBatch(Batch& batch) override
    {
        const uint64_t call = ++writeCalls;
        if (const auto buffer = localBuffer.lock()) {
            std::lock_guard<std::mutex> lock(keysMutex);
            recordsAtWrite.push_back(buffer->getStats().numberOfRecords);
            // The figures of the status: values counted stored and values still in the buffer.
            storedAndBufferedAtWrite.push_back(getTotalNumberOfWrittenValues() +
                                               static_cast<uint64_t>(buffer->getStats().numberOfRecords));
        }
        if (call == failingCall) {
            return false;
        }
        if (throwInWrite) {
            throw std::runtime_error("write exploded");
        }
        if (!writeSucceeds) {
            return false;
        }
        std::lock_guard<std::mutex> lock(keysMutex);
        threads.insert(std::this_thread::get_id());
        sizes.push_back(batch.size());
        for (const auto& unit : batch) {
            written.push_back(unit.id);
        }
        return true;
    }
    bool canDeleteBatchAfterWrite() override { return deleteAfterWrite; }

private:
    std::mutex keysMutex;
    std::vector<TEV::kzl::DbId> written;
    std::vector<size_t> sizes;
    std::vector<int64_t> recordsAtWrite;
    std::vector<uint64_t> storedAndBufferedAtWrite;
    std::set<std::thread::id> threads;
};

// Exposes the parsed options of the base.
class OptionsBackend : public TestBackend {
public:
    using TestBackend::TestBackend;
    using TimeSeriesDb::allowNegativeUnixEpochTime;
    using TimeSeriesDb::canDeleteBatchAfterWrite;
    using TimeSeriesDb::clearCache;
    using TimeSeriesDb::decimalFormatSpecifier;
    using TimeSeriesDb::defaultTagName;
    using TimeSeriesDb::defaultVariableTag;
    using TimeSeriesDb::keyNameTemplate;
    using TimeSeriesDb::mapServers;
    using TimeSeriesDb::mapVariables;
    using TimeSeriesDb::opcTimeToMillisecondsSinceUnixEpoch;
    using TimeSeriesDb::precision;
    using TimeSeriesDb::ptHasServerName;
    using TimeSeriesDb::ptHasVariableName;
    using TimeSeriesDb::ptHasVariableTag;
    using TimeSeriesDb::reconnectInterval;
    using TimeSeriesDb::storeJsonValuesInColumn;
    using TimeSeriesDb::templateKeyField;
    using TimeSeriesDb::templateTimestampField;
    using TimeSeriesDb::templateValueField;
    using TimeSeriesDb::timeFormatSeparateMicroseconds;
    using TimeSeriesDb::timestampFormat;
    using TimeSeriesDb::timestampPostfix;
    using TimeSeriesDb::timestampPrecision;
    using TimeSeriesDb::timestampSeparator;
    using TimeSeriesDb::topicPrefix;
    using TimeSeriesDb::useKeyInMessages;
    using TimeSeriesDb::writeVariableDataType;
    // The base class's own answer, past TestBackend's override: what a back end without one gets.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call)
    bool baseCanDelete() { return TimeSeriesDb::canDeleteBatchAfterWrite(); }
};

inline DbSettings backendSettings(const std::string& type, const std::string& options = "{}")
{
    DbSettings settings;
    settings.type = type;
    settings.json = options;
    return settings;
}

} // namespace quarvo::test
