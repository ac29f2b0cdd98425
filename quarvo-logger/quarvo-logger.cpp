// The program: start-up, the restart loop and its passes, and the end of the process.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <spdlog/spdlog.h>

#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/types/DateTime.h>

#include "SignalHandler.h"
#include "buffer/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "core/AppLogger.h"
#include "core/GlobalConfig.h"
#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

namespace {

constexpr const char* version = "4.1.0";
constexpr int buildNumber = 1964;

// The compiler's date ("Dec 13 2026") as year-month-day.
std::string buildDate()
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string date = __DATE__;
    int month = 1;
    for (int index = 0; index < 12; ++index) {
        if (date.compare(0, 3, months[index]) == 0) {
            month = index + 1;
        }
    }
    const int day = std::atoi(date.substr(4, 2).c_str());
    char text[16];
    std::snprintf(text, sizeof(text), "%s-%02d-%02d", date.substr(7, 4).c_str(), month, day);
    return text;
}

std::shared_ptr<spdlog::logger> namedLogger(const char* name)
{
    if (auto logger = spdlog::get(name)) {
        return logger;
    }
    return spdlog::default_logger();
}

std::shared_ptr<spdlog::logger> app()
{
    return namedLogger("app");
}

// Failed openings of the configuration database at the start of a pass, over the life of the process.
int32_t connectConfigDbRetryAttempt = 0;

// Sleeps, but wakes up early for the exit flag.
void pause(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!exitFlag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The configuration database's settings of the file, each replaced by its KZL_CONFIGDB_*
// variable when that is set and not empty. The overrides are not kept in globalConfig.
DbSettings configDbSettingsOfThisPass()
{
    DbSettings settings;
    {
        auto lock = globalConfig.getLock();
        settings = globalConfig.configDbSettings;
    }
    settings.type = Helper::getEnvironmentVariable("KZL_CONFIGDB_TYPE", settings.type, true);
    settings.host = Helper::getEnvironmentVariable("KZL_CONFIGDB_HOST", settings.host, true);
    settings.port = Helper::fromString<uint32_t>(
        Helper::getEnvironmentVariable("KZL_CONFIGDB_PORT", std::to_string(settings.port), true));
    settings.userName = Helper::getEnvironmentVariable("KZL_CONFIGDB_USERNAME", settings.userName, true);
    settings.password = Helper::getEnvironmentVariable("KZL_CONFIGDB_PWD", settings.password, true);
    settings.path = Helper::getEnvironmentVariable("KZL_CONFIGDB_PATH", settings.path, true);
    return settings;
}

// False (after the pause of the retry schedule) when the database cannot be opened.
bool initConfigDb(const std::shared_ptr<ConfigDbManager>& dbManager)
{
    const DbSettings settings = configDbSettingsOfThisPass();
    const std::string where = settings.type + " " + settings.host + ":" + std::to_string(settings.port) + "/" +
                              settings.path;
    if (!dbManager->Init(settings)) {
        const std::string message = "Failed to initialize configuration database manager [" + where +
                                    "]. Will try again later. Error: [" + dbManager->getInitErrorMessage() + "]";
        namedLogger("console")->critical("{}", message);
        app()->critical("{}", message);
        pause(std::chrono::seconds(connectConfigDbRetryAttempt < 10 ? 1 : connectConfigDbRetryAttempt > 59 ? 10 : 5));
        ++connectConfigDbRetryAttempt;
        return false;
    }
    const std::string message = "Initialized configuration database manager [" + where + "].";
    namedLogger("console")->critical("{}", message);
    app()->info("{}", message);
    return true;
}

void reportCritical(const std::string& text, std::ostream& stream)
{
    app()->critical("{}", text);
    stream << text << std::endl;
}

// 0 ends the process with that status after a help request; otherwise -1.
int readCommandLine(int argc, char* argv[])
{
    int firstOption = 1;
    if (argc < 2) {
        if (const char* name = std::getenv("KZL_CONFIG_FILE")) {
            if (*name == '\0') {
                std::cout << "Environment variable [KZL_CONFIG_FILE] is empty, ignoring." << std::endl;
            } else {
                globalConfig.configFileName = name;
                std::cout << "Configuration file name is [" << name << "], defined by environment variable "
                          << "KZL_CONFIG_FILE" << std::endl;
            }
        }
        return -1;
    }
    const std::string first = argv[1];
    if (first == "/help" || first == "/h" || first == "--help" || first == "-h") {
        std::cout << "Usage: " << argv[0] << " <path_to_config_file>" << std::endl;
        return 0;
    }
    if (first != "--rescueMode" && first != "-rm") {
        globalConfig.configFileName = first;
        firstOption = 2;
    }
    for (int index = firstOption; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--rescueMode" || option == "-rm") {
            TEV::kzl::LocalBufferSettings::setRescueMode(true);
        } else {
            std::cerr << "Invalid option [" << option << "] ignored" << std::endl;
        }
    }
    return -1;
}

