/*
 * Receives the events librdkafka raises while a producer is polled and sorts them by type. Errors
 * are logged through the back end's repeat counter, stored as its last error and lower the shared
 * connection flag; statistics, log lines and other events are only logged. init must supply the
 * back end first, since without it events are dropped.
 */
#include "backends/kafka/KafkaEventCb.h"

#include "backends/kafka/KafkaDb.h"
#include "core/Loggers.h"

#include <fmt/format.h>

using TEV::kzl::detail::appLogger;

KafkaEventCb::~KafkaEventCb() { appLogger()->info("KafkaDb: deleted Event callback handler."); }

void KafkaEventCb::init(std::weak_ptr<TimeSeriesDb> db, std::shared_ptr<std::atomic<bool>> flag)
{
    kafkaDb = std::move(db);
    isConnectedFlag = std::move(flag);
    appLogger()->info("KafkaDb: created Event callback handler.");
}

void KafkaEventCb::event_cb(RdKafka::Event& event)
{
    // Keeps the back end alive until the event is handled; an event that arrives after it is gone
    // is dropped.
    const TimeSeriesDb::CallbackReference owner(kafkaDb.lock());
    auto* db = dynamic_cast<KafkaDb*>(owner.get());
    if (!db) {
        return;
    }
    switch (event.type()) {
    case RdKafka::Event::EVENT_ERROR: {
        const std::string codeText = RdKafka::err2str(event.err());
        // The client's text of one error changes from event to event ("after 2ms in state
        // CONNECT", "1 identical error(s) suppressed"): events of one code count as repeats.
        const std::string kind = fmt::format("{}:{}", event.fatal() ? "fatal" : "error", static_cast<int>(event.err()));
        // The kind separates fatal from ordinary errors of the same code: code -195 gives
        // "error:-195" or "fatal:-195", and each is counted on its own.
        if (event.fatal()) {
            db->clientEventLines().log(appLogger(), spdlog::level::critical, kind,
                                       fmt::format("RdKafka: fatal error event [{}]/[{}].", codeText, event.str()));
            db->setLastError(fmt::format("Fatal error: {}/{}", codeText, event.str()));
        } else {
            db->clientEventLines().log(appLogger(), spdlog::level::err, kind,
                                       fmt::format("RdKafka: error event [{}]/[{}].", codeText, event.str()));
            db->setLastError(fmt::format("Error: {}/{}", codeText, event.str()));
        }
        // Any error event lowers the flag, fatal or not. A later confirmed delivery raises it
        // again in KafkaDeliveryReportCb::dr_cb.
        if (isConnectedFlag) {
            *isConnectedFlag = false;
        }
        break;
    }
    case RdKafka::Event::EVENT_STATS:
        appLogger()->debug("RdKafka stats: [{}].", event.str());
        break;
    case RdKafka::Event::EVENT_LOG:
        appLogger()->trace("RdKafka {}: {}", event.fac(), event.str());
        break;
    default:
        appLogger()->debug("RdKafka other event: [{}].", event.str());
        break;
    }
}
