// GET and POST "configDb": the settings through which the program reaches its configuration
// database, as the configuration file holds them. A POST tries posted settings with a manager of
// its own ("testConnection") or writes them into the configuration file ("save"); the running
// manager is never touched, and the program takes saved settings up in its periodic reload.
// Whoever saves settings chooses the accounts the program then checks logins against: only an
// administrator may.

#include "api/EntitySets.h"

#include "api/DbSettingsChecks.h"
#include "api/EntityEnvelope.h"
#include "api/RequestBody.h"
#include "api/SecretMembers.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "core/PathConfinement.h"
#include "http/IamProvider.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

using TEV::kzl::Helper;

namespace {

// Replaces a member that exists and adds it otherwise, so a name never appears twice. The value is
// copied into the allocator but the name is only referenced, so it must outlive the document, as a
// string literal does.
void addText(rapidjson::Value& node, const char* name, const std::string& value,
             rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value text(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    if (const auto found = node.FindMember(name); found != node.MemberEnd()) {
        found->value = std::move(text);
    } else {
        node.AddMember(rapidjson::StringRef(name), std::move(text), allocator);
    }
}

// Who made the request, as the log names a user: the id of a built-in session, the name or
// e-mail address of a token.
std::string callerName(const EntityRequest& request)
{
    IamAccount account;
    // The account behind the token is tried first; without one the name in the identity is used,
    // and the e-mail address when that name is empty.
    if (request.iamProvider && request.iamProvider->findAccountByToken(request.identity.authorizationHeader, account)) {
        return account.GetId();
    }
    return request.identity.userName.empty() ? request.identity.email : request.identity.userName;
}

} // namespace

unsigned getConfigDb(EntityRequest& request, std::string& responseBody)
{
    (void)request;
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value settings(rapidjson::kObjectType);
    {
        // Held only while the values are copied. The reference to the stored settings must not be
        // used after this block, and building the reply text needs no lock.
        auto settingsLock = globalConfig.getLock();
        const DbSettings& stored = globalConfig.configDbSettings;
        addText(settings, "type", stored.type, allocator);
        addText(settings, "path", stored.path, allocator);
        addText(settings, "host", stored.host, allocator);
        settings.AddMember("port", stored.port, allocator);
        addText(settings, "userName", stored.userName, allocator);
        // The password leaves only in the form made by shown(); postConfigDb accepts that form
        // back as meaning no change.
        addText(settings, "password", SecretMembers::shown(stored.password), allocator);
        addText(settings, "initScript", stored.initScript, allocator);
        addText(settings, "json", stored.json, allocator);
        settings.AddMember("connectionWaitTimeInSeconds", stored.connectionWaitTimeInSeconds, allocator);
    }
    // The one settings object is wrapped in an array, so the reply has the shape of a list.
    rapidjson::Value list(rapidjson::kArrayType);
    list.PushBack(std::move(settings), allocator);
    responseBody = valueEnvelope(std::move(list), allocator);
    return 200;
}

namespace {

using namespace JsonType;

// Built on the first call and shared by all later ones. The types matter further on: postConfigDb
// calls GetString and GetBool on these members without testing them again.
const std::vector<BodyMember>& configDbMembers()
{
    static const std::vector<BodyMember> members{{"type", String},
                                                 {"displayName", String},
                                                 {"dbName", String},
                                                 {"path", String},
                                                 {"initScript", String},
                                                 {"initScriptPsql", String},
                                                 {"initScriptSqlite", String},
                                                 {"host", String},
                                                 {"port", Integer},
                                                 {"useSecureMode", Boolean},
                                                 {"userName", String},
                                                 {"password", String},
                                                 {"connectionWaitTimeInSeconds", Integer},
                                                 {"maxQueueSize", Integer},
                                                 {"numberOfValuesInWriteBatch", Integer},
                                                 {"maxValuesToWrite", Integer},
                                                 {"numberOfValuesInReadBatch", Integer},
                                                 {"maxWriteInterval", Integer},
                                                 {"timeout", Integer},
                                                 {"version", String},
                                                 {"precision", String},
                                                 {"organization", String},
                                                 {"bucket", String},
                                                 {"token", String},
                                                 // Options under the name of the type.
                                                 {"SQLite", Object},
                                                 {"PostgreSQL", Object},
                                                 {"json", String},
                                                 {"action", String},
                                                 {"doNotSaveIfInvalid", Boolean},
                                                 // Written by the reply and ignored here.
                                                 {"result", String},
                                                 {"resultText", String}};
    return members;
}

} // namespace

// Works in a fixed order: parse, check rights and paths, try the settings, save if asked, remove
// what the trial created, and echo the request with the outcome. The checks have to precede the
// trial because the trial already opens the database.
std::optional<unsigned> postConfigDb(EntityRequest& request, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    rapidjson::Document body;
    if (auto refused = RequestBody::read(request.body, configDbMembers(), body, responseBody)) {
        app->critical("Failed to parse the request at {}/{}", __FILE__, __LINE__);
        return refused;
    }
    // Copied under the lock and used from then on, so that all checks compare against one state
    // and the lock is not held during a connection attempt.
    DbSettings stored;
    {
        auto settingsLock = globalConfig.getLock();
        stored = globalConfig.configDbSettings;
    }
    // Read from a copy whose password is already in its stored form: the mask or the stored form
    // posted back keep the password in force.
    rapidjson::Document posted;
    // The body itself stays as posted, since "json", "action" and the echo in the reply are taken
    // from it later.
    posted.CopyFrom(body, posted.GetAllocator());
    if (const auto password = posted.FindMember("password"); password != posted.MemberEnd()) {
        const std::string kept = SecretMembers::toStore(
            std::string(password->value.GetString(), password->value.GetStringLength()), stored.password);
        password->value.SetString(kept.c_str(), static_cast<rapidjson::SizeType>(kept.size()), posted.GetAllocator());
    }
    DbSettings settings;
    if (!DbSettings::parse(posted, settings)) {
        const std::string reason = settings.getErrorMessage();
        app->critical("Failed to parse the request [{}] at {}/{}", reason, __FILE__, __LINE__);
        return Helper::odataErrorMessage(reason, 400, responseBody);
    }
    // Taken from the body after parsing, so a posted "json" replaces whatever parse put into that
    // field.
    if (const auto options = body.FindMember("json"); options != body.MemberEnd()) {
        settings.json.assign(options->value.GetString(), options->value.GetStringLength());
    }
    const auto actionMember = body.FindMember("action");
    if (actionMember == body.MemberEnd()) {
        app->critical("Detected unexpected state at {}/{}", __FILE__, __LINE__);
        return Helper::odataErrorMessage("Field \"action\" is missing or invalid.", 400, responseBody);
    }
    const std::string action(actionMember->value.GetString(), actionMember->value.GetStringLength());
    if (action != "testConnection" && action != "save") {
        return Helper::odataErrorMessage(fmt::format("Unknown action [{}].", action), 400, responseBody);
    }
    // Trying settings is open to other users, saving them is not.
    if (action != "testConnection" && !request.iamProvider->IsUserAdmin(request.identity)) {
        return Helper::odataErrorMessage("Only administrators can change the configuration database.", 403,
                                         responseBody);
    }
    if (auto outside = DbSettingsChecks::pathOutside(stored, settings)) {
        return PathConfinement::refuse(*outside, responseBody);
    }
    if (auto refused = DbSettingsChecks::sqliteFileRefusedNow(stored, settings)) {
        return PathConfinement::refuse(*refused, responseBody);
    }
    // Applies only when the path changes, so the database already in use is not examined again. A
    // file found to be foreign is refused before the trial could write into it.
    if (settings.type == "SQLite" && settings.path != stored.path) {
        if (auto foreign = DbSettingsChecks::foreignSqliteFile(settings, "iam_users")) {
            return Helper::odataErrorMessage(
                fmt::format("Database file [{}] is not a configuration database and is left as it is.", *foreign), 400,
                responseBody);
        }
    }
    // A save by anyone but an administrator has ended above, so this test in effect limits
    // "testConnection": the trial would run the posted script.
    if (DbSettingsChecks::changesConfiguredSql(stored, settings) &&
        !request.iamProvider->IsUserAdmin(request.identity)) {
        return Helper::odataErrorMessage("Only administrators can set the init script of the configuration database.",
                                         403, responseBody);
    }
    // A file the trial creates is removed again, also when the settings naming it are saved: the
    // program makes it anew when it switches to it, with an administrator of its own choosing.
    std::optional<std::filesystem::path> createdFile;
    // Has to be found out before the trial, because afterwards a new file looks the same as one
    // that was there all along. For other database types nothing is noted and nothing is removed.
    if (settings.type == "SQLite") {
        const auto file = PathConfinement::resolve(settings.path);
        std::error_code ignored;
        if (file && !std::filesystem::exists(*file, ignored)) {
            createdFile = file;
        }
    }
    bool valid = false;
    std::string initError;
    {
        // A manager of its own: the running one stays as it is.
        ConfigDbManager trial;
        // Set before Init, so that Init already runs as a trial.
        trial.setTrial(true);
        valid = trial.Init(settings);
        // Copied out because the manager ends with this block. That end also has to come before
        // the files it may hold open are removed below.
        initError = trial.getInitErrorMessage();
    }
    std::string result;
    std::string resultText;
    if (action == "testConnection") {
        result = valid ? "success" : "error";
        resultText = initError;
    } else {
        const auto doNotSave = body.FindMember("doNotSaveIfInvalid");
        // A missing member counts as true, so invalid settings are written only when the client
        // explicitly sends false.
        const bool keepIfInvalid = doNotSave == body.MemberEnd() || doNotSave->value.GetBool();
        if (!valid && keepIfInvalid) {
            result = "error";
            resultText = "Changes not saved due to validation errors: " + initError;
        } else if (globalConfig.saveConfigDbSettingsToFile(settings)) {
            app->critical("User [{}] saved the settings of configuration database [{}]: the program switches to it "
                          "when it reloads its configuration file.",
                          callerName(request), settings.getInfo());
            // A warning means the settings are in the file although the trial failed, which can
            // happen only with "doNotSaveIfInvalid" set to false.
            result = valid ? "success" : "warning";
            resultText = valid ? std::string("Changes successfully saved.")
                               : fmt::format("{} But failed to validate settings: error [{}].",
                                             "Changes successfully saved.", initError);
        } else {
            result = "error";
            // The trial plays no part here: writing the file failed, and the message is that of
            // the global configuration.
            resultText = globalConfig.getErrorMessage();
        }
    }
    if (createdFile) {
        // SQLite may leave a journal, a write-ahead log and a shared-memory file beside the
        // database. For a file a.db this also covers a.db-journal, a.db-wal and a.db-shm; those
        // that do not exist are passed over without an exception.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(createdFile->string() + suffix, ignored);
        }
    }
    // The request echoed, with no secret in it.
    auto& allocator = body.GetAllocator();
    for (const char* secret : {"password", "token"}) {
        if (const auto member = body.FindMember(secret); member != body.MemberEnd()) {
            // The member exists, so addText overwrites the posted secret in place instead of
            // adding a second one next to it.
            addText(body, secret,
                    SecretMembers::shown(std::string(member->value.GetString(), member->value.GetStringLength())),
                    allocator);
        }
    }
    // A "result" or "resultText" sent by the client is overwritten here, so an earlier reply can
    // be posted back unchanged.
    addText(body, "result", result, allocator);
    addText(body, "resultText", resultText, allocator);
    rapidjson::Value reply(rapidjson::kArrayType);
    // A deep copy in the body's own allocator, so the body must stay alive until the text is made.
    reply.PushBack(rapidjson::Value(body, allocator), allocator);
    responseBody = Helper::jsonToString(reply);
    // The status is 201 even when the trial or the save failed; a client has to read "result" to
    // learn the outcome.
    return 201;
}
