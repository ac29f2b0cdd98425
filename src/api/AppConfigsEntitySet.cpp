// GET and POST "appConfigs": the collector configurations, listed with id and name, added or
// renamed.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <boost/date_time/posix_time/posix_time.hpp>

using TEV::kzl::Helper;

// Without a key every record of the configuration database is a candidate; with one, the reply is
// still a list, holding the single record found. A failed read returns 500 with the body left
// empty.
unsigned getAppConfigs(EntityRequest& request, std::string& responseBody)
{
    responseBody.clear();
    const std::string keyText = requestedKeyText(request, false);
    std::vector<Config> configs;
    if (keyText.empty()) {
        if (!request.configDb->GetConfigs(configs)) {
            return 500;
        }
    } else {
        // A non-zero numeric key wins; otherwise the id is converted from the key text, so a key
        // that arrived only as text still selects a record.
        const uint32_t id = request.key != 0 ? static_cast<uint32_t>(request.key) : Helper::toUInt32(keyText);
        Config config;
        if (!request.configDb->GetConfigById(id, config)) {
            return 500;
        }
        configs.push_back(std::move(config));
    }
    ListEnvelope list(request.top, request.skip);
    for (const auto& config : configs) {
        if (list.full()) {
            break;
        }
        // Entries that take() turns down are passed over before any JSON is built for them, and
        // full() ends the walk early.
        if (!list.take()) {
            continue;
        }
        auto& allocator = list.allocator();
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", config.id, allocator);
        item.AddMember("name", Helper::jsonText(config.name, allocator), allocator);
        list.append(std::move(item));
    }
    responseBody = list.text(list.appended());
    return 200;
}

std::optional<unsigned> postAppConfigs(EntityRequest& request, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    rapidjson::Document body;
    if (auto refused = RequestBody::read(request.body, {{"id", JsonType::Integer}, {"name", JsonType::String}}, body,
                                         responseBody)) {
        return refused;
    }
    // Key 0 means a new record here; any other key names the record to edit.
    const auto key = static_cast<uint32_t>(request.key);
    // One record's name never goes into another's row.
    if (const auto id = body.FindMember("id"); id != body.MemberEnd()) {
        // With key 5 an id of 5 passes and 7 is refused; with key 0 only 0 passes. A negative or
        // fractional id fails IsUint64 and is refused too.
        if (!id->value.IsUint64() || (key != 0 && id->value.GetUint64() != key) ||
            (key == 0 && id->value.GetUint64() != 0)) {
            return Helper::odataErrorMessage("Field \"id\" does not match the key of the request.", 400, responseBody);
        }
    }
    Config record;
    // A new record starts as a copy of the general settings, taken under the settings lock, so
    // fromJson works on a filled record. Its id is reset so that it does not carry the id of the
    // general settings.
    if (key == 0) {
        auto settingsLock = globalConfig.getLock();
        record = globalConfig.generalSettings;
        record.id = 0;
    } else if (!request.configDb->GetConfigById(key, record)) {
        app->critical("Failed to get App Config by id = {} at {}/{}", key, __FILE__, __LINE__);
        app->critical("Detected unexpected state (coudl nto get default value for AppConfig) at {}/{}", __FILE__,
                      __LINE__);
        return 500;
    }
    if (!record.fromJson(body)) {
        app->critical("Failed to parse App Config settings at attempt to edit it from GUI at {}/{}", __FILE__,
                      __LINE__);
        return 500;
    }
    // Stamped after fromJson has run, so the saved record names this instance and the present time
    // in UTC.
    record.modifiedBy = globalConfig.getInstanceId();
    record.modifiedAt = boost::posix_time::microsec_clock::universal_time();
    const bool saved = key == 0 ? request.configDb->AddConfig(record) : request.configDb->UpdateConfig(record);
    if (!saved) {
        app->critical("Failed to save App Config settings to the database at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("id", record.id, allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    return 201;
}
