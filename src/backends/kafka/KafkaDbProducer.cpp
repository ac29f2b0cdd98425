/*
 * Connects a time-series store to Kafka: one consumer, guarded by readMutex, serves history reads,
 * while every processing thread keeps a producer of its own in its ThreadState. Init stops the
 * workers, parses the options, builds the consumer and starts the workers again. A worker enters
 * through onStartProcessingThread, connects through CheckConnection and leaves through
 * onExitProcessingThread. InitProducer and StopProducer bracket a producer's life, and
 * StopProducer hands undelivered records back to the local buffer. The worker, its callbacks and
 * an optional polling thread share one connected flag, hence the atomic behind a shared_ptr.
 */
#include "backends/kafka/KafkaDb.h"

#include "backends/kafka/KafkaDeliveryReportCb.h"
#include "backends/kafka/KafkaEventCb.h"
#include "backends/kafka/KafkaProperties.h"
#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <opcua/runtime/ThreadName.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;
using TEV::OpcUa::DateTime;

namespace {

// Producer properties taken from the settings, before the options.
void setSettingsProperties(RdKafka::Conf& conf, const DbSettings& settings, const std::string& brokerList)
{
    std::string errorText;
    // An empty value is not set at all, which leaves the client's default in place. Both callers
    // apply their options after this function, so an option of the same name replaces a value set
    // here.
    if (!brokerList.empty()) {
        conf.set("metadata.broker.list", brokerList, errorText);
    }
    if (!settings.userName.empty()) {
        conf.set("sasl.username", settings.userName, errorText);
    }
    // The settings hold the password encrypted while the client needs it in plain form, which is
    // why the configuration dumps further down leave this property out.
    if (!settings.password.empty()) {
        conf.set("sasl.password", Helper::decrypt(settings.password), errorText);
    }
}

// Names the history consumer's private group after this instance.
std::string historyGroupSuffix()
{
    // The returned string is built before the lock is released, so the caller gets a copy that
    // later configuration changes cannot touch.
    auto lock = globalConfig.getLock();
    return globalConfig.getInstanceId();
}

} // namespace

// Can be called again on a running back end, since it first stops the workers and closes the old
// consumer. With testing set no workers start; a producer is built on the calling thread instead,
// checked against the broker and stopped, and its outcome becomes the result. Without testing,
// true means that the consumer exists and the workers were started, not that a broker has
// answered.
bool KafkaDb::Init(bool reconnecting, bool testing)
{
    TimeSeriesDb::StopQueueProcessing();
    // InitProducer gives up after its first failed request while stopFlag is set, so the flag has
    // to be down again before a worker connects.
    stopFlag = false;
    {
        // Waits for a Read in progress to finish before its consumer is closed. A later Read finds
        // no consumer and returns false until createConsumer supplies one.
        std::lock_guard<std::mutex> lock(readMutex);
        if (consumer) {
            consumer->close();
            consumer.reset();
        }
        pausedPartitions.clear();
    }
    lastConnectionState = ConnectionState::Unknown;
    std::string errorText;

    bool result = TimeSeriesDb::Init(reconnecting, testing);
    onConfigChangedFlag = false;
    if (result) {
        result = parseOptions();
    }
    topicNameGenerationMode = settings.topicNameGenerationMode;
    keyNameGenerationMode = settings.keyNameGenerationMode;

    if (!result) {
        const std::string error = getLastError();
        if (!error.empty()) {
            errorText += error + "\n";
        }
    } else {
        std::string consumerError;
        if (!createConsumer(consumerError)) {
            lastConnectionState = ConnectionState::FailedToConnect;
            setLastError("Failed to initialize Kafka Consumer, error: [" + consumerError + "]\n");
            appLogger()->critical("Failed to initialize Kafka Consumer, error: {}", consumerError);
            std::cout << "Failed to initialize Kafka Consumer, error: " << consumerError << std::endl;
            return false;
        }
        if (!testing) {
            result = StartQueueProcessing();
        }
    }

    lastConnectionState = result ? ConnectionState::Connected : ConnectionState::FailedToConnect;
    // Stored before the test below, because InitProducer records its own error text and storing
    // this one afterwards would replace it.
    setLastError(errorText);
    if (result && testing) {
        result = InitProducer(reconnecting, testing);
        StopProducer();
        // The test's producer state must not answer for this thread afterwards.
        dropThreadState();
    }
    initialized = result;
    return result;
}

