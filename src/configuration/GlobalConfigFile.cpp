/*
 * Turns the user's configuration file into the settings of one instance and into an instance file
 * of its own. On a start without an instance file, loadBasicConfiguration has the configuration
 * file parsed, copied member by member into instanceSettings, configDbSettings and the back-end
 * list, adjusted and saved. In both cases it then loads the instance file, applies the port from
 * the environment and reads the configuration database settings, in that order. Messages gather in
 * the shared log member, which loadBasicConfiguration and readBackEndsForNewDatabase clear before
 * they begin.
 */
#include "configuration/GlobalConfig.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>

#include <rapidjson/error/en.h>

#include <opcua/runtime/IoServiceManager.h>

#include "configuration/IgnoredMemberLog.h"
#include "core/JsonFields.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

// Log levels run from 0 (trace) to 6 (off).
constexpr uint16_t highestLogLevel = 6;

// Paths of older versions, which kept every instance's files in one folder.
void rewriteOldPath(std::string& path, const char* oldPath, const char* newPath)
{
    // Only an exact match is moved, so a path that the user chose stays as it is. The
    // "[InstanceId]" in the new paths is filled in later by withInstanceId.
    if (path == oldPath) {
        path = newPath;
    }
}

// Reads members of the configuration file into the settings. A member that is present but of
// another JSON type or out of range keeps the default and is named in the log with the reason, so
// that a typing slip never passes unnoticed.
class MemberReader {
public:
    explicit MemberReader(std::ostream& log) : ignored(log) {}

    // The member when it is an object; a member of another type is reported.
    const rapidjson::Value* object(const rapidjson::Value& node, const std::string& path, const char* name)
    {
        // An absent member and one of another type both give nullptr, so callers need a single
        // test.
        return ignored.object(node, path, name) ? JsonFields::member(node, name) : nullptr;
    }

    // Returns whether the field was set, which lets the caller rework a path only when it came
    // from the file.
    bool text(const rapidjson::Value& node, const std::string& path, const char* name, std::string& field)
    {
        ignored.text(node, path, name);
        return JsonFields::readString(node, name, field);
    }

    // An integer from `lowest` to `highest`; out of that range it is named, never clamped.
    void uint16(const rapidjson::Value& node, const std::string& path, const char* name, uint16_t& field,
                uint16_t lowest = 0, uint16_t highest = std::numeric_limits<uint16_t>::max())
    {
        // The lower bound is enforced by this check alone, since readUInt is given just the upper
        // one. With a lowest value of 1, a 0 in the file is reported and the field keeps its
        // default.
        if (ignored.integer(node, path, name, lowest, highest)) {
            JsonFields::readUInt(node, name, field, highest);
        }
    }

    void int32(const rapidjson::Value& node, const std::string& path, const char* name, int32_t& field)
    {
        const rapidjson::Value* value = JsonFields::member(node, name);
        if (value == nullptr) {
            return;
        }
        // IsInt is false for 2.5 and for 3000000000, which does not fit 32 bits; both are reported
        // and leave the field alone. Negative numbers pass, so a field with a narrower range needs
        // its own check, as adjustSettings does for the web threads.
        if (!value->IsInt()) {
            ignored.report(path + name, *value, "an integer");
            return;
        }
        field = value->GetInt();
    }

    // Reads "enabled" inside the object called `name`. When the object or the flag is missing or
    // of another type, the switch keeps the value it had.
    void agentSwitch(const rapidjson::Value& root, const char* name, bool& field)
    {
        const rapidjson::Value* agent = object(root, "", name);
        if (agent != nullptr && ignored.flag(*agent, std::string(name) + "/", "enabled")) {
            JsonFields::readBool(*agent, "enabled", field);
        }
    }

private:
    IgnoredMemberLog ignored;
};

} // namespace

// Loads and parses the configuration file, leaving a reason in the log on each failure. On true
// the document is an object, which the readers rely on when they look up members.
bool GlobalConfig::readConfigurationDocument(rapidjson::Document& document)
{
    std::string content;
    // readFileToString reports trouble through its returned text, so an empty result means
    // success.
    if (!Helper::fileExists(configFileName) || !Helper::readFileToString(configFileName, content).empty()) {
        log << "Failed to open configuration file " << configFileName << std::endl;
        return false;
    }
    try {
        if (!Helper::jsonFromString(content, document)) {
            log << "Failed to parse configuration file [" << configFileName << "] at offset "
                << document.GetErrorOffset() << ": " << rapidjson::GetParseError_En(document.GetParseError())
                << std::endl;
            return false;
        }
        // Text such as [] or 42 is valid JSON and gets past the parser, but has no members to look
        // up.
        if (!document.IsObject()) {
            log << "Failed to parse configuration file [" << configFileName << "]: the document is not a JSON object."
                << std::endl;
            return false;
        }
    } catch (const std::exception& error) {
        log << "Failed to parse configuration file [" << configFileName << "], error: [" << error.what() << "]"
            << std::endl;
        return false;
    }
    return true;
}

