// The configuration sync loop of a pass: keeps this instance's row and files in step with the
// configuration database, retries what is down and applies changed settings.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include <opcua/runtime/TextUtils.h>

#include "backends/TimeSeriesDb.h"
#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "configuration/ConfigDbManager.h"
#include "app/PemCertificates.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "app/RestartLoop.h"
#include "app/RestartLoopPass.h"
#include "http/HttpListener.h"
#include "http/IamProvider.h"

using restart_loop::app;
using TEV::kzl::Helper;
using TEV::OpcUa::DateTime;

namespace {

// The decisions of one iteration.
struct Decisions {
    bool restartTsdb = false;
    bool restartOpcManager = false;
    bool appLogSettingsChanged = false;
    bool sdkLogSettingsChanged = false;
    bool localStorageSettingsChanged = false;
    bool localStorageSettingsChangedAndRequireRestart = false;

    bool any() const
    {
        return restartTsdb || restartOpcManager || appLogSettingsChanged || sdkLogSettingsChanged ||
               localStorageSettingsChanged || localStorageSettingsChangedAndRequireRestart;
    }
};

// The decisions of one iteration, taken under the lock of `globalConfig`: what changed between
// the running settings and the row, and whether the web server restarts.
struct SyncChanges {
    Decisions decisions;
    Instance instance;
    bool webServerRestart = false;
    std::string webServerChanges;
};

SyncChanges decideChanges(GlobalConfig& newConfig, bool rowWritten, const std::shared_ptr<TimeSeriesDb>& backEnd)
{
    SyncChanges changes;
    auto lock = globalConfig.getLock();
    if (!rowWritten) {
        // The row still holds what this pass failed to write into it (a port from KZL_PORT, for
        // one): its differences from the running settings are nobody's change.
        newConfig.instanceSettings = globalConfig.instanceSettings;
    }
    changes.decisions.restartTsdb =
        globalConfig.changesRequireRestartTsdb(newConfig) || (backEnd && backEnd->GetNeedRestart());
    changes.decisions.restartOpcManager = globalConfig.changesRequireRestartOpcManager(newConfig);
    changes.decisions.appLogSettingsChanged = globalConfig.appLoggingSettingsChanged(newConfig);
    changes.decisions.sdkLogSettingsChanged = globalConfig.sdkLoggingSettingsChanged(newConfig);
    if (globalConfig.changesRequireRestartWebServer(newConfig)) {
        changes.webServerChanges = globalConfig.describeWebServerChanges(newConfig);
        changes.webServerRestart = true;
    }
    changes.decisions.localStorageSettingsChanged = globalConfig.localStorageConfigChanged(newConfig);
    changes.decisions.localStorageSettingsChangedAndRequireRestart =
        globalConfig.localStorageConfigChangedAndRequiresRestart(newConfig);
    // A change of the web server settings alone waits for the next pass, which reads the files.
    if (changes.decisions.any()) {
        globalConfig = newConfig;
    }
    changes.instance = globalConfig.instanceSettings;
    return changes;
}

// Log levels changed in the row take effect at once.
void applyLogLevels(const Decisions& decisions, const Instance& instance)
{
    if (decisions.appLogSettingsChanged) {
        const std::string level = TEV::OpcUa::Utils::toString(static_cast<int>(instance.app_log_level));
        std::cout << "Application Log level changed to [" << level << "]" << std::endl;
        if (auto logger = spdlog::get("app")) {
            logger->set_level(static_cast<spdlog::level::level_enum>(instance.app_log_level));
        }
        app()->critical("Application Log level changed to [{}].", level);
    }
    if (decisions.sdkLogSettingsChanged) {
        const std::string level = TEV::OpcUa::Utils::toString(static_cast<int>(instance.sdk_log_level));
        std::cout << "OPC UA SDK Log level changed to [" << level << "]." << std::endl;
        auto sdkLogger = spdlog::get("uasdk");
        if (sdkLogger) {
            sdkLogger->set_level(static_cast<spdlog::level::level_enum>(instance.sdk_log_level));
        }
        app()->critical("OPC UA SDK Log level changed to [{}].", level);
        if (sdkLogger) {
            sdkLogger->critical("OPC UA SDK Log level changed to [{}].", level);
        }
    }
}

DateTime modifiedTimeOf(const std::string& path) { return Helper::getFileModifiedTime(path); }

} // namespace