// Applies the settings first and the consumer options second. A rejected option is only logged and
// the others still count; the method fails only when the client refuses to create the consumer,
// and errorText then carries the client's reason. It locks readMutex itself, so a caller must not
// hold it.
bool KafkaDb::createConsumer(std::string& errorText)
{
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    setSettingsProperties(*conf, settings, brokerListText());

    std::lock_guard<std::mutex> lock(readMutex);
    for (const auto& [name, value] : consumerOptions) {
        std::string error;
        if (KafkaProperties::set(*conf, name, value, error) != RdKafka::Conf::CONF_OK) {
            appLogger()->warn("KafkaDb: failed to set consumer option {} to {}, error: [{}].", name,
                              KafkaProperties::loggedValue(name, value), error);
        }
    }
    // The client's consumer needs a group even though history reads assign partitions themselves:
    // a private one, which never commits, unless the options name one.
    std::string error;
    // With an instance id of 7 the group becomes kzl-history-7. When the options do name a group,
    // neither property is touched here, and committing follows the options or the client's
    // default.
    if (consumerOptions.count("group.id") == 0) {
        conf->set("group.id", "kzl-history-" + historyGroupSuffix(), error);
        conf->set("enable.auto.commit", "false", error);
    }
    std::unique_ptr<RdKafka::KafkaConsumer> created(RdKafka::KafkaConsumer::create(conf.get(), errorText));
    if (!created) {
        return false;
    }
    consumer.reset(created.release());
    pausedPartitions.clear();

    appLogger()->trace("KafkaDb Consumer current configuration settings:");
    std::unique_ptr<std::list<std::string>> dump(conf->dump());
    // The dump is a flat list of alternating names and values, so each pass advances the iterator
    // twice: for {a, 1, b, 2} the first pass takes a and 1, the second b and 2. The inner check
    // stops at a name that has no value after it.
    for (auto item = dump->begin(); item != dump->end(); ++item) {
        const std::string& name = *item;
        if (++item == dump->end()) {
            break;
        }
        if (name != "sasl.password") {
            appLogger()->trace("\t Option [{}] = [{}]", name, KafkaProperties::loggedValue(name, *item));
        }
    }
    appLogger()->trace("KafkaDb Consumer does not have default topic configuration settings.");
    return true;
}

