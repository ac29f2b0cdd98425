/*
 * Runs the MQTT back end on top of TimeSeriesDb: reads its options, gives worker threads their
 * client at start and takes it away at exit, and tracks whether the broker still answers. Writing
 * a batch does not finish its records; that happens in ActionListener, which reports back through
 * onMessagePublishCompleted, onMessagePublishFailed and onBrokerAnswered. When a client goes away,
 * releasePendingRecords returns what was never acknowledged.
 */
#include "backends/mqtt/MqttManager.h"

#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"
#include "core/Helper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

using TEV::kzl::detail::appLogger;

std::atomic<uint16_t> MqttManager::clientIdPostfix{0};

MqttManager::MqttManager(const DbSettings& settings) : TimeSeriesDb(settings)
{
    timestampFormat = TimestampFormat::Default;
    timestampSeparator = ' ';
    timestampPostfix = 0;
    timeFormatLocalTime = false;
    timeFormatSeparateMicroseconds = true;
}

// The workers have to be stopped here: they call overrides of this class, which are no longer
// reachable once the base destructor runs.
MqttManager::~MqttManager() { StopQueueProcessing(); }

// Gives the absent text when the option is missing, while an option that is present but empty
// stays empty. Names holding "password" or "secret", in any case, are decrypted.
std::string MqttManager::optionText(const std::string& name, const std::string& absent)
{
    if (!settings.hasOption(name)) {
        return absent;
    }
    std::string lowered = name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string text = settings.getOptionString(name);
    if (lowered.find("password") != std::string::npos || lowered.find("secret") != std::string::npos) {
        return TEV::kzl::Helper::decrypt(text);
    }
    return text;
}

void MqttManager::parseJsonSettings(const DbSettings& s)
{
    payloadKeyForValue = s.hasOption("payloadKeyForValue") ? s.getOptionString("payloadKeyForValue") : "Value";
    payloadKeyForSourceTimestamp = s.hasOption("payloadKeyForSourceTimestamp")
                                       ? s.getOptionString("payloadKeyForSourceTimestamp")
                                       : "SourceTimestamp";
    payloadKeyForServerTimestamp = s.hasOption("payloadKeyForServerTimestamp")
                                       ? s.getOptionString("payloadKeyForServerTimestamp")
                                       : "ServerTimestamp";
    TimeSeriesDb::parseJsonSettings(s);
}

// A test builds one client and stops it again, whatever the result, without starting workers. A
// normal start leaves the clients to the workers, which build them in onStartProcessingThread.
bool MqttManager::Init(bool reconnecting, bool testing)
{
    initialized = false;
    bool result = TimeSeriesDb::Init(reconnecting, testing);
    if (result) {
        if (testing) {
            result = InitMqttClient(reconnecting, true);
            StopMqttClient(true);
        } else {
            // The workers test the flag before they read: it must be up before they start.
            initialized = true;
            result = StartQueueProcessing();
        }
    }
    // Takes the flag down again when the workers could not be started.
    initialized = result;
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        lastConnectionState = result ? ConnectionState::Connected : ConnectionState::FailedToConnect;
    }
    return result;
}

bool MqttManager::Read(std::vector<TsdbRecord>&, uint32_t, const DateTime&, const DateTime&) { return false; }

void MqttManager::onStartProcessingThread(int) { InitMqttClient(isReconnecting, false); }

void MqttManager::onExitProcessingThread()
{
    // The client goes first, while the base class still has this thread's state.
    StopMqttClient(false);
    TimeSeriesDb::onExitProcessingThread();
}

bool MqttManager::incrementNumberOfWrittenValuesAfterWriteBatch() { return false; }

// A written batch is only on its way: its records must stay in the buffer until the broker
// acknowledges them, or a lost connection would lose the values. For the same reason the written
// count is left to onWriteRecordComplete.
bool MqttManager::canDeleteBatchAfterWrite() { return false; }

void MqttManager::onMessagePublishAccepted() { ++numberOfPendingMessages; }

void MqttManager::onMessagePublishCompleted()
{
    uint64_t current = numberOfPendingMessages.load();
    // A failed exchange reloads current, so the loop tries again with the fresh value. The test
    // for 0 keeps the unsigned counter from wrapping: 1 goes to 0, and 0 stays 0.
    while (current > 0 && !numberOfPendingMessages.compare_exchange_weak(current, current - 1)) {
    }
}

void MqttManager::onMessagePublishFailed() { onMessagePublishCompleted(); }

std::chrono::milliseconds MqttManager::answerTimeout() const
{
    // Never below one second: a timeout of 300 gives 1000 ms, 5000 stays 5000 ms.
    return std::chrono::milliseconds(std::max<uint32_t>(settings.timeout, 1000));
}

void MqttManager::onBrokerAnswered()
{
    // Runs for each acknowledgement, so a plain load settles the usual case cheaply. The exchange
    // then lets just one of several threads report the recovery.
    if (!answersOverdue.load(std::memory_order_relaxed) || !answersOverdue.exchange(false)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(errorMutex);
    // Clears only the error set by reportOverdueAnswers; a different error that came later stays
    // visible.
    if (lastError == overdueError) {
        setLastError("");
    }
    appLogger()->info("{}: the broker acknowledges messages again.", getInfo());
}

bool MqttManager::reportOverdueAnswers(std::chrono::milliseconds limit)
{
    const std::string text = fmt::format(
        "no acknowledgement from the broker within {} ms: the values wait in the local buffer", limit.count());
    repeatedLines.log(appLogger(), spdlog::level::err, fmt::format("{}: {}.", getInfo(), text));
    {
        std::lock_guard<std::recursive_mutex> lock(errorMutex);
        setLastError(text);
        // Remembered in the form in which it was stored, for the comparison in onBrokerAnswered.
        // Holding the lock across both lines keeps another thread's error from slipping in
        // between.
        overdueError = lastError;
    }
    // Raised last, so that a thread that sees the flag also finds overdueError filled in.
    answersOverdue = true;
    return false;
}

void MqttManager::releasePendingRecords(MqttPendingMessages& messages)
{
    // Closing comes first: from then on late outcomes find no context, so none of these records
    // can be completed after it went back.
    const auto ids = messages.close();
    if (ids.empty()) {
        return;
    }
    // The manager's own counter is lowered once per id, since the callbacks will no longer do it.
    // This happens even when the buffer is gone.
    for (size_t index = 0; index < ids.size(); ++index) {
        onMessagePublishFailed();
    }
    auto buffer = localBuffer.lock();
    if (!buffer) {
        return;
    }
    for (const auto& id : ids) {
        const auto result = buffer->CancelReadBatch(id);
        if (!result.isGood()) {
            appLogger()->error("{}: Failed to cancel reading of the record in Local Storage, error: [{}].", getInfo(),
                               result.text.text);
        }
    }
    appLogger()->info("{}: {} record(s) whose messages were not acknowledged went back to the local buffer.", getInfo(),
                      ids.size());
}