// Rebuilds tsdbs from the file and, while the instance has no back end assigned (tsdbId is 0),
// sets tsdbSettings too. A missing list falls back to SQLite, whereas a list that is empty or not
// an array is an error.
bool GlobalConfig::readTimeSeriesDataBases(const rapidjson::Value& root)
{
    // Without this, a second read through readBackEndsForNewDatabase would append to the entries
    // of the first.
    tsdbs.clear();
    const rapidjson::Value* list = JsonFields::member(root, "timeSeriesDataBases");
    if (list == nullptr) {
        // The template's embedded back end: a minimal configuration file stores its values locally
        // rather than trying a database server that nobody set up.
        DbSettings settings;
        settings.type = "SQLite";
        settings.displayName = "SQLite Database";
        settings.path = "./data/tsdb.db";
        log << "Configuration file has no member \"timeSeriesDataBases\", using the SQLite back end [" << settings.path
            << "]." << std::endl;
        if (instanceSettings.tsdbId == 0) {
            tsdbSettings = settings;
        }
        tsdbs.push_back(settings);
        return true;
    }
    if (!list->IsArray() || list->Empty()) {
        log << "Failed to parse settings for TSDB in configuration file [" << configFileName
            << "]: member \"timeSeriesDataBases\" must be an array of one or more back ends, found "
            << IgnoredMemberLog::shortText(*list) << ".";
        return false;
    }
    // Counts from 1 and includes skipped elements, so the number in a message matches the position
    // in the file: the second element is reported under "timeSeriesDataBases/2/".
    uint32_t number = 0;
    for (auto& element : const_cast<rapidjson::Value*>(list)->GetArray()) {
        ++number;
        const std::string path = "timeSeriesDataBases/" + std::to_string(number) + "/";
        if (!element.IsObject()) {
            // The trailing slash is cut off because the element itself is at fault, not a member
            // of it: "timeSeriesDataBases/2/" becomes "timeSeriesDataBases/2".
            IgnoredMemberLog(log).report(path.substr(0, path.size() - 1), element, "an object");
            continue;
        }
        DbSettings settings;
        if (!DbSettings::parse(element, settings, &log, path)) {
            const std::string message = "Failed to parse settings for TSDB " + std::to_string(number) +
                                        " in configuration file [" + configFileName + "], error: [" +
                                        settings.getErrorMessage() + "].";
            // A first back end that cannot be parsed is skipped, but a later one ends the whole
            // read with false. Entries accepted before that point remain in tsdbs.
            if (number == 1) {
                // Skipped, but never silently: the user has to learn that the first back end is ignored.
                log << message << std::endl;
                continue;
            }
            log << message;
            return false;
        }
        // A measurement name from the file is kept and only an empty one becomes "d". The key
        // naming mode, in contrast, is set whatever the file says.
        if (settings.type == "InfluxDb") {
            if (settings.getOptionString("measurement").empty()) {
                settings.setOptionString("measurement", "d");
            }
            settings.keyNameGenerationMode = DbSettings::NameGenerationMode::UseVariableId;
        }
        if (number == 1 && instanceSettings.tsdbId == 0) {
            tsdbSettings = settings;
        }
        tsdbs.push_back(settings);
    }
    return true;
}