int32_t readSyncRate()
{
    int32_t rate = 1000;
    if (const char* text = std::getenv("KZL_CONFIG_SYNC_RATE")) {
        const long long value = std::strtoll(text, nullptr, 10);
        rate = value <= 999 ? 1000 : value > 60000 ? 60000 : static_cast<int32_t>(value);
        std::cout << "Detected environment variable KZL_CONFIG_SYNC_RATE = " << text << " ms, using value = " << rate
                  << " ms." << std::endl;
    }
    return rate;
}

void logStartHeader()
{
    const std::string ruler(125, '=');
    auto logger = app();
    logger->critical("\n{}", ruler);
    logger->critical("{} {}.{} starting.", GlobalConfig::getProductName(), version, buildNumber);
    TEV::OpcUa::DateTime now;
    now.now();
    logger->critical("Current time: local {}, UTC {}", now.toString(true), now.toString(false));
    logger->critical("Working directory = {}.", boost::filesystem::current_path().string());
    logger->critical("{}", ruler);
}

// Waits in steps of the sync rate until the pass has to end.
void runSyncLoop(int32_t configSyncRate, bool& certificateCopiesInPemFormatCreated)
{
    while (!exitFlag && !restartFlag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(configSyncRate);
        while (!exitFlag && !restartFlag && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!certificateCopiesInPemFormatCreated) {
            certificateCopiesInPemFormatCreated = createPemFormatCertificates();
        }
    }
}

