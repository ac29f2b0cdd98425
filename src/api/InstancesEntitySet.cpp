// GET and POST "instances": the program instances that share the configuration database, each
// row with its derived members (resolved links, freshness, home row, back-end type) and the
// caller's identity. The login page reads the list without a token; it then learns only how the
// caller is signed in, nothing about the instances.

#include "api/EntitySets.h"

#include "api/EntityEnvelope.h"
#include "core/PathConfinement.h"
#include "api/RequestBody.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpServer.h"
#include "http/HttpServerQuery.h"
#include "http/IamContext.h"

#include <opcua/runtime/FileUtils.h>
#include <opcua/security/OpcUaFileCertificateStore.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fmt/format.h>

#include <exception>

using TEV::kzl::Helper;

namespace {

// A row whose last update is older than this is shown as not running.
constexpr int64_t freshSeconds = 10;

// `text` is a copy, so the replacement leaves the caller's row or setting as it was.
std::string withReplaced(std::string text, const std::string& placeholder, const std::string& value)
{
    Helper::replaceAll(text, placeholder, value);
    return text;
}

// Replaces the member if it exists and adds it otherwise. AddMember does not look for duplicates,
// so without the search a name already rendered would appear twice in the object.
void setText(rapidjson::Value& node, const char* name, const std::string& value,
             rapidjson::Document::AllocatorType& allocator)
{
    // The characters are copied into the allocator, so `value` may be a temporary. The name is
    // only referenced and must outlive the node, which the string literals passed by the callers
    // do.
    rapidjson::Value text(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    const auto found = node.FindMember(name);
    if (found != node.MemberEnd()) {
        found->value = std::move(text);
    } else {
        node.AddMember(rapidjson::StringRef(name), std::move(text), allocator);
    }
}

// The counterpart of setText for values that need no allocator of their own, such as booleans and
// integers.
template <typename Value>
void setValue(rapidjson::Value& node, const char* name, Value value, rapidjson::Document::AllocatorType& allocator)
{
    const auto found = node.FindMember(name);
    if (found != node.MemberEnd()) {
        found->value = rapidjson::Value(value);
    } else {
        node.AddMember(rapidjson::StringRef(name), rapidjson::Value(value), allocator);
    }
}

// The members that describe the caller, the same in every row.
void addIdentity(rapidjson::Value& node, const IamContext& identity, rapidjson::Document::AllocatorType& allocator)
{
    // A verified caller of the built-in provider still gets auth_ok false. The role is written
    // only for an admin with auth_ok true; for everyone else this function adds no auth_role
    // member, so a reader has to expect its absence.
    const bool ok = identity.isVerified && identity.type != IamProviderType::BuiltIn;
    setValue(node, "auth_ok", ok, allocator);
    if (ok && identity.HasAllRoles({"admin"})) {
        setText(node, "auth_role", "admin", allocator);
    }
    setText(node, "auth_mode", identity.type == IamProviderType::JWT ? "jwt" : "builtin", allocator);
    setText(node, "auth_user_name", identity.getUserName(), allocator);
}

// 0 unless the row was updated within the last ten seconds (and not a second or more ahead).
int64_t freshState(const Instance& row)
{
    // No age can be worked out from a special value such as not-a-date-time, so such a row counts
    // as not running.
    if (row.last_update_time.is_special()) {
        return 0;
    }
    const auto age = boost::posix_time::microsec_clock::universal_time() - row.last_update_time;
    // Whole seconds, cut toward zero: an age of 10.9 s counts as 10 and is still fresh, 11 s is
    // not. A clock half a second ahead gives 0 and passes, one full second ahead gives -1 and does
    // not.
    const int64_t seconds = age.total_seconds();
    return seconds > freshSeconds || seconds < 0 ? 0 : row.state;
}

} // namespace

// Answers in one of two ways: a single item with the caller's identity when the token is not
// valid, or the page of rows from the database. Each row is rendered by toJson first and the
// derived members are set afterwards, so they win over rendered members of the same name.
unsigned getInstances(EntityRequest& request, std::string& responseBody)
{
    HttpServer& session = request.session;
    responseBody.clear();
    if (!session.IsTokenValid(request.identity).isGood()) {
        // The frame lets only the bare list through without a token: the login page needs to know
        // how the caller is signed in, and nothing more.
        ListEnvelope list(0, 0);
        rapidjson::Value item(rapidjson::kObjectType);
        addIdentity(item, request.identity, list.allocator());
        list.take();
        list.append(std::move(item));
        responseBody = list.text();
        return 200;
    }
    // The key text comes first, then the filter "id eq ..." without its quotes; with neither the
    // id is empty.
    const std::string id = requestedKeyText(request, true);
    std::vector<Instance> rows;
    // Only a failed read is an error. A read that finds no rows skips the loop and answers 200
    // with an empty list.
    if (!request.configDb->GetInstances(rows, id)) {
        return Helper::odataErrorMessage("Failed to read list of instances from configuration database", 500,
                                         responseBody);
    }
    ListEnvelope list(request.top, request.skip);
    for (auto& row : rows) {
        // Paging is settled before a row is rendered, so rows outside the page cost neither JSON
        // nor a lookup of their back end.
        if (list.full()) {
            break;
        }
        if (!list.take()) {
            continue;
        }
        rapidjson::Document rendered;
        rendered.SetObject();
        row.toJson(rendered, rendered, true);
        auto& allocator = list.allocator();
        // A deep copy into the list's allocator. `rendered` and the memory it owns end with this
        // pass of the loop, while the item has to live until the list is turned into text.
        rapidjson::Value item(rendered, allocator);
        const std::string frontEnd = fmt::format("{}://{}:{}", row.web_protocol, row.web_host_resolved, row.web_port);
        std::string tsdbType;
        bool home = false;
        {
            // Held only for this block, which reads the shared settings; the rest of the item is
            // built from the row and the identity. The host put into both links is that of the
            // instance that answers, whichever row is being rendered.
            auto settingsLock = globalConfig.getLock();
            const std::string& host = globalConfig.instanceSettings.web_host_resolved;
            setText(item, "link_to_db_resolved", withReplaced(row.link_to_db, "[Host]", host), allocator);
            setText(item, "link_to_grafana_resolved", withReplaced(row.link_to_grafana, "[Host]", host), allocator);
            home = row.id == globalConfig.getInstanceId();
            if (home) {
                // The running settings are the first choice for the home row only. A row with a
                // nonzero tsdbId that is found in the database overrides it below, the home row
                // included; another instance's row without such a record keeps an empty type.
                tsdbType = globalConfig.tsdbSettings.type;
            }
            // The settings lock comes before the database's, as everywhere.
            DbSettings backEnd;
            if (row.tsdbId != 0 && request.configDb->GetTsdbById(row.tsdbId, backEnd)) {
                tsdbType = backEnd.type;
            }
        }
        setText(item, "link_to_config_frontend", frontEnd, allocator);
        // Sets the state to 0 for a row that is no longer fresh, so an instance that stopped
        // without updating its row is not shown with its last state.
        setValue(item, "state", freshState(row), allocator);
        setValue(item, "is_home", home, allocator);
        setText(item, "tsdb_type", tsdbType, allocator);
        // Sent as one string, not as nested JSON. postInstances takes a string member "json" back
        // unchanged, so the text survives a read followed by a save.
        setText(item, "json", row.json, allocator);
        setText(item, "info", fmt::format("{} at {}, id = [{}].", row.name, frontEnd, row.id), allocator);
        addIdentity(item, request.identity, allocator);
        list.append(std::move(item));
    }
    responseBody = list.text(list.appended());
    return 200;
}

namespace {

using namespace JsonType;
// Type flags joined with OR, so that one member may hold any of these types. postInstances copies
// "json" itself only when it is a string.
constexpr unsigned Any = String | Number | Boolean | Object | Array;

// The member names and types that RequestBody::read checks a posted body against. The derived and
// identity members set by getInstances stand here under the same names, so renaming one there
// means renaming it here too.
const std::vector<BodyMember>& instanceMembers()
{
    static const std::vector<BodyMember> members{{"id", String},
                                                 {"name", String},
                                                 {"web_protocol", String},
                                                 {"web_host", String},
                                                 {"web_host_resolved", String},
                                                 {"web_port", Integer},
                                                 {"web_ip_address", String},
                                                 {"web_doc_root", String},
                                                 {"web_number_of_threads", Integer},
                                                 {"config_id", Integer},
                                                 {"tsdb_id", Integer},
                                                 {"collector_enabled", Boolean},
                                                 {"rest_enabled", Boolean},
                                                 {"config_enabled", Boolean},
                                                 {"app_log_level", Integer},
                                                 {"app_log_file_max_size", Integer},
                                                 {"app_log_file_max_number", Integer},
                                                 {"app_log_file_name", String},
                                                 {"sdk_log_level", Integer},
                                                 {"sdk_log_file_max_size", Integer},
                                                 {"sdk_log_file_max_number", Integer},
                                                 {"sdk_log_file_name", String},
                                                 {"sdk_io_threads", Integer},
                                                 {"sdk_timer_threads", Integer},
                                                 {"sdk_self_signed_certificate", Boolean},
                                                 {"sdk_callback_threads", Integer},
                                                 {"sdk_pki_root_folder", String},
                                                 {"link_to_db", String},
                                                 {"link_to_grafana", String},
                                                 {"json", Any},
                                                 // Written by GET and ignored here.
                                                 {"state", Integer},
                                                 {"last_update_time", Integer},
                                                 {"start_time", Integer},
                                                 {"stop_time", Integer},
                                                 {"link_to_db_resolved", String},
                                                 {"link_to_grafana_resolved", String},
                                                 {"link_to_config_frontend", String},
                                                 {"is_home", Boolean},
                                                 {"tsdb_type", String},
                                                 {"info", String},
                                                 {"auth_ok", Boolean},
                                                 {"auth_role", String},
                                                 {"auth_mode", String},
                                                 {"auth_user_name", String}};
    return members;
}

// Where a path setting of an instance may lead.
enum class Place { DataFolder, OutsideData };

// Tells whether a changed path setting may be stored. The placeholder is replaced first, so the
// folder checks see the path with the instance id in it and not the literal "[InstanceId]".
bool allowed(const std::string& value, const std::string& instanceId, Place place)
{
    const std::string path = withReplaced(value, "[InstanceId]", instanceId);
    const auto data = PathConfinement::dataFolder();
    if (place == Place::DataFolder) {
        return PathConfinement::isInside(path, data);
    }
    // The document root is served without a token: never the data folder or anything in it.
    const auto resolved = PathConfinement::resolve(path);
    // A path that does not resolve is not allowed. The data folder itself is compared apart from
    // its contents, so the result does not depend on whether isInside counts a folder as inside
    // itself.
    return PathConfinement::isInside(path, PathConfinement::workingFolder()) && resolved && *resolved != data &&
           !PathConfinement::isInside(path, data);
}

// Removes the certificate file of this instance that belongs to Basic256Sha256. The setting is
// already stored when this runs, so a missing store or a failed delete does not change the reply;
// a failed delete is only logged.
void deleteInstanceCertificate()
{
    auto app = TEV::kzl::namedLogger("app");
    app->critical("Detected change of the instance option sdk_self_signed_certificate. Deleting existing certificate "
                  "file, to force re-generating of the certificate. Note: this might cause OPC UA Servers refusing "
                  "connections in secured mode.");
    const auto store = globalConfig.getCertificateStore();
    if (!store) {
        return;
    }
    const std::string file = store->getInstanceCertificateFileName("Basic256Sha256");
    try {
        // Failure can arrive in two ways, as a returned error text or as an exception, and both
        // are logged. An empty text means the file was deleted.
        const std::string error = TEV::OpcUa::Utils::deleteFile(file);
        if (error.empty()) {
            app->critical("Application instance certificate file [{}] has been deleted.", file);
        } else {
            app->critical("Failed to delete Application instance certificate file [{}], error: [{}].", file, error);
        }
    } catch (const std::exception& error) {
        app->critical("Failed to delete Application instance certificate file [{}], exception: [{}].", file,
                      error.what());
    }
}

} // namespace

// Edits one existing instance; it does not create any. The order is body check, key check, locks,
// read, path checks, save, and only then the effects on the running program, so a refusal at any
// earlier step leaves both the row and the running settings unchanged.
std::optional<unsigned> postInstances(EntityRequest& request, std::string& responseBody)
{
    auto app = TEV::kzl::namedLogger("app");
    rapidjson::Document body;
    // A returned status means the body was refused and the reply is already filled in; without
    // one, `body` holds the parsed document.
    if (auto refused = RequestBody::read(request.body, instanceMembers(), body, responseBody)) {
        return refused;
    }
    // Taken from the key text and not from the number, so instances('abc') gives abc and
    // instances(5) gives 5.
    const std::string& id = request.keyText;
    if (id.empty()) {
        app->critical("Detected unexpected state (Instance ID is not defined) at {}/{}", __FILE__, __LINE__);
        return Helper::odataErrorMessage("Instance ID is not defined.", 400, responseBody);
    }
    // One record's settings never go into another's row.
    const auto bodyId = body.FindMember("id");
    // A body without an "id" passes, and the key alone then decides the row. The comparison uses
    // the stored length, so a zero character inside the text does not cut it short.
    if (bodyId != body.MemberEnd() && bodyId->value.IsString() &&
        std::string_view(bodyId->value.GetString(), bodyId->value.GetStringLength()) != id) {
        return Helper::odataErrorMessage("Field \"id\" does not match the key of the request.", 400, responseBody);
    }
    // Nothing else reads and writes the row between the read and the update.
    auto settingsLock = globalConfig.getLock();
    // Taken after the settings lock, the same order as in getInstances; the opposite order in one
    // place could deadlock two requests. Both locks are held until the function returns, which
    // also covers the change to the running settings below.
    auto databaseLock = request.configDb->getLock();
    Instance stored;
    if (!request.configDb->GetInstanceById(id, stored)) {
        app->critical("Detected unexpected state at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    // The posted values go into a copy. `stored` keeps the old ones, which the path checks and the
    // certificate check below compare against.
    Instance record = stored;
    if (!record.fromJson(body, true)) {
        app->critical("Failed to parse Instance settings at attempt to edit it from GUI at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    // Holds references into `stored` and `record`, so it must not outlive them; it is used only
    // for the loop below.
    struct PathSetting {
        const std::string& stored;
        const std::string& posted;
        Place place;
    };
    for (const PathSetting& setting :
         {PathSetting{stored.web_doc_root, record.web_doc_root, Place::OutsideData},
          PathSetting{stored.app_log_file_name, record.app_log_file_name, Place::DataFolder},
          PathSetting{stored.sdk_log_file_name, record.sdk_log_file_name, Place::DataFolder},
          PathSetting{stored.sdk_pki_root_folder, record.sdk_pki_root_folder, Place::DataFolder}}) {
        // Only a changed path is checked. An instance whose log file already lies elsewhere can
        // still have its other settings saved, as long as that path is posted back unchanged. The
        // first path that is not allowed ends the request before anything is written.
        if (setting.posted != setting.stored && !allowed(setting.posted, record.id, setting.place)) {
            return PathConfinement::refuse(setting.posted, responseBody);
        }
    }
    // Set after fromJson, so these values replace whatever the record held. modifiedBy names the
    // instance that handled the request, not the signed-in user.
    record.modifiedAt = boost::posix_time::microsec_clock::universal_time();
    record.modifiedBy = globalConfig.getInstanceId();
    // Takes the text by its length and stores it as it came. When "json" is missing or not a
    // string, the record keeps what fromJson left in it.
    if (const auto options = body.FindMember("json"); options != body.MemberEnd() && options->value.IsString()) {
        record.json.assign(options->value.GetString(), options->value.GetStringLength());
    }
    if (!request.configDb->UpdateInstance(record)) {
        app->critical("Failed to save Instance settings to the database at {}/{}", __FILE__, __LINE__);
        return 500;
    }
    // Only once the change is stored: a failed save leaves the certificate in place.
    if (record.id == globalConfig.getInstanceId() &&
        record.sdk_self_signed_certificate != stored.sdk_self_signed_certificate) {
        // The one option this handler also changes in the running settings; it applies only when
        // the edited row is this instance's own. Switching it on and switching it off both delete
        // the certificate.
        globalConfig.instanceSettings.sdk_self_signed_certificate = record.sdk_self_signed_certificate;
        deleteInstanceCertificate();
    }
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    rapidjson::Value value(rapidjson::kObjectType);
    // The id is placed in the document's allocator, so `document` has to stay alive until the
    // envelope is built.
    value.AddMember("id", Helper::jsonText(record.id, allocator), allocator);
    responseBody = valueEnvelope(std::move(value), allocator);
    return 201;
}
