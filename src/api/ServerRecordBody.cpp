/*
 * Writes a POST body into a server record and stores it. store() adds a new record for a key of 0
 * or less and changes the stored one inside the ModifyServer callback for a positive key; both
 * ways go through apply(). Numbers and booleans are taken without another test, so the body must
 * first have passed RequestBody::read() with members() and checkUnsigned() with unsignedLimits().
 * A returned status means that the body was refused or the storing failed.
 */
#include "api/ServerRecordBody.h"

#include "api/SecretMembers.h"
#include "configuration/ConfigDbManager.h"
#include "core/JsonFields.h"
#include "configuration/Server.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <limits>
#include <string_view>

namespace {

// Shorter time-outs are raised to this, in milliseconds.
constexpr uint32_t shortestTimeout = 1000;

} // namespace

namespace ServerRecordBody {

std::vector<BodyMember> members()
{
    using namespace JsonType;
    // "security_mode" may be a boolean because apply() turns false into 1 and true into 2; a
    // number is taken as it is.
    return {{"endpoint_url", String}, {"name", String},    {"tag", String},
            {"timeout", Integer},     {"active", Boolean}, {"security_mode", Integer | Boolean},
            {"config_id", Integer},   {"json", Object},    {"identityTokenType", Integer},
            {"userName", String},     {"password", String}};
}

std::vector<std::pair<std::string_view, uint64_t>> unsignedLimits()
{
    // Each limit fits the type its value is later cast to. Without them a timeout of 4294967296
    // would become 0 in the cast and then be raised to 1000.
    return {{"timeout", std::numeric_limits<uint32_t>::max()},
            {"config_id", std::numeric_limits<uint32_t>::max()},
            {"identityTokenType", std::numeric_limits<uint16_t>::max()},
            {"security_mode", std::numeric_limits<uint32_t>::max()}};
}

const rapidjson::Value* present(const rapidjson::Document& body, const char* name)
{
    const auto found = body.FindMember(name);
    return found == body.MemberEnd() || found->value.IsNull() ? nullptr : &found->value;
}

// Changes `server` step by step and may stop halfway, so a refused record must not be kept:
// store() returns before adding a new one, and its callback returns false for a stored one.
std::optional<std::string> apply(const rapidjson::Document& body, Server& server, bool isNew)
{
    // Read before "json" may replace the options that hold it.
    const std::string storedPassword = server.getPassword();
    if (const auto* value = present(body, "endpoint_url")) {
        server.endpointUrl = JsonFields::textOf(*value);
    }
    // Tests the record, not the body: a stored record may leave the URL out of the body, while an
    // empty text in the body is refused.
    if (server.endpointUrl.empty()) {
        return std::string("Request failed: field endpoint URL is empty");
    }
    if (const auto* value = present(body, "name")) {
        server.name = JsonFields::textOf(*value);
    }
    if (server.name.empty()) {
        return std::string("Request failed: field Name is empty");
    }
    if (const auto* value = present(body, "tag")) {
        server.tag = JsonFields::textOf(*value);
    }
    if (const auto* value = present(body, "timeout")) {
        server.timeout = static_cast<uint32_t>(value->GetUint64());
    }
    // Holds for a stored value as well, even when the body names no timeout: 250 becomes 1000,
    // 5000 stays.
    server.timeout = std::max(server.timeout, shortestTimeout);
    if (const auto* value = present(body, "active")) {
        server.active = value->GetBool();
    }
    // Without the member a stored record keeps its mode: a secured connection never falls back to
    // no security by an omission.
    if (const auto* value = present(body, "security_mode")) {
        server.security_mode =
            value->IsBool() ? (value->GetBool() ? 2U : 1U) : static_cast<uint32_t>(value->GetUint64());
    } else if (isNew) {
        server.security_mode = 1;
    }
    // The new options replace the stored ones as a whole: apart from the three identity options,
    // an option missing from the body is gone afterwards.
    if (const auto* value = present(body, "json")) {
        JsonSettings options(TEV::kzl::Helper::jsonToString(*value));
        // The identity members stay unless the new options name them.
        const JsonSettings stored(server.json);
        for (const char* name : {identityTokenTypeOption, userNameOption, passwordOption}) {
            if (options.hasOption(name) || !stored.hasOption(name)) {
                continue;
            }
            if (std::string_view(name) == identityTokenTypeOption) {
                options.setOptionUInt(name, stored.getOptionUInt(name));
            } else {
                options.setOptionString(name, stored.getOptionString(name));
            }
        }
        // Covers a password the client put into "json" as well as one copied over above, which
        // equals the stored one and so is not encrypted again.
        if (options.hasOption(passwordOption)) {
            options.setOptionString(passwordOption,
                                    SecretMembers::toStore(options.getOptionString(passwordOption), storedPassword));
        }
        server.json = options.json;
    }
    // These three members come after "json", so they win over options of the same name inside it.
    if (const auto* value = present(body, "identityTokenType")) {
        server.setOptionUInt(identityTokenTypeOption, static_cast<unsigned>(value->GetUint64()));
    }
    if (const auto* value = present(body, "userName")) {
        server.setOptionString(userNameOption, JsonFields::textOf(*value));
    }
    if (const auto* value = present(body, "password")) {
        // Compared with the password from before the change: a mask here brings the old one back
        // even if "json" has just set another.
        server.setOptionString(passwordOption, SecretMembers::toStore(JsonFields::textOf(*value), storedPassword));
    }
    server.modifiedAt = boost::posix_time::microsec_clock::universal_time();
    server.modifiedBy = globalConfig.getInstanceId();
    return std::nullopt;
}

uint32_t configId(const rapidjson::Document& body)
{
    uint32_t id = 0;
    if (const auto* value = present(body, "config_id")) {
        id = static_cast<uint32_t>(value->GetUint64());
    }
    if (id == 0) {
        // Held until the id is copied out of the shared settings.
        auto lock = globalConfig.getLock();
        id = globalConfig.instanceSettings.configId;
    }
    return id;
}

std::optional<unsigned> store(ConfigDbManager& configDb, int64_t key, const rapidjson::Document& body, Server& server,
                              std::string& responseBody)
{
    if (key <= 0) {
        if (auto refusal = apply(body, server, true)) {
            return TEV::kzl::Helper::odataErrorMessage(*refusal, 400, responseBody);
        }
        if (!configDb.AddServer(server, configId(body))) {
            return 500;
        }
        return std::nullopt;
    }
    bool found = false;
    std::optional<std::string> refusal;
    // `found` and `refusal` carry out of the callback what its result alone cannot tell: whether a
    // record was there, and why the body was refused.
    const bool stored = configDb.ModifyServer(static_cast<uint32_t>(key), [&](Server& record) {
        found = true;
        refusal = apply(body, record, false);
        if (refusal) {
            return false;
        }
        // Copied before the outcome of the save is known, so the caller may use `server` only when
        // no status comes back.
        server = record;
        return true;
    });
    // In this order a refused body answers 400 with its reason, a callback that never ran answers
    // 500 with a text, and what remains is a 500 without one.
    if (refusal) {
        return TEV::kzl::Helper::odataErrorMessage(*refusal, 400, responseBody);
    }
    if (!found) {
        TEV::kzl::namedLogger("app")->critical("Detected unexpected state (Failed to get server for id = {} at {}/{})",
                                               key, __FILE__, __LINE__);
        return TEV::kzl::Helper::odataErrorMessage(fmt::format("Failed to find server with id = {}.", key), 500,
                                                   responseBody);
    }
    if (!stored) {
        return 500;
    }
    return std::nullopt;
}

} // namespace ServerRecordBody
