/*
 * Loads the start-up settings of GlobalConfig from JSON files and the environment.
 * loadBasicConfiguration() drives it: when the instance file is missing, the main configuration
 * file is parsed, adjusted and saved as the instance file, and then the instance file is loaded in
 * either case. The port from KZL_PORT is applied after that, followed by the settings of the
 * configuration database. The steps share instanceSettings and collect their messages in `log`,
 * and a step that returns false stops the ones after it.
 */
#include "core/GlobalConfig.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>

#include "configuration/JsonFields.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

// Paths of older versions, which kept every instance's files in one folder.
void rewriteOldPath(std::string& path, const char* oldPath, const char* newPath)
{
    // Only an exact match is replaced, so a path the user chose is kept.
    if (path == oldPath) {
        path = newPath;
    }
}

// Passes 65535 as the upper limit, the largest number the field can hold.
void readUInt16(const rapidjson::Value& node, const char* name, uint16_t& field)
{
    JsonFields::readUInt(node, name, field, std::numeric_limits<uint16_t>::max());
}

void readInt32(const rapidjson::Value& node, const char* name, int32_t& field)
{
    const rapidjson::Value* value = JsonFields::member(node, name);
    // IsInt() holds only for whole numbers in the 32-bit range; 3000000000, 2.5 or "4" leave the
    // field as it was.
    if (value != nullptr && value->IsInt()) {
        field = value->GetInt();
    }
}

// Reads "enabled" from the agent's own object; when the object or the switch is absent, the field
// keeps its value.
void readAgentSwitch(const rapidjson::Value& root, const char* name, bool& field)
{
    const rapidjson::Value* agent = JsonFields::member(root, name);
    if (agent != nullptr && agent->IsObject()) {
        JsonFields::readBool(*agent, "enabled", field);
    }
}

} // namespace

bool GlobalConfig::readConfigurationDocument(rapidjson::Document& document)
{
    std::string content;
    // readFileToString() returns an error text, so an empty result means that the file was read.
    if (!Helper::fileExists(configFileName) || !Helper::readFileToString(configFileName, content).empty()) {
        log << "Failed to open configuration file " << configFileName << std::endl;
        return false;
    }
    try {
        // The root must be an object, since the readers after this look up named members in it; an
        // array or a bare number is refused.
        if (!Helper::jsonFromString(content, document) || !document.IsObject()) {
            log << "Failed to parse configuration file [" << configFileName << "]" << std::endl;
            return false;
        }
    } catch (const std::exception& error) {
        log << "Failed to parse configuration file [" << configFileName << "], error: [" << error.what() << "]"
            << std::endl;
        return false;
    }
    return true;
}

// Rebuilds `tsdbs` from the file. A missing list is accepted with a message, while a list that is
// empty or no array is an error. A broken first entry is skipped, but a broken later one fails the
// whole load.
bool GlobalConfig::readTimeSeriesDataBases(const rapidjson::Value& root)
{
    // Cleared first, so that a repeated load does not add the same entries twice.
    tsdbs.clear();
    const rapidjson::Value* list = JsonFields::member(root, "timeSeriesDataBases");
    if (list == nullptr) {
        log << "Configuration file has no member \"timeSeriesDataBases\". ";
        std::cerr << log.str() << std::endl;
        return true;
    }
    if (!list->IsArray() || list->Empty()) {
        log << "Failed to parse settings for TSDB in configuration file [" << configFileName << "].";
        return false;
    }
    uint32_t number = 0;
    for (auto& element : const_cast<rapidjson::Value*>(list)->GetArray()) {
        // Counts positions, including entries that are skipped. When the second of three is no
        // object, the third is still number 3 in a message.
        ++number;
        if (!element.IsObject()) {
            continue;
        }
        DbSettings settings;
        if (!DbSettings::parse(element, settings)) {
            const std::string message = "Failed to parse settings for TSDB " + std::to_string(number) +
                                        " in configuration file [" + configFileName + "], error: [" +
                                        settings.getErrorMessage() + "].";
            if (number == 1) {
                // Skipped, but never silently: the user has to learn that the first back end is ignored.
                log << message << std::endl;
                continue;
            }
            log << message;
            return false;
        }
        // InfluxDb entries get the measurement "d" when none is given, and their name generation
        // mode is set here whatever the entry says.
        if (settings.type == "InfluxDb") {
            if (settings.getOptionString("measurement").empty()) {
                settings.setOptionString("measurement", "d");
            }
            settings.keyNameGenerationMode = DbSettings::NameGenerationMode::UseVariableId;
        }
        // Only the entry in first position can become tsdbSettings, and only while tsdbId is 0; if
        // that entry was skipped, no later one takes its place.
        if (number == 1 && instanceSettings.tsdbId == 0) {
            tsdbSettings = settings;
        }
        tsdbs.push_back(settings);
    }
    return true;
}

