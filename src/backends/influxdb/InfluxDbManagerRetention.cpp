#include "backends/influxdb/InfluxDbManager.h"

#include "buffer/BufferLoggers.h"
#include "core/Helper.h"

#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

using TEV::kzl::Helper;
using TEV::kzl::RequestFailedWithErrorException;
using TEV::kzl::RestClient;
using TEV::kzl::detail::appLogger;
using TEV::kzl::detail::location;
using TEV::OpcUa::StatusCode;

uint32_t InfluxDbManager::parseDurationString(const std::string& stringValue)
{
    if (stringValue.empty() || stringValue == "0s")
    {
        return 0;
    }
    static constexpr std::pair<char, uint64_t> units[] = {
        {'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    uint64_t total = 0;
    std::string rest = stringValue;
    for (const auto& [letter, seconds] : units)
    {
        const auto position = rest.find(letter);
        if (position == std::string::npos)
        {
            continue;
        }
        total += seconds * Helper::fromString<uint32_t>(rest.substr(0, position));
        if (position + 1 >= rest.size())
        {
            break;
        }
        rest = rest.substr(position + 1);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

uint32_t InfluxDbManager::getDurationFromJson(const std::string& responseString)
{
    rapidjson::Document document;
    if (!Helper::jsonFromString(responseString, document))
    {
        appLogger()->critical("InfluxDbManager: failed to get retention duration by parsing of the repsonse [{}] at {}",
                              responseString, location());
        return 0;
    }
    const auto firstObjectOf = [](const rapidjson::Value& object, const char* name) -> const rapidjson::Value* {
        if (!object.IsObject())
        {
            return nullptr;
        }
        const auto member = object.FindMember(name);
        if (member == object.MemberEnd() || !member->value.IsArray() || member->value.Empty() ||
            !member->value[0].IsObject())
        {
            return nullptr;
        }
        return &member->value[0];
    };
    const auto* result = firstObjectOf(document, "results");
    const auto* series = result ? firstObjectOf(*result, "series") : nullptr;
    if (!series || !series->HasMember("columns") || !series->HasMember("values") || !(*series)["values"].IsArray())
    {
        return 0;
    }

    rapidjson::SizeType nameColumn = 0;
    rapidjson::SizeType durationColumn = 1;
    std::optional<rapidjson::SizeType> defaultColumn;
    if (const auto& columns = (*series)["columns"]; columns.IsArray())
    {
        for (rapidjson::SizeType i = 0; i < columns.Size(); ++i)
        {
            if (!columns[i].IsString())
            {
                continue;
            }
            const std::string column = columns[i].GetString();
            if (column == "name")
            {
                nameColumn = i;
            }
            else if (column == "duration")
            {
                durationColumn = i;
            }
            else if (column == "default")
            {
                defaultColumn = i;
            }
        }
    }

    // Writes without a policy go to the database's default policy, so its period is the one that
    // decides which points the server refuses; the first row is only the fallback.
    const rapidjson::Value* chosen = nullptr;
    for (const auto& row : (*series)["values"].GetArray())
    {
        if (!row.IsArray() || row.Size() <= nameColumn || !row[nameColumn].IsString())
        {
            continue;
        }
        if (!chosen)
        {
            chosen = &row;
        }
        if (defaultColumn && row.Size() > *defaultColumn && row[*defaultColumn].IsBool() &&
            row[*defaultColumn].GetBool())
        {
            chosen = &row;
            break;
        }
    }
    std::string duration;
    if (chosen && chosen->Size() > durationColumn && (*chosen)[durationColumn].IsString())
    {
        duration = (*chosen)[durationColumn].GetString();
    }
    return parseDurationString(duration);
}

TEV::OpcUa::OperationResult InfluxDbManager::getBacketInfo()
{
    uint32_t durationRead = 0;
    OperationResult result;
    const auto logDuration = [this](uint32_t duration) {
        if (retentionString.empty())
        {
            appLogger()->info("InfluxDbManager: retention duration for database is {} seconds.", duration);
        }
        else
        {
            appLogger()->info("InfluxDbManager: retention duration for database is {} seconds, overridden by "
                              "configured value {}.",
                              duration, retentionString);
        }
    };
    const auto fail = [this, &result](const std::string& message) {
        appLogger()->critical(message);
        result = OperationResult(StatusCode::BadUnexpectedError, message);
        setLastError(message);
    };

    try
    {
        unsigned status = 404;
        if (isVersion1())
        {
            RestClient::Request request;
            request.method = RestClient::Method::Get;
            request.url = baseUrl + "/query";
            request.arguments.emplace_back("db", settings.path);
            request.arguments.emplace_back("q", "SHOW RETENTION POLICIES ON " + quoteIdentifier(settings.path));
            request.headers = requestHeaders(true);
            const auto reply = restClient->execute(request);
            status = reply.statusCode;
            if (status == 200)
            {
                durationRead = getDurationFromJson(reply.body);
                logDuration(durationRead);
            }
        }
        else if (isVersion2or3())
        {
            RestClient::Request request;
            request.method = RestClient::Method::Get;
            request.url = baseUrl + "/api/v2/buckets";
            request.arguments = {{"org", organization}, {"name", bucket}};
            request.headers = requestHeaders(true);
            const auto reply = restClient->execute(request);
            status = reply.statusCode;
            if (status == 200)
            {
                status = 400;
                rapidjson::Document document;
                if (Helper::jsonFromString(reply.body, document) && document.IsObject())
                {
                    const auto buckets = document.FindMember("buckets");
                    if (buckets != document.MemberEnd() && buckets->value.IsArray() && !buckets->value.Empty() &&
                        buckets->value[0].IsObject())
                    {
                        const auto& first = buckets->value[0];
                        const auto rules = first.FindMember("retentionRules");
                        if (rules != first.MemberEnd() && rules->value.IsArray() && !rules->value.Empty() &&
                            rules->value[0].IsObject())
                        {
                            const auto& rule = rules->value[0];
                            const auto every = rule.FindMember("everySeconds");
                            if (every != rule.MemberEnd() && every->value.IsUint64())
                            {
                                durationRead = static_cast<uint32_t>(every->value.GetUint64());
                                logDuration(durationRead);
                                status = 200;
                            }
                        }
                    }
                }
            }
        }
        if (status == 200)
        {
            appLogger()->trace("InfluxDbManager: bucket information successfully updated.");
        }
        else
        {
            fail(fmt::format("InfluxDbManager: Failed to update bucket information, http status code [{}] at {}",
                             status, location()));
        }
    }
    catch (const RequestFailedWithErrorException& error)
    {
        fail(fmt::format("InfluxDbManager: Failed to update bucket information, error: [{}:{}] at {}.",
                         error.getStatusCode(), error.getReasonPhrase(), location()));
    }
    catch (const boost::system::system_error& error)
    {
        fail(fmt::format("Failed to update bucket information, system error: [{}/{}] at {}", error.code().value(),
                         error.code().message(), location()));
    }
    catch (const std::exception& error)
    {
        fail(fmt::format("Failed to update bucket information, error: [{}] at {}", error.what(), location()));
    }

    if (!retentionString.empty())
    {
        retentionDuration = parseDurationString(retentionString);
        spdlog::info("InfluxDbManager: using configured retention duration ( {} seconds ) instead of the value read "
                     "from the DB ( {} seconds )",
                     retentionDuration, durationRead);
    }
    else
    {
        retentionDuration = durationRead;
    }
    return result;
}