void RestartLoop::report()
{
    const std::string text = messages.str();
    messages.str({});
    messages.clear();
    app()->critical("{}", text);
    std::cout << text << std::endl;
}

void RestartLoop::runSyncLoop(Pass& pass)
{
    std::string configFileName;
    {
        auto lock = globalConfig.getLock();
        configFileName = globalConfig.configFileName;
    }
    DateTime fileModifiedTime = modifiedTimeOf(configFileName);
    while (!exitFlag && !restartFlag) {
        pause(configSyncRate);
        if (exitFlag) {
            break;
        }
        syncIteration(pass, fileModifiedTime);
        step("listening on the web port again");
        retryListening(pass);
        // The step a stop's report names while the loop waits for its next iteration.
        step("running the configuration sync loop");
        pause(1);
    }
}

bool RestartLoop::syncInstanceRow(Pass& pass, GlobalConfig& newConfig)
{
    auto& dbManager = pass.dbManager;
    if (!dbManager->isInitialized() && dbManager->Init(newConfig.configDbSettings)) {
        reportSwitchedConfigDb(*dbManager, newConfig.configDbSettings);
        auto lock = globalConfig.getLock();
        globalConfig.InitDefaultConfigIfRequired(dbManager);
        if (globalConfig.instanceSettings.configId == 0) {
            std::cout << "Warning: the instance does not have assigned Collector Configuration." << std::endl;
        }
    }

    const std::string instanceId = globalConfig.getInstanceId();
    // Handlers that change the row wait meanwhile.
    auto databaseLock = dbManager->getLock();
    Instance& localRecord = newConfig.instanceSettings;
    const Instance running = localRecord;
    Instance existing;
    if (!dbManager->GetInstanceById(instanceId, existing)) {
        localRecord.BeforeUpdate();
        dbManager->AddInstance(localRecord);
    }
    const DateTime localFileTime = modifiedTimeOf(localRecord.configFileName);
    const std::string instanceFileName = localRecord.configFileName;
    // Read and written back in one transaction: an edit of the row by another program between the
    // two makes this write fail (it is repeated in the next period) instead of being overwritten.
    const bool written = dbManager->ModifyInstance(instanceId, [&](Instance& remoteRecord) {
        DateTime remoteModifiedTime;
        remoteModifiedTime.fromBoostPtime(&remoteRecord.modifiedAt);
        localRecord = remoteRecord;
        localRecord.configFileName = instanceFileName;

        // The row was edited through the web interface after the file was written.
        if (remoteModifiedTime > localFileTime + std::chrono::seconds(1) && !localRecord.SaveToFile("")) {
            std::cerr << "Failed to save instance changes made from GUI to local file "
                      << newConfig.instanceConfigFileName << std::endl;
        }
        localRecord.BeforeUpdate();
        remoteRecord = localRecord;
        return true;
    });
    if (!written) {
        // Tried every second while the database refuses: printed once, then summarised.
        static RepeatedLineLog lines;
        lines.log(RepeatedLineLog::plainStandardError(), spdlog::level::err,
                  "Failed to update instance record in the configuration database.");
        // The row read for the update is not what this pass runs on: comparing it would take
        // the values the write failed to replace for a change.
        localRecord = running;
    }
    return written;
}

