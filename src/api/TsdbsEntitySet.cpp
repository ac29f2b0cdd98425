// GET and POST "tsdbs": the time-series back-end records, seeded from the configuration file when
// the table is empty, saved, or tried out with a connection test that stores nothing. No secret
// leaves the server: passwords, the InfluxDB token and the message back ends' secret options read
// as a mask, and a mask posted back keeps the stored secret.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "api/DbSettingsChecks.h"
#include "api/SecretMembers.h"
#include "backends/TimeSeriesDb.h"
#include "backends/TimeSeriesDbFactory.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "core/PathConfinement.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"
#include "http/IamProvider.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <filesystem>
#include <functional>

using TEV::kzl::Helper;

namespace {

// Whether an option of a back end of `type` holds a secret, by the names the back ends decrypt.
bool isSecretOption(const std::string& type, std::string_view name)
{
    if (type == "InfluxDb") {
        return name == "token";
    }
    const bool kafka = type == "Kafka" || type == "Confluent";
    if (!kafka && type != "MQTT") {
        return false;
    }
    return boost::algorithm::icontains(name, "password") || boost::algorithm::icontains(name, "secret") ||
           (kafka && boost::algorithm::icontains(name, "key"));
}

// Calls `visit` for every string option (also inside nested objects) that holds a secret, with the
// value at the same place in `stored` (null when it has none there).
void forEachSecret(const std::string& type, rapidjson::Value& options, const rapidjson::Value* stored,
                   const std::function<void(rapidjson::Value& value, const rapidjson::Value* storedValue)>& visit)
{
    if (!options.IsObject()) {
        return;
    }
    for (auto& member : options.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        const rapidjson::Value* storedValue = nullptr;
        if (stored != nullptr && stored->IsObject()) {
            const auto found = stored->FindMember(member.name);
            storedValue = found == stored->MemberEnd() ? nullptr : &found->value;
        }
        if (member.value.IsObject()) {
            forEachSecret(type, member.value, storedValue, visit);
        } else if (member.value.IsString() && isSecretOption(type, name)) {
            visit(member.value, storedValue);
        }
    }
}

std::string stringOf(const rapidjson::Value& value)
{
    return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

// The options text as a reply shows it.
std::string maskedOptions(const std::string& type, const std::string& options)
{
    rapidjson::Document document;
    if (options.empty() || !Helper::jsonFromString(options, document) || !document.IsObject()) {
        return options;
    }
    forEachSecret(type, document, nullptr, [&document](rapidjson::Value& value, const rapidjson::Value*) {
        const std::string shown = SecretMembers::shown(stringOf(value));
        value.SetString(shown.c_str(), static_cast<rapidjson::SizeType>(shown.size()), document.GetAllocator());
    });
    return Helper::jsonToString(document);
}

// Posted options with every secret in its stored form: a mask or the stored form keeps the
// stored secret, a plain one is encrypted.
std::string protectedOptions(const std::string& type, const std::string& posted, const std::string& stored)
{
    rapidjson::Document document;
    if (posted.empty() || !Helper::jsonFromString(posted, document) || !document.IsObject()) {
        return posted;
    }
    rapidjson::Document storedDocument;
    const bool hasStored = Helper::jsonFromString(stored, storedDocument) && storedDocument.IsObject();
    forEachSecret(type, document, hasStored ? &storedDocument : nullptr,
                  [&document](rapidjson::Value& value, const rapidjson::Value* storedValue) {
                      const std::string kept =
                          SecretMembers::toStore(stringOf(value), storedValue != nullptr ? stringOf(*storedValue) : "");
                      value.SetString(kept.c_str(), static_cast<rapidjson::SizeType>(kept.size()),
                                      document.GetAllocator());
                  });
    return Helper::jsonToString(document);
}

// A record as replies show it: the generation modes only as members of their own, no "version"
// in the options of InfluxDB (its "type" tells it), and no secret.
rapidjson::Value render(DbSettings settings, rapidjson::Document::AllocatorType& allocator)
{
    settings.removeOption("topicNameGenerationMode");
    settings.removeOption("keyNameGenerationMode");
    rapidjson::Document document;
    document.SetObject();
    settings.toJson(document, document);
    if (settings.type == "InfluxDb") {
        settings.removeOption("version");
    }
    const std::string options = maskedOptions(settings.type, settings.json);
    const std::string password = SecretMembers::shown(settings.password);
    document["json"].SetString(options.c_str(), static_cast<rapidjson::SizeType>(options.size()),
                               document.GetAllocator());
    document["password"].SetString(password.c_str(), static_cast<rapidjson::SizeType>(password.size()),
                                   document.GetAllocator());
    return rapidjson::Value(document, allocator);
}

uint32_t requestedId(const EntityRequest& request)
{
    std::string id = requestedKeyText(request, false);
    remove_quotes(id);
    return Helper::toUInt32(id);
}

} // namespace

unsigned getTsdbs(EntityRequest& request, std::string& responseBody)
{
    responseBody.clear();
    const uint32_t id = requestedId(request);
    std::map<unsigned int, DbSettings> records;
    if (id != 0) {
        rapidjson::Document document;
        rapidjson::Value value(rapidjson::kArrayType);
        if (request.configDb->GetTsdbs(records, true, id) && records.size() == 1) {
            value.PushBack(render(records.begin()->second, document.GetAllocator()), document.GetAllocator());
        }
        responseBody = valueEnvelope(std::move(value), document.GetAllocator());
        return 200;
    }
    if (!request.configDb->GetTsdbs(records, false, 0)) {
        return 500;
    }
    if (records.empty()) {
        // The settings lock comes before the database's, as everywhere.
        auto settingsLock = globalConfig.getLock();
        for (auto& configured : globalConfig.tsdbs) {
            configured.id = 0;
            DbSettings record = configured;
            if (request.configDb->AddTsdb(record)) {
                configured.id = record.id;
            }
        }
        if (!request.configDb->GetTsdbs(records, false, 0)) {
            return 500;
        }
    }
    ListEnvelope list(request.top, request.skip);
    for (const auto& [recordId, record] : records) {
        if (list.full()) {
            break;
        }
        if (list.take()) {
            list.append(render(record, list.allocator()));
        }
    }
    responseBody = list.text(list.appended());
    return 200;
}

namespace {

using namespace JsonType;

const std::vector<BodyMember>& tsdbMembers()
{
    static const std::vector<BodyMember> members{{"id", Integer},
                                                 {"name", String},
                                                 {"tsdbName", String},
                                                 {"host", String},
                                                 {"port", Integer},
                                                 {"path", String},
                                                 {"dbName", String},
                                                 {"initScript", String},
                                                 {"maxQueueSize", Integer},
                                                 {"maxWriteInterval", Integer},
                                                 {"numberOfValuesInReadBatch", Integer},
                                                 {"numberOfValuesInWriteBatch", Integer},
                                                 {"userName", String},
                                                 {"password", String},
                                                 {"useSecureMode", Boolean | String | Number},
                                                 {"connectionWaitTimeInSeconds", Integer},
                                                 {"timeout", Integer},
                                                 {"topicNameGenerationMode", Integer},
                                                 {"keyNameGenerationMode", Integer},
                                                 {"json", String},
                                                 {"type", String},
                                                 {"testingConnection", Boolean},
                                                 // Written by a connection test's reply and ignored here.
                                                 {"success", String},
                                                 {"warning", String},
                                                 {"error", String}};
    return members;
}

// One connection attempt with a back end of its own, never the running one. A SQLite file the
// attempt creates is removed after it.
void testConnection(const DbSettings& settings, rapidjson::Value& reply, rapidjson::Document::AllocatorType& allocator)
{
    std::optional<std::filesystem::path> createdFile;
    if (settings.type == "SQLite") {
        const auto file = PathConfinement::resolve(settings.path);
        std::error_code ignored;
        if (file && !std::filesystem::exists(*file, ignored)) {
            createdFile = file;
        }
    }
    std::string message;
    auto state = TimeSeriesDb::ConnectionState::Unknown;
    if (auto backEnd = TimeSeriesDbFactory::create(settings)) {
        backEnd->TestConnection();
        state = backEnd->getConnecitonState();
        message = backEnd->getLastError();
    } else {
        message = "Invalid database type: " + settings.type;
    }
    if (createdFile) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(createdFile->string() + suffix, ignored);
        }
    }
    const char* outcome = "error";
    switch (state) {
    case TimeSeriesDb::ConnectionState::Connected:
        outcome = "success";
        break;
    case TimeSeriesDb::ConnectionState::ConnectedWithWarnings:
        outcome = message.empty() ? "success" : "warning";
        break;
    case TimeSeriesDb::ConnectionState::FailedToConnect:
        if (message.empty()) {
            message = "Failed to connect. Please check application log for details.";
        }
        break;
    default:
        if (message.empty()) {
            message = "Connection state is unknown. Please check application log for details.";
        }
        break;
    }
    reply.AddMember(rapidjson::StringRef(outcome), Helper::jsonText(message, allocator), allocator);
}

} // namespace

