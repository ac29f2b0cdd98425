#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <opcua/types/DateTime.h>

#include "core/RepeatedLineLog.h"

class CollectionManager;
class ConfigDbManager;
class DbSettings;
class GlobalConfig;
class HttpListener;
class IamProvider;
class Instance;
class TimeSeriesDb;
namespace TEV::kzl {
class LocalbufferManager;
}

// The program's restart loop: each pass builds the managers of the application from
// `globalConfig`, wires them, starts collection and then runs the configuration sync loop, which
// keeps this instance's row and files in step with the configuration database and applies changed
// settings, until the exit or the restart flag is set. The collection manager and the back end
// live on across passes; the loop object owns them for the life of the process.
//
// Everything runs on the thread that calls runPass, except onConfigChanged, which the HTTP worker
// threads call after they changed configuration records, and the stop watch: a thread of the loop
// that, once the exit flag is set, stops the back end for good at once. The thread that calls
// runPass may be waiting in one of the back end's calls then (a reconnect that pings a server that
// does not answer), which only that stop ends.
class RestartLoop {
public:
    // The flags are the process's own; `configSyncRate` is the period of the sync loop in
    // milliseconds (the program keeps it within 1000..60000).
    RestartLoop(std::atomic<bool>& exitFlag, std::atomic<bool>& restartFlag, int32_t configSyncRate);
    ~RestartLoop();
    RestartLoop(const RestartLoop&) = delete;
    RestartLoop& operator=(const RestartLoop&) = delete;

    // One pass; false when the program has to end.
    bool runPass();

    // Releases the collection manager and the back end and waits until their threads let go of
    // them; the program calls it before the loggers and the library go.
    void releaseKeptManagers();

    // The configuration-changed callback: tells the back end and the collection manager of the
    // moment that records changed. Safe on any thread while the loop replaces them.
    void onConfigChanged();

    // Called with what the loop does next at each step of a pass that may wait (the release of
    // the back end among them), for a report of a stop that hangs.
    void setStepReporter(std::function<void(const std::string&)> reporter) { stepReporter = std::move(reporter); }

    // The managers of the moment, taken under their lock.
    std::shared_ptr<TimeSeriesDb> currentTsdbManager() const;
    std::shared_ptr<CollectionManager> currentOpcUaManager() const;

private:
    struct Pass;
    struct HttpServer;

    // ---- Start of a pass (RestartLoop.cpp) ----
    bool initConfigDb(const std::shared_ptr<ConfigDbManager>& dbManager);
    void loadInstanceRecords(const std::shared_ptr<ConfigDbManager>& dbManager);
    // False when the pass has to end early; `endProgram` tells whether the program ends then.
    bool startHttpServer(GlobalConfig& gc, Pass& pass, bool& endProgram);
    // Hands the managers to the listening acceptor of the pass and starts its threads.
    void startListening(Pass& pass, const Instance& instance);
    // A port that could not be listened on is reported at critical level, at once and then once a
    // minute while it stays the same failure.
    void reportListenFailure(Pass& pass, const Instance& instance, const std::string& failure);
    // In the sync loop: tries the endpoint of a pass that does not listen yet, at the reconnect pace.
    void retryListening(Pass& pass);
    void endPass(Pass& pass);
    // Writes the stop time into the instance's file and row and logs it.
    void recordStop(Pass& pass);

    // ---- A configuration database lost or made anew (RestartLoopConfigDb.cpp) ----
    // Before the database opens: a database that replaces a lost one gets its administrator with
    // KZL_USER_PASSWORD or a random password, never the public default.
    void prepareNewAdministrator(ConfigDbManager& dbManager);
    // After it opened: a new database although this instance was set up before is reported, and
    // is seeded from the configuration file rather than from the records it has lost.
    void reportReplacedConfigDb(ConfigDbManager& dbManager, const DbSettings& settings);
    // The password of the administrator a new database gets (KZL_USER_PASSWORD or a random one)
    // on the console and, when random, in an owner-only file.
    void reportNewAdministratorPassword();
    // A database switched to while a pass runs is protected like one made anew at start: before
    // it opens, its administrator gets KZL_USER_PASSWORD or a random password; once it has
    // opened (at the switch or a later retry), the switch and any new administrator are reported.
    void prepareSwitchedConfigDb(ConfigDbManager& dbManager);
    void reportSwitchedConfigDb(ConfigDbManager& dbManager, const DbSettings& settings);
    // While a pass runs: true when the database was lost, which is reported once a minute.
    bool configDbLost(ConfigDbManager& dbManager);

