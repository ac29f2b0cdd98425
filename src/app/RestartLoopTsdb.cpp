// The time-series back end of the restart loop: created, re-configured, initialised and retried.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <opcua/runtime/ThreadName.h>

#include "core/RepeatedLineLog.h"
#include "backends/TimeSeriesDb.h"
#include "backends/TimeSeriesDbFactory.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "collection/OpcUaManager.h"
#include "configuration/GlobalConfig.h"
#include "app/RestartLoop.h"
#include "app/RestartLoopPass.h"

using restart_loop::app;
using restart_loop::reportCritical;

namespace {

bool isKnownBackEndType(const std::string& type)
{
    for (const char* known : {"PostgreSQL", "MSSQL", "MySQL", "SQLite", "InfluxDb", "Kafka", "Confluent", "MQTT"}) {
        if (type == known) {
            return true;
        }
    }
    return false;
}

// A back end that cannot be reached fails every reconnect alike: its line is logged once and then
// summarised.
void logTsdbFailure(const std::string& error)
{
    static RepeatedLineLog lines;
    lines.log(app(), spdlog::level::critical, "Failed to initialize time-series database, error: " + error);
}

} // namespace

void RestartLoop::setTsdbManager(std::shared_ptr<TimeSeriesDb> manager)
{
    std::shared_ptr<TimeSeriesDb> previous;
    const std::shared_ptr<TimeSeriesDb> current = manager;
    {
        std::lock_guard lock(managersMutex);
        previous = std::move(tsdbManager);
        tsdbManager = std::move(manager);
    }
    // A back end made while the program stops connects nowhere: the stop watch may have looked
    // before it was set.
    if (current && backEndStopped) {
        current->SetStopFlag();
    }
    // `previous` goes here, outside the lock: its destructor stops its threads.
}