// One pass of the restart loop; false when the program has to end.
bool runPass(int32_t configSyncRate, bool& certificateCopiesInPemFormatCreated)
{
    auto localBuffer = TEV::kzl::LocalbufferManager::Create();
    if (restartFlag) {
        auto lock = globalConfig.getLock();
        if (!globalConfig.loadBasicConfiguration()) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return true;
        }
        restartFlag = false;
    }
    if (exitFlag) {
        return false;
    }

    auto dbManager = std::make_shared<ConfigDbManager>();
    if (!initConfigDb(dbManager)) {
        return true;
    }

    {
        auto lock = globalConfig.getLock();
        auto& instance = globalConfig.instanceSettings;
        if (instance.configId == 0) {
            std::cout << "Warning: the instance does not have assigned Collector Configuration." << std::endl;
        }
        instance.OnStart();
        instance.BeforeUpdate();
        instance.SaveToFile("");
    }

    TEV::kzl::LocalBufferSettings bufferSettings;
    std::string options;
    {
        auto lock = globalConfig.getLock();
        options = globalConfig.instanceSettings.json;
    }
    if (const auto parsed = bufferSettings.parse(options); !parsed.isGood()) {
        reportCritical("Failed to parse Local Storage settings from JSON string, error: " + parsed.text.text + ".",
                       std::cerr);
    }
    if (const auto opened = localBuffer->Init(bufferSettings); !opened.isGood()) {
        reportCritical("Fatal error: Failed to initialize Local Storage database: [" + opened.text.text + "].",
                       std::cerr);
    }

    GlobalConfig gc;
    {
        auto lock = globalConfig.getLock();
        gc = globalConfig;
    }
    if (!certificateCopiesInPemFormatCreated) {
        certificateCopiesInPemFormatCreated = createPemFormatCertificates();
    }

    // The collection manager, the back ends and the HTTP server are not part of this build yet.
    reportCritical("Failed to start OPC UA Manager.", std::cerr);
    if (!gc.isCollectorAgentEnabled()) {
        reportCritical("Collector agent is not enabled, data will not be collected.", std::cout);
    }
    if (!globalConfig.isCollectorAgentEnabled() && !globalConfig.isConfigEndpointEnabled() &&
        !globalConfig.isRestEndpointEnabled()) {
        std::cout << "None of agents is enabled." << std::endl;
        return false;
    }

    runSyncLoop(configSyncRate, certificateCopiesInPemFormatCreated);

    std::cout << "Stopping http server threads ..." << std::endl;
    std::cout << 0 << " http server threads stopped." << std::endl;
    std::cout << "Waiting until TimeSeriesDb and OpcUaManager are stopped" << std::endl;
    std::cout << "TimeSeriesDb and OpcUaManager are stopped now." << std::endl;
    dbManager.reset();
    localBuffer.reset();
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    std::cout << GlobalConfig::getProductName() << " version " << version << "." << buildNumber << " from "
              << buildDate() << "." << std::endl;

    mainThreadId = currentThreadId();
    for (int signal : {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT}) {
        std::signal(signal, signal_handler);
    }

    if (readCommandLine(argc, argv) == 0) {
        return 0;
    }
    const int32_t configSyncRate = readSyncRate();

    TEV::OpcUa::Utils::copyFileIfDoesNotExist("./config.json", globalConfig.configFileName);
    std::cout << "Configuration file name is " << globalConfig.configFileName << std::endl;

    if (!globalConfig.loadBasicConfiguration()) {
        std::cerr << globalConfig.getErrorMessage() << std::endl;
        std::cerr << "Fatal error at attempt to read/parse configuration files, exiting." << std::endl;
        return 255;
    }
    if (!initAppLogger()) {
        std::cerr << "Failed to initialize application logging to file [" << globalConfig.getAppLogFileName()
                  << "], exiting." << std::endl;
        return 255;
    }
    logStartHeader();

    uint32_t sdkLogFileMaxSize = 0;
    uint16_t sdkLogFileMaxNumber = 0;
    {
        auto lock = globalConfig.getLock();
        sdkLogFileMaxSize = globalConfig.instanceSettings.sdk_log_file_max_size;
        sdkLogFileMaxNumber = globalConfig.instanceSettings.sdk_log_file_max_number;
    }
    TEV::OpcUa::Utils::initSdk(globalConfig.getSdkIoThreads(), globalConfig.getSdkCallbackThreads(),
                               globalConfig.getSdkTimerThreads(), globalConfig.getSdkLogFileName(),
                               globalConfig.getSdkLogLevel(), static_cast<unsigned long>(sdkLogFileMaxSize) * 1048576,
                               sdkLogFileMaxNumber);

    TEV::kzl::LocalbufferManager::setInstanceIdSource([] { return globalConfig.getInstanceId(); });
    bool certificateCopiesInPemFormatCreated = false;
    while (!exitFlag) {
        if (!runPass(configSyncRate, certificateCopiesInPemFormatCreated)) {
            break;
        }
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::cout << "Closing OPC UA SDK ... " << std::endl;
    TEV::OpcUa::Utils::closeSdk();
    std::cout << "OPC UA SDK has been closed." << std::endl;
    return 0;
}
