#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include <opcua/client/ClientConfiguration.h>

#include "configuration/Config.h"
#include "configuration/DbSettings.h"
#include "configuration/Instance.h"
#include "configuration/UserAccount.h"

namespace TEV::OpcUa {
class OpcUaFileCertificateStore;
}

class ConfigDbManager;

// The process-wide settings: the configuration file and the instance file, this instance's
// record, the configuration database's and the time-series back end's settings, the assigned
// collector configuration and the OPC UA client configuration template.
//
// The program holds one, `globalConfig`; other objects are snapshots taken by assignment under
// the lock of `globalConfig`. Assignment copies the records and file names only: the lock, the
// message stream, the flags and the client configuration template stay with each object.
//
// Operations report failure by their result and keep the reason in the message stream
// (getErrorMessage), which each of them clears first.
class GlobalConfig {
public:
    GlobalConfig();
    GlobalConfig(const GlobalConfig& other);
    GlobalConfig& operator=(const GlobalConfig& other);
    ~GlobalConfig() = default;

    // The lock of `mutex`, held until the last copy of the pointer is released.
    std::shared_ptr<std::lock_guard<std::recursive_mutex>> getLock();

    // ---- The configuration file (no lock taken: the caller holds it or owns the object) ----
    // Completes the client configuration template, creates the instance file from the
    // configuration file when it is missing, reads the instance file, applies KZL_PORT and reads
    // "configDb".
    bool loadBasicConfiguration();
    // Reads the back ends of the configuration file's "timeSeriesDataBases" again for a
    // configuration database that was made anew, and forgets the ids of the records the
    // instance file points at, which belonged to the database that was lost. False with the
    // reason in `log` when the file cannot be read.
    bool readBackEndsForNewDatabase();
    // Keeps the web server's thread count within 1..32 and its address bindable; always true.
    bool adjustSettings();
    // Reads "configDb" of the configuration file; protects a plain password there.
    bool loadConfigDbSettings();
    // loadConfigDbSettings for the sync loop, reporting what it wrote.
    bool loadConfiguration();
    // Writes the settings into "configDb" of the configuration file; configDbSettings stays.
    bool saveConfigDbSettingsToFile(const DbSettings& newSettings);
    std::string getErrorMessage() const;

    // ---- Change detection: this object is the current settings, the argument the new ones ----
    // No lock taken: the sync loop holds the lock of `globalConfig` around them.
    bool changesRequireRestartWebServer(const GlobalConfig& newConfig) const;
    // The web server settings that differ, with their old and new values, for the log.
    std::string describeWebServerChanges(const GlobalConfig& newConfig) const;
    bool changesRequireRestartConfigDb(const GlobalConfig& newConfig) const;
    // May take the new modification stamp of the back-end record when nothing else that matters
    // changed, so that the record is not compared again.
    bool changesRequireRestartTsdb(const GlobalConfig& newConfig);
    bool changesRequireRestartOpcManager(const GlobalConfig& newConfig) const;
    // Local-buffer settings that the running buffer applies in place, and those that need a restart.
    bool localStorageConfigChanged(const GlobalConfig& newConfig) const;
    bool localStorageConfigChangedAndRequiresRestart(const GlobalConfig& newConfig) const;
    bool appLoggingSettingsChanged(const GlobalConfig& newConfig) const;
    bool sdkLoggingSettingsChanged(const GlobalConfig& newConfig) const;
    // Reads this instance's row, its collector configuration with its servers and its back-end
    // record into this object (a snapshot); writes nothing. False with the reason in `log`.
    bool syncWithDatabase(std::shared_ptr<ConfigDbManager> dbManager);

    // ---- Default records (no lock taken: the caller holds the lock of `globalConfig`) ----
    bool InitDefaultConfigIfRequired(std::shared_ptr<ConfigDbManager> dbManager);