// Copies the main file into instanceSettings, configDbSettings and the list of time series
// databases. Absent sections leave the values set before, so the defaults have to be in place
// already. False means that a database section could not be used.
bool GlobalConfig::readConfigurationFile(const rapidjson::Value& root)
{
    auto& instance = instanceSettings;
    const rapidjson::Value* server = JsonFields::member(root, "server");
    if (server == nullptr) {
        log << "Configuration file has no member \"server\", using default settings for http server." << std::endl;
    } else {
        // Members of another JSON type are ignored: the defaults stay.
        JsonFields::readString(*server, "ipAddress", instance.web_ip_address);
        readUInt16(*server, "port", instance.web_port);
        JsonFields::readString(*server, "docRoot", instance.web_doc_root);
        readInt32(*server, "threads", instance.web_number_of_threads);
    }

    // A missing "configDb" is only reported and loading goes on, but one that cannot be parsed
    // ends it.
    if (rapidjson::Value* configDb = const_cast<rapidjson::Value*>(JsonFields::member(root, "configDb"))) {
        if (!DbSettings::parse(*configDb, configDbSettings)) {
            log << "Failed to parse configuration file [" << configFileName << "], error: ["
                << configDbSettings.getErrorMessage() << "]. ";
            std::cout << log.str() << std::endl;
            return false;
        }
    } else {
        log << "Configuration file [" << configFileName << "] has no member \"configDb\".";
        std::cout << log.str() << std::endl;
    }

    const rapidjson::Value* sdk = JsonFields::member(root, "sdk");
    if (sdk != nullptr && sdk->IsObject()) {
        const rapidjson::Value* sdkLog = JsonFields::member(*sdk, "log");
        if (sdkLog != nullptr && sdkLog->IsObject()) {
            // The path is rewritten only when the file supplied one; a default already in the
            // field is not touched.
            if (JsonFields::readString(*sdkLog, "fileName", instance.sdk_log_file_name)) {
                rewriteOldPath(instance.sdk_log_file_name, "./data/logs/sdk-log.txt",
                               "./data/[InstanceId]/logs/sdk-log.txt");
            }
            readUInt16(*sdkLog, "level", instance.sdk_log_level);
        }
        readUInt16(*sdk, "ioThreads", instance.sdk_io_threads);
        readUInt16(*sdk, "callbackThreads", instance.sdk_callback_threads);
        readUInt16(*sdk, "timerThreads", instance.sdk_timer_threads);
        readUInt16(*sdk, "sdk_self_signed_certificate", instance.sdk_self_signed_certificate);
        if (JsonFields::readString(*sdk, "certificatesRootFolder", instance.sdk_pki_root_folder)) {
            rewriteOldPath(instance.sdk_pki_root_folder, "./data/PKI", "./data/[InstanceId]/PKI");
        }
    }
    const rapidjson::Value* appLog = JsonFields::member(root, "appLog");
    if (appLog != nullptr && appLog->IsObject()) {
        if (JsonFields::readString(*appLog, "fileName", instance.app_log_file_name)) {
            rewriteOldPath(instance.app_log_file_name, "./data/logs/app-log.txt",
                           "./data/[InstanceId]/logs/app-log.txt");
        }
        readUInt16(*appLog, "level", instance.app_log_level);
    }

    // Has to succeed before the agent switches are read; on failure they keep their earlier
    // values.
    if (!readTimeSeriesDataBases(root)) {
        return false;
    }
    readAgentSwitch(root, "collector-agent", instance.collectorEnabled);
    readAgentSwitch(root, "rest-endpoint", instance.restEnabled);
    readAgentSwitch(root, "config-endpoint", instance.configEnabled);
    return true;
}

