#include "backends/mqtt/MqttManager.h"

#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"

#include <fmt/format.h>

#include <thread>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;

namespace {

// The client library's code for a full buffer of messages.
constexpr int bufferFullCode = -12;

int64_t millisecondsSince(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

uint64_t MqttManager::publishWindow() const
{
    // Messages beyond the in-flight window wait in the client library's command queue, which it
    // scans for every message it sends: twice the window already halves the throughput, and a
    // queue of thousands drains at a few thousand messages per second.
    return inflightLimit;
}

std::string MqttManager::getDefaultPayloadTemplate()
{
    return "{" +
           fmt::format("\"{}\": [Value],\"{}\": [SourceTimestamp],\"{}\": [ServerTimestamp]", payloadKeyForValue,
                       payloadKeyForSourceTimestamp, payloadKeyForServerTimestamp) +
           "}";
}

std::string MqttManager::composeTopic(const TEV::OpcUa::MonitoredItemNotification& value)
{
    std::string name = getTopicName(value.clientHandle);
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    if (name.find("[TopicPrefix]") != std::string::npos) {
        for (size_t position = name.find("[TopicPrefix]"); position != std::string::npos;
             position = name.find("[TopicPrefix]", position + topicPrefix.size())) {
            name.replace(position, 13, topicPrefix);
        }
        return name;
    }
    if (!topicPrefix.empty()) {
        return topicPrefix + "/" + name;
    }
    return name;
}

std::string MqttManager::composePayload(const TEV::kzl::StorageUnit& unit)
{
    try {
        const PayloadValueText value = composePayloadValueText(unit);
        if (!usePayloadTemplate) {
            return value.text;
        }
        PayloadTemplateChoices choices;
        {
            std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
            // A value can come before anything named its variable (a payload composed on its own,
            // or the caches emptied by a configuration change since the topic was named).
            const NamingRecords records = namingRecordsLocked(unit.data.clientHandle);
            if (ptHasVariableTag && records.variable != nullptr) {
                const LoggingVariable& variable = *records.variable;
                std::string tag = variable.tag;
                if (tag.empty()) {
                    tag = defaultVariableTag;
                }
                if (tag.empty()) {
                    tag = variable.displayName;
                }
                if (!tag.empty()) {
                    ReplaceVariablePlaceholders(records.server != nullptr ? *records.server : Server(),
                                                records.group != nullptr ? *records.group : VariableGroup(), variable,
                                                tag);
                    choices.variableTag = tag;
                }
            }
            return fillPayloadTemplate(unit, value, choices);
        }
    } catch (const TEV::OpcUa::Variant::ConversionException& e) {
        logValueLine(spdlog::level::warn, "MqttManager: payloads not composed",
                     fmt::format("MqttManager: failed to compose payload, error: {}.", e.what()));
        return "error";
    }
}

bool MqttManager::WriteBatch(Batch& batch)
{
    auto client = threadClient();
    auto listener = threadActionListener();
    auto pending = threadPendingMessages();
    if (!initialized || !client || !listener || !pending) {
        return false;
    }
    std::vector<std::string> topics;
    {
        std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
        topics.reserve(batch.size());
        for (const auto& unit : batch) {
            topics.push_back(composeTopic(unit.data));
        }
    }
    if (topics.size() != batch.size()) {
        appLogger()->critical("MqttManager: the topics of a batch could not all be made; the batch is tried again.");
        return false;
    }
    auto buffer = localBuffer.lock();
    auto giveBack = [&](const TEV::kzl::DbId& id) {
        if (buffer) {
            buffer->CancelReadBatch(id);
        }
    };
    uint64_t accepted = 0;
    // Records handed to the client or given back leave the batch; those not attempted stay in it
    // for the worker to give back.
    size_t handled = 0;
    struct DropHandled {
        std::vector<TEV::kzl::StorageUnit>& units;
        size_t& count;
        ~DropHandled() { units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count)); }
    } dropHandled{batch, handled};

    while (handled < batch.size()) {
        const TEV::kzl::StorageUnit& unit = batch[handled];
        const std::string& topic = topics[handled];
        const auto waitStart = std::chrono::steady_clock::now();
        // The in-flight window is the publisher's limit as well (publishWindow).
        if (!pending->waitForRoom(std::min(maxBufferedMessages, publishWindow()), stopFlag) || stopFlag) {
            return false;
        }
        const int64_t waited = millisecondsSince(waitStart);
        if (waited > 1000) {
            // A broker that answers late makes message after message wait: logged once, then counted.
            repeatedLines.log(appLogger(), spdlog::level::warn, "MqttManager: waits for room in the message buffer",
                              fmt::format("MqttManager: it took {} milliseconds to wait for the message buffer be "
                                          "ready to accept publish messages.",
                                          waited));
        }
        bool failed = false;
        MqttPendingMessages::Context* context = nullptr;
        try {
            const std::string payload = composePayload(unit);
            context = pending->add(unit.id);
            auto token =
                client->publish(topic, payload.data(), payload.size(), qos, publishRetained, context, *listener);
            if (!token) {
                appLogger()->error("MqttManager: the client did not take a message to publish.");
                failed = true;
            } else if (token->get_return_code() != 0) {
                appLogger()->critical("MqttManager: publishing failed with code {}.", token->get_return_code());
                failed = true;
            } else {
                ++accepted;
                onMessagePublishAccepted();
            }
            if (failed) {
                pending->take(context);
                giveBack(unit.id);
            }
        } catch (const mqtt::exception& e) {
            appLogger()->error("{}: failed to publish to topic {}, error: {}", getInfo(), topic, e.what());
            if (context) {
                pending->take(context);
            }
            if (e.get_return_code() == bufferFullCode) {
                const uint64_t resumeBelow = std::max<uint64_t>(maxBufferedMessages * 3 / 4, 1);
                const auto start = std::chrono::steady_clock::now();
                while (pending->count() >= resumeBelow && !stopFlag && millisecondsSince(start) <= 4999) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (stopFlag || millisecondsSince(start) >= 5000) {
                    return false;
                }
                continue;
            }
            // The client refused the message for good: it goes back to the buffer, and as for a
            // refusal by return code the call ends when nothing of it was accepted yet.
            giveBack(unit.id);
            failed = true;
        }
        ++handled;
        if (failed && accepted == 0) {
            return false;
        }
    }
    return true;
}