    // ---- Getters ----
    std::string getInstanceId();
    uint32_t getConfigId();
    uint16_t getAppLogLevel();
    uint16_t getSdkLogLevel();
    uint16_t getSdkIoThreads();
    uint16_t getSdkCallbackThreads();
    // A stored 0 becomes 1 in the record first.
    uint16_t getSdkTimerThreads();
    bool isCollectorAgentEnabled();
    bool isRestEndpointEnabled() const;
    bool isConfigEndpointEnabled() const;
    bool tsdbIsRequired();
    bool isTsdbDisabled() const { return false; }
    bool shouldMonitorFileChange() const { return true; }
    bool configDbInitialized() const { return isConfigDbInitialized.load(); }
    void setTsdbRestartFlag(bool value);
    bool getTsdbRestartFlag() const { return tsdbRestartFlag.load(); }

    // Paths with every "[InstanceId]" replaced by the instance id.
    std::string getAppLogFileName();
    std::string getSdkLogFileName();
    std::string getPkiRootFolderName();
    std::string getCaFileName();
    std::string getAppInstanceCertFileName();
    std::string getAppInstanceCertPrivateKeyFileName();

    // ---- Identity of the program ----
    static const std::string& getProductName();
    static const std::string& getCompanyName();
    static const std::string& getProductUrn();
    static const std::string& getOpcUaSessionName();

    // A copy of the client configuration template with this instance's PKI folder.
    TEV::OpcUa::ClientConfiguration getClientConfiguration();
    // A new, initialised file certificate store over this instance's PKI folder. Its option
    // providers read this object when called: use it on `globalConfig` only.
    std::shared_ptr<TEV::OpcUa::OpcUaFileCertificateStore> getCertificateStore();

    // ---- Class-wide: schema scripts and the default administrator (GlobalConfig.cpp) ----
    // The default administrator: KZL_USER_ID (else "admin"), KZL_USER_DISPLAY_NAME (else
    // "Administrator"), password KZL_USER_PASSWORD (else the built-in default). A variable that
    // is set but empty counts as not set.
    static std::string GetDefaultSQLiteInitFileName();
    static std::string GetDefaultPostgreSQLInitFileName();
    static std::string GetDefaultTsdbInitFileName();
    static std::string getDefaultUserId();
    static std::string getDefaultUserName();
    static std::string getDefaultUserPassword();
    static std::string getDefaultUserSalt();
    static std::string getDefaultUserHash();
    // A new account for the default administrator with a fresh salt and the hash of the default
    // password; remembers the salt and the hash. Touches no database.
    static UserAccount getDefaultUserAccount();
    // Remembers the salt and hash of the stored administrator and forgets the plain password
    // (the next getDefaultUserPassword reads it again).
    static void resetDefaultUserAccount(std::string salt, const std::string& hash);

    std::string configFileName = "./data/config.json";
    std::string instanceConfigFileName;
    Instance instanceSettings;
    DbSettings configDbSettings;
    DbSettings tsdbSettings;
    Config generalSettings;
    std::vector<DbSettings> tsdbs;
    std::recursive_mutex mutex;
    bool instanceConfigLoadResult = false;
    // True when the last basic load made the instance file: no configuration database has known
    // this instance before.
    bool instanceFileMade = false;
    std::stringstream log;
    std::atomic<bool> isConfigDbInitialized{false};
    TEV::OpcUa::ClientConfiguration clientConfiguration;
    std::atomic<bool> tsdbRestartFlag{false};

private:
    void completeClientConfiguration();
    bool createInstanceFile();
    bool readConfigurationFile(const rapidjson::Value& root);
    bool readTimeSeriesDataBases(const rapidjson::Value& root);
    void applyPortFromEnvironment();
    // Reads and parses the configuration file; false with the reason in `log`.
    bool readConfigurationDocument(rapidjson::Document& document);
    std::string withInstanceId(const std::string& path);
    void setCaOptions(Botan::X509_Cert_Options& options);
};

extern GlobalConfig globalConfig;