bool RestartLoop::applyConfigurationFileChange(Pass& pass, GlobalConfig& newConfig, DateTime& fileModifiedTime)
{
    const DateTime modified = modifiedTimeOf(newConfig.configFileName);
    if (modified == fileModifiedTime) {
        return true;
    }
    messages << "Configuration file [" << newConfig.configFileName << "] is changed, trying to apply them ...";
    report();
    fileModifiedTime = modified;

    if (!newConfig.loadConfiguration()) {
        messages << "Failed to load configuration file [" << newConfig.configFileName
                 << "] after detecting its change, error: " << newConfig.getErrorMessage();
        report();
        return true;
    }

    bool restartWebServer = false;
    std::string webServerChanges;
    bool restartConfigDb = false;
    bool resetIamProvider = false;
    DbSettings configDbSettings;
    {
        auto lock = globalConfig.getLock();
        restartWebServer = globalConfig.changesRequireRestartWebServer(newConfig);
        webServerChanges = globalConfig.describeWebServerChanges(newConfig);
        restartConfigDb = !restartWebServer && globalConfig.changesRequireRestartConfigDb(newConfig);
        if (restartWebServer || restartConfigDb) {
            const DbSettings& current = globalConfig.configDbSettings;
            const DbSettings& next = newConfig.configDbSettings;
            resetIamProvider = restartConfigDb && (current.type != next.type || current.path != next.path ||
                                                   current.host != next.host || current.port != next.port);
            globalConfig = newConfig;
            configDbSettings = globalConfig.configDbSettings;
        }
    }
    if (restartWebServer) {
        messages << "Changes in configuration file require restart of the web server, restarting.";
        if (!webServerChanges.empty()) {
            messages << " Changed: " << webServerChanges << ".";
        }
        report();
        restartFlag = true;
        return false;
    }
    if (restartConfigDb) {
        if (resetIamProvider) {
            // The built-in accounts were checked against the other database.
            IamProvider::GetInstance()->ClearCache();
        }
        prepareSwitchedConfigDb(*pass.dbManager);
        if (!pass.dbManager->Init(configDbSettings)) {
            messages << "Failed to initialize configuration database [" << configDbSettings.getInfo()
                     << "], error: " << pass.dbManager->getInitErrorMessage();
        } else {
            messages << "New settings for configuration database [" << configDbSettings.getInfo()
                     << "] applied successfully";
        }
        report();
        reportSwitchedConfigDb(*pass.dbManager, configDbSettings);
        return true;
    }
    messages << "Changes in configuration file [" << newConfig.configFileName
             << "] does not require restart of web server or configuration database manager.";
    report();
    return true;
}

void RestartLoop::syncIteration(Pass& pass, DateTime& fileModifiedTime)
{
    GlobalConfig newConfig;
    {
        auto lock = globalConfig.getLock();
        newConfig = globalConfig;
    }

    // Nothing can be written into a lost database (it is reported): the row is left alone, while
    // the rest of the loop, the back end's reconnection included, goes on.
    step("writing the instance's row into the configuration database");
    const bool lost = pass.dbManager && configDbLost(*pass.dbManager);
    const bool rowWritten = !pass.dbManager || (!lost && syncInstanceRow(pass, newConfig));

    step("applying a change of the configuration file");
    if (!applyConfigurationFileChange(pass, newConfig, fileModifiedTime)) {
        return;
    }

    step("connecting to the configuration database");
    if (pass.dbManager && !pass.dbManager->isInitialized() && !pass.dbManager->Init(newConfig.configDbSettings)) {
        const std::string text = "Failed to connect to the configuration database [" +
                                 newConfig.configDbSettings.getInfo() + "], error: [" +
                                 pass.dbManager->getInitErrorMessage() + "].";
        app()->critical("{}", text);
        std::cout << text << std::endl;
    }
    if (pass.dbManager) {
        reportSwitchedConfigDb(*pass.dbManager, newConfig.configDbSettings);
    }

    if (!certificateCopiesInPemFormatCreated) {
        certificateCopiesInPemFormatCreated = createPemFormatCertificates();
    }

    SyncChanges changes;
    step("reading the instance's settings from the configuration database");
    if (!newConfig.syncWithDatabase(pass.dbManager)) {
        messages << "Failed to synchronize instance settings with configuration database, error: "
                 << newConfig.getErrorMessage();
        report();
    } else {
        changes = decideChanges(newConfig, rowWritten, currentTsdbManager());
        if (changes.webServerRestart) {
            restartFlag = true;
        }
    }
    Decisions& decisions = changes.decisions;
    const Instance& instance = changes.instance;
    const std::string& webServerChanges = changes.webServerChanges;

    if (!webServerChanges.empty()) {
        messages << "Web server settings of instance [" << instance.id
                 << "] changed in the configuration database, restarting: " << webServerChanges << ".";
        report();
    }
    if (decisions.localStorageSettingsChangedAndRequireRestart) {
        messages << "Detected Local Storage configuration changes requiring restart. Will be applied after restart.\n";
    }
    if (decisions.localStorageSettingsChanged) {
        messages << "Detected Local Storage configuration changes which can be applied immediately.\n";
        // A buffer that is not open yet takes the new settings when it opens below.
        if (pass.localBufferOpen) {
            TEV::kzl::LocalBufferSettings settings;
            settings.parse(instance.json);
            pass.localBuffer->OnConfigChanged(settings);
        }
    }
    if (decisions.any()) {
        messages << "Detected changes in configuration for local instance [" << instance.id << "]/[" << instance.name
                 << "].";
        if (decisions.restartTsdb) {
            messages << " TSDB needs to restart.";
        }
        if (decisions.restartOpcManager) {
            messages << " OPC UA Manager needs to restart.";
        }
        messages << "\n";
        report();
        applyLogLevels(decisions, instance);
    }

    // A buffer that failed to open is tried again; once it opens, the back end is made afresh
    // around it and collection starts.
    bool bufferOpened = false;
    if (!pass.localBufferOpen) {
        step("opening the local buffer");
        bufferOpened = openLocalBuffer(pass);
    }
    if (bufferOpened) {
        if (currentTsdbManager()) {
            setTsdbManager(nullptr);
            decisions.restartTsdb = true;
        }
    }

    step("setting up the time-series back end");
    if (decisions.restartTsdb) {
        restartTsdbForPass(pass);
    } else {
        reconnectTsdb();
    }
    watchTsdbConnection();

    if (bufferOpened) {
        step("starting collection");
        startCollection(pass);
    } else if (decisions.restartOpcManager) {
        step("applying the changed collection settings");
        restartCollectionForPass(pass);
    }
}

