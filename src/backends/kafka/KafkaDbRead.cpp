/*
 * Reads the values of one source between two times back from its Kafka partition. Read checks the
 * connection and takes readMutex, and readFromConsumer then borrows the shared consumer: it finds
 * the start offset by time, assigns the partition there, consumes until the range or the data
 * ends, and finally pauses and unassigns it. Messages with another key are skipped but lengthen
 * the patience for further ones. The helpers at the top turn message text and payload members into
 * records and times.
 */
#include "backends/kafka/KafkaDb.h"

#include "core/Loggers.h"
#include "core/Helper.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;

namespace {

// A record from a message's time and value text: a number when the whole text reads as one, else
// the text (with the number its leading part gave).
TsdbRecord makeRecord(const DateTime& time, const std::string& text)
{
    // The text 12.5 gives a plain number. For "12 bar" the text is kept and doubleValue is 12,
    // while "abc" or an empty text is kept with 0. A time that cannot be converted leaves the
    // record's time at its default.
    TsdbRecord record;
    if (auto point = time.toBoostPtime()) {
        record.time = *point;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    record.doubleValue = std::strtod(begin, &end);
    if (end != begin && *end == '\0') {
        record.useDoubleValue = true;
    } else {
        if (end == begin) {
            record.doubleValue = 0;
        }
        record.dataType = 12;
        record.stringValue = text;
    }
    return record;
}

// The timestamp member of a template payload by the timestamp format; not set when it does not fit.
DateTime templateTime(const rapidjson::Value& member, TimeSeriesDb::TimestampFormat format,
                      DateTime::Precision precision)
{
    // A member of the wrong type leaves the time unset, and the caller then keeps the message's
    // own timestamp. Unix counts are scaled only for the Seconds precision: 90 becomes 90000 ms
    // there and stays 90 ms otherwise.
    DateTime time;
    switch (format) {
    case TimeSeriesDb::TimestampFormat::OpcUa:
        if (member.IsInt64()) {
            time = member.GetInt64();
        }
        break;
    case TimeSeriesDb::TimestampFormat::Unix:
        if (member.IsInt64()) {
            const int64_t count = member.GetInt64();
            time.fromMillisecondsSinceUnixEpoch(precision == DateTime::Seconds ? count * 1000 : count);
        }
        break;
    default:
        // Index 10 is the separator after a ten-character date, where a space is replaced by T
        // before parsing. The length check keeps that index inside the text.
        if (member.IsString() && member.GetStringLength() > 10) {
            std::string text(member.GetString(), member.GetStringLength());
            if (text[10] == ' ') {
                text[10] = 'T';
            }
            time.parse(text);
        }
        break;
    }
    return time;
}

// Polls the consumer once and drops the message it returns, if any.
void pollOnce(RdKafka::KafkaConsumer& consumer)
{
    // The message belongs to the caller and is freed here. A read loses nothing by it, because the
    // assignment made later names its start offset explicitly.
    const std::unique_ptr<RdKafka::Message> dropped(consumer.consume(1));
}

} // namespace

// The partition object carries the wanted time in its offset field into the lookup and the found
// offset back out. A failure of the whole call throws, whereas an error on the partition gives -1,
// which readFromConsumer treats as nothing to read. The caller must hold readMutex.
int64_t KafkaDb::startOffsetFor(const std::string& topic, int32_t partition, int64_t fromMilliseconds)
{
    std::unique_ptr<RdKafka::TopicPartition> position(
        RdKafka::TopicPartition::create(topic, partition, fromMilliseconds));
    std::vector<RdKafka::TopicPartition*> offsets{position.get()};
    const auto code = consumer->offsetsForTimes(offsets, static_cast<int>(consumerTimeout));
    if (code != RdKafka::ERR_NO_ERROR) {
        throw std::runtime_error(RdKafka::err2str(code));
    }
    if (position->err() != RdKafka::ERR_NO_ERROR) {
        return -1;
    }
    return position->offset();
}

// The more foreign keys share the partition, the longer a gap between two own values may be. With
// a timeout of 10000 and an internal one of 1000, one other key allows 1000 ms, three allow 2000,
// five allow max(5000, 2000) = 5000 and eleven the full 10000.
uint32_t KafkaDb::allowedQuietTime(size_t otherKeys, uint32_t timeout, uint32_t internalTimeout)
{
    if (otherKeys >= 11) {
        return timeout;
    }
    if (otherKeys >= 5) {
        return std::max(timeout / 2, 2 * internalTimeout);
    }
    if (otherKeys >= 2) {
        return 2 * internalTimeout;
    }
    return internalTimeout;
}

// True only after a read has left its partition paused and unassigned. Before the first read
// nothing is paused, so the answer is false then. The assignment list is allocated for the caller,
// hence the destroy call.
bool KafkaDb::isConsumerIdle()
{
    std::lock_guard<std::mutex> lock(readMutex);
    if (!consumer) {
        return false;
    }
    std::vector<RdKafka::TopicPartition*> assigned;
    consumer->assignment(assigned);
    const bool unassigned = assigned.empty();
    RdKafka::TopicPartition::destroy(assigned);
    return unassigned && !pausedPartitions.empty();
}

// False means no connection, no consumer or a failed read; an empty range is a success. After a
// failure values can already hold records read before it.
bool KafkaDb::Read(std::vector<TsdbRecord>& values, uint32_t sourceId, const DateTime& from, const DateTime& to)
{
    values.clear();
    if (!isConnected()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(readMutex);
    if (!consumer) {
        return false;
    }
    return readFromConsumer(values, sourceId, from, to);
}

// Runs with readMutex held by Read and must not lock it again, since the mutex is not recursive. A
// stop caused by a message error or a missing timestamp still returns true with what was gathered;
// only an exception gives false.
bool KafkaDb::readFromConsumer(std::vector<TsdbRecord>& values, uint32_t sourceId, const DateTime& from,
                               const DateTime& to)
{
    const MessageNames names = messageNames(sourceId);
    const std::string expectedKey = useKeyInMessages ? names.key : std::string();

    auto pause = [this](const std::string& topic, int32_t partition) {
        std::unique_ptr<RdKafka::TopicPartition> part(RdKafka::TopicPartition::create(topic, partition));
        std::vector<RdKafka::TopicPartition*> parts{part.get()};
        consumer->pause(parts);
        pausedPartitions = {{topic, partition}};
    };
    auto leave = [&]() {
        // Paused before the assignment goes, so that the partition holds still until the next read.
        pause(names.topic, names.partition);
        const auto code = consumer->unassign();
        if (code != RdKafka::ERR_NO_ERROR) {
            throw std::runtime_error(RdKafka::err2str(code));
        }
    };

    const DateTime readStart(true);
    try {
        pollOnce(*consumer);
        std::unique_ptr<RdKafka::TopicPartition> part(RdKafka::TopicPartition::create(names.topic, names.partition));
        std::vector<RdKafka::TopicPartition*> parts{part.get()};
        // A failure here is only logged, because the partition is resumed once more after the new
        // assignment.
        const auto code = consumer->resume(parts);
        if (code != RdKafka::ERR_NO_ERROR) {
            throw std::runtime_error(RdKafka::err2str(code));
        }
    } catch (const std::exception& error) {
        appLogger()->warn("KafkaDb: consumer resume failed with error: [{}]", error.what());
    }
    if (const int64_t took = Helper::millisecondsSince(readStart); took > 200) {
        appLogger()->warn("KafkaDb::Read: Resume took {} ms.", took);
    }

    bool taken = false;
    try {
        const int64_t offset = startOffsetFor(names.topic, names.partition, from.toMillisecondsSinceUnixEpoch());
        if (offset >= 0) {
            appLogger()->trace("KafkaDb::Read for sourceId {}, topic {}, key {}, partiion {}: offset = {} ", sourceId,
                               names.topic, expectedKey, names.partition, offset);
            std::unique_ptr<RdKafka::TopicPartition> start(
                RdKafka::TopicPartition::create(names.topic, names.partition, offset));
            std::vector<RdKafka::TopicPartition*> assignment{start.get()};
            auto code = consumer->assign(assignment);
            if (code != RdKafka::ERR_NO_ERROR) {
                throw std::runtime_error(RdKafka::err2str(code));
            }
            // A partition paused by an earlier read stays paused through a new assignment.
            consumer->resume(assignment);
            pausedPartitions.clear();

            uint32_t quietTime = consumerInternalTimeout;
            std::set<std::string> otherKeys;
            DateTime lastValueTime;
            uint64_t polls = 0;
            while (true) {
                std::unique_ptr<RdKafka::Message> message(consumer->consume(static_cast<int>(consumerInternalTimeout)));
                ++polls;
                // A timeout and the end of the partition both mean that nothing has arrived yet,
                // not that the read failed.
                const bool nothing = !message || message->err() == RdKafka::ERR__TIMED_OUT ||
                                     message->err() == RdKafka::ERR__PARTITION_EOF;
                const bool hasError = !nothing && message->err() != RdKafka::ERR_NO_ERROR;
                // An error that comes with a payload ends the read at once. One without a payload
                // is retried until the first value has been taken, and ends the read after that.
                if (hasError && message->payload()) {
                    break;
                }
                if (nothing || !message->payload()) {
                    if (!taken) {
                        // Until the first value arrives, the full consumerTimeout counts from the
                        // start of the read, so resuming and the offset lookup use up part of it.
                        // Afterwards only the gap since the last own value counts.
                        if (Helper::millisecondsSince(readStart) >= consumerTimeout) {
                            break;
                        }
                        continue;
                    }
                    if (hasError || Helper::millisecondsSince(lastValueTime) > quietTime) {
                        break;
                    }
                    continue;
                }
                const auto stamp = message->timestamp();
                if (stamp.type == RdKafka::MessageTimestamp::MSG_TIMESTAMP_NOT_AVAILABLE) {
                    appLogger()->error("KafkaDb::Read: received message with no timestamp, stopping reading");
                    break;
                }
                DateTime recordTime;
                recordTime.fromMillisecondsSinceUnixEpoch(stamp.timestamp);
                std::string messageKey = message->key() ? *message->key() : std::string();
                std::string valueText(static_cast<const char*>(message->payload()), message->len());
                // The raw payload is moved away and valueText emptied, so a payload that does not
                // parse or lacks the value field yields an empty text when the message key
                // matches.
                if (usePayloadTemplate) {
                    const std::string payload = std::move(valueText);
                    valueText.clear();
                    try {
                        rapidjson::Document document;
                        if (Helper::jsonFromString(payload, document) && document.IsObject()) {
                            if (!useKeyInMessages) {
                                const auto key = document.FindMember(templateKeyField.c_str());
                                if (key != document.MemberEnd() && key->value.IsString()) {
                                    messageKey.assign(key->value.GetString(), key->value.GetStringLength());
                                }
                            }
                            if (messageKey == expectedKey) {
                                const auto time = document.FindMember(templateTimestampField.c_str());
                                if (time != document.MemberEnd()) {
                                    const DateTime parsed =
                                        templateTime(time->value, timestampFormat, timestampPrecision);
                                    if (parsed.isSet()) {
                                        recordTime = parsed;
                                    }
                                }
                                if (document.HasMember(templateValueField.c_str())) {
                                    valueText = Helper::jsonGetString(document, templateValueField);
                                }
                            }
                        }
                    } catch (const std::exception& error) {
                        appLogger()->error("KafkaDb::Read: Failed to parse the payload, error: {}", error.what());
                    }
                }
                if (messageKey != expectedKey) {
                    // The set stops growing at eleven keys, the count at which allowedQuietTime
                    // reaches its top step, so memory stays bounded on a partition with many keys.
                    if (otherKeys.size() <= 10) {
                        otherKeys.insert(messageKey);
                    }
                    quietTime = allowedQuietTime(otherKeys.size(), consumerTimeout, consumerInternalTimeout);
                    continue;
                }
                // A value stamped exactly at the end is still included; the first later one ends
                // the read.
                if (recordTime > to) {
                    break;
                }
                values.push_back(makeRecord(recordTime, valueText));
                taken = true;
                lastValueTime.now();
            }
            appLogger()->trace("KafkaDb::Read: in {} polls it took {} ms to read {} values from DB", polls,
                               Helper::millisecondsSince(readStart), values.size());
        }
        // Also reached when no offset was found, so that the consumer is left in the same state
        // after each successful read.
        leave();
    } catch (const std::exception& error) {
        appLogger()->warn("Failed to read data from Kafka, error: [{}]", error.what());
        // The next read uses the same consumer, so the partition is given up here too. A second
        // exception is only logged, which keeps it from escaping to the caller.
        try {
            pollOnce(*consumer);
            leave();
        } catch (const std::exception& cleanupError) {
            appLogger()->warn("KafkaDb: leaving the consumer group after a failed read failed too: [{}]",
                              cleanupError.what());
        }
        return false;
    }
    // Nothing at or after the start is no failure: the caller may fall back to the last value.
    return true;
}
