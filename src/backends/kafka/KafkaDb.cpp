/*
 * Manages the lifetime of the Kafka back end, its per-thread producer state and locked access to
 * the client property maps. Producer state sits in a thread_local map keyed by the object's
 * address, so a thread reaches its own entry without a lock. The shared consumer and the property
 * maps are guarded by readMutex instead. Destruction first ends the workers, then drops the
 * calling thread's entry and finally closes the consumer.
 */
#include "backends/kafka/KafkaDb.h"

#include "backends/kafka/KafkaDeliveryReportCb.h"
#include "backends/kafka/KafkaEventCb.h"

#include <fmt/format.h>

namespace {

// Per-thread producer state, by back end: a thread may serve more than one back end over its life
// (a connection test), and the state of one must never answer for another.
thread_local std::map<const KafkaDb*, KafkaDb::ThreadState> threadStates;

} // namespace

KafkaDb::KafkaDb(const DbSettings& settings) : TimeSeriesDb(settings) {}

KafkaDb::~KafkaDb()
{
    // The workers end their producers on their own threads; nothing of theirs may outlive this.
    TimeSeriesDb::StopQueueProcessing();
    // Erases the destroying thread's entry alone, as the map is thread_local. Left behind, it
    // would be found by a later back end allocated at the same address.
    dropThreadState();
    std::lock_guard<std::mutex> lock(readMutex);
    if (consumer) {
        consumer->close();
        consumer.reset();
    }
}

const std::set<std::string>& KafkaDb::kzlOptions()
{
    static const std::set<std::string> names{"topicNameGenerationMode",
                                             "keyNameGenerationMode",
                                             "default_key_value",
                                             "topicTemplate",
                                             "keyNameTemplate",
                                             "replaceEmptyValueWithLastValue",
                                             "payloadTemplate",
                                             "usePayloadTemplate",
                                             "useKeyInMessages",
                                             "decimalFormatSpecifier",
                                             "numberOfThreads",
                                             "numberOfConnections",
                                             "timestampFormat",
                                             "allowNegativeUnixEpochTime",
                                             "timestampSeparator",
                                             "timestampPostfix",
                                             "timeFormatLocalTime",
                                             "timeFormatSeparateMicroseconds",
                                             "expandStatus",
                                             "logGoodStatus",
                                             "precision",
                                             "pollInSeparateThread",
                                             "templateKeyField",
                                             "templateTimestampField",
                                             "templateValueField"};
    return names;
}

std::string KafkaDb::brokerListText() const
{
    if (settings.host.empty()) {
        return {};
    }
    // Port 0 means not configured: host "broker1" with port 0 gives "broker1:9092".
    return fmt::format("{}:{}", settings.host, settings.port == 0 ? 9092u : settings.port);
}

bool KafkaDb::isConnected()
{
    if (!TimeSeriesDb::isConnected()) {
        return false;
    }
    const ThreadState* state = findThreadState();
    // A thread with no state or no flag has nothing to object, so the base class's answer stands;
    // a flag that is present decides. The lookup uses findThreadState so that asking creates no
    // entry.
    return !state || !state->isConnectedToBroker || state->isConnectedToBroker->load();
}

KafkaDb::ThreadState& KafkaDb::threadState() { return threadStates[this]; }

KafkaDb::ThreadState* KafkaDb::findThreadState()
{
    const auto found = threadStates.find(this);
    return found == threadStates.end() ? nullptr : &found->second;
}

// Ends the validity of references from threadState() and pointers from findThreadState(). A poll
// thread owned solely by the entry must be joined before, because destroying a joinable
// std::thread terminates the process.
void KafkaDb::dropThreadState() { threadStates.erase(this); }

std::map<std::string, std::string> KafkaDb::getCommonOptions()
{
    // parseOptions clears and refills the maps under the same lock, so a copy is never half
    // filled. The mutex is not recursive: callers must not hold it.
    std::lock_guard<std::mutex> lock(readMutex);
    return commonOptions;
}

std::map<std::string, std::string> KafkaDb::getProducerOptions()
{
    std::lock_guard<std::mutex> lock(readMutex);
    return producerOptions;
}

std::map<std::string, std::string> KafkaDb::getConsumerOptions()
{
    std::lock_guard<std::mutex> lock(readMutex);
    return consumerOptions;
}
