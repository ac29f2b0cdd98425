/*
 * Holds the single global configuration object, its built-in defaults and the accessors through
 * which the settings are read. Most accessors lock one recursive mutex and return a copy, so a
 * caller never keeps a reference into settings that may change. File names are derived on each
 * call from a stored path and the instance id.
 */
#include "configuration/GlobalConfig.h"

#include "core/Helper.h"

// Constructed before main starts, in no fixed order relative to globals of other source files, so
// their constructors must not depend on it.
GlobalConfig globalConfig;

// Sets the values that hold until files or the database replace them. The PostgreSQL back end
// gives way once readTimeSeriesDataBases assigns one from the configuration file.
GlobalConfig::GlobalConfig()
{
    configDbSettings.type = "SQLite";
    configDbSettings.path = "./data/config.db";
    configDbSettings.initScript = GetDefaultSQLiteInitFileName();

    tsdbSettings.type = "PostgreSQL";
    tsdbSettings.displayName = "PostgreSQL Database";
    tsdbSettings.path = "quarvologger";
    tsdbSettings.initScript = GetDefaultTsdbInitFileName();
    tsdbSettings.host = "localhost";
    tsdbSettings.port = 5432;
    tsdbSettings.userName = "quarvo";
    // The password is the DbSettings default: KZL_DEFAULT_DB_PASSWORD, else the built-in one.
}

// The default constructor runs first because the assignment copies only part of the members; the
// rest need their initial state.
GlobalConfig::GlobalConfig(const GlobalConfig& other) : GlobalConfig() { *this = other; }

// Copies settings and file names. The mutex, the log, the client configuration and flags such as
// tsdbRestartFlag stay those of the target.
GlobalConfig& GlobalConfig::operator=(const GlobalConfig& other)
{
    if (this == &other) {
        return *this;
    }
    instanceSettings = other.instanceSettings;
    configDbSettings = other.configDbSettings;
    generalSettings = other.generalSettings;
    tsdbSettings = other.tsdbSettings;
    tsdbs = other.tsdbs;
    configFileName = other.configFileName;
    instanceConfigFileName = other.instanceConfigFileName;
    return *this;
}

std::shared_ptr<std::lock_guard<std::recursive_mutex>> GlobalConfig::getLock()
{
    // A lock_guard can be neither copied nor moved, hence the shared pointer. The mutex is held
    // until the last copy of the pointer is gone, which must happen on the thread that took it.
    // That thread can still call the locking getters.
    return std::make_shared<std::lock_guard<std::recursive_mutex>>(mutex);
}

// Returns everything logged since the last clear, which includes plain notices, so text here does
// not by itself mean failure.
std::string GlobalConfig::getErrorMessage() const { return log.str(); }

std::string GlobalConfig::getInstanceId()
{
    std::lock_guard lock(mutex);
    return instanceSettings.id;
}

uint32_t GlobalConfig::getConfigId()
{
    std::lock_guard lock(mutex);
    return instanceSettings.configId;
}

uint16_t GlobalConfig::getAppLogLevel()
{
    std::lock_guard lock(mutex);
    return instanceSettings.app_log_level;
}

uint16_t GlobalConfig::getSdkLogLevel()
{
    std::lock_guard lock(mutex);
    return instanceSettings.sdk_log_level;
}

uint16_t GlobalConfig::getSdkIoThreads()
{
    std::lock_guard lock(mutex);
    return instanceSettings.sdk_io_threads;
}

uint16_t GlobalConfig::getSdkCallbackThreads()
{
    std::lock_guard lock(mutex);
    return instanceSettings.sdk_callback_threads;
}

uint16_t GlobalConfig::getSdkTimerThreads()
{
    std::lock_guard lock(mutex);
    // The raised value is stored, so this getter can change the settings.
    if (instanceSettings.sdk_timer_threads == 0) {
        instanceSettings.sdk_timer_threads = 1;
    }
    return instanceSettings.sdk_timer_threads;
}

bool GlobalConfig::isCollectorAgentEnabled()
{
    std::lock_guard lock(mutex);
    return instanceSettings.collectorEnabled;
}

bool GlobalConfig::isRestEndpointEnabled() const { return instanceSettings.restEnabled; }

bool GlobalConfig::isConfigEndpointEnabled() const { return instanceSettings.configEnabled; }

// An instance that runs only the configuration endpoint needs no time-series database.
bool GlobalConfig::tsdbIsRequired() { return isCollectorAgentEnabled() || isRestEndpointEnabled(); }

void GlobalConfig::setTsdbRestartFlag(bool value)
{
    std::lock_guard lock(mutex);
    tsdbRestartFlag = value;
}

// Replaces every placeholder: with the id "a1", "./data/[InstanceId]/PKI" becomes "./data/a1/PKI".
std::string GlobalConfig::withInstanceId(const std::string& path)
{
    std::lock_guard lock(mutex);
    static const std::string placeholder = "[InstanceId]";
    std::string result = path;
    for (auto position = result.find(placeholder); position != std::string::npos;
         position = result.find(placeholder, position + instanceSettings.id.size())) {
        result.replace(position, placeholder.size(), instanceSettings.id);
    }
    return result;
}

std::string GlobalConfig::getAppLogFileName()
{
    std::lock_guard lock(mutex);
    // Path and id are read under one lock, which withInstanceId takes a second time.
    return withInstanceId(instanceSettings.app_log_file_name);
}

std::string GlobalConfig::getSdkLogFileName()
{
    std::lock_guard lock(mutex);
    return withInstanceId(instanceSettings.sdk_log_file_name);
}

std::string GlobalConfig::getPkiRootFolderName()
{
    std::lock_guard lock(mutex);
    return withInstanceId(instanceSettings.sdk_pki_root_folder);
}

std::string GlobalConfig::getCaFileName()
{
    return TEV::kzl::Helper::combinePath(getPkiRootFolderName(), "own/certs/ca-cert.der");
}

std::string GlobalConfig::getAppInstanceCertFileName()
{
    return TEV::kzl::Helper::combinePath(getPkiRootFolderName(), "own/certs/public_Basic256Sha256.der");
}

std::string GlobalConfig::getAppInstanceCertPrivateKeyFileName()
{
    // Belongs to the certificate named by getAppInstanceCertFileName; the two names must change
    // together.
    return TEV::kzl::Helper::combinePath(getPkiRootFolderName(), "own/private/private_Basic256Sha256.pem");
}