// Replaces the calling thread's producer and waits until the broker answers a metadata request;
// true means that a broker list came back. When the wait runs out the result is false but the new
// producer is kept, so that CheckConnection can probe it later without building another. Neither
// parameter has an effect.
bool KafkaDb::InitProducer(bool, bool)
{
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    ThreadState& state = threadState();
    // Created here only when missing; otherwise just the value changes, because the callbacks and
    // the polling thread hold the same pointer and would go on watching the old object.
    if (!state.isConnectedToBroker) {
        state.isConnectedToBroker = std::make_shared<std::atomic<bool>>(false);
    }
    std::string errorText;

    std::string ignored;
    setSettingsProperties(*conf, settings, brokerListText());
    // Set ahead of the producer options, so an option of the same name overrides the batch size or
    // the delay taken from the settings. maxWriteInterval is passed on as milliseconds.
    conf->set("batch.num.messages", std::to_string(settings.numberOfValuesInWriteBatch), ignored);
    conf->set("queue.buffering.max.ms", std::to_string(settings.maxWriteInterval), ignored);

    state.producer.reset();
    *state.isConnectedToBroker = false;

    // The client keeps plain pointers to both callbacks, so they live in the thread state and must
    // outlive the producer. They are reused across reconnects, and init binds them to the current
    // flag. The weak pointer keeps them from prolonging the life of this object.
    if (!state.deliveryReportCb) {
        state.deliveryReportCb = std::make_shared<KafkaDeliveryReportCb>();
    }
    if (!state.eventCb) {
        state.eventCb = std::make_shared<KafkaEventCb>();
    }
    state.deliveryReportCb->init(weak_from_this(), state.isConnectedToBroker);
    state.eventCb->init(weak_from_this(), state.isConnectedToBroker);
    conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(state.deliveryReportCb.get()), ignored);
    conf->set("event_cb", static_cast<RdKafka::EventCb*>(state.eventCb.get()), ignored);

    {
        // readMutex covers the options as well as the consumer; createConsumer reads its own
        // options under it too.
        std::lock_guard<std::mutex> lock(readMutex);
        for (const auto& [name, value] : producerOptions) {
            std::string error;
            const auto answer = KafkaProperties::set(*conf, name, value, error);
            if (answer != RdKafka::Conf::CONF_OK) {
                appLogger()->warn("KafkaDb: failed to set option {} to {}, error code: {}.", name,
                                  KafkaProperties::loggedValue(name, value), static_cast<int>(answer));
            }
        }
    }

    std::string createError;
    state.producer.reset(RdKafka::Producer::create(conf.get(), createError));
    if (!state.producer) {
        const std::string message = "KafkaDb: the client refused to create a producer, error: [" + createError + "]";
        appLogger()->error("{}", message);
        lastConnectionState = ConnectionState::FailedToConnect;
        errorText += message + "\n";
        *state.isConnectedToBroker = false;
        setLastError(errorText);
        return false;
    }
    appLogger()->trace("KafkaDb Producer current configuration settings:");
    std::unique_ptr<std::list<std::string>> dump(conf->dump());
    for (auto item = dump->begin(); item != dump->end(); ++item) {
        const std::string& name = *item;
        if (++item == dump->end()) {
            break;
        }
        if (name != "sasl.password") {
            appLogger()->debug("\tOption {} = {}", name, KafkaProperties::loggedValue(name, *item));
        }
    }

    const DateTime start(true);
    bool result = false;
    bool errorReported = false;
    // At least one request is made, however short the wait time is. Only a failed request is
    // repeated: an answer without a broker list ends the loop at once with result still false.
    while (true) {
        RdKafka::Metadata* answer = nullptr;
        // Asks for all topics and blocks for up to 3000 ms. The answer belongs to the caller,
        // hence the unique_ptr directly after the call, which also copes with the null that a
        // failure leaves.
        const auto code = state.producer->metadata(true, nullptr, &answer, 3000);
        std::unique_ptr<RdKafka::Metadata> metadata(answer);
        if (code == RdKafka::ERR_NO_ERROR) {
            std::string report;
            const auto* brokers = metadata ? metadata->brokers() : nullptr;
            if (brokers) {
                const auto* topics = metadata->topics();
                report = fmt::format("Connected to TSDB {}. Has {} topics and {} brokers\n", getInfo(),
                                     topics ? topics->size() : 0, brokers->size());
                for (const auto* broker : *brokers) {
                    report += fmt::format("Broker: Id = {}, at {}:{}\n", broker->id(), broker->host(), broker->port());
                }
                result = true;
                lastConnectionState = ConnectionState::Connected;
            } else {
                lastConnectionState = ConnectionState::FailedToConnect;
                errorText += "Failed to connect";
            }
            std::cout << report;
            appLogger()->info("{}", report);
            break;
        }
        // The request failed: try again within the connection wait time.
        lastConnectionState = ConnectionState::FailedToConnect;
        // However many attempts fail, errorText receives one line per call.
        if (!errorReported) {
            errorReported = true;
            const std::string message = fmt::format("Failed to connect to Kafka broker at [{}:{}], error: [{}]",
                                                    settings.host, settings.port, RdKafka::err2str(code));
            // Each connect of a back end that stays unreachable fails alike: printed and logged
            // again only as the repeated lines' summary allows.
            if (repeatedLines.log(appLogger(), spdlog::level::critical, message)) {
                std::cout << message << std::endl;
            }
            errorText += message + "\n";
        }
        // With a wait time of 10 and attempts that each use up their 3 seconds, the checks come at
        // 3, 7 and 11 elapsed seconds. 3 + 1 and 7 + 1 stay below 10, 11 + 1 does not, so the
        // third attempt is the last. The limit is tested only between attempts and can be overrun
        // by one.
        if (stopFlag || DateTime::diffInSeconds(start, DateTime(true)) + 1 >= settings.connectionWaitTimeInSeconds) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    *state.isConnectedToBroker = result;
    setLastError(errorText);
    return result;
}

