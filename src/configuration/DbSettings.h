#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <rapidjson/document.h>

#include "configuration/JsonSettings.h"

// Settings of one database connection: the configuration database or a time-series back end.
// Back-end specific options live in the options text of the base.
class DbSettings : public JsonSettings {
public:
    enum class NameGenerationMode : uint8_t {
        Undefined = 0,
        UseVariableDisplayName = 1,
        UseVariableId = 2,
        UseGroupName = 3,
        UseGroupId = 4,
        UseGroupTag = 5,
        UseServerName = 6,
        UseServerId = 7,
        UseServerTag = 8,
        UseTemplateOption = 9,
        UseOpcNodeId = 10,
        UseBrowsePath = 11,
    };

    // The password starts as KZL_DEFAULT_DB_PASSWORD when that is set and not empty.
    DbSettings();
    // Copies leave out the modification stamp and the message stream: a copy starts without them,
    // an assignment keeps the target's.
    DbSettings(const DbSettings& other);
    DbSettings& operator=(const DbSettings& other);
    ~DbSettings() = default;

    // Reads the configuration-file form; false with the reason in getErrorMessage(). With
    // `ignoredMembers`, members of another JSON type or out of range are named there under `path`.
    static bool parse(rapidjson::Value& dbNode, DbSettings& s, std::ostream* ignoredMembers = nullptr,
                      const std::string& path = std::string());
    std::string getErrorMessage();
    // Appends the REST form to `entry`, allocating from `root`.
    void toJson(rapidjson::Value& entry, rapidjson::Document& root) const;
    // Reads the REST form; keys of an unexpected JSON type are skipped.
    bool updateFromJson(const rapidjson::Value& value);
    // One line for log messages; never holds a password or token.
    std::string getInfo() const;
    // True when going from `other` to these settings (or back) needs a restart of the back end.
    bool differencesRequireRestart(const DbSettings& other) const;
    // Stores the password and the option "token" in protected form unless they already are.
    void protectSecrets();

    uint32_t id = 0;
    std::string type = "PostgreSQL";
    std::string displayName;
    std::string path;
    std::string host = "localhost";
    uint32_t port = 0;
    std::string userName = "quarvo";
    std::string password;
    std::string initScript;
    uint32_t connectionWaitTimeInSeconds = 5;
    bool useSecureMode = false;
    uint32_t maxQueueSize = 10000;
    uint32_t numberOfValuesInWriteBatch = 1000;
    uint32_t numberOfValuesInReadBatch = 1000;
    uint32_t maxWriteInterval = 1000;
    uint32_t timeout = 10000;
    NameGenerationMode topicNameGenerationMode = NameGenerationMode::UseServerName;
    NameGenerationMode keyNameGenerationMode = NameGenerationMode::UseVariableDisplayName;
    boost::posix_time::ptime modifiedAt;
    std::string modifiedBy;
    std::stringstream log;

private:
    void copySettingsFrom(const DbSettings& other);
    // Stores the option "token" in protected form unless it already is.
    void protectToken();
};