void RestartLoop::watchForStop()
{
    TEV::OpcUa::Utils::setThreadName("stop-watch");
    {
        // The signal handler can only set the flag: it is looked at often enough that a stop is
        // passed on at once.
        std::unique_lock lock(stopWatchMutex);
        while (!loopEnded && !exitFlag) {
            stopWatchWake.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (!exitFlag) {
            return;
        }
    }
    // Set before the back end is looked up, so that one set meanwhile is stopped by setTsdbManager.
    backEndStopped = true;
    if (const auto backEnd = currentTsdbManager()) {
        // Ends the calls to its server in flight on every thread, the main thread's reconnect
        // among them, and lets no new one wait.
        backEnd->SetStopFlag();
    }
}

bool RestartLoop::initTsdb(const GlobalConfig& settings, const Pass& pass)
{
    const DbSettings& tsdbSettings = settings.tsdbSettings;
    const std::string& type = tsdbSettings.type;
    auto backEnd = currentTsdbManager();
    if (!backEnd || backEnd->getType() != type) {
        if (!settings.instanceSettings.collectorEnabled) {
            reportCritical("Collector agent not enabled.", std::cout);
        }
        if (!isKnownBackEndType(type)) {
            reportCritical("Time-series Database type is invalid: [" + type + "].", std::cerr);
        } else if (auto created = TimeSeriesDbFactory::create(tsdbSettings)) {
            // Wired before anyone else can reach it.
            created->setConfigManager(pass.dbManager);
            created->setLocalBuffer(pass.usableBuffer());
            created->setOpcUaManager(restart_loop::collectionManagerOf(currentOpcUaManager()));
            // The collection and the local buffer count on across the change: so does the back
            // end, with the counts of the one it replaces (which may still finish a batch).
            if (backEnd) {
                created->continueStatisticsOf(*backEnd);
            }
            backEnd = created;
            setTsdbManager(created);
        } else {
            reportCritical("Time-series back end [" + type + "] is not part of this build.", std::cerr);
        }
    } else {
        backEnd->ResetSettings(tsdbSettings);
    }
    const bool initialised = backEnd && backEnd->Init(false, false);
    tsdbInitFailed = !initialised;
    if (!initialised) {
        const std::string error = backEnd ? backEnd->getLastError() : std::string("Object is not created.");
        if (error != lastTsdbMessage) {
            std::cerr << "Failed to initialize time-series database, error: " << error << std::endl;
            lastTsdbMessage = error;
        }
        logTsdbFailure(error);
        auto lock = globalConfig.getLock();
        if (globalConfig.isCollectorAgentEnabled()) {
            std::cout << "Collector Agent is enabled in configuration, but required by it TSDB connection failed. "
                         "Will try to collect data into memory buffer until connection is established."
                      << std::endl;
            std::cout << "TSDB settings: " << globalConfig.tsdbSettings.getInfo() << std::endl;
        }
        if (globalConfig.isRestEndpointEnabled()) {
            std::cout << "REST endpoint is enabled, but TSDB connection failed. REST requests to read history from "
                         "TSDB will fail. Reading data from OPC UA Servers directly will work fine."
                      << std::endl;
        }
        return false;
    }
    lastTsdbMessage = "Time-series database successfully initialized.";
    if (backEnd->isConnected()) {
        std::cout << "Successfully connected to the TSDB " << backEnd->getInfo() << std::endl;
    }
    return true;
}

void RestartLoop::reconnectTsdb()
{
    const auto backEnd = currentTsdbManager();
    if (!backEnd || backEnd->isConnected()) {
        return;
    }
    tsdbInitFailed = false;
    if (backEnd->Init(true, false)) {
        lastTsdbMessage = "Time-series database successfully initialized.";
        return;
    }
    tsdbInitFailed = true;
    const std::string error = backEnd->getLastError();
    if (error != lastTsdbMessage) {
        std::cerr << "Failed to initialize time-series database, error: " << error << std::endl;
        lastTsdbMessage = error;
    }
    logTsdbFailure(error);
}

namespace {

// A back end's last error as one line: its reports hold a line per step.
std::string oneLine(const std::string& text)
{
    std::string line;
    bool blank = false;
    for (const char character : text) {
        if (character == '\n' || character == '\r' || character == ' ' || character == '\t') {
            blank = !line.empty();
            continue;
        }
        if (blank) {
            line += ' ';
            blank = false;
        }
        line += character;
    }
    return line;
}

} // namespace

void RestartLoop::watchTsdbConnection()
{
    const auto backEnd = currentTsdbManager();
    if (backEnd.get() != watchedTsdb) {
        // Another back end (or none): what was noted belongs to the one before.
        watchedTsdb = backEnd.get();
        tsdbFailingSince.reset();
        tsdbConnectionLines.flush(app());
    }
    if (!backEnd) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (backEnd->isConnected()) {
        if (tsdbFailingSince) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *tsdbFailingSince).count();
            const std::string text = "Time-series database [" + backEnd->getInfo() + "] connected again after " +
                                     std::to_string(seconds) + " s.";
            app()->warn("{}", text);
            std::cout << text << std::endl;
            tsdbFailingSince.reset();
            tsdbConnectionPending = false;
        } else if (tsdbConnectionPending) {
            messages << "Time-series database [" << backEnd->getInfo() << "] successfully initialized";
            report();
            tsdbConnectionPending = false;
        }
        return;
    }
    const std::string reason = oneLine(backEnd->getLastError());
    if (reason.empty()) {
        // Still connecting, or not yet tried.
        return;
    }
    if (!tsdbFailingSince) {
        // The outage began with the first write that failed, which may have waited out its timeout
        // and the connects after it before the back end counted as not connected.
        const auto writesFailing = backEnd->writesFailingSince();
        tsdbFailingSince = writesFailing ? std::min(now, *writesFailing) : now;
    }
    // A failed Init has logged its reason already.
    if (!tsdbInitFailed) {
        tsdbConnectionLines.log(app(), spdlog::level::err,
                                "Time-series database [" + backEnd->getInfo() + "] is not connected: " + reason);
    }
}
