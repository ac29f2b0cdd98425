#pragma once

#include "backends/kafka/KafkaDb.h"
#include "peers/KafkaMockCluster.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quarvo::test {

// The time the Kafka tests write their messages at: 2024-05-01 10:00:00 UTC, in milliseconds.
inline constexpr int64_t baseTime = 1714557600000;

// The Kafka back end as the tests drive it: names by variable id come from the test, the start of
// a history read can come from the messages the test produced (the mock cluster answers a lookup
// by time with -1), and the test thread may act as a worker.
class KafkaTestBackend : public KafkaDb {
public:
    explicit KafkaTestBackend(const DbSettings& settings) : KafkaDb(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }

    // The window of the summary of repeated lines, a minute in the program.
    void setRepeatWindow(std::chrono::milliseconds window) { repeatedLines.setWindow(window); }

    void name(uint32_t variableId, const std::string& topic, int32_t partition, const std::string& key)
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        mapClientHandleToTopicName[variableId] = topic;
        mapClientHandleToPartition[variableId] = partition;
        mapClientHandleToKeyName[variableId] = key;
    }

    // (offset, timestamp in ms) of every message of the partition, in offset order; when set, a read
    // starts at the first whose timestamp is at or after its start.
    void useScannedOffsets(std::vector<std::pair<int64_t, int64_t>> messages)
    {
        std::lock_guard<std::mutex> lock(offsetsMutex);
        scanned = std::move(messages);
        useScan = true;
    }

    int64_t startOffsetFor(const std::string& topic, int32_t partition, int64_t fromMilliseconds) override
    {
        {
            std::lock_guard<std::mutex> lock(offsetsMutex);
            if (useScan) {
                for (const auto& [offset, time] : scanned) {
                    if (time >= fromMilliseconds) {
                        return offset;
                    }
                }
                return -1;
            }
        }
        return KafkaDb::startOffsetFor(topic, partition, fromMilliseconds);
    }

    using KafkaDb::consumerInternalTimeout;
    using KafkaDb::consumerTimeout;
    using KafkaDb::findThreadState;
    using KafkaDb::isConsumerIdle;
    using KafkaDb::onExitProcessingThread;
    using KafkaDb::onStartProcessingThread;
    using KafkaDb::Poll;
    using KafkaDb::pollInSeparateThread;
    using KafkaDb::producerFlushTimeout;
    using KafkaDb::WriteBatch;
    using TimeSeriesDb::lastConnectionState;
    using TimeSeriesDb::settings;
    using TimeSeriesDb::StartQueueProcessing;
    using TimeSeriesDb::stopFlag;
    using TimeSeriesDb::StopThreads;

    bool threadConnected()
    {
        auto* state = findThreadState();
        return state && state->isConnectedToBroker && state->isConnectedToBroker->load();
    }

    // The batch the test fills and WriteBatch() writes, as a worker hands over the batch it read.
    std::shared_ptr<Batch>& testBatch() { return batch; }
    bool WriteBatch()
    {
        if (!batch) {
            batch = std::make_shared<Batch>();
        }
        return KafkaDb::WriteBatch(*batch);
    }

private:
    std::shared_ptr<Batch> batch;
    std::mutex offsetsMutex;
    bool useScan = false;
    std::vector<std::pair<int64_t, int64_t>> scanned;
};

inline DbSettings kafkaSettings(const KafkaMockCluster& cluster, const std::string& options = "{}")
{
    DbSettings settings;
    settings.type = "Kafka";
    settings.host = cluster.host();
    settings.port = cluster.port();
    settings.json = options;
    settings.userName.clear();
    settings.connectionWaitTimeInSeconds = 2;
    return settings;
}

} // namespace quarvo::test
