/*
 * Keeps the settings of one database entry and moves them between JSON and fields. parse fills
 * them from a configuration node and can refuse it, leaving the reason for getErrorMessage;
 * updateFromJson applies the members of a later JSON value over the current fields, and toJson
 * writes the form that updateFromJson reads. Options that belong to one database type are not
 * fields but are reached through getOptionString and setOptionString. Both readers encrypt the
 * password and token they take in. differencesRequireRestart compares two sets of settings by
 * rules that depend on the type.
 */
#include "configuration/DbSettings.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "configuration/IgnoredMemberLog.h"
#include "core/JsonFields.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

const char* const builtInPassword = "plomek";
// Must name the highest value of the enumeration: isNameGenerationMode accepts 0 up to this
// number, so a mode added above it is refused until this line changes.
constexpr int highestNameGenerationMode = static_cast<int>(DbSettings::NameGenerationMode::UseBrowsePath);

using JsonFields::member;
using JsonFields::readBool;
using JsonFields::readString;
using JsonFields::readUInt;

// Gives an empty string when there is no usable member. Assigning the result to a field therefore
// clears it, whereas readString directly into a field keeps the earlier value.
std::string stringOrEmpty(const rapidjson::Value& node, const char* name)
{
    std::string text;
    readString(node, name, text);
    return text;
}

// The members read below that are of another JSON type or out of range: each keeps its default.
void reportIgnoredMembers(const rapidjson::Value& node, std::ostream& log, const std::string& path)
{
    // Only reports and changes no setting. Names and ranges have to follow the reads in parse: a
    // port may go up to 65535, the other numbers up to 4294967295.
    IgnoredMemberLog ignored(log);
    for (const char* name : {"type", "displayName", "dbName", "path", "host", "userName", "password", "initScript",
                             "initScriptPsql", "initScriptSqlite"}) {
        ignored.text(node, path, name);
    }
    ignored.flag(node, path, "useSecureMode");
    ignored.integer(node, path, "port", 0, std::numeric_limits<uint16_t>::max());
    for (const char* name : {"connectionWaitTimeInSeconds", "maxQueueSize", "numberOfValuesInWriteBatch",
                             "maxValuesToWrite", "numberOfValuesInReadBatch", "maxWriteInterval", "timeout"}) {
        ignored.integer(node, path, name, 0, std::numeric_limits<uint32_t>::max());
    }
}

bool isNameGenerationMode(int64_t value) { return value >= 0 && value <= highestNameGenerationMode; }

// A present member sets the mode when it is an integer of the enumeration; an absent one falls
// back to a positive option of the same name.
void readNameGenerationMode(const rapidjson::Value& node, const char* name, const JsonSettings& options,
                            DbSettings::NameGenerationMode& field)
{
    // A member that is present settles the matter even when its value is unusable: the field then
    // keeps its mode and the option is not consulted.
    if (const rapidjson::Value* value = member(node, name); value != nullptr) {
        if (value->IsInt64() && isNameGenerationMode(value->GetInt64())) {
            field = static_cast<DbSettings::NameGenerationMode>(value->GetInt64());
        }
        return;
    }
    // An option of 0 changes nothing, so a field at mode 1 stays at 1; only the member itself can
    // set mode 0.
    const int option = options.getOptionInt(name);
    if (option > 0 && isNameGenerationMode(option)) {
        field = static_cast<DbSettings::NameGenerationMode>(option);
    }
}

void addString(rapidjson::Value& entry, const char* name, const std::string& text, rapidjson::Document& root)
{
    // StringRef stores just the pointer, so the name must outlive the document; the callers pass
    // literals. The text is copied into root's allocator, so the entry stays valid after the
    // settings are gone. The entry must belong to the same document.
    entry.AddMember(rapidjson::StringRef(name),
                    rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), root.GetAllocator()),
                    root.GetAllocator());
}

void addUInt(rapidjson::Value& entry, const char* name, uint32_t number, rapidjson::Document& root)
{
    entry.AddMember(rapidjson::StringRef(name), rapidjson::Value(number), root.GetAllocator());
}

std::string encryptedSecret(const std::string& secret)
{
    // A value already encrypted passes unchanged, so settings that are read, written and read
    // again are not encrypted twice.
    return Helper::isEncrypted(secret) ? secret : Helper::encrypt(secret);
}

} // namespace

DbSettings::DbSettings()
{
    // A variable that is set but empty counts as not set.
    const char* configured = std::getenv("KZL_DEFAULT_DB_PASSWORD");
    password = (configured != nullptr && *configured != '\0') ? configured : builtInPassword;
}

DbSettings::DbSettings(const DbSettings& other) : JsonSettings(other) { copySettingsFrom(other); }