// Copies the document over the values already in instanceSettings, so an absent member leaves the
// earlier default. Most slips are only reported; a "configDb" or a back-end list that cannot be
// used makes the result false, and then no instance file is written.
bool GlobalConfig::readConfigurationFile(const rapidjson::Value& root)
{
    auto& instance = instanceSettings;
    MemberReader read(log);
    // Without an address in the file the web server stays on the loopback interface, as in the
    // template: every interface has to be asked for with "0.0.0.0".
    instance.web_ip_address = "127.0.0.1";
    const rapidjson::Value* server = read.object(root, "", "server");
    if (server == nullptr) {
        log << "Configuration file has no member \"server\", using default settings for http server." << std::endl;
    } else {
        // Members of another JSON type are ignored: the defaults stay.
        read.text(*server, "server/", "ipAddress", instance.web_ip_address);
        read.uint16(*server, "server/", "port", instance.web_port);
        read.text(*server, "server/", "docRoot", instance.web_doc_root);
        read.int32(*server, "server/", "threads", instance.web_number_of_threads);
    }

    // Read here too, so that no instance file is made from a file whose "configDb" is wrong; the
    // load that follows reports a missing member.
    if (rapidjson::Value* configDb = const_cast<rapidjson::Value*>(JsonFields::member(root, "configDb"))) {
        if (!DbSettings::parse(*configDb, configDbSettings)) {
            log << "Failed to parse configuration file [" << configFileName << "], error: ["
                << configDbSettings.getErrorMessage() << "]." << std::endl;
            return false;
        }
    }

    if (const rapidjson::Value* sdk = read.object(root, "", "sdk")) {
        if (const rapidjson::Value* sdkLog = read.object(*sdk, "sdk/", "log")) {
            if (read.text(*sdkLog, "sdk/log/", "fileName", instance.sdk_log_file_name)) {
                rewriteOldPath(instance.sdk_log_file_name, "./data/logs/sdk-log.txt",
                               "./data/[InstanceId]/logs/sdk-log.txt");
            }
            // Level 6 is accepted; 7 is reported and the default level stays.
            read.uint16(*sdkLog, "sdk/log/", "level", instance.sdk_log_level, 0, highestLogLevel);
        }
        // The OPC UA library runs at most this many I/O threads.
        read.uint16(*sdk, "sdk/", "ioThreads", instance.sdk_io_threads, 1, TEV::OpcUa::IoServiceManager::maxServices);
        read.uint16(*sdk, "sdk/", "callbackThreads", instance.sdk_callback_threads, 1);
        // Zero is allowed here, unlike for the two thread counts above, because getSdkTimerThreads
        // raises it to 1 when the value is asked for.
        read.uint16(*sdk, "sdk/", "timerThreads", instance.sdk_timer_threads);
        // Kept as a number but limited to 0 and 1; the code that uses it tests for non-zero.
        read.uint16(*sdk, "sdk/", "sdk_self_signed_certificate", instance.sdk_self_signed_certificate, 0, 1);
        if (read.text(*sdk, "sdk/", "certificatesRootFolder", instance.sdk_pki_root_folder)) {
            rewriteOldPath(instance.sdk_pki_root_folder, "./data/PKI", "./data/[InstanceId]/PKI");
        }
    }
    if (const rapidjson::Value* appLog = read.object(root, "", "appLog")) {
        if (read.text(*appLog, "appLog/", "fileName", instance.app_log_file_name)) {
            rewriteOldPath(instance.app_log_file_name, "./data/logs/app-log.txt",
                           "./data/[InstanceId]/logs/app-log.txt");
        }
        read.uint16(*appLog, "appLog/", "level", instance.app_log_level, 0, highestLogLevel);
    }

    if (!readTimeSeriesDataBases(root)) {
        return false;
    }
    read.agentSwitch(root, "collector-agent", instance.collectorEnabled);
    read.agentSwitch(root, "rest-endpoint", instance.restEnabled);
    read.agentSwitch(root, "config-endpoint", instance.configEnabled);
    return true;
}

// Builds the settings in layers: the defaults of Initialize, then the configuration file, then the
// corrections of adjustSettings. The file is saved only when every layer succeeded, so a failed
// start leaves none behind from here and the next start tries again.
bool GlobalConfig::createInstanceFile()
{
    log << "Instance configuration file [" << instanceConfigFileName
        << "] does not exist. Creating one with default settings." << std::endl;
    // Has to run before the configuration file is read, whose members are meant to override these
    // defaults. The result is checked only after that read, so that errors in the configuration
    // file are logged even if this step failed.
    bool result = instanceSettings.Initialize();
    instanceSettings.configFileName = instanceConfigFileName;

    // Without its configuration file the program would run on settings nobody chose: the
    // start-up copies the template first, so a missing file here is an error.
    rapidjson::Document document;
    if (!readConfigurationDocument(document)) {
        return false;
    }
    try {
        if (!readConfigurationFile(document)) {
            return false;
        }
    } catch (const std::exception& error) {
        log << "Failed to read and parse configuration file [" << configFileName << "], error: [" << error.what()
            << "].";
        return false;
    }
    if (result) {
        // Adjusting before saving puts the corrected values into the file: 50 web threads are
        // stored as 32.
        adjustSettings();
        result = instanceSettings.SaveToFile("");
        log << (result ? "New instance settings successfully saved into file ["
                       : "Failed to save new instance settings into file [")
            << instanceConfigFileName << "]." << std::endl;
    }
    return result;
}

