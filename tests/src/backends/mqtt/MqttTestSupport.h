/*
 * Gives the MQTT tests a back end they can steer from outside: a subclass that opens inner members
 * of the back end, and a function that builds it for a broker on the local machine. A test either
 * starts it through Init() or connects the client itself, fills testBatch() and calls
 * WriteBatch(). What remains in the batch afterwards shows which records were not taken over.
 */
#pragma once

#include "backends/mqtt/MqttManager.h"
#include "peers/MosquittoBroker.h"

#include <memory>
#include <string>

namespace quarvo::test {

// The MQTT back end with its inner state open to the tests.
class TestMqttManager : public MqttManager {
public:
    explicit TestMqttManager(const DbSettings& settings) : MqttManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
    using MqttManager::clientId;
    using MqttManager::clientIdBase;
    using MqttManager::maxBufferedMessages;
    using MqttManager::threadClient;
    using MqttManager::threadConnectionOptions;
    using MqttManager::threadConnectTimeoutMilliseconds;
    using MqttManager::threadPendingMessages;
    using MqttManager::willTopic;
    using MqttManager::WriteBatch;
    using TimeSeriesDb::errorMutex;
    using TimeSeriesDb::initialized;
    using TimeSeriesDb::mapClientHandleToTopicName;
    using TimeSeriesDb::mapServers;
    using TimeSeriesDb::mapVariables;
    using TimeSeriesDb::parseJsonSettings;
    using TimeSeriesDb::repeatedLines;
    using TimeSeriesDb::settings;
    using TimeSeriesDb::stopFlag;
    using TimeSeriesDb::topicNameGenerationMode;
    using TimeSeriesDb::topicPrefix;
    // The batch the test fills and WriteBatch() writes, as a worker hands over the batch it read.
    std::shared_ptr<Batch>& testBatch() { return batch; }
    // Passes the held batch on by reference, so whatever the back end removes is gone from
    // testBatch() as well. Without a batch from the test it makes an empty one, as a null pointer
    // must not be dereferenced.
    bool WriteBatch()
    {
        if (!batch) {
            batch = std::make_shared<Batch>();
        }
        return MqttManager::WriteBatch(*batch);
    }

private:
    std::shared_ptr<Batch> batch;
};

inline std::shared_ptr<TestMqttManager> mqttBackend(uint16_t port, const std::string& options = "{}",
                                                    bool secure = false)
{
    DbSettings settings;
    settings.type = "MQTT";
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.userName.clear();
    settings.password.clear();
    settings.useSecureMode = secure;
    settings.connectionWaitTimeInSeconds = 5;
    settings.json = options;
    return TimeSeriesDb::make<TestMqttManager>(settings);
}

} // namespace quarvo::test
