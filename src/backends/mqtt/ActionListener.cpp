/*
 * Keeps account of published MQTT messages until the broker answers, and settles their buffer
 * records. add registers a context whose address travels with the message; the client library's
 * callback passes it back and take exchanges it for ownership. Whichever of take and close removes
 * a context first settles its record, so a late outcome cannot settle it again. The same mutex
 * guards the time of the last answer, from which a silent broker is detected.
 */
#include "backends/mqtt/ActionListener.h"

#include "backends/mqtt/MqttManager.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"

using TEV::kzl::detail::appLogger;

MqttPendingMessages::Context* MqttPendingMessages::add(const TEV::kzl::DbId& id)
{
    auto context = std::make_unique<Context>(Context{id});
    Context* raw = context.get();
    std::lock_guard<std::mutex> lock(mutex);
    if (open.empty()) {
        // Nothing was waiting for an answer: the wait for one starts now.
        lastAnswer = std::chrono::steady_clock::now();
    }
    // The address serves both as the map key and as the message's user context, so it stays valid
    // until take or close removes the entry.
    open.emplace(raw, std::move(context));
    ++pending;
    return raw;
}

std::unique_ptr<MqttPendingMessages::Context> MqttPendingMessages::take(void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return nullptr;
    }
    // The pointer is only a key here: it is followed only while it is still registered.
    auto entry = open.find(context);
    if (entry == open.end()) {
        return nullptr;
    }
    auto result = std::move(entry->second);
    open.erase(entry);
    // Any outcome counts as a sign of life, failures included, and restarts the wait for the
    // remaining messages.
    lastAnswer = std::chrono::steady_clock::now();
    if (pending > 0) {
        --pending;
    }
    changed.notify_all();
    return result;
}

// The caller must hold the mutex. With a limit of 5000 ms it turns true exactly 5000 ms after the
// last answer; with nothing pending it stays false however long ago that was.
bool MqttPendingMessages::overdueLocked(std::chrono::milliseconds limit,
                                        std::chrono::steady_clock::time_point now) const
{
    return !open.empty() && now - lastAnswer >= limit;
}

bool MqttPendingMessages::overdue(std::chrono::milliseconds limit) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return overdueLocked(limit, std::chrono::steady_clock::now());
}

// With a limit of 100 it waits at 100 pending messages and goes on at 99. The limit must be at
// least 1, because the count is never below 0. Stop is looked at before overdue, and once more
// after the loop, so a stop wins even when there is room.
MqttPendingMessages::Room MqttPendingMessages::waitForRoom(uint64_t limit, const std::atomic<bool>& stop,
                                                           std::chrono::milliseconds answerLimit)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (pending >= limit) {
        if (stop) {
            return Room::Stopped;
        }
        if (overdueLocked(answerLimit, std::chrono::steady_clock::now())) {
            return Room::Overdue;
        }
        // Short slices: the stop flag is set by another thread without notifying.
        changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return stop ? Room::Stopped : Room::Free;
}

std::vector<TEV::kzl::DbId> MqttPendingMessages::close()
{
    std::map<void*, std::unique_ptr<Context>> left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        // Swapping empties the account in one step under the lock; the ids are then collected and
        // the contexts freed without holding up callbacks.
        left.swap(open);
        pending = 0;
    }
    changed.notify_all();
    std::vector<TEV::kzl::DbId> ids;
    ids.reserve(left.size());
    for (const auto& entry : left) {
        ids.push_back(entry.second->id);
    }
    return ids;
}

void ActionListener::on_success(const mqtt::token& token)
{
    // Taken before anything else: a null result means the record was already settled elsewhere,
    // and completing it here would touch a record that may be in use again.
    auto context = pendingMessages->take(token.get_user_context());
    if (!context) {
        return;
    }
    // Keeps the manager alive during the callback, which runs on a thread of the MQTT library.
    const TimeSeriesDb::CallbackReference kept(TimeSeriesDb::CallbackReference::onLibraryThread(mqttManager_));
    auto* manager = dynamic_cast<MqttManager*>(kept.get());
    if (!manager) {
        return;
    }
    manager->completeReadRecord(context->id);
    manager->onWriteRecordComplete(true, 1);
    manager->onMessagePublishCompleted();
    manager->onBrokerAnswered();
}

void ActionListener::on_failure(const mqtt::token& token)
{
    const int reasonCode = static_cast<int>(token.get_reason_code());
    const int returnCode = token.get_return_code();
    auto context = pendingMessages->take(token.get_user_context());
    const TimeSeriesDb::CallbackReference kept(TimeSeriesDb::CallbackReference::onLibraryThread(mqttManager_));
    auto* manager = dynamic_cast<MqttManager*>(kept.get());
    if (context && manager) {
        if (auto buffer = manager->localBuffer.lock()) {
            // Returns the record to the local buffer, so the value can be read and published
            // again. This is skipped when close has already handed the id back.
            const auto result = buffer->CancelReadBatch(context->id);
            if (!result.isGood()) {
                appLogger()->error("{}: Failed to cancel reading of the record in Local Storage, error: [{}].",
                                   manager->getInfo(), result.text.text);
            }
        }
        manager->onWriteRecordComplete(false, 1);
        manager->onMessagePublishFailed();
        appLogger()->error("{}: Writing to MQTT destination failed, reason code = {}, return code = {}",
                           manager->getInfo(), reasonCode, returnCode);
    }
    appLogger()->error("Writing to MQTT destination failed, reason code = {}, return code = {}", reasonCode,
                       returnCode);
}