std::optional<unsigned> postTsdbs(EntityRequest& request, std::string& responseBody)
{
    rapidjson::Document body;
    if (auto refused = RequestBody::read(request.body, tsdbMembers(), body, responseBody)) {
        TEV::kzl::namedLogger("app")->critical("Failed to parse request at {}/{}.", __FILE__, __LINE__);
        return refused;
    }
    const auto testing = body.FindMember("testingConnection");
    const bool test = testing != body.MemberEnd() && testing->value.IsBool() && testing->value.GetBool();
    const auto key = static_cast<uint32_t>(request.key);
    DbSettings base;
    base.id = key;
    bool stored = false;
    if (key != 0) {
        std::map<unsigned int, DbSettings> records;
        stored = request.configDb->GetTsdbs(records, true, key) && records.size() == 1;
        if (stored) {
            base = records.begin()->second;
        }
    }
    DbSettings settings = base;
    // A save to a key that names no record fails below; a test tries the posted members.
    if (key == 0 || stored || test) {
        // Secrets as they are to be stored, before the record reads them.
        std::string type = base.type;
        if (const auto posted = body.FindMember("type"); posted != body.MemberEnd()) {
            type = stringOf(posted->value);
            type = boost::algorithm::starts_with(type, "InfluxDb") ? std::string("InfluxDb") : type;
        }
        if (const auto password = body.FindMember("password"); password != body.MemberEnd()) {
            const std::string kept = SecretMembers::toStore(stringOf(password->value), base.password);
            password->value.SetString(kept.c_str(), static_cast<rapidjson::SizeType>(kept.size()), body.GetAllocator());
        }
        if (const auto options = body.FindMember("json"); options != body.MemberEnd()) {
            const std::string kept = protectedOptions(type, stringOf(options->value), base.json);
            options->value.SetString(kept.c_str(), static_cast<rapidjson::SizeType>(kept.size()), body.GetAllocator());
        }
        settings.updateFromJson(body);
        // Generation of names is chosen by the members of their own.
        settings.removeOption("topicNameGenerationMode");
        settings.removeOption("keyNameGenerationMode");
        settings.id = key;
    }
    if (auto outside = DbSettingsChecks::pathOutside(base, settings)) {
        return PathConfinement::refuse(*outside, responseBody);
    }
    // A back end's file stays out of the program's own files, and a test or a new path never adds
    // a values table to a database of another kind.
    if (auto refused = DbSettingsChecks::sqliteFileRefusedNow(base, settings)) {
        return PathConfinement::refuse(*refused, responseBody);
    }
    if (settings.type == "SQLite" && (test || settings.path != base.path)) {
        const std::string table = settings.getOptionString("tableName");
        if (auto foreign = DbSettingsChecks::foreignSqliteFile(settings, table.empty() ? "values" : table)) {
            return Helper::odataErrorMessage(
                fmt::format("Database file [{}] is not a database of a back end and is left as it is.", *foreign), 400,
                responseBody);
        }
    }
    if (DbSettingsChecks::changesConfiguredSql(base, settings) && !request.iamProvider->IsUserAdmin(request.identity)) {
        return Helper::odataErrorMessage("Only administrators can set SQL commands or init scripts of a back end.", 403,
                                         responseBody);
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    if (test) {
        rapidjson::Value value = render(settings, allocator);
        testConnection(settings, value, allocator);
        responseBody = valueEnvelope(std::move(value), allocator);
        return 201;
    }
    bool saved = false;
    if (key == 0) {
        saved = request.configDb->AddTsdb(settings);
    } else {
        settings.modifiedBy = globalConfig.getInstanceId();
        settings.modifiedAt = boost::posix_time::microsec_clock::universal_time();
        saved = stored && request.configDb->UpdateTsdb(settings);
    }
    if (!saved) {
        return Helper::odataErrorMessage("Failed to add/update TSDB record.", 500, responseBody);
    }
    responseBody = valueEnvelope(render(settings, allocator), allocator);
    return 201;
}
