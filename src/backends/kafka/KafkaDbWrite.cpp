/*
 * Turns buffered values into Kafka messages and settles what becomes of each record. A worker's
 * WriteBatch takes a batch, makes topic, partition and key for a value, composes the payload and
 * hands it to the thread's own producer. A record whose message was accepted stays open until its
 * delivery report arrives; one that was not accepted goes back to the local buffer; one that
 * cannot be converted or whose variable is deleted is completed and counted as lost. Producing and
 * polling are interleaved because librdkafka runs the report callbacks from poll.
 */
#include "backends/kafka/KafkaDb.h"

#include "backends/kafka/KafkaDeliveryReportCb.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"
#include "core/Helper.h"

#include <opcua/types/Variant.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;

KafkaDb::MessageNames KafkaDb::messageNames(uint32_t variableId)
{
    MessageNames names;
    // The topic first: it names the variable, which also gives its partition and key.
    names.topic = getTopicName(variableId);
    names.partition = getPartition(variableId);
    names.key = getKeyName(variableId);
    return names;
}

// Without a template the payload is the bare value text, and neither the key nor the naming
// records are looked at. With one, the value text and the choices collected here are filled in.
std::string KafkaDb::composeMessagePayload(const TEV::kzl::StorageUnit& unit, const MessageNames& names)
{
    PayloadValueText value = composePayloadValueText(unit);
    if (!usePayloadTemplate || payloadTemplate.empty()) {
        return std::move(value.text);
    }
    PayloadTemplateChoices choices;
    {
        // The naming records are read only under statChangeMutex, so the name is picked before the
        // lock is released. The tag wins, an empty tag falls back to the display name, and a
        // variable without a record gives an empty text.
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        const NamingRecords records = namingRecordsLocked(unit.data.clientHandle);
        if (records.variable != nullptr) {
            choices.variableTag = records.variable->tag.empty() ? records.variable->displayName : records.variable->tag;
        } else {
            choices.variableTag = std::string();
        }
    }
    choices.key = names.key;
    // Message times are always UTC.
    choices.localTimeAllowed = false;
    return fillPayloadTemplate(unit, value, choices);
}

// Tries once and repeats only while the client's queue is full. ERR__QUEUE_FULL therefore reaches
// the caller only when stopFlag is set; other codes come back at once. The caller keeps ownership
// of userData unless the result is ERR_NO_ERROR, since a refused message gets no delivery report.
RdKafka::ErrorCode KafkaDb::produceMessage(RdKafka::Producer& producer, const MessageNames& names, std::string& payload,
                                           const void* key, size_t keyLength, int64_t timestamp,
                                           KafkaUserData* userData)
{
    // A broker that stays connected but stops answering keeps the queue full for as long as it lasts:
    // the wait is logged once, then counted in the summary of repeated lines, and its end logged.
    DateTime fullSince;
    while (true) {
        // RK_MSG_COPY makes librdkafka take its own copy of the payload, so the same buffer can be
        // offered again on the next round and freed by the caller afterwards.
        const auto code = producer.produce(names.topic, names.partition, RdKafka::Producer::RK_MSG_COPY, payload.data(),
                                           payload.size(), key, keyLength, timestamp, userData);
        if (code != RdKafka::ERR__QUEUE_FULL || stopFlag) {
            if (fullSince.isSet() && code != RdKafka::ERR__QUEUE_FULL) {
                repeatedLines.log(appLogger(), spdlog::level::info, "KafkaDb: the internal queue takes messages again",
                                  fmt::format("KafkaDb: the internal queue takes messages again after {} ms.",
                                              Helper::millisecondsSince(fullSince)));
            }
            return code;
        }
        if (!fullSince.isSet()) {
            fullSince.now();
        }
        repeatedLines.log(
            appLogger(), spdlog::level::warn, "KafkaDb: the internal queue is full, waiting",
            fmt::format("KafkaDb: the internal queue is full (has {} messages), waiting...", producer.outq_len()));
        const DateTime begin(true);
        // Messages leave the queue's count once their reports are served, so polling is what makes
        // room for the next attempt. Passing stopFlag lets a stopping worker cut this wait short.
        const int served = pollBurst(producer, 1000, &stopFlag);
        repeatedLines.log(appLogger(), spdlog::level::info, "KafkaDb: polled while the internal queue is full",
                          fmt::format("KafkaDb: during polling served {} events in {} ms.", served,
                                      Helper::millisecondsSince(begin)));
    }
}

// Ends the life of a value that would fail again on each retry: it is appended to the rejected
// values file, counted as lost, and its record completed so that the buffer does not offer it
// again.
void KafkaDb::giveUpValue(const TEV::kzl::StorageUnit& unit)
{
    logValueLine(spdlog::level::err, "KafkaDb: values not converted and set aside",
                 fmt::format("KafkaDb: value of variable with id = {} (record {}/{}) cannot be converted; it is "
                             "written to [{}] and not sent.",
                             unit.data.clientHandle, unit.id.timestamp, unit.id.counter, rejectedValuesFile));
    // The error code is not examined: if the directory is missing, the file below fails to open
    // and the stream test reports it.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(rejectedValuesFile).parent_path(), ignored);
    std::ofstream file(rejectedValuesFile, std::ios::app);
    // One line per value with tab-separated fields: back end, variable id, record as
    // timestamp/counter, source time, value.
    file << getInfo() << '\t' << unit.data.clientHandle << '\t' << unit.id.timestamp << '/' << unit.id.counter << '\t'
         << unit.data.dataValue.sourceTimestamp.toString() << '\t' << unit.data.dataValue.value.toString(256) << '\n';
    if (!file) {
        appLogger()->critical("KafkaDb: failed to write the rejected value to [{}].", rejectedValuesFile);
    }
    onValuesLost(1);
    auto id = unit.id;
    completeReadRecord(id);
}