DbSettings& DbSettings::operator=(const DbSettings& other)
{
    if (this != &other) {
        JsonSettings::operator=(other);
        copySettingsFrom(other);
    }
    return *this;
}

// Shared by the copy constructor and the assignment, after the base class has copied its own part.
// A new field must be added here, or copies silently miss it. The log is left out: a stream cannot
// be copied, so a new copy starts without an error message and an assigned object keeps its own.
void DbSettings::copySettingsFrom(const DbSettings& other)
{
    id = other.id;
    type = other.type;
    displayName = other.displayName;
    path = other.path;
    host = other.host;
    port = other.port;
    userName = other.userName;
    password = other.password;
    initScript = other.initScript;
    connectionWaitTimeInSeconds = other.connectionWaitTimeInSeconds;
    useSecureMode = other.useSecureMode;
    maxQueueSize = other.maxQueueSize;
    numberOfValuesInWriteBatch = other.numberOfValuesInWriteBatch;
    numberOfValuesInReadBatch = other.numberOfValuesInReadBatch;
    maxWriteInterval = other.maxWriteInterval;
    timeout = other.timeout;
    topicNameGenerationMode = other.topicNameGenerationMode;
    keyNameGenerationMode = other.keyNameGenerationMode;
}

void DbSettings::protectToken()
{
    // The token is an option, not a field, so it is read and written back through the option
    // calls. An empty one is left alone, which avoids storing an encrypted empty string.
    const std::string token = getOptionString("token");
    if (!token.empty() && !Helper::isEncrypted(token)) {
        setOptionString("token", Helper::encrypt(token));
    }
}

void DbSettings::protectSecrets()
{
    if (!password.empty()) {
        password = encryptedSecret(password);
    }
    protectToken();
}

bool DbSettings::parse(rapidjson::Value& dbNode, DbSettings& s, std::ostream* ignoredMembers, const std::string& path)
{
    // str() drops the text of an earlier run and clear() resets the stream's state flags; both are
    // needed before the same object can be parsed into again.
    s.log.str(std::string());
    s.log.clear();
    if (!dbNode.IsObject()) {
        s.log << "Parsing failed, database node is not type of object";
        return false;
    }
    if (ignoredMembers != nullptr) {
        reportIgnoredMembers(dbNode, *ignoredMembers, path);
    }
    // The type has to be read first: it names the member that holds the options and selects the
    // path, script and mandatory checks below.
    readString(dbNode, "type", s.type);
    readString(dbNode, "displayName", s.displayName);

    // The object under the type's own name, such as "InfluxDb": {...}, is taken over as the
    // options. This must precede the loop, which fills only options that are still empty: with
    // "bucket" "a" in that object and "b" directly in the node, "a" stays.
    if (const rapidjson::Value* options = member(dbNode, s.type.c_str()); options != nullptr && options->IsObject()) {
        s.json = Helper::jsonToString(*options);
    }
    for (const char* key : {"version", "precision", "organization", "bucket", "token"}) {
        const rapidjson::Value* value = member(dbNode, key);
        if (value != nullptr && value->IsString() && s.getOptionString(key).empty()) {
            s.setOptionString(key, std::string(value->GetString(), value->GetStringLength()));
        }
    }
    // Runs after the loop because the token may come from either place.
    s.protectToken();

    const std::string dbName = stringOrEmpty(dbNode, "dbName");
    const std::string pathValue = stringOrEmpty(dbNode, "path");
    // With both members present the type decides: given path "/data/a.db" and dbName "plant",
    // SQLite takes the first and every other type the second. With one present, that one is used
    // whatever the type.
    if (!dbName.empty() && !pathValue.empty()) {
        s.path = s.type == "SQLite" ? pathValue : dbName;
    } else {
        s.path = !pathValue.empty() ? pathValue : dbName;
    }

    const std::string scriptPsql = stringOrEmpty(dbNode, "initScriptPsql");
    const std::string scriptSqlite = stringOrEmpty(dbNode, "initScriptSqlite");
    const std::string script = stringOrEmpty(dbNode, "initScript");
    // The script for the dialect wins over the common "initScript", which serves when the specific
    // one is missing or empty. Every type except SQLite looks at "initScriptPsql".
    if (s.type == "SQLite") {
        s.initScript = !scriptSqlite.empty() ? scriptSqlite : script;
    } else {
        s.initScript = !scriptPsql.empty() ? scriptPsql : script;
    }

    // The InfluxDb version is an option, so this check has to follow the merging of options above.
    // On failure the object is already partly changed: type, name, options and script are set,
    // while host and the members after it keep their earlier values.
    if (s.path.empty() && (s.type == "SQLite" || s.type == "PostgreSQL" ||
                           (s.type == "InfluxDb" && s.getOptionString("version") == "1.7"))) {
        s.log << "Mandatory option File Path/Database Name is empty.";
        return false;
    }

    // A missing host clears the field, unlike the reads below, which keep the present value when
    // their member is missing.
    s.host = stringOrEmpty(dbNode, "host");
    readUInt(dbNode, "port", s.port, std::numeric_limits<uint16_t>::max());
    readBool(dbNode, "useSecureMode", s.useSecureMode);
    readString(dbNode, "userName", s.userName);
    // Without a string here the password set by the constructor stays in place.
    if (const rapidjson::Value* value = member(dbNode, "password"); value != nullptr && value->IsString()) {
        s.password = encryptedSecret(std::string(value->GetString(), value->GetStringLength()));
    }
    readUInt(dbNode, "connectionWaitTimeInSeconds", s.connectionWaitTimeInSeconds);
    readUInt(dbNode, "maxQueueSize", s.maxQueueSize);
    readUInt(dbNode, "numberOfValuesInReadBatch", s.numberOfValuesInReadBatch);
    readUInt(dbNode, "maxWriteInterval", s.maxWriteInterval);
    readUInt(dbNode, "timeout", s.timeout);
    // Presence decides, not validity: if "numberOfValuesInWriteBatch" is there but unusable,
    // "maxValuesToWrite" is not tried and the default remains.
    if (member(dbNode, "numberOfValuesInWriteBatch") != nullptr) {
        readUInt(dbNode, "numberOfValuesInWriteBatch", s.numberOfValuesInWriteBatch);
    } else {
        readUInt(dbNode, "maxValuesToWrite", s.numberOfValuesInWriteBatch);
    }
    return true;
}