    // ---- Time-series back end (RestartLoopTsdb.cpp) ----
    // The stop watch's thread: waits for the exit flag (or the loop's end), then stops the back end
    // of the moment, and every one set after it, for good.
    void watchForStop();
    // Creates, or re-configures, and initialises the back end of `settings`; true when it
    // initialised. `settings` is a private snapshot, read without a lock.
    bool initTsdb(const GlobalConfig& settings, const Pass& pass);
    // Retries a back end that is not connected; reports a new error text once.
    void reconnectTsdb();
    // A back end connects on its workers, after Init: one that cannot is logged with its reason
    // once and then summarised while it lasts, and its connection after that is logged with the
    // time it took. Called once per iteration of the sync loop.
    void watchTsdbConnection();
    void setTsdbManager(std::shared_ptr<TimeSeriesDb> manager);

    // ---- Local buffer (RestartLoopBuffer.cpp) ----
    // Opens the pass's buffer with the local-storage settings of `globalConfig`; true when open.
    bool openLocalBuffer(Pass& pass);
    // Keeps the ids of variables added from now on above every variable id of the buffered
    // values, and says once how many of those values belong to variables that the configuration
    // database does not have and where they go: after a lost database, a new variable never
    // takes the id of values collected for another.
    void keepVariableIdsAboveBufferedOnes(Pass& pass);
    // Hands the opened buffer to the collection manager and starts collection.
    void startCollection(Pass& pass);

    // ---- Sync loop (RestartLoopSync.cpp) ----
    void runSyncLoop(Pass& pass);
    void syncIteration(Pass& pass, TEV::OpcUa::DateTime& fileModifiedTime);
    void restartTsdbForPass(Pass& pass);
    void restartCollectionForPass(Pass& pass);
    // False when the row could not be written.
    bool syncInstanceRow(Pass& pass, GlobalConfig& newConfig);
    // False when the loop has to end at once (restart of the web server).
    bool applyConfigurationFileChange(Pass& pass, GlobalConfig& newConfig, TEV::OpcUa::DateTime& fileModifiedTime);
    void report();
    void pause(int32_t milliseconds) const;
    void step(const std::string& text) const;

    // The pace of the attempts to listen on a port that was taken: that of a back end's reconnection.
    static constexpr std::chrono::milliseconds listenRetryInterval{3000};

    std::atomic<bool>& exitFlag;
    std::atomic<bool>& restartFlag;
    const int32_t configSyncRate;

    // Guards the two references below: the main thread replaces them, HTTP threads read them.
    mutable std::mutex managersMutex;
    std::shared_ptr<CollectionManager> opcUaManager;
    std::shared_ptr<TimeSeriesDb> tsdbManager;

    // The stop watch. Once `backEndStopped` is set, setTsdbManager stops each back end it is given.
    std::atomic<bool> backEndStopped{false};
    // Guards `loopEnded`, which the destructor sets to end the watch.
    std::mutex stopWatchMutex;
    std::condition_variable stopWatchWake;
    bool loopEnded = false;
    // Declared last: started once every member it uses is made.
    std::thread stopWatch;

    // Main thread only.
    std::string lastTsdbMessage;
    // The back end watched by watchTsdbConnection, only compared; since when it has been failing
    // to connect (empty while it connects or is connected); whether its first connection is still
    // to be reported; whether its Init failed in this iteration (and logged why).
    const TimeSeriesDb* watchedTsdb = nullptr;
    std::optional<std::chrono::steady_clock::time_point> tsdbFailingSince;
    bool tsdbConnectionPending = false;
    bool tsdbInitFailed = false;
    RepeatedLineLog tsdbConnectionLines;
    std::string lastBufferMessage;
    // Failed openings of the configuration database at the start of a pass, never reset.
    int32_t connectConfigDbRetryAttempt = 0;
    bool certificateCopiesInPemFormatCreated = false;
    // The random administrator password handed to the database opened next; empty otherwise.
    std::string randomAdministratorPassword;
    // A switch of the configuration database that was prepared but not reported yet.
    bool switchedConfigDbPending = false;
    // The configuration database of the pass, as messages name it.
    std::string configDbName;
    // When the loss of the configuration database was last reported; empty while it is not lost.
    std::optional<std::chrono::steady_clock::time_point> configDbLostReported;
    // The text of the next report.
    std::ostringstream messages;
    // Main thread only; set before the first pass.
    std::function<void(const std::string&)> stepReporter;
};