// Reads the back ends again for a configuration database that starts out empty. Only the back-end
// list is taken from the file; the web, log and thread settings are not touched.
bool GlobalConfig::readBackEndsForNewDatabase()
{
    log.str(std::string());
    log.clear();
    rapidjson::Document document;
    if (!readConfigurationDocument(document)) {
        return false;
    }
    // Both ids name rows of a configuration database and mean nothing in a new one. They are
    // cleared before the read, because readTimeSeriesDataBases sets tsdbSettings only while tsdbId
    // is 0, and after parsing, so that an unreadable file changes no settings.
    instanceSettings.tsdbId = 0;
    instanceSettings.configId = 0;
    tsdbSettings = DbSettings();
    return readTimeSeriesDataBases(document);
}

// Lets KZL_PORT override the port of the instance file. An unset or empty variable, text without a
// leading number, zero and negative numbers are ignored without a message; a number above 65535 is
// reported and the file's port stays.
void GlobalConfig::applyPortFromEnvironment()
{
    const char* value = std::getenv("KZL_PORT");
    if (value == nullptr || *value == '\0') {
        return;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise reject a valid port.
    errno = 0;
    const long long number = std::strtoll(value, &end, 10);
    if (end == value || number <= 0) {
        return;
    }
    if (errno == ERANGE || number > std::numeric_limits<uint16_t>::max()) {
        std::cout << "Port number " << value << " defined by environment variable KZL_PORT is out of range, using "
                  << instanceSettings.web_port << " from config file." << std::endl;
        return;
    }
    if (static_cast<uint16_t>(number) != instanceSettings.web_port) {
        std::cout << "Using port number " << number << " defined by environment variable KZL_PORT, instead of "
                  << instanceSettings.web_port << " from config file." << std::endl;
        instanceSettings.web_port = static_cast<uint16_t>(number);
    }
}

// Prepares everything needed before the configuration database can be opened. The result is also
// kept in instanceConfigLoadResult.
bool GlobalConfig::loadBasicConfiguration()
{
    log.str(std::string());
    log.clear();
    // The suffix is added to the full name, so "config.json" leads to "config.json.instance.json"
    // in the same folder.
    instanceConfigFileName = configFileName + ".instance.json";
    completeClientConfiguration();

    bool result = true;
    instanceFileMade = !Helper::fileExists(instanceConfigFileName);
    if (instanceFileMade) {
        result = createInstanceFile();
    }
    if (result) {
        // A file made a moment ago is read back as well, so a first start and later ones run on
        // settings that took the same path.
        if (!instanceSettings.LoadFromFile(instanceConfigFileName)) {
            log << "Failed to load instance configuration from file [" << instanceConfigFileName << "]." << std::endl;
            instanceConfigLoadResult = false;
            return false;
        }
        // Must follow the load, which would replace the port again. The override is made in memory
        // and not saved here.
        applyPortFromEnvironment();
    }
    if (result) {
        result = loadConfigDbSettings();
    }
    if (!log.str().empty()) {
        std::cerr << log.str() << std::endl;
    }
    // Follows the load because only then is the instance's own choice known.
    clientConfiguration.certificateSettings.selfSigned = instanceSettings.sdk_self_signed_certificate != 0;
    instanceConfigLoadResult = result;
    return result;
}

// Brings values that the readers accept into the range the web server is meant to run with: 0 or
// -4 threads become 1, 40 become 32. Each change is logged, and the result is true in every case.
bool GlobalConfig::adjustSettings()
{
    auto& instance = instanceSettings;
    if (instance.web_number_of_threads < 1) {
        log << "Adjusted number of http server threads from " << instance.web_number_of_threads << " to minimum value 1"
            << std::endl;
        instance.web_number_of_threads = 1;
    } else if (instance.web_number_of_threads > 32) {
        log << "Adjusted number of http server threads from " << instance.web_number_of_threads
            << " to maximum value 32" << std::endl;
        instance.web_number_of_threads = 32;
    }
    if (instance.web_ip_address.empty()) {
        log << "Adjusted http server / ipAddress from empty value to default value \"127.0.0.1\"" << std::endl;
        instance.web_ip_address = "127.0.0.1";
    } else {
        // Lower case first, so that "LocalHost" is recognised too.
        Helper::stringToLowerCase(instance.web_ip_address);
        if (instance.web_ip_address == "localhost") {
            // "localhost" asks for the loopback interface only; widening it to every interface
            // would expose the REST API to the network.
            log << "Adjusted http server/ipAddress from [" << instance.web_ip_address << "] to [127.0.0.1]"
                << std::endl;
            instance.web_ip_address = "127.0.0.1";
        }
    }
    return true;
}
