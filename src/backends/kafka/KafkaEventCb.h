#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <memory>

class TimeSeriesDb;

// Follows the broker connection of one worker thread's producer: error events clear the thread's
// connection flag and become the back end's last error; the client's own log lines go to the log.
class KafkaEventCb : public RdKafka::EventCb {
public:
    KafkaEventCb() = default;
    ~KafkaEventCb() override;

    void init(std::weak_ptr<TimeSeriesDb> kafkaDb, std::shared_ptr<std::atomic<bool>> isConnectedFlag);
    void event_cb(RdKafka::Event& event) override;

private:
    std::weak_ptr<TimeSeriesDb> kafkaDb;
    std::shared_ptr<std::atomic<bool>> isConnectedFlag;
};
