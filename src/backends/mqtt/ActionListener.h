#pragma once

#include "buffer/DbId.h"

#include <mqtt/iaction_listener.h>
#include <mqtt/token.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class TimeSeriesDb;

// The messages one MQTT client has accepted and not yet seen acknowledged or failed. Each client
// has its own, so that a client build starts from zero without disturbing the count of another
// client, and so that the records still pending when the client goes away can be given back to
// the local buffer.
class MqttPendingMessages {
public:
    // What travels with one message as its user context.
    struct Context {
        TEV::kzl::DbId id;
    };

    // A new context, counted as pending; it stays owned here until taken back.
    Context* add(const TEV::kzl::DbId& id);
    // Takes back a context whose outcome arrived; null when the client was closed meanwhile (its
    // record was already given back) or the context is unknown.
    std::unique_ptr<Context> take(void* context);
    // Closes the client's account: no further outcome is taken; returns the ids still pending.
    std::vector<TEV::kzl::DbId> close();
    uint64_t count() const { return pending.load(); }

    // True while messages are pending and the broker has answered none of them for `limit`: from
    // the last outcome, or from the first message sent after none was pending.
    bool overdue(std::chrono::milliseconds limit) const;
    enum class Room { Free, Stopped, Overdue };
    // Waits until fewer than `limit` messages are pending; ends early when `stop` is set or the
    // broker's answers are overdue by `answerLimit`.
    Room waitForRoom(uint64_t limit, const std::atomic<bool>& stop, std::chrono::milliseconds answerLimit);

private:
    bool overdueLocked(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point now) const;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::map<void*, std::unique_ptr<Context>> open;
    std::chrono::steady_clock::time_point lastAnswer;
    bool closed = false;
    std::atomic<uint64_t> pending{0};
};

// Receives the outcome of every message one client publishes and completes its record: deleted
// from the local buffer once acknowledged, given back to it when delivery failed. One per client,
// so that an outcome is always looked up in the account of the client that sent the message.
class ActionListener : public mqtt::iaction_listener {
public:
    ActionListener(std::weak_ptr<TimeSeriesDb> manager, std::shared_ptr<MqttPendingMessages> messages)
        : mqttManager_(std::move(manager)), pendingMessages(std::move(messages))
    {}

    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

private:
    std::weak_ptr<TimeSeriesDb> mqttManager_;
    std::shared_ptr<MqttPendingMessages> pendingMessages;
};