std::string DbSettings::getErrorMessage() { return log.str(); }

// RapidJSON's AddMember does not look for an existing member of the same name, so an entry that
// already holds one of these names would end up with it twice. The display name goes out as
// "name", which updateFromJson reads back.
void DbSettings::toJson(rapidjson::Value& entry, rapidjson::Document& root) const
{
    addUInt(entry, "id", id, root);
    addString(entry, "name", displayName, root);
    addString(entry, "host", host, root);
    addUInt(entry, "port", port, root);
    addString(entry, "path", path, root);
    if (const auto dbName = entry.FindMember("dbName"); dbName != entry.MemberEnd()) {
        entry.EraseMember(dbName); // keeps the order of the members already written
    }
    addString(entry, "initScript", initScript, root);
    addUInt(entry, "maxQueueSize", maxQueueSize, root);
    addUInt(entry, "maxWriteInterval", maxWriteInterval, root);
    addUInt(entry, "numberOfValuesInReadBatch", numberOfValuesInReadBatch, root);
    addUInt(entry, "numberOfValuesInWriteBatch", numberOfValuesInWriteBatch, root);
    addString(entry, "userName", userName, root);
    addString(entry, "password", password, root);
    entry.AddMember("useSecureMode", rapidjson::Value(useSecureMode), root.GetAllocator());
    addUInt(entry, "connectionWaitTimeInSeconds", connectionWaitTimeInSeconds, root);
    addUInt(entry, "timeout", timeout, root);
    entry.AddMember("topicNameGenerationMode", rapidjson::Value(static_cast<int>(topicNameGenerationMode)),
                    root.GetAllocator());
    entry.AddMember("keyNameGenerationMode", rapidjson::Value(static_cast<int>(keyNameGenerationMode)),
                    root.GetAllocator());
    addString(entry, "json", json, root);
    // The version travels inside the type: "InfluxDb" with version "2.0" is written as
    // "InfluxDb2.0", and updateFromJson splits it again. A missing or different version is written
    // as "1.7".
    std::string typeText = type;
    if (type == "InfluxDb") {
        const std::string version = getOptionString("version");
        typeText += (version == "1.7" || version == "2.0") ? version : std::string("1.7");
    }
    addString(entry, "type", typeText, root);
}