// Serves events until a poll brings none, the time limit passes or stop is raised, and returns the
// number served. Only the first poll waits for firstWait; later ones wait 1 ms, so draining ends
// soon after the last event. The limit is at least one second: a flush timeout of 500 gives 1000
// ms, one of 5000 gives 5000. The checks follow the poll, so one poll happens even when stop is
// already set.
int KafkaDb::pollBurst(RdKafka::Producer& producer, int firstWait, const std::atomic<bool>* stop)
{
    const DateTime begin(true);
    const int64_t limit = std::max<int64_t>(producerFlushTimeout, 1000);
    int served = 0;
    int wait = firstWait;
    while (true) {
        const int events = producer.poll(wait);
        served += events;
        wait = 1;
        if (events <= 0 || Helper::millisecondsSince(begin) >= limit || (stop && *stop)) {
            break;
        }
    }
    return served;
}

// Cancels the buffer read of every record whose message never got a report, which needs the dbId
// kept in its user data. This loop owns the user data after takeInFlight, so it is deleted even
// when the buffer is gone or the cancel fails.
void KafkaDb::releaseRecordsInFlight(KafkaDeliveryReportCb& reports)
{
    const auto left = reports.takeInFlight();
    if (left.empty()) {
        return;
    }
    const auto buffer = localBuffer.lock();
    appLogger()->warn("KafkaDb: still there are {} records in progress in local storage when producer is shutting "
                      "down.",
                      left.size());
    for (KafkaUserData* userData : left) {
        if (buffer) {
            const auto result = buffer->CancelReadBatch(userData->dbId);
            if (!result.isGood()) {
                appLogger()->error("KafkaDb: failed to complete reading of the record from Local Storage, error: [{}].",
                                   result.toString());
            }
        }
        delete userData;
    }
}

// Does nothing for a thread without state. The order matters: flush tries to deliver, purge and
// pollBurst turn the rest into failure reports, the completed records are processed, and only what
// still has no report is released. The producer is dropped last because the earlier steps need it.
void KafkaDb::StopProducer()
{
    ThreadState* state = findThreadState();
    if (!state) {
        return;
    }
    if (state->producer) {
        auto& producer = *state->producer;
        try {
            const DateTime flushStart(true);
            const auto code = producer.flush(static_cast<int>(producerFlushTimeout));
            const int64_t took = Helper::millisecondsSince(flushStart);
            if (code == RdKafka::ERR__TIMED_OUT) {
                appLogger()->critical(
                    "KafkaDb: producer->flush call timed out, producer option [flushTimeout] needs to "
                    "be increased. Current values is {}.",
                    producerFlushTimeout);
                appLogger()->critical("KafkaDb: Flush during stopping took {} ms.", took);
            } else {
                appLogger()->debug("KafkaDb: Flush during stopping took {} ms.", took);
            }
            if (const int queued = producer.outq_len(); queued > 0) {
                appLogger()->critical(
                    "KafkaDb: there are {} message(s) in the outgoing queue on exit, will stay in the "
                    "local storage.",
                    queued);
                // Whatever is still queued or on the wire gets its report now (as not delivered), so
                // that its record goes back to the buffer.
                producer.purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
                const DateTime pollStart(true);
                // Purged messages are reported through the delivery callback only while the
                // producer is polled, so without this burst their reports would not arrive.
                const int served = pollBurst(producer, 1000, nullptr);
                appLogger()->info("KafkaDb: during shutdown served {} events in {} ms.", served,
                                  Helper::millisecondsSince(pollStart));
            }
        } catch (const std::exception& error) {
            appLogger()->warn("KafkaDb: Failed to flush Kafka producer on exiting, error [{}].", error.what());
        }
        // Kept outside the try block, so that records are settled even when flushing threw.
        processCompletedRecordsQueue(true);
        // Only this producer's own records: the other workers' messages are still on their way.
        if (state->deliveryReportCb) {
            releaseRecordsInFlight(*state->deliveryReportCb);
        }
        state->producer.reset();
    }
    if (state->isConnectedToBroker) {
        *state->isConnectedToBroker = false;
    }
}