// A new back end from a snapshot of the settings, handed to the collection and the listener.
void RestartLoop::restartTsdbForPass(Pass& pass)
{
    // A snapshot: HTTP handlers change globalConfig under its lock meanwhile.
    GlobalConfig settings;
    {
        auto lock = globalConfig.getLock();
        settings = globalConfig;
    }
    const bool initialised = initTsdb(settings, pass);
    const auto backEnd = currentTsdbManager();
    if (!initialised || !backEnd) {
        messages << "Initialization of time-series database [" << settings.tsdbSettings.getInfo() << "] failed.";
        if (backEnd) {
            messages << " Error: [" << backEnd->getLastError() << "]";
        }
    } else if (backEnd->isConnected()) {
        messages << "Time-series database [" << backEnd->getInfo() << "] successfully initialized";
    } else {
        // It connects on its workers: the outcome is logged when it is known.
        tsdbConnectionPending = true;
        const std::string text = "Time-series database [" + backEnd->getInfo() + "] set up, connecting.";
        app()->info("{}", text);
        std::cout << text << std::endl;
    }
    if (!messages.str().empty()) {
        report();
    }
    if (auto collection = currentOpcUaManager()) {
        collection->setLocalBuffer(pass.usableBuffer());
        collection->setTsdbManager(backEnd);
    }
    if (auto listener = pass.listener()) {
        listener->setTsdbManager(backEnd);
    }
}

// The collection manager takes the changed configuration; made first when there is none.
void RestartLoop::restartCollectionForPass(Pass& pass)
{
    auto collection = currentOpcUaManager();
    if (!collection) {
        collection = CollectionManagerFactory::create();
        std::lock_guard lock(managersMutex);
        opcUaManager = collection;
    }
    if (collection) {
        collection->setConfigDbManager(pass.dbManager);
        collection->setLocalBuffer(pass.usableBuffer());
        collection->setTsdbManager(currentTsdbManager());
        // Collection goes only into an open buffer; it starts when the buffer opens.
        if (pass.localBufferOpen) {
            collection->onConfigChanged();
        }
    }
    if (auto listener = pass.listener()) {
        listener->setOpcUaManager(restart_loop::collectionManagerOf(collection));
    }
}
