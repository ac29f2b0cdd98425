/*
 * Turns Grafana's JSON bodies into typed search and query data. A query is read in two passes: the
 * first checks that the members exist with the right types, the second reads them without checking
 * again. The second pass therefore depends on the first, and a member newly read there needs its
 * check added to isWellFormedQuery.
 */
#include "http/GrafanaRequest.h"

#include "core/Helper.h"

#include <charconv>

namespace {

bool isString(const rapidjson::Value& object, const char* name)
{
    // The order matters: RapidJSON asserts when operator[] is used with a name the object lacks.
    return object.HasMember(name) && object[name].IsString();
}

// The members a query needs, each of the type it is read as.
bool isWellFormedQuery(const rapidjson::Value& body)
{
    if (!body.IsObject() || !body.HasMember("range") || !body["range"].IsObject()) {
        return false;
    }
    const auto& range = body["range"];
    // IsUint turns away negative numbers, fractions and anything above 32 bits.
    if (!isString(range, "from") || !isString(range, "to") || !body.HasMember("maxDataPoints") ||
        !body["maxDataPoints"].IsUint()) {
        return false;
    }
    if (!body.HasMember("targets")) {
        return true;
    }
    if (!body["targets"].IsArray()) {
        return false;
    }
    for (const auto& entry : body["targets"].GetArray()) {
        if (!entry.IsObject()) {
            return false;
        }
        if (entry.HasMember("target") && !entry["target"].IsUint() && !entry["target"].IsString()) {
            return false;
        }
    }
    return true;
}

} // namespace

GrafanaRequest::Outcome GrafanaRequest::readSearch(const std::string& body, bool& keyValue)
{
    rapidjson::Document document;
    if (!TEV::kzl::Helper::jsonFromString(body, document)) {
        return Outcome::NotJson;
    }
    if (!document.IsObject() || (document.HasMember("format") && !document["format"].IsString())) {
        return Outcome::BadRequest;
    }
    // A missing format gives false; on the other outcomes keyValue is left as the caller set it.
    keyValue = isString(document, "format") && std::string(document["format"].GetString()) == "key-value";
    return Outcome::Ok;
}

GrafanaRequest::Outcome GrafanaRequest::readQuery(const std::string& body, Query& query)
{
    rapidjson::Document document;
    if (!TEV::kzl::Helper::jsonFromString(body, document)) {
        return Outcome::NotJson;
    }
    if (!isWellFormedQuery(document)) {
        return Outcome::BadRequest;
    }
    query.fromText = document["range"]["from"].GetString();
    query.toText = document["range"]["to"].GetString();
    query.start.parse(query.fromText);
    query.end.parse(query.toText);
    // A time text that could not be read shows only here, as an unset DateTime.
    if (!query.start.isSet() || !query.end.isSet()) {
        return Outcome::BadRequest;
    }
    query.maxDataPoints = document["maxDataPoints"].GetUint();
    if (!document.HasMember("targets")) {
        return Outcome::Ok;
    }
    for (const auto& entry : document["targets"].GetArray()) {
        if (!entry.HasMember("target")) {
            continue;
        }
        Target target;
        if (entry["target"].IsUint()) {
            target.variableId = entry["target"].GetUint();
            target.text = std::to_string(target.variableId);
        } else {
            target.text = entry["target"].GetString();
            // Tested before the id is parsed, since a template text would otherwise count as a bad
            // target and end the list.
            if (target.text.find('~') != std::string::npos) {
                continue;
            }
            const auto id = targetVariableId(target.text);
            if (!id) {
                // The outcome is still Ok and earlier targets are kept, so callers have to look at
                // badTarget: "3", "x", "5" leaves only id 3.
                query.badTarget = true;
                break;
            }
            target.variableId = *id;
        }
        if (target.variableId != 0) {
            query.targets.push_back(std::move(target));
        }
    }
    return Outcome::Ok;
}

std::optional<uint32_t> GrafanaRequest::targetVariableId(const std::string& target)
{
    const std::string head = target.substr(0, target.find(" | "));
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), id);
    // The whole head must be consumed: "42 | Temperature" gives 42, while "42a", an empty text and
    // 4294967296 give nothing.
    if (error != std::errc() || end != head.data() + head.size()) {
        return std::nullopt;
    }
    return id;
}
