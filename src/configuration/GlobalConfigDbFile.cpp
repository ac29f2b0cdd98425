/*
 * Moves the configuration database's settings between the "configDb" member of the configuration
 * file and memory. Loading parses that member into configDbSettings and rewrites the file when its
 * password is still plain; saving edits the parsed file, so members it does not set survive. Both
 * paths collect messages in `log`, which can hold notes even when the result is true. No lock is
 * taken here.
 */
#include "configuration/GlobalConfig.h"

#include <exception>
#include <iostream>

#include <opcua/runtime/FileUtils.h>

#include "core/Loggers.h"
#include "core/JsonFields.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

// str() replaces the text but leaves the error flags; clear() resets those, as a stream in a
// failed state would drop later messages.
void clear(std::stringstream& log)
{
    log.str(std::string());
    log.clear();
}

// Can be applied repeatedly: a protected secret comes back unchanged instead of being encrypted
// twice, and an empty one stays empty.
std::string encryptedUnlessEmpty(const std::string& secret)
{
    return secret.empty() || Helper::isEncrypted(secret) ? secret : Helper::encrypt(secret);
}

} // namespace

bool GlobalConfig::loadConfigDbSettings()
{
    rapidjson::Document document;
    if (!readConfigurationDocument(document)) {
        return false;
    }
    try {
        const auto configDb = document.FindMember("configDb");
        // Without "configDb", configDbSettings keeps what it held, and the load counts as
        // successful.
        if (configDb == document.MemberEnd()) {
            // The callers print the log once.
            log << "Configuration file [" << configFileName
                << "] has no member \"configDb\". Default hard coded settings will be used." << std::endl;
            return true;
        }
        rapidjson::Value& node = configDb->value;
        // Members that are ignored are named in `log` with the prefix "configDb/", without making
        // the load fail.
        if (!DbSettings::parse(node, configDbSettings, &log, "configDb/")) {
            log << "Failed to parse configuration file [" << configFileName << "], error: ["
                << configDbSettings.getErrorMessage() << "]." << std::endl;
            return false;
        }
        // The file keeps the options as a JSON value, while DbSettings holds them as text, so they
        // are serialised here.
        if (const rapidjson::Value* options = JsonFields::member(node, "json")) {
            configDbSettings.json = Helper::jsonToString(*options);
        }
        std::string filePassword;
        if (JsonFields::readString(node, "password", filePassword) && !Helper::isEncrypted(filePassword)) {
            // The file must not keep the secret in the clear: store it protected, in memory and on disk.
            configDbSettings.password = encryptedUnlessEmpty(filePassword);
            Helper::jsonSetString(node, "password", configDbSettings.password, document);
            const std::string error =
                TEV::OpcUa::Utils::saveStringToFile(Helper::jsonToString(document), configFileName);
            // A failed write does not fail the load: memory already has the protected password,
            // and the file is tried again at the next load that finds it plain.
            if (!error.empty()) {
                std::cerr << "Failed to save configuration file " << configFileName
                          << " with encrypted password, error: [" << error << "]" << std::endl;
            }
        }
        return true;
    } catch (const std::exception& error) {
        log << "Failed to read and parse configuration file [" << configFileName << "], error: [" << error.what()
            << "].";
        return false;
    }
}

bool GlobalConfig::loadConfiguration()
{
    // loadConfigDbSettings only appends to `log`, so text from an earlier operation has to go
    // first or it would be reported again.
    clear(log);
    const bool result = loadConfigDbSettings();
    // Tests the text and not `result`, so that notes from a successful load, such as a missing
    // "configDb" or ignored members, are reported too.
    if (!log.str().empty()) {
        std::cerr << log.str() << std::endl;
        TEV::kzl::detail::appLogger()->critical("Failed to load configuration database connection settings: {}",
                                                log.str());
    }
    return result;
}