// Gives a record back to the local buffer so that it can be read again. Does nothing when the
// buffer no longer exists.
void KafkaDb::releaseRecord(const std::shared_ptr<TEV::kzl::LocalbufferManager>& buffer, const TEV::kzl::DbId& id)
{
    if (!buffer) {
        return;
    }
    const auto result = buffer->CancelReadBatch(id);
    if (!result.isGood()) {
        appLogger()->critical("KafkaDb: failed to remove the record from pending records queue of the Local Storage, "
                              "error: [{}]",
                              result.toString());
    }
}

// Returns false, with the batch untouched, when the thread has no producer or there is no
// connection. Otherwise it returns true with the batch emptied, even if some values were not sent,
// because by then each record is either in flight, released or completed.
bool KafkaDb::WriteBatch(Batch& batch)
{
    ThreadState* state = findThreadState();
    if (!state || !state->producer) {
        return false;
    }
    auto& producer = *state->producer;
    // Serves waiting reports and error events first, so that what they tell about the connection
    // is known before the test below.
    producer.poll(0);
    if (!isConnected()) {
        return false;
    }
    auto& reports = *state->deliveryReportCb;
    const auto buffer = localBuffer.lock();
    std::vector<TEV::kzl::DbId> skipped;
    bool stoppedOnFullQueue = false;
    for (size_t index = 0; index < batch.size(); ++index) {
        auto& unit = batch[index];
        const uint32_t variableId = unit.data.clientHandle;
        const MessageNames names = messageNames(variableId);
        // Only a variable the configuration database no longer has is given up; a name that
        // could not be made otherwise still sends the value.
        if (names.topic == unknownTopicName && isDeletedVariable(variableId)) {
            // Completed after the loop, so that a batch with, say, 40 values of deleted variables
            // gives one log line with the count 40 and not 40 lines.
            skipped.push_back(unit.id);
            continue;
        }
        bool sent = false;
        if (stoppedOnFullQueue) {
            // The worker is stopping and the client takes nothing: the rest goes back to the buffer.
            releaseRecord(buffer, unit.id);
            continue;
        }
        try {
            std::string payload = composeMessagePayload(unit, names);
            const auto& value = unit.data.dataValue;
            // The message carries the source time; the server time stands in when the source gave
            // none.
            const DateTime& time = value.sourceTimestamp.isSet() ? value.sourceTimestamp : value.serverTimestamp;
            const int64_t timestamp = opcTimeToMillisecondsSinceUnixEpoch(time);
            // An empty key is passed as a null pointer with length 0, which Kafka treats as a
            // message without a key.
            const bool withKey = useKeyInMessages && !names.key.empty();
            auto* userData = new KafkaUserData{unit.id, state->isConnectedToBroker};
            // Must come before producing: the report can be served while produceMessage is still
            // polling, and dr_cb ignores a message that is not registered.
            reports.addInFlight(userData);
            const auto code = produceMessage(producer, names, payload, withKey ? names.key.data() : nullptr,
                                             withKey ? names.key.size() : 0, timestamp, userData);
            if (code == RdKafka::ERR_NO_ERROR) {
                sent = true;
            } else if (code == RdKafka::ERR__QUEUE_FULL) {
                stoppedOnFullQueue = true;
                // Take the pointer out before deleting it, or takeInFlight could hand out freed
                // memory. No report will come for a refused message, so it is freed here.
                reports.removeInFlight(userData);
                delete userData;
            } else {
                logValueLine(spdlog::level::warn, "KafkaDb: values not produced",
                             fmt::format("KafkaDb: Failed to write value for variable with id = {}, topic [{}], key "
                                         "[{}], partition [{}] to KafkaDB, error: [{}/{}]",
                                         variableId, names.topic, names.key, names.partition, static_cast<int>(code),
                                         RdKafka::err2str(code)));
                reports.removeInFlight(userData);
                delete userData;
            }
        } catch (const TEV::OpcUa::Variant::ConversionException&) {
            logValueLine(spdlog::level::warn, "KafkaDb: values not converted",
                         fmt::format("KafkaDb: Failed to convert value for variable with id = {} to float data type",
                                     variableId));
            // The conversion comes before userData is created, so there is nothing to unregister.
            // giveUpValue completes the record, hence the jump past releaseRecord below, which
            // would bring the value back.
            giveUpValue(unit);
            continue;
        }
        if (!sent) {
            releaseRecord(buffer, unit.id);
        }
        // With a separate polling thread one non-blocking call is enough here. Without it this
        // loop has to keep up with the reports itself, so it polls until no event is left.
        if (pollInSeparateThread) {
            producer.poll(0);
        } else {
            while (producer.poll(0) > 0) {
            }
        }
    }
    batch.clear();
    if (!skipped.empty()) {
        for (auto& id : skipped) {
            completeReadRecord(id);
        }
        onValuesLost(skipped.size());
        repeatedLines.log(
            appLogger(), spdlog::level::warn, "values of deleted variables",
            fmt::format("KafkaDb: {} values of deleted variables not sent and counted as lost.", skipped.size()));
    }
    return true;
}
