// The program: start-up, the restart loop and its passes, and the end of the process.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/FileUtils.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/types/DateTime.h>

#include "BackEnds.h"
#include "HttpServerRegistration.h"
#include "LogFlusher.h"
#include "MallocArenas.h"
#include "SignalHandler.h"
#include "StopWatchdog.h"
#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"
#include "app/AppLogger.h"
#include "configuration/GlobalConfig.h"
#include "core/NamedLogger.h"
#include "app/RestartLoop.h"
#include "browse/ScriptHostClient.h"
#include "browse/ScriptHostConfinement.h"

namespace {

constexpr const char* version = "4.1.0";
constexpr int buildNumber = 1964;
// The status of a process whose orderly stop did not end in time.
constexpr int stopTimeoutExitCode = 2;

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

std::shared_ptr<spdlog::logger> app() { return TEV::kzl::namedLogger("app"); }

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

void logStartHeader(const MallocArenas& arenas)
{
    const std::string ruler(125, '=');
    auto logger = app();
    logger->critical("\n{}", ruler);
    logger->critical("{} {}.{} starting.", GlobalConfig::getProductName(), version, buildNumber);
    TEV::OpcUa::DateTime now;
    now.now();
    logger->critical("Current time: local {}, UTC {}", now.toString(true), now.toString(false));
    logger->critical("Working directory = {}.", boost::filesystem::current_path().string());
    if (arenas.limit > 0) {
        logger->critical("Memory: at most {} malloc arenas{}.", arenas.limit,
                         arenas.fromEnvironment ? " (MALLOC_ARENA_MAX)" : "");
    } else {
        logger->critical("Memory: the malloc arenas are not capped.");
    }
    if (arenas.mmapThreshold > 0) {
        logger->critical("Memory: blocks of {} KiB and more get their own mapping.", arenas.mmapThreshold / 1024);
    } else if (arenas.thresholdFromEnvironment) {
        logger->critical("Memory: the mmap threshold is set by the environment.");
    }
    logger->critical("{}", ruler);
}

// Names the layers that confine the filter scripts on this machine, on the console and in the
// log, and warns of each layer that is missing or old.
void logScriptHostConfinement()
{
    // Read as the runner reads them, so that this line names the limits its hosts get.
    const TEV::ScriptHostLimits limits = TEV::ScriptHostClient::limitsFromEnvironment();
    const TEV::ScriptHostLayers layers = TEV::probeScriptHostLayers(limits);
    const std::string line = TEV::describeScriptHostLayers(layers, limits);
    std::cout << line << std::endl;
    app()->critical("{}", line);
    for (const std::string& warning : TEV::scriptHostLayerWarnings(layers)) {
        std::cout << "Warning: " << warning << std::endl;
        app()->warn("{}", warning);
    }
}

// Password hashes and encrypted secrets are in the configuration database: one that other users
// may read is named once at start. Its mode is the owner's choice and stays as it is.
void warnOfReadableConfigDb()
{
    DbSettings settings;
    {
        auto lock = globalConfig.getLock();
        settings = globalConfig.configDbSettings;
    }
    struct stat status {};
    if (settings.type != "SQLite" || ::stat(settings.path.c_str(), &status) != 0 ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        return;
    }
    const std::string message = fmt::format(
        "Configuration database file [{}] can be read by other users (mode {:04o}): it holds password hashes and "
        "encrypted secrets. Make it readable by its owner only (chmod 600).",
        settings.path, status.st_mode & 07777);
    std::cout << message << std::endl;
    app()->warn("{}", message);
}

} // namespace

int main(int argc, char* argv[])
{
    // Everything the program makes (folders, databases, the buffer, logs) is its user's alone.
    ::umask(S_IRWXG | S_IRWXO);
    const MallocArenas arenas = capMallocArenas();
    std::cout << GlobalConfig::getProductName() << " version " << version << "." << buildNumber << " from "
              << buildDate() << "." << std::endl;

    mainThreadId = currentThreadId();
    for (int signal : {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT, SIGHUP}) {
        std::signal(signal, signal_handler);
    }

    if (readCommandLine(argc, argv) == 0) {
        return 0;
    }
    const int32_t configSyncRate = readSyncRate();

    {
        // The copy would take the template's mode: the configuration holds secrets too.
        boost::system::error_code ignored;
        const bool configurationMissing = !boost::filesystem::exists(globalConfig.configFileName, ignored);
        TEV::OpcUa::Utils::copyFileIfDoesNotExist("./config.json", globalConfig.configFileName);
        if (configurationMissing && boost::filesystem::exists(globalConfig.configFileName, ignored)) {
            boost::filesystem::permissions(globalConfig.configFileName,
                                           boost::filesystem::owner_read | boost::filesystem::owner_write, ignored);
        }
    }
    std::cout << "Configuration file name is " << globalConfig.configFileName << std::endl;

    // The load has printed its log, reasons included.
    if (!globalConfig.loadBasicConfiguration()) {
        std::cerr << "Fatal error at attempt to read/parse configuration files, exiting." << std::endl;
        return 255;
    }
    if (!initAppLogger()) {
        std::cerr << "Failed to initialize application logging to file [" << globalConfig.getAppLogFileName()
                  << "], exiting." << std::endl;
        return 255;
    }
    // Warnings and worse reach the files at once, everything else within this period.
    const LogFlusher logFlusher(std::chrono::seconds(1));
    logStartHeader(arenas);
    logScriptHostConfinement();
    // From the stop signal on, the process ends within this time whatever hangs.
    StopWatchdog watchdog(exitFlag, std::chrono::seconds(30), stopTimeoutExitCode);
    watchdog.setStep("running the restart loop");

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
    warnOfReadableConfigDb();

    registerBackEnds();
    registerHttpServer();
    // The collection manager's destructor waits for its connections' disconnections: wherever its
    // last reference goes (a callback of the library, a back-end worker, an HTTP thread), it is
    // destroyed on the releasing thread, which the restart loop waits for.
    CollectionManagerFactory::registerMaker([] {
        return std::shared_ptr<OpcUaManager>(new OpcUaManager(), [](OpcUaManager* manager) {
            TEV::OpcUa::Utils::releaseElsewhere([manager] { delete manager; }, "OpcUaManager");
        });
    });
    TEV::kzl::LocalbufferManager::setInstanceIdSource([] { return globalConfig.getInstanceId(); });
    {
        RestartLoop restartLoop(exitFlag, restartFlag, configSyncRate);
        restartLoop.setStepReporter([&watchdog](const std::string& step) { watchdog.setStep(step); });
        while (!exitFlag) {
            if (!restartLoop.runPass()) {
                break;
            }
        }
        // A loop that ended from within a pass leaves the collection manager and the back end to
        // release here, before the loggers go.
        watchdog.setStep("releasing the collection manager and the time-series back end");
        restartLoop.releaseKeptManagers();
    }
    watchdog.setStep("closing the OPC UA SDK");
    std::cout << "Closing OPC UA SDK ... " << std::endl;
    TEV::OpcUa::Utils::closeSdk();
    std::cout << "OPC UA SDK has been closed." << std::endl;
    return 0;
}