// Acts only on a thread whose flag exists and is down. A full restart is tried at most once per
// reconnectInterval; between restarts, or after a failed one, the existing producer is merely
// asked for metadata, which notices a broker that came back. With an interval of 30000 and the
// last try 12000 ms ago, only that request is made.
bool KafkaDb::CheckConnection(bool connectIfNotConnected)
{
    ThreadState& state = threadState();
    if (state.isConnectedToBroker && !*state.isConnectedToBroker && connectIfNotConnected) {
        bool restarted = false;
        if (!state.lastReconnectTime.isSet() ||
            Helper::millisecondsSince(state.lastReconnectTime) >= reconnectInterval) {
            // Stamped before the attempt, so the time that InitProducer spends waiting counts
            // towards the interval.
            state.lastReconnectTime.now();
            if (state.producer) {
                StopProducer();
            }
            restarted = InitProducer(true, false);
        }
        if (state.producer && !restarted) {
            RdKafka::Metadata* answer = nullptr;
            const auto code = state.producer->metadata(false, nullptr, &answer, 1000);
            std::unique_ptr<RdKafka::Metadata> metadata(answer);
            if (code == RdKafka::ERR_NO_ERROR && metadata && metadata->brokers()) {
                setLastError("connected");
                lastConnectionState = ConnectionState::Connected;
                *state.isConnectedToBroker = true;
            }
        }
    }
    return isConnected();
}

// Keeps polling for about a second at most while events arrive. With a separate polling thread
// this makes a single 1 ms poll and leaves the rest to that thread.
void KafkaDb::Poll()
{
    ThreadState* state = findThreadState();
    if (!state || !state->producer) {
        return;
    }
    const DateTime begin(true);
    while (state->producer->poll(1) > 0 && !pollInSeparateThread && Helper::millisecondsSince(begin) <= 999) {
    }
}

void KafkaDb::onStartProcessingThread(int threadNumber)
{
    ThreadState& state = threadState();
    state.lastReconnectTime = 0;
    // CheckConnection does nothing on a thread without this flag, so it has to exist before the
    // call.
    state.isConnectedToBroker = std::make_shared<std::atomic<bool>>(false);
    CheckConnection(true);
    state.stopPollThread = std::make_shared<std::atomic<bool>>(false);
    // Started after the connection attempt, because the thread receives copies of the producer and
    // flag pointers as they stand at this moment.
    if (pollInSeparateThread) {
        state.pollThread = std::make_shared<std::thread>(&KafkaDb::pollingThreadLoop, this, state.stopPollThread,
                                                         state.producer, threadNumber, state.isConnectedToBroker);
    }
}

// While connected, a pass lasts about a second and goes on for as long as events keep coming;
// without a connection or a producer the loop sleeps 1 ms at a time. The pointers arrive by value,
// so the producer and both flags stay alive for as long as the thread uses them. An exception ends
// the thread.
void KafkaDb::pollingThreadLoop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RdKafka::Producer> producer,
                                int threadNumber, std::shared_ptr<std::atomic<bool>> connectedFlag)
{
    TEV::OpcUa::Utils::setThreadName("kafka-poll-" + std::to_string(threadNumber));
    appLogger()->info("KafkaDb: starting polling thread {}", threadNumber);
    DateTime lastReport;
    while (!*stop) {
        const DateTime passStart(true);
        uint64_t events = 0;
        uint64_t calls = 0;
        try {
            if (producer && *connectedFlag && TimeSeriesDb::isConnected()) {
                while (true) {
                    const int served = producer->poll(1);
                    ++calls;
                    events += served > 0 ? served : 0;
                    // Testing stop after every poll keeps a steady stream of events from holding
                    // up the join in onExitProcessingThread.
                    if (*stop || (served <= 0 && Helper::millisecondsSince(passStart) > 999)) {
                        break;
                    }
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const std::exception& error) {
            appLogger()->critical("KafkaDb: runtime error occurred during polling of the producer: [{}].",
                                  error.what());
            return;
        }
        // The counters restart with each pass, so this line describes the latest pass only, not
        // the whole time since the previous line.
        if (*connectedFlag && (!lastReport.isSet() || Helper::millisecondsSince(lastReport) > 4000)) {
            lastReport.now();
            appLogger()->trace("KafkaDb, producer polling thread {}: served {} events in {} calls.", threadNumber,
                               events, calls);
        }
    }
}

// The polling thread is joined first, so that StopProducer alone serves the last reports. The
// state is dropped at the very end because StopProducer still looks it up.
void KafkaDb::onExitProcessingThread()
{
    if (ThreadState* state = findThreadState()) {
        if (state->pollThread && state->stopPollThread) {
            *state->stopPollThread = true;
            if (state->pollThread->joinable()) {
                state->pollThread->join();
                state->pollThread.reset();
            } else {
                appLogger()->critical("KafkaDb: could not stop the polling thread.");
            }
        }
        StopProducer();
    }
    TimeSeriesDb::onExitProcessingThread();
    dropThreadState();
}
