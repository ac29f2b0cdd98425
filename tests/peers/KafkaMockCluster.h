#pragma once

#include <cstdint>
#include <string>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace quarvo::test {

// librdkafka's built-in mock cluster, reached by real clients on its loopback address. The cluster
// lives as long as this object; brokers are numbered from 1.
class KafkaMockCluster {
public:
    explicit KafkaMockCluster(int brokers = 1);
    ~KafkaMockCluster();
    KafkaMockCluster(const KafkaMockCluster&) = delete;
    KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

    // "host:port,..." of the brokers.
    const std::string& bootstrapServers() const { return bootstraps; }
    std::string host() const;
    uint32_t port() const;

    void createTopic(const std::string& topic, int partitions);
    void setBrokerDown(int32_t broker = 1);
    void setBrokerUp(int32_t broker = 1);
    // Delays every answer of the broker: a slow broker that stays connected.
    void setBrokerRoundTrip(int milliseconds, int32_t broker = 1);
    // The next `count` Produce requests fail with `errorCode` (a Kafka protocol error code).
    void failProduceRequests(int count, int errorCode);

    rd_kafka_mock_cluster_s* handle() { return cluster; }

private:
    rd_kafka_s* client = nullptr;
    rd_kafka_mock_cluster_s* cluster = nullptr;
    std::string bootstraps;
};

} // namespace quarvo::test
