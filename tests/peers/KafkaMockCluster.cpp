/*
 * Starts a mock Kafka cluster inside the test process and lets tests disturb it. The constructor
 * makes a producer instance first, since the mock cluster is built on it, then stores the
 * bootstrap list that host() and port() cut up. The remaining methods pass topic, outage, delay
 * and error settings to the same cluster handle.
 */
#include "KafkaMockCluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdexcept>

namespace quarvo::test {

namespace {
// The Kafka protocol's request key of Produce.
constexpr int16_t produceApiKey = 0;
} // namespace

KafkaMockCluster::KafkaMockCluster(int brokers)
{
    char error[512] = {};
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The cluster's owner never talks to it; it only keeps it alive.
    client = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof(error));
    // rd_kafka_new takes over conf on success alone, so it is freed here and must not be freed
    // later.
    if (!client) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(std::string("mock cluster owner: ") + error);
    }
    cluster = rd_kafka_mock_cluster_new(client, brokers);
    if (!cluster) {
        rd_kafka_destroy(client);
        throw std::runtime_error("mock cluster could not be created");
    }
    bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
}

KafkaMockCluster::~KafkaMockCluster()
{
    // The cluster runs on the client instance, so it has to go first.
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(client);
}

std::string KafkaMockCluster::host() const
{
    const std::string first = bootstraps.substr(0, bootstraps.find(','));
    return first.substr(0, first.rfind(':'));
}

uint32_t KafkaMockCluster::port() const
{
    const std::string first = bootstraps.substr(0, bootstraps.find(','));
    return static_cast<uint32_t>(std::stoul(first.substr(first.rfind(':') + 1)));
}

void KafkaMockCluster::createTopic(const std::string& topic, int partitions)
{
    // Replication factor 1 works with a single broker too.
    const auto code = rd_kafka_mock_topic_create(cluster, topic.c_str(), partitions, 1);
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error("mock topic " + topic + ": " + rd_kafka_err2str(code));
    }
}

void KafkaMockCluster::setBrokerDown(int32_t broker) { rd_kafka_mock_broker_set_down(cluster, broker); }

void KafkaMockCluster::setBrokerUp(int32_t broker) { rd_kafka_mock_broker_set_up(cluster, broker); }

void KafkaMockCluster::setBrokerRoundTrip(int milliseconds, int32_t broker)
{
    rd_kafka_mock_broker_set_rtt(cluster, broker, milliseconds);
}

void KafkaMockCluster::failProduceRequests(int count, int errorCode)
{
    for (int i = 0; i < count; ++i) {
        rd_kafka_mock_push_request_errors(cluster, produceApiKey, 1, static_cast<rd_kafka_resp_err_t>(errorCode));
    }
}

} // namespace quarvo::test