// Builds the instance settings from defaults and the main configuration file and saves them.
// Returns true only when the defaults were initialized, the file was read and the result was
// saved.
bool GlobalConfig::createInstanceFile()
{
    log << "Instance configuration file [" << instanceConfigFileName
        << "] does not exist. Creating one with default settings." << std::endl;
    // Runs before the file is read, because the values from the file have to overwrite the
    // defaults. A failure is kept in `result`: the file is still parsed, but nothing is saved.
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
        // Adjusted before saving, so that the new instance file already holds the corrected
        // values.
        adjustSettings();
        result = instanceSettings.SaveToFile("");
        log << (result ? "New instance settings successfully saved into file ["
                       : "Failed to save new instance settings into file [")
            << instanceConfigFileName << "]." << std::endl;
    }
    return result;
}

// Replaces the loaded web port by KZL_PORT. Unset, empty, non-numeric, zero and negative values
// are passed over silently; numbers above 65535 are reported and the loaded port stays.
void GlobalConfig::applyPortFromEnvironment()
{
    const char* value = std::getenv("KZL_PORT");
    if (value == nullptr || *value == '\0') {
        return;
    }
    char* end = nullptr;
    // strtoll() sets errno only on failure, so an old ERANGE would otherwise make a good number
    // look out of range.
    errno = 0;
    const long long number = std::strtoll(value, &end, 10);
    // `end` equals `value` when no digits were found, as with "abc".
    if (end == value || number <= 0) {
        return;
    }
    if (errno == ERANGE || number > std::numeric_limits<uint16_t>::max()) {
        std::cout << "Port number " << value << " defined by environment variable KZL_PORT is out of range, using "
                  << instanceSettings.web_port << " from config file." << std::endl;
        return;
    }
    // The check above makes the cast lossless: 65535 still fits, while 65536 has already been
    // turned away.
    if (static_cast<uint16_t>(number) != instanceSettings.web_port) {
        std::cout << "Using port number " << number << " defined by environment variable KZL_PORT, instead of "
                  << instanceSettings.web_port << " from config file." << std::endl;
        instanceSettings.web_port = static_cast<uint16_t>(number);
    }
}

// Runs the whole load in a fixed order and keeps the outcome in instanceConfigLoadResult as well
// as returning it.
bool GlobalConfig::loadBasicConfiguration()
{
    // str() empties the text and clear() only resets the stream's error flags, so a fresh log
    // needs both.
    log.str(std::string());
    log.clear();
    // The instance file lies beside the main one: "config.json" gives "config.json.instance.json".
    instanceConfigFileName = configFileName + ".instance.json";
    completeClientConfiguration();

    bool result = true;
    if (!Helper::fileExists(instanceConfigFileName)) {
        result = createInstanceFile();
    }
    if (result) {
        // Also reads back a file that was created just above, so first and later starts take their
        // settings the same way.
        if (!instanceSettings.LoadFromFile(instanceConfigFileName)) {
            log << "Failed to load instance configuration from file [" << instanceConfigFileName << "]." << std::endl;
            instanceConfigLoadResult = false;
            return false;
        }
        // Comes after loading, because LoadFromFile() supplies the port it compares with and may
        // replace.
        applyPortFromEnvironment();
    }
    if (result) {
        result = loadConfigDbSettings();
    }
    // The log is printed on success too, since it also holds notices such as adjusted values and
    // skipped entries.
    if (!log.str().empty()) {
        std::cerr << log.str() << std::endl;
    }
    // Taken over only now, when the instance settings are loaded; every number other than 0 counts
    // as self-signed.
    clientConfiguration.certificateSettings.selfSigned = instanceSettings.sdk_self_signed_certificate != 0;
    instanceConfigLoadResult = result;
    return result;
}

// Brings the thread count and the listen address into usable form, noting each change in the log;
// it returns true in every case.
bool GlobalConfig::adjustSettings()
{
    auto& instance = instanceSettings;
    // Keeps the thread count within 1 to 32: 0 becomes 1, 50 becomes 32, and 32 itself stays.
    if (instance.web_number_of_threads < 1) {
        log << "Adjusted number of http server threads from " << instance.web_number_of_threads
            << " to minimum value 1" << std::endl;
        instance.web_number_of_threads = 1;
    } else if (instance.web_number_of_threads > 32) {
        log << "Adjusted number of http server threads from " << instance.web_number_of_threads
            << " to maximum value 32" << std::endl;
        instance.web_number_of_threads = 32;
    }
    if (instance.web_ip_address.empty()) {
        log << "Adjusted http server / ipAddress from empty value to default value \"0.0.0.0\"" << std::endl;
        instance.web_ip_address = "0.0.0.0";
    } else {
        // Lower-cased in place before the comparison, so "LocalHost" is recognized as well.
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
