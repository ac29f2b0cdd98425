#pragma once

#include "backends/kafka/KafkaUserData.h"

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

class TimeSeriesDb;

// Completes a record when the broker stored its message, releases it back to the local buffer
// otherwise. One per worker thread; it also knows the messages of that thread still in flight, so
// that a stopping producer can return exactly its own records.
class KafkaDeliveryReportCb : public RdKafka::DeliveryReportCb {
public:
    void init(std::weak_ptr<TimeSeriesDb> kafkaDb, std::shared_ptr<std::atomic<bool>> isConnectedFlag);
    void dr_cb(RdKafka::Message& message) override;

    // Bookkeeping of the messages handed to the client and not yet reported.
    void addInFlight(KafkaUserData* userData);
    void removeInFlight(KafkaUserData* userData);
    // Hands over (and forgets) every message still in flight.
    std::vector<KafkaUserData*> takeInFlight();
    size_t inFlightCount();

private:
    std::weak_ptr<TimeSeriesDb> kafkaDb;
    std::shared_ptr<std::atomic<bool>> isConnectedFlag;
    std::mutex inFlightMutex;
    std::unordered_set<KafkaUserData*> inFlight;
};