bool DbSettings::updateFromJson(const rapidjson::Value& value)
{
    // A value that is not an object changes nothing and still counts as success.
    if (!value.IsObject()) {
        return true;
    }
    readUInt(value, "id", id);
    // The type is checked as well as the presence, so a null "tsdbName" still lets "name" through.
    // The path below falls back to "dbName" in the same way.
    if (const rapidjson::Value* name = member(value, "tsdbName"); name != nullptr && name->IsString()) {
        readString(value, "tsdbName", displayName);
    } else {
        readString(value, "name", displayName);
    }
    if (const rapidjson::Value* pathValue = member(value, "path"); pathValue != nullptr && pathValue->IsString()) {
        readString(value, "path", path);
    } else {
        readString(value, "dbName", path);
    }
    readUInt(value, "connectionWaitTimeInSeconds", connectionWaitTimeInSeconds);
    readString(value, "host", host);
    readUInt(value, "port", port);
    readString(value, "initScript", initScript);
    readUInt(value, "maxQueueSize", maxQueueSize);
    readUInt(value, "maxWriteInterval", maxWriteInterval);
    readUInt(value, "numberOfValuesInReadBatch", numberOfValuesInReadBatch);
    readUInt(value, "numberOfValuesInWriteBatch", numberOfValuesInWriteBatch);
    readUInt(value, "timeout", timeout);
    readString(value, "userName", userName);
    if (const rapidjson::Value* secret = member(value, "password"); secret != nullptr && secret->IsString()) {
        password = encryptedSecret(std::string(secret->GetString(), secret->GetStringLength()));
    }
    // Accepts several JSON types. Of the strings only the exact "true" switches it on, so "True"
    // and "1" switch it off. Numbers count by their whole part: 0.5 gives false, 1.5 gives true.
    // Null, arrays and objects leave the flag as it is.
    if (const rapidjson::Value* secure = member(value, "useSecureMode"); secure != nullptr) {
        if (secure->IsString()) {
            useSecureMode = std::string(secure->GetString(), secure->GetStringLength()) == "true";
        } else if (secure->IsBool()) {
            useSecureMode = secure->GetBool();
        } else if (secure->IsInt64()) {
            useSecureMode = secure->GetInt64() != 0;
        } else if (secure->IsUint64()) {
            useSecureMode = secure->GetUint64() != 0;
        } else if (secure->IsNumber()) {
            useSecureMode = std::trunc(secure->GetDouble()) != 0.0;
        }
    }
    readString(value, "type", type);
    readString(value, "json", json);
    // Must follow the read of "json", which can bring in a new token. The mode reads come after it
    // too, since they fall back to the options.
    protectToken();
    readNameGenerationMode(value, "topicNameGenerationMode", *this, topicNameGenerationMode);
    readNameGenerationMode(value, "keyNameGenerationMode", *this, keyNameGenerationMode);
    if (type == "InfluxDb1.7" || type == "InfluxDb2.0") {
        // "InfluxDb" has eight characters, so "InfluxDb2.0" leaves "2.0". Being stored after
        // "json" was read, this version replaces one given there.
        const std::string version = type.substr(8);
        type = "InfluxDb";
        setOptionString("version", version);
    }
    return true;
}

std::string DbSettings::getInfo() const
{
    std::string info;
    if (!displayName.empty()) {
        info += "[" + displayName + "]: ";
    }
    info += "type [" + type + "]";
    const std::string version = getOptionString("version");
    if (!version.empty()) {
        info += ", version [" + version + "]";
    }
    if (!path.empty() && !(type == "InfluxDb" && version == "2.0")) {
        info += ", path/dbName [" + path + "]";
    }
    if (!host.empty() && type != "SQLite") {
        info += " at [";
        if (type == "InfluxDb") {
            info += useSecureMode ? "https" : "http";
            info += "://";
        }
        info += host;
        if (port != 0) {
            info += ":" + std::to_string(port);
        }
        info += "]";
    }
    return info;
}

bool DbSettings::differencesRequireRestart(const DbSettings& other) const
{
    // The options are compared as text, so a different member order or spacing already counts as a
    // change.
    if (type != other.type || json != other.json) {
        return true;
    }
    // For SQLite nothing beyond file and script matters; a new queue size, for example, gives
    // false.
    if (type == "SQLite") {
        return path != other.path || initScript != other.initScript;
    }
    // The display name, the connection wait time, the write interval and the timeout are not
    // compared, so a change in those alone gives false.
    if (host != other.host || port != other.port || path != other.path || userName != other.userName ||
        password != other.password || initScript != other.initScript || useSecureMode != other.useSecureMode ||
        maxQueueSize != other.maxQueueSize || numberOfValuesInReadBatch != other.numberOfValuesInReadBatch ||
        numberOfValuesInWriteBatch != other.numberOfValuesInWriteBatch) {
        return true;
    }
    // For these types a change of name generation mode needs no restart; for the remaining ones,
    // InfluxDb among them, it does.
    if (type == "PostgreSQL" || type == "MSSQL" || type == "MySQL") {
        return false;
    }
    return topicNameGenerationMode != other.topicNameGenerationMode ||
           keyNameGenerationMode != other.keyNameGenerationMode;
}