bool GlobalConfig::saveConfigDbSettingsToFile(const DbSettings& newSettings)
{
    clear(log);
    std::string content;
    // readFileToString returns an error text, so an empty result means that `content` was filled.
    if (!Helper::fileExists(configFileName) || !Helper::readFileToString(configFileName, content).empty()) {
        log << "Failed to open configuration file " << configFileName;
        std::cerr << log.str() << std::endl;
        return false;
    }
    rapidjson::Document document;
    try {
        // Valid JSON that is no object, such as an array, is refused as well, because FindMember
        // below needs an object; the message then carries kParseErrorNone.
        if (!Helper::jsonFromString(content, document) || !document.IsObject()) {
            log << "Failed to parse configuration file [" << configFileName << "], error code "
                << (document.HasParseError() ? document.GetParseError() : rapidjson::kParseErrorNone) << " at position "
                << document.GetErrorOffset();
            std::cerr << log.str() << std::endl;
            return false;
        }
    } catch (const std::exception& error) {
        log << "Failed to parse configuration file [" << configFileName << "], error: [" << error.what() << "]";
        std::cerr << log.str() << std::endl;
        return false;
    }
    try {
        auto configDb = document.FindMember("configDb");
        rapidjson::Value created(rapidjson::kObjectType);
        const bool existed = configDb != document.MemberEnd() && configDb->value.IsObject();
        // `node` is either the existing object, edited in place, or `created`, which is attached
        // further down. A "configDb" of another type, say the number 5, counts as not existing and
        // is replaced whole.
        rapidjson::Value& node = existed ? configDb->value : created;

        Helper::jsonSetString(node, "type", newSettings.type, document);
        Helper::jsonSetString(node, "name", newSettings.displayName, document);
        // The reader takes the display name from "displayName": without it a saved name would be lost.
        Helper::jsonSetString(node, "displayName", newSettings.displayName, document);
        Helper::jsonSetString(node, "host", newSettings.host, document);
        // Only the text written to the file is protected; newSettings stays as the caller passed
        // it.
        Helper::jsonSetString(node, "password", encryptedUnlessEmpty(newSettings.password), document);
        Helper::jsonSetString(node, "userName", newSettings.userName, document);
        // Every uint32_t fits into the signed 64-bit value: 4294967295 is written as it is.
        Helper::jsonSetInt64(node, "port", newSettings.port, document);
        Helper::jsonSetString(node, "path", newSettings.path, document);
        node.RemoveMember("dbName");
        Helper::jsonSetString(node, "initScript", newSettings.initScript, document);
        Helper::jsonSetInt64(node, "connectionWaitTimeInSeconds", newSettings.connectionWaitTimeInSeconds, document);

        if (newSettings.json.empty()) {
            node.RemoveMember("json");
        } else {
            rapidjson::Document options;
            if (Helper::jsonFromString(newSettings.json, options)) {
                // `options` owns its memory and ends with this block, so the value is deep-copied
                // into the allocator of `document`.
                rapidjson::Value copy(options, document.GetAllocator());
                if (auto json = node.FindMember("json"); json != node.MemberEnd()) {
                    json->value = copy;
                } else {
                    node.AddMember("json", copy, document.GetAllocator());
                }
            } else {
                // Unreadable options do not stop the save: the other settings are still written
                // and the result stays true.
                log << "Options of the configuration database are not valid JSON, member \"json\" is left as it was.";
            }
        }
        // RapidJSON assignment and AddMember move the value and leave `created` null, so this has
        // to follow the last write through `node`.
        if (!existed) {
            if (configDb != document.MemberEnd()) {
                configDb->value = created;
            } else {
                document.AddMember("configDb", created, document.GetAllocator());
            }
        }
        const std::string error = TEV::OpcUa::Utils::saveStringToFile(Helper::jsonToString(document), configFileName);
        if (!error.empty()) {
            // Thrown to share the report below with other exceptions. Until the save above,
            // changes exist only in `document`, so an earlier exception leaves the file untouched.
            throw std::runtime_error(error);
        }
    } catch (const std::exception& error) {
        log << "Failed to update configuration file [" << configFileName << "], error: [" << error.what() << "].";
        std::cerr << log.str() << std::endl;
        return false;
    }
    // Failures have returned by now, so what is left is the note about invalid options.
    if (!log.str().empty()) {
        std::cerr << log.str() << std::endl;
    }
    return true;
}
