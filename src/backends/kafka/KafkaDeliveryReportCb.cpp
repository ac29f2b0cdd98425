/*
 * Settles each produced message once its outcome is known, through the KafkaUserData pointer that
 * travels with it. Membership in inFlight decides ownership: whoever takes a pointer out of the
 * set, be it dr_cb, the producing code or the caller of takeInFlight, settles the record and frees
 * the object. The mutex makes that happen once even when a report and a stopping producer meet.
 * init has to come before the first report, because dr_cb does nothing without a back end.
 */
#include "backends/kafka/KafkaDeliveryReportCb.h"

#include "backends/kafka/KafkaDb.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"

using TEV::kzl::detail::appLogger;

void KafkaDeliveryReportCb::init(std::weak_ptr<TimeSeriesDb> db, std::shared_ptr<std::atomic<bool>> flag)
{
    kafkaDb = std::move(db);
    isConnectedFlag = std::move(flag);
}

void KafkaDeliveryReportCb::addInFlight(KafkaUserData* userData)
{
    std::lock_guard<std::mutex> lock(inFlightMutex);
    inFlight.insert(userData);
}

void KafkaDeliveryReportCb::removeInFlight(KafkaUserData* userData)
{
    std::lock_guard<std::mutex> lock(inFlightMutex);
    inFlight.erase(userData);
}

std::vector<KafkaUserData*> KafkaDeliveryReportCb::takeInFlight()
{
    std::lock_guard<std::mutex> lock(inFlightMutex);
    std::vector<KafkaUserData*> result(inFlight.begin(), inFlight.end());
    inFlight.clear();
    return result;
}

size_t KafkaDeliveryReportCb::inFlightCount()
{
    std::lock_guard<std::mutex> lock(inFlightMutex);
    return inFlight.size();
}

void KafkaDeliveryReportCb::dr_cb(RdKafka::Message& message)
{
    // Holds the back end for the whole callback, so that it cannot go away halfway through.
    const TimeSeriesDb::CallbackReference owner(kafkaDb.lock());
    auto* db = dynamic_cast<KafkaDb*>(owner.get());
    if (!db) {
        return;
    }
    auto* userData = static_cast<KafkaUserData*>(message.msg_opaque());
    if (!userData) {
        appLogger()->critical("KafkaDb: a delivery report without its record was ignored.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(inFlightMutex);
        if (inFlight.erase(userData) == 0) {
            // Already handed back by a stopping producer: its record is no longer this message's.
            return;
        }
    }
    std::unique_ptr<KafkaUserData> owned(userData);
    // Only a message confirmed as stored counts. One that was possibly stored is treated as failed
    // and its record released, so it may be sent twice but is not dropped.
    const bool delivered = message.status() == RdKafka::Message::MSG_STATUS_PERSISTED;
    if (delivered) {
        // exchange returns the earlier state, so the last error is cleared only by the first
        // delivery after a disconnect, not by each message.
        if (owned->isConnectedFlag && !owned->isConnectedFlag->exchange(true)) {
            db->setLastError("");
        }
        db->completeReadRecord(owned->dbId);
    } else if (const auto buffer = db->localBuffer.lock()) {
        appLogger()->error("KafkaDb: failed to deliver data with timestamp {}, error: {}.",
                           owned->dbId.timestampToString(), message.errstr());
        const auto result = buffer->CancelReadBatch(owned->dbId);
        if (!result.isGood()) {
            appLogger()->error("KafkaDb: failed to complete reading of the record from Local Storage, error: [{}].",
                               result.toString());
        }
    }
    db->onWriteRecordComplete(delivered, 1);
}
