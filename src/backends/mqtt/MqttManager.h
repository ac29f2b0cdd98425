#pragma once

#include "backends/TimeSeriesDb.h"
#include "backends/mqtt/ActionListener.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

// The back end of type "MQTT": every worker thread owns one asynchronous client, publishes one
// message per buffered value and lets the record be deleted from the local buffer only when the
// broker acknowledged its message. It only publishes; history cannot be read back.
class MqttManager : public TimeSeriesDb {
public:
    explicit MqttManager(const DbSettings& settings);
    ~MqttManager() override;

    bool Init(bool reconnecting, bool testing) override;
    bool Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from, const DateTime& to) override;
    bool CheckConnection(bool connectIfNotConnected) override;
    bool isConnected() override;
    std::string getDefaultPayloadTemplate() override;

    // Builds and connects the calling thread's client; true when connected once the connect ended.
    bool InitMqttClient(bool reconnecting, bool testing);
    // Disconnects and drops the calling thread's client; records whose messages are still pending
    // go back to the local buffer.
    void StopMqttClient(bool testing);
    // A JSON Web Token for the password into `token`; an empty text on success, else the error.
    std::string createJwtForGoogle(std::string& token);

    std::string composeTopic(const TEV::OpcUa::MonitoredItemNotification& value);
    std::string composePayload(const TEV::kzl::StorageUnit& unit);

    // Steps of the back end's total of pending messages. Flow control uses each client's own
    // count (MqttPendingMessages); the total never goes below zero.
    void onMessagePublishAccepted();
    void onMessagePublishFailed();
    void onMessagePublishCompleted();
    // An outcome of a message arrived: a time-out of the broker's answers reported before is over.
    void onBrokerAnswered();
    uint64_t getNumberOfPendingMessages() const { return numberOfPendingMessages.load(); }
    // How long a published message may wait for the broker's acknowledgement: the back end's
    // timeout, at least a second.
    std::chrono::milliseconds answerTimeout() const;

    // The clock of the token refresh; tests set it.
    std::function<DateTime()> clock = [] { return DateTime(true); };

protected:
    bool WriteBatch(Batch& batch) override;
    void onExitProcessingThread() override;
    void onStartProcessingThread(int threadNumber) override;
    bool incrementNumberOfWrittenValuesAfterWriteBatch() override;
    bool canDeleteBatchAfterWrite() override;
    void parseJsonSettings(const DbSettings& s) override;

    // The calling thread's client state, for the tests.
    std::shared_ptr<mqtt::async_client> threadClient();
    std::shared_ptr<mqtt::connect_options> threadConnectionOptions();
    std::shared_ptr<MqttPendingMessages> threadPendingMessages();
    std::shared_ptr<ActionListener> threadActionListener();
    int64_t threadConnectTimeoutMilliseconds();

    friend class ActionListener;

    std::atomic<bool> isReconnecting{false};
    int32_t qos = 1;
    bool publishRetained = false;
    std::string payloadKeyForValue = "Value";
    std::string payloadKeyForSourceTimestamp = "SourceTimestamp";
    std::string payloadKeyForServerTimestamp = "ServerTimestamp";
    std::string pathToCaCert;
    std::string pathToPublicKey;
    std::string pathToPrivateKey;
    std::string privateKeyPassword;
    std::string persistStorageDir;
    std::string clientId;
    std::string clientIdBase;
    std::string willTopic;
    std::string willPayload;
    int32_t willQos = 1;
    static std::atomic<uint16_t> clientIdPostfix;
    bool useJwtAsPassword = false;
    int32_t jwtExpireMinutes = 60;
    uint64_t maxBufferedMessages = 1;
    // The client's in-flight limit ("maxInflightMessages", at most maxBufferedMessages).
    uint64_t inflightLimit = 1;
    std::atomic<uint64_t> numberOfPendingMessages{0};

private:
    uint64_t publishWindow() const;
    void setConnectionState(ConnectionState state);
    // A JSON option; one whose name holds "password" or "secret" may be stored protected.
    std::string optionText(const std::string& name, const std::string& absent = {});
    void releasePendingRecords(MqttPendingMessages& messages);
    // The write fails: the broker answered none of the pending messages within `limit`. Logged,
    // and the reason becomes the last error until the broker answers again.
    bool reportOverdueAnswers(std::chrono::milliseconds limit);

    // Set while the last error is the time-out of the broker's answers (overdueError, guarded by
    // errorMutex), so that the first answer after it clears it.
    std::atomic<bool> answersOverdue{false};
    std::string overdueError;

    // Steps of InitMqttClient. The calling thread's client state made ours and emptied.
    void resetThreadClient();
    // The back end's options read into its members; the statChangeMutex is held.
    void readClientOptions(bool reconnecting);
    // The client id and its base from the option clientId.
    void composeClientId(const std::string& instanceId);
    // The TLS options of a secure connection; none when the broker's certificate is to be checked
    // but its authority file is missing. Notes on ignored files go to `notes`.
    std::optional<mqtt::ssl_options> secureOptions(std::ostringstream& notes);
    // Reconnect back-off, keep-alive, credentials, protocol version and session start.
    void setConnectOptions(mqtt::connect_options& options, std::ostringstream& notes);
    // What a new client is made with, taken under statChangeMutex.
    struct ClientIdentity {
        std::string clientId;
        uint64_t maxBufferedMessages = 0;
        bool version5 = false;
    };
    // A client for `serverUri` whose handlers keep the connection state. Called without
    // statChangeMutex: the library takes its own lock, under which it calls the handlers.
    std::shared_ptr<mqtt::async_client> makeClient(const std::string& serverUri, const ClientIdentity& identity);
    // Connects and waits for the connect to end; true when connected.
    bool connectClient(mqtt::async_client& client, const mqtt::connect_options& options, int64_t timeout,
                       std::ostringstream& notes);
};
