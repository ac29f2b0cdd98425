// GET and POST "statusData": one snapshot of the instance's collection, back-end and local-buffer
// statistics for the status page, and the reset of the statistics since the last reset.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "backends/TimeSeriesDb.h"
#include "backends/TimeSeriesDbFactory.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "http/HttpServer.h"
#include "http/IamProvider.h"

using TEV::kzl::Helper;

namespace {

// The back end's state in words: "connected", or why it is not.
std::string backEndStatus(TimeSeriesDb& backEnd)
{
    std::string lastError = backEnd.getLastError();
    if (!lastError.empty()) {
        return lastError;
    }
    return backEnd.isConnected() ? std::string("connected") : std::string("not connected yet, connecting");
}

std::string missingBackEndStatus(const DbSettings& settings)
{
    if (settings.type.empty()) {
        return "No time-series database is configured.";
    }
    if (!TimeSeriesDbFactory::isRegistered(settings.type)) {
        return "Time-series database type [" + settings.type + "] is unknown or not part of this build.";
    }
    return "Time-series database [" + settings.displayName + "] is not set up yet.";
}

// The configured back end when the restart loop refused it (its type is unknown or not built in)
// and kept the previous one running: the status says both.
std::string refusedBackEndStatus(TimeSeriesDb& running)
{
    DbSettings configured;
    {
        auto lock = globalConfig.getLock();
        configured = globalConfig.tsdbSettings;
    }
    // Only a back end the factory made can have been kept in place of the configured one.
    if (configured.type.empty() || configured.type == running.getType() ||
        !TimeSeriesDbFactory::isRegistered(running.getType()) || TimeSeriesDbFactory::isRegistered(configured.type)) {
        return {};
    }
    return "The configured time-series database [" + configured.displayName + "] was refused: type [" +
           configured.type +
           "] is unknown or not part of this build. The previous back end keeps running: " + backEndStatus(running);
}

} // namespace

unsigned getStatusData(EntityRequest& request, std::string& responseBody)
{
    HttpServer& session = request.session;
    responseBody.clear();
    if (!session.CanUserRead(request.identity)) {
        return session.IsTokenValid(request.identity).isGood() ? 403 : 401;
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value status(rapidjson::kObjectType);
    const auto add = [&status, &allocator](const char* name, auto value) {
        status.AddMember(rapidjson::StringRef(name), value, allocator);
    };
    const auto addText = [&status, &allocator](const char* name, const std::string& value) {
        status.AddMember(rapidjson::StringRef(name), Helper::jsonText(value, allocator), allocator);
    };
    addText("instanceId", globalConfig.getInstanceId());
    // Each group is there only while its owner exists; the references are held for the request.
    if (const auto collection = session.getOpcUaManager()) {
        add("totalCollectedValues", collection->getTotalReadValues());
        add("collectedValuesPerSecond", collection->getReadValuesPerSecond());
        add("totalCollectedValues2", collection->getTotalReadValues2());
        add("collectedValuesPerSecond2", collection->getReadValuesPerSecond2());
        add("skippedValues", collection->getSkippedValues());
        add("skippedValues2", collection->getSkippedValues2());
        add("lostAtServer", collection->getLostAtServer());
        add("lostAtServer2", collection->getLostAtServer2());
        add("endedSubscriptions", collection->getEndedSubscriptions());
        add("endedSubscriptions2", collection->getEndedSubscriptions2());
    }
    if (const auto backEnd = session.getTsdbManager()) {
        addText("tsdbInfo", backEnd->getInfo());
        const std::string refused = refusedBackEndStatus(*backEnd);
        addText("status", refused.empty() ? backEndStatus(*backEnd) : refused);
        add("totalStoredValues", backEnd->getTotalNumberOfWrittenValues());
        add("storedValuesPerSecond", backEnd->getAverateWrittenValuesPerSecond());
        add("numberOfSuccessfulWrites", backEnd->getNumberOfSuccessfulWrites());
        add("numberOfFailedWrites", backEnd->getNumberOfFailedWrites());
        add("lostValues", backEnd->getNumberOfLostValues());
        add("since", backEnd->getStatisticsStartTime().toMillisecondsSinceUnixEpoch());
        add("totalStoredValues2", backEnd->getTotalNumberOfWrittenValues2());
        add("storedValuesPerSecond2", backEnd->getAverateWrittenValuesPerSecond2());
        add("numberOfSuccessfulWrites2", backEnd->getNumberOfSuccessfulWrites2());
        add("numberOfFailedWrites2", backEnd->getNumberOfFailedWrites2());
        add("lostValues2", backEnd->getNumberOfLostValues2());
        add("since2", backEnd->getStatisticsStartTime2().toMillisecondsSinceUnixEpoch());
    } else {
        // No back end to ask: the settings say why there is none.
        DbSettings settings;
        {
            auto lock = globalConfig.getLock();
            settings = globalConfig.tsdbSettings;
        }
        addText("tsdbInfo", settings.getInfo());
        addText("status", missingBackEndStatus(settings));
    }
    if (const auto buffer = TEV::kzl::LocalbufferManager::GetInstance()) {
        // One copy, so that the buffer's figures belong to one moment.
        const TEV::kzl::LocalStorageStats stats = buffer->getStats(false);
        add("totalAtStart", stats.totalAtStart);
        add("totalAdded", stats.totalWrites);
        add("totalDeleted", stats.totalDeletes);
        add("totalLost", stats.totalLost);
        add("balance", stats.numberOfRecords);
        add("waitingInMemory", stats.waitingInMemory);
        addText("localStorageStatus", stats.getStatusString());
        // Over the last whole minute: a backlog that grows means the back end falls behind.
        add("valuesInPerSecond", stats.valuesInPerSecond);
        add("valuesOutPerSecond", stats.valuesOutPerSecond);
        add("backlogGrowing", stats.backlogGrowing);
    }
    rapidjson::Value list(rapidjson::kArrayType);
    list.PushBack(std::move(status), allocator);
    responseBody = valueEnvelope(std::move(list), allocator);
    return 200;
}

std::optional<unsigned> postStatusData(EntityRequest& request, std::string& responseBody)
{
    if (!request.iamProvider->IsUserAdmin(request.identity)) {
        return Helper::odataErrorMessage("Only administrators can reset statistics data", 403, responseBody);
    }
    rapidjson::Document body;
    if (auto refused = RequestBody::read(request.body, {{"action", JsonType::String}}, body, responseBody)) {
        return refused;
    }
    const auto action = body.FindMember("action");
    if (action != body.MemberEnd() && action->value.IsString() &&
        std::string_view(action->value.GetString()) == "reset") {
        if (const auto backEnd = request.session.getTsdbManager()) {
            backEnd->resetStatistics();
        }
        if (const auto collection = request.session.getOpcUaManager()) {
            collection->resetStatistics();
        }
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", 1, allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    return 201;
}
