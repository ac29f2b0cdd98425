/*
 * Lets a test check what really reached a topic. The consumer is assigned its partitions directly
 * and polls until it has counted as many end-of-partition events as there are partitions, or the
 * deadline passes. Messages are copied into plain structs that outlive the consumer.
 */
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// One message as a consumer of the topic sees it.
struct ReadMessage {
    int32_t partition = 0;
    int64_t offset = 0;
    // Tells a message without a key from one whose key is empty; key is an empty string in both
    // cases.
    bool hasKey = false;
    std::string key;
    std::string payload;
    int64_t timestamp = 0;
};

// Reads every message of a topic's partitions from their beginning, with a consumer of its own.
inline std::vector<ReadMessage> readTopic(const std::string& bootstrap, const std::string& topic, int partitions,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string error;
    conf->set("bootstrap.servers", bootstrap, error);
    conf->set("group.id", "checker", error);
    // Without this the consumer reports no partition ends, and the loop would run until the
    // deadline.
    conf->set("enable.partition.eof", "true", error);
    conf->set("enable.auto.commit", "false", error);
    std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), error));
    // Keeps ownership of the partition objects, while the assignment takes a list of raw pointers
    // to them.
    std::vector<std::unique_ptr<RdKafka::TopicPartition>> owned;
    std::vector<RdKafka::TopicPartition*> assignment;
    for (int p = 0; p < partitions; ++p) {
        owned.emplace_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
        assignment.push_back(owned.back().get());
    }
    consumer->assign(assignment);
    std::vector<ReadMessage> messages;
    int ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // With three partitions, three end events finish the loop. A poll that yields nothing in 100
    // ms, or another error, just leads to the next poll. After the deadline the messages read so
    // far are returned.
    while (ended < partitions && std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<RdKafka::Message> message(consumer->consume(100));
        if (message->err() == RdKafka::ERR__PARTITION_EOF) {
            ++ended;
        } else if (message->err() == RdKafka::ERR_NO_ERROR) {
            ReadMessage read;
            read.partition = message->partition();
            read.offset = message->offset();
            read.hasKey = message->key() != nullptr;
            read.key = read.hasKey ? *message->key() : std::string();
            // Copied by length, so zero bytes in the payload survive.
            read.payload.assign(static_cast<const char*>(message->payload()), message->len());
            read.timestamp = message->timestamp().timestamp;
            messages.push_back(std::move(read));
        }
    }
    consumer->close();
    return messages;
}

} // namespace quarvo::test
