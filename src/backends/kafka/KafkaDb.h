#pragma once

#include "backends/TimeSeriesDb.h"

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class KafkaEventCb;
class KafkaDeliveryReportCb;
struct KafkaUserData;

// The time-series back end on Kafka ("Kafka" and "Confluent"). Every worker thread owns one
// producer and produces one message per buffered value; a record is completed in the local buffer
// only when its delivery report says the broker stored the message. One shared consumer reads
// history back.
class KafkaDb : public TimeSeriesDb {
public:
    // The producer state of one thread (the worker's, or a connection test's).
    struct ThreadState {
        std::shared_ptr<RdKafka::Producer> producer;
        std::shared_ptr<std::atomic<bool>> isConnectedToBroker;
        std::shared_ptr<KafkaEventCb> eventCb;
        std::shared_ptr<KafkaDeliveryReportCb> deliveryReportCb;
        DateTime lastReconnectTime;
        std::shared_ptr<std::thread> pollThread;
        std::shared_ptr<std::atomic<bool>> stopPollThread;
    };

    explicit KafkaDb(const DbSettings& settings);
    ~KafkaDb() override;

    bool Init(bool reconnecting, bool testing) override;
    bool Read(std::vector<TsdbRecord>& values, uint32_t sourceId, const DateTime& from, const DateTime& to) override;
    bool CheckConnection(bool connectIfNotConnected) override;
    bool isConnected() override;

    // Rebuilds the client property maps from the JSON options; always true.
    bool parseOptions();
    // Creates the calling thread's producer and checks the broker with a metadata request.
    bool InitProducer(bool reconnecting, bool testing);
    // Flushes and releases the calling thread's producer; records it still had in flight go back
    // to the local buffer.
    void StopProducer();

    // How long a history read waits for more after its last value, by the number of other keys met
    // on the partition.
    static uint32_t allowedQuietTime(size_t otherKeys, uint32_t consumerTimeout, uint32_t consumerInternalTimeout);

    // The JSON option names that belong to the back end and never reach the client.
    static const std::set<std::string>& kzlOptions();

    // The property maps the options gave (copies taken under the lock).
    std::map<std::string, std::string> getCommonOptions();
    std::map<std::string, std::string> getProducerOptions();
    std::map<std::string, std::string> getConsumerOptions();

    // The back end's log of repeated lines, also for the client's error events: a broker that
    // stays away raises the same few events in the producer of every worker every few seconds.
    RepeatedLineLog& clientEventLines() { return repeatedLines; }

protected:
    bool WriteBatch(Batch& batch) override;
    void Poll() override;
    void onStartProcessingThread(int threadNumber) override;
    void onExitProcessingThread() override;
    bool canDeleteBatchAfterWrite() override { return false; }
    bool incrementNumberOfWrittenValuesAfterWriteBatch() override { return false; }
    // A worker turns every value into a message of its own on its own processor; one falls behind
    // 200,000 values/s, two keep up, each with its own producer.
    int64_t defaultWorkerCount() override { return 2; }

    // Where the messages of one variable go.
    struct MessageNames {
        std::string topic;
        int32_t partition = 0;
        std::string key;
    };
    virtual MessageNames messageNames(uint32_t variableId);
    // The message payload of one buffered value.
    virtual std::string composeMessagePayload(const TEV::kzl::StorageUnit& unit, const MessageNames& names);

    // The offset of the first message of the partition with a timestamp at or after the given
    // time, or -1 when there is none. Asks the broker by time.
    virtual int64_t startOffsetFor(const std::string& topic, int32_t partition, int64_t fromMilliseconds);
    // Whether the history consumer is between reads: no assignment and its last partition paused.
    bool isConsumerIdle();

    // Delivery reports and events reach the back end through these.
    friend class KafkaDeliveryReportCb;
    friend class KafkaEventCb;

    std::string brokerListText() const;

    uint32_t consumerTimeout = 1000;
    uint32_t consumerInternalTimeout = 10;
    std::mutex readMutex;
    std::shared_ptr<RdKafka::KafkaConsumer> consumer;
    std::map<std::string, std::string> consumerOptions;
    std::map<std::string, std::string> producerOptions;
    std::map<std::string, std::string> commonOptions;
    uint32_t producerFlushTimeout = 60000;
    bool pollInSeparateThread = false;
    // The partitions the consumer holds paused between reads.
    std::vector<std::pair<std::string, int32_t>> pausedPartitions;

    // The calling thread's state for this back end; created on first use.
    ThreadState& threadState();
    // The calling thread's state, or null when it has none.
    ThreadState* findThreadState();
    void dropThreadState();

private:
    bool createConsumer(std::string& errorText);
    void pollingThreadLoop(std::shared_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<RdKafka::Producer> producer,
                           int threadNumber, std::shared_ptr<std::atomic<bool>> connectedFlag);
    // Serves events with 1 ms polls: the first waits up to firstWait ms; goes on while a call served
    // events and less than the larger of producerFlushTimeout and 1000 ms passed, or until stop is
    // set. Returns the events served.
    int pollBurst(RdKafka::Producer& producer, int firstWait, const std::atomic<bool>* stop);
    // Releases in the local buffer every record the thread's producer still had in flight.
    void releaseRecordsInFlight(KafkaDeliveryReportCb& reports);
    // Hands one message to the client, waiting in polling bursts while its queue is full.
    RdKafka::ErrorCode produceMessage(RdKafka::Producer& producer, const MessageNames& names, std::string& payload,
                                      const void* key, size_t keyLength, int64_t timestamp, KafkaUserData* userData);
    // Hands a record that was not sent back to the buffer, to be read again later.
    void releaseRecord(const std::shared_ptr<TEV::kzl::LocalbufferManager>& buffer, const TEV::kzl::DbId& id);
    // A value that can never be converted: counted as lost and completed, so that it blocks nothing.
    void giveUpValue(const TEV::kzl::StorageUnit& unit);
    bool readFromConsumer(std::vector<TsdbRecord>& values, uint32_t sourceId, const DateTime& from, const DateTime& to);
};
