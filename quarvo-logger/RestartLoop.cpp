// One pass of the restart loop and the back-end initialiser it shares with later passes.

#include "RestartLoop.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <opcua/runtime/HostNameResolution.h>

#include "SignalHandler.h"
#include "backends/TimeSeriesDbFactory.h"
#include "buffer/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "core/AppLogger.h"
#include "core/GlobalConfig.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"
#include "http/HttpListener.h"
#include "http/IamProvider.h"

using TEV::kzl::Helper;
using TEV::kzl::namedLogger;

namespace {

std::shared_ptr<spdlog::logger> app()
{
    return namedLogger("app");
}

void reportCritical(const std::string& text, std::ostream& stream)
{
    // The text goes in as an argument, not as the format string, so braces in an error message or
    // a path are printed as they stand.
    app()->critical("{}", text);
    stream << text << std::endl;
}

// Sleeps, but wakes up early for the exit flag.
void pause(std::chrono::milliseconds duration)
{
    // The steady clock keeps the wait right when the system time is changed. Only the exit flag
    // ends it early; a restart request waits for the full duration.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!exitFlag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- State kept across passes ----

// Failed openings of the configuration database at the start of a pass, over the life of the process.
int32_t connectConfigDbRetryAttempt = 0;
// Holds the last result of createPemFormatCertificates(). It is tried once in a pass and again
// after each step of the sync loop until it returns true, then no more in this process.
bool certificateCopiesInPemFormatCreated = false;
// The collection manager and the back end live on across passes that end early.
std::shared_ptr<CollectionManager> opcUaManager;
std::shared_ptr<TimeSeriesDb> tsdbManager;
// The last outcome of initTsdb. An error equal to it is not printed to stderr again, so a database
// that stays down does not fill the console; the log still gets each failure.
std::string lastTsdbMessage;

// The collection manager as the back end and the HTTP sessions know it.
std::weak_ptr<OpcUaManager> collectionManagerOf(const std::shared_ptr<CollectionManager>& manager)
{
    // Empty when there is no manager or when it is not an OpcUaManager. The weak pointer adds no
    // owner, which matters because releaseKeptManagers waits until the last owner has let go.
    return std::dynamic_pointer_cast<OpcUaManager>(manager);
}

// Waits until nothing else holds the objects any more.
template <typename... Objects>
void waitUntilReleased(const std::weak_ptr<Objects>&... watched)
{
    // Goes on while at least one object is alive. An empty weak pointer counts as expired, so a
    // manager that was never made does not block. There is no time limit: the caller must drop its
    // own references first.
    while ((!watched.expired() || ...)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- Configuration database ----

// The configuration database's settings of the file, each replaced by its KZL_CONFIGDB_*
// variable when that is set and not empty. The overrides are not kept in globalConfig.
DbSettings configDbSettingsOfThisPass()
{
    DbSettings settings;
    {
        // The lock covers just the copy; the environment is then applied to the copy, so
        // globalConfig keeps the values of the file.
        auto lock = globalConfig.getLock();
        settings = globalConfig.configDbSettings;
    }
    settings.type = Helper::getEnvironmentVariable("KZL_CONFIGDB_TYPE", settings.type, true);
    settings.host = Helper::getEnvironmentVariable("KZL_CONFIGDB_HOST", settings.host, true);
    // The variables are read as text, so the port of the file is turned into a string to serve as
    // the default and the result is parsed back.
    settings.port = Helper::fromString<uint32_t>(
        Helper::getEnvironmentVariable("KZL_CONFIGDB_PORT", std::to_string(settings.port), true));
    settings.userName = Helper::getEnvironmentVariable("KZL_CONFIGDB_USERNAME", settings.userName, true);
    settings.password = Helper::getEnvironmentVariable("KZL_CONFIGDB_PWD", settings.password, true);
    settings.path = Helper::getEnvironmentVariable("KZL_CONFIGDB_PATH", settings.path, true);
    return settings;
}

// False (after the pause of the retry schedule) when the database cannot be opened. The messages
// name the database but never its password.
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
        // The counter is read before it is raised: failures 1 to 10 wait 1 second each, 11 to 60
        // wait 5 seconds, later ones 10 seconds. A successful opening does not reset it, so a
        // later outage goes on from the step reached before.
        pause(std::chrono::seconds(connectConfigDbRetryAttempt < 10 ? 1 : connectConfigDbRetryAttempt > 59 ? 10 : 5));
        ++connectConfigDbRetryAttempt;
        return false;
    }
    const std::string message = "Initialized configuration database manager [" + where + "].";
    namedLogger("console")->critical("{}", message);
    app()->info("{}", message);
    return true;
}

// The default records, this instance's row and the records it points at. The caller holds the
// lock of globalConfig.
void loadInstanceRecords(const std::shared_ptr<ConfigDbManager>& dbManager)
{
    globalConfig.InitDefaultConfigIfRequired(dbManager);
    auto& instance = globalConfig.instanceSettings;
    if (instance.configId == 0) {
        std::cout << "Warning: the instance does not have assigned Collector Configuration." << std::endl;
    }
    instance.OnStart();
    instance.BeforeUpdate();
    instance.SaveToFile("");

    Instance stored;
    // The row is read just to learn whether it exists; its contents are not used. The instance in
    // memory wins and is written over the stored row, or added when there is none.
    if (dbManager->GetInstanceById(instance.id, stored)) {
        instance.BeforeUpdate();
        if (!dbManager->UpdateInstance(instance)) {
            std::cerr << "Failed to updated instance info in the configuration database." << std::endl;
        }
    } else if (!dbManager->AddInstance(instance)) {
        std::cerr << "Failed to add instance info to the configuration database." << std::endl;
    }

    // An id of 0 means that no configuration is assigned, and generalSettings stays as it was. A
    // failed read is reported but does not stop the start.
    if (instance.configId != 0 && !dbManager->GetConfigById(instance.configId, globalConfig.generalSettings)) {
        std::cerr << "Failed to get instance configuration by ID" << instance.configId << "." << std::endl;
    }
    // An assigned back end is loaded by its id. Without one, the database's own list is used if it
    // has entries; if it is empty, it is filled from globalConfig.tsdbs. In both cases the
    // instance is then pointed at one entry.
    if (instance.tsdbId != 0) {
        if (!dbManager->GetTsdbById(instance.tsdbId, globalConfig.tsdbSettings)) {
            std::cerr << "Failed to get TSDB configuration by ID" << instance.tsdbId << "." << std::endl;
        }
    } else if (!globalConfig.tsdbs.empty()) {
        std::map<unsigned int, DbSettings> storedTsdbs;
        // When this read fails nothing is seeded, because an empty map would then not prove that
        // the table is empty.
        if (dbManager->GetTsdbs(storedTsdbs, false, 0)) {
            if (storedTsdbs.empty()) {
                bool firstAdded = false;
                for (auto& tsdb : globalConfig.tsdbs) {
                    // The loop works on the elements of globalConfig.tsdbs themselves, not on
                    // copies. The id is cleared before the insert, and the first element's id is
                    // read after it as the instance's tsdbId, so this relies on AddTsdb filling it
                    // in.
                    tsdb.id = 0;
                    // No seeded row holds a secret in the clear.
                    tsdb.protectSecrets();
                    const bool added = dbManager->AddTsdb(tsdb);
                    // Comparing addresses picks out the first element. Only its result decides
                    // whether the instance gets a back end; a failed insert of a later one does
                    // not matter here.
                    if (&tsdb == &globalConfig.tsdbs.front()) {
                        firstAdded = added;
                    }
                }
                if (firstAdded) {
                    globalConfig.tsdbSettings = globalConfig.tsdbs.front();
                    instance.tsdbId = globalConfig.tsdbSettings.id;
                    // The instance was saved above while tsdbId was still 0, so it has to be saved
                    // again for the choice to be in the file.
                    instance.SaveToFile("");
                }
            } else {
                // A std::map is sorted by key, so this takes the entry with the lowest key and the
                // choice does not depend on the order in which the database returns the rows.
                globalConfig.tsdbSettings = storedTsdbs.begin()->second;
                instance.tsdbId = globalConfig.tsdbSettings.id;
                instance.SaveToFile("");
            }
        }
    }
}

// ---- Time-series back end ----

bool isKnownBackEndType(const std::string& type)
{
    // Tells a mistyped type from one that is valid but was not registered, so that initTsdb can
    // report the two differently. The comparison is exact, including case: "Mqtt" is not known. A
    // type registered with the factory must be listed here too, or initTsdb never asks the factory
    // for it.
    for (const char* known : {"PostgreSQL", "MSSQL", "MySQL", "SQLite", "InfluxDb", "Kafka", "Confluent", "MQTT"}) {
        if (type == known) {
            return true;
        }
    }
    return false;
}

// Creates or re-configures and initialises the back end of `settings`; true when it initialised.
bool initTsdb(GlobalConfig& settings, const std::shared_ptr<ConfigDbManager>& dbManager,
              const std::shared_ptr<TEV::kzl::LocalbufferManager>& localBuffer)
{
    const DbSettings& tsdbSettings = settings.tsdbSettings;
    const std::string& type = tsdbSettings.type;
    // A back end kept from a pass that ended early is used again when its type is unchanged and
    // just gets the new settings. Otherwise one is created and wired to the configuration
    // database, the buffer and the collection manager.
    if (!tsdbManager || tsdbManager->getType() != type) {
        if (!settings.isCollectorAgentEnabled()) {
            reportCritical("Collector agent not enabled.", std::cout);
        }
        if (!isKnownBackEndType(type)) {
            reportCritical("Time-series Database type is invalid: [" + type + "].", std::cerr);
        } else if (auto created = TimeSeriesDbFactory::create(tsdbSettings)) {
            tsdbManager = created;
        } else {
            reportCritical("Time-series back end [" + type + "] is not part of this build.", std::cerr);
        }
        if (tsdbManager) {
            tsdbManager->setConfigManager(dbManager);
            tsdbManager->setLocalBuffer(localBuffer);
            tsdbManager->setOpcUaManager(collectionManagerOf(opcUaManager));
        }
    } else {
        tsdbManager->ResetSettings(tsdbSettings);
    }
    const bool initialised = tsdbManager && tsdbManager->Init(false, false);
    if (!initialised) {
        const std::string error = tsdbManager ? tsdbManager->getLastError() : std::string("Object is not created.");
        if (error != lastTsdbMessage) {
            std::cerr << "Failed to initialize time-series database, error: " << error << std::endl;
            lastTsdbMessage = error;
        }
        app()->critical("Failed to initialize time-series database, error: {}", error);
        // The console hints read the shared globalConfig rather than the settings passed in, hence
        // the lock.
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
    // Replaces the remembered error, so the same error is printed again if it returns after a
    // success.
    lastTsdbMessage = "Time-series database successfully initialized.";
    if (tsdbManager->isConnected()) {
        std::cout << "Successfully connected to the TSDB " << tsdbManager->getInfo() << std::endl;
    }
    return true;
}

// ---- HTTP server ----

enum class HttpStart { Started, NewPass, EndProgram };

// The HTTP server of a pass: its I/O context, acceptor and worker threads.
struct HttpServer {
    // The context gets a concurrency hint of at least 1 and the reservation is never negative, so
    // a thread count of 0 or less still gives a valid object, with no workers.
    explicit HttpServer(int threadCount) : ioc(std::max(threadCount, 1)) { threads.reserve(std::max(threadCount, 0)); }

    // Makes each return from runPass stop the server. Destroying a std::thread that is still
    // joinable would terminate the process.
    ~HttpServer() { stop(); }

    // Stopping the context makes run() return in the workers, which can then be joined. A second
    // call finds nothing joinable, so the destructor may follow an explicit stop(). The joined
    // threads stay in the vector, and runPass still counts them afterwards.
    void stop()
    {
        ioc.stop();
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // Declared first and so destroyed last: the listener is made with a reference to this context.
    boost::asio::io_context ioc;
    std::vector<std::thread> threads;
    std::shared_ptr<HttpListener> listener;
};

// Whom the HTTP handlers tell about changed records; filled once the pass has wired its managers.
struct ConfigChangeTargets {
    // Guards both pointers: the HTTP threads are already running, and may call notify(), when
    // runPass fills them in.
    std::mutex mutex;
    std::weak_ptr<TimeSeriesDb> backEnd;
    std::weak_ptr<CollectionManager> collection;

    // Takes strong references under the mutex and calls the managers after releasing it, so a slow
    // onConfigChanged() does not hold up other handlers and neither manager can be destroyed
    // during its call. Before the pointers are filled, or once a manager is gone, that call is
    // skipped.
    void notify()
    {
        std::shared_ptr<TimeSeriesDb> backEndNow;
        std::shared_ptr<CollectionManager> collectionNow;
        {
            std::lock_guard lock(mutex);
            backEndNow = backEnd.lock();
            collectionNow = collection.lock();
        }
        if (backEndNow) {
            backEndNow->onConfigChanged();
        }
        if (collectionNow) {
            collectionNow->onConfigChanged();
        }
    }
};

// A system error (bad address, port in use, no thread) is worth a new pass after a pause; any other
// error ends the program.
HttpStart reportHttpFailure(const std::string& where, const char* kind, const std::string& error, const char* hint,
                            bool logged, HttpStart effect)
{
    const std::string text = "Failed to start http server at [" + where + "], encountered " + kind + ": [" + error +
                             "]. Please check configuration settings and make sure that " + hint;
    // The callers set this for a bad address. The failures of the second step, such as a port in
    // use, go to the console only.
    if (logged) {
        app()->critical("{}", text);
    }
    std::cout << text << std::endl;
    return effect;
}

// Builds the endpoint, creates and wires the listener, runs it and then starts the workers. The
// time-series back end is not ready at this point; runPass hands it to the listener later.
HttpStart startHttpServer(GlobalConfig& gc, HttpServer& server, const std::shared_ptr<ConfigDbManager>& dbManager,
                          const std::shared_ptr<IamProvider>& iamProvider,
                          const std::shared_ptr<ConfigChangeTargets>& changeTargets)
{
    const Instance& instance = gc.instanceSettings;
    const std::string where = instance.web_ip_address + ":" + std::to_string(instance.web_port);
    const char* addressHint = "server/ipAddress is set correctly (default value \"0.0.0.0\")";
    const char* portHint = "port number is free to use";
    boost::asio::ip::tcp::endpoint endpoint;
    // Has its own try block so that a bad address gets the hint about the address. make_address
    // accepts only a numeric address: a host name such as "localhost" throws system_error here and
    // leads to a new pass.
    try {
        endpoint = {boost::asio::ip::make_address(instance.web_ip_address), instance.web_port};
    } catch (const boost::system::system_error& error) {
        return reportHttpFailure(where, "error", error.what(), addressHint, true, HttpStart::NewPass);
    } catch (const std::exception& error) {
        return reportHttpFailure(where, "runtime error", error.what(), addressHint, true, HttpStart::EndProgram);
    }
    try {
        // The callback holds a shared pointer to the targets, so they stay valid for as long as a
        // handler can still call it.
        server.listener = HttpListenerFactory::create(server.ioc, endpoint,
                                                      std::make_shared<const std::string>(instance.web_doc_root),
                                                      [changeTargets] { changeTargets->notify(); });
        if (!server.listener) {
            reportCritical("HTTP server is not part of this build.", std::cerr);
            // Counts as started so that the pass goes on to collect data without HTTP. runPass
            // checks the listener pointer before using it.
            return HttpStart::Started;
        }
        server.listener->setConfigManager(dbManager);
        server.listener->setOpcUaManager(collectionManagerOf(opcUaManager));
        server.listener->setIamProvider(iamProvider);
        reportCritical("Instance [" + instance.id + "] is listening on " + instance.web_protocol + ", host " +
                           TEV::OpcUa::Utils::getHostName() + ", IP address " + instance.web_ip_address + ", port " +
                           std::to_string(instance.web_port),
                       std::cout);
        // Has to come before the workers: io_context::run() returns as soon as the context has no
        // work, and a thread started too early would end at once.
        server.listener->run();
        for (int index = 0; index < instance.web_number_of_threads; ++index) {
            // The server is captured by reference, which holds because its destructor joins the
            // threads before its members go. The index is copied, since the loop changes it.
            server.threads.emplace_back([&server, index] {
                app()->info("Starting web server thread {} with id {}", index + 1, currentThreadId());
                server.ioc.run();
            });
        }
        std::cout << server.threads.size() << " http server threads started." << std::endl;
        return HttpStart::Started;
    } catch (const boost::system::system_error& error) {
        return reportHttpFailure(where, "error", error.what(), portHint, false, HttpStart::NewPass);
    } catch (const std::system_error& error) {
        // std::thread throws this when the system cannot start another thread. Workers already
        // running are joined when runPass returns and its HttpServer is destroyed.
        return reportHttpFailure(where, "error", error.what(), portHint, false, HttpStart::NewPass);
    } catch (const std::exception& error) {
        return reportHttpFailure(where, "runtime error", error.what(), portHint, false, HttpStart::EndProgram);
    }
}

// Waits in steps of the sync rate until the pass has to end.
void runSyncLoop(int32_t configSyncRate)
{
    // The inner loop checks both flags every 10 ms, so a stop or restart is noticed quickly even
    // with a long sync rate. With a rate of 5000 the certificate copies are tried again about
    // every 5 seconds until they succeed.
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

} // namespace

void releaseKeptManagers()
{
    // The weak pointers must be taken before the resets, as afterwards nothing here could tell
    // whether the objects still exist. Other threads may hold strong references for a while, and
    // the wait lasts until those are gone.
    std::weak_ptr<CollectionManager> collection = opcUaManager;
    std::weak_ptr<TimeSeriesDb> backEnd = tsdbManager;
    opcUaManager.reset();
    tsdbManager.reset();
    waitUntilReleased(collection, backEnd);
}

// Returns true when the caller should run another pass and false when the program should end. A
// pass loads the configuration, opens the databases, starts HTTP and collection, waits in the sync
// loop and takes it all down again. The early returns leave the kept managers alive for the next
// pass.
bool runPass(int32_t configSyncRate)
{
    auto localBuffer = TEV::kzl::LocalbufferManager::Create();
    // The flag is cleared only after the configuration has loaded, so a failed load is tried again
    // in the next pass, after the pause.
    if (restartFlag) {
        auto lock = globalConfig.getLock();
        if (!globalConfig.loadBasicConfiguration()) {
            pause(std::chrono::seconds(3));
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
        loadInstanceRecords(dbManager);
    }

    TEV::kzl::LocalBufferSettings bufferSettings;
    std::string options;
    {
        auto lock = globalConfig.getLock();
        options = globalConfig.instanceSettings.json;
    }
    // A parse error is reported but does not end the pass; the buffer is opened with whatever the
    // settings object then holds.
    if (const auto parsed = bufferSettings.parse(options); !parsed.isGood()) {
        reportCritical("Failed to parse Local Storage settings from JSON string, error: " + parsed.text.text + ".",
                       std::cerr);
    }
    const auto opened = localBuffer->Init(bufferSettings);
    if (!opened.isGood()) {
        reportCritical("Fatal error: Failed to initialize Local Storage database: [" + opened.text.text + "].",
                       std::cerr);
    }
    // Values collected into a buffer that is not open would be lost: collection and the back end
    // go without it in this pass.
    const std::shared_ptr<TEV::kzl::LocalbufferManager> usableBuffer = opened.isGood() ? localBuffer : nullptr;

    auto iamProvider = IamProvider::GetInstance();
    iamProvider->Init(dbManager);

    // The pass works from this copy, so reading gc needs no lock and changes made to globalConfig
    // in the meantime do not reach it.
    GlobalConfig gc;
    {
        auto lock = globalConfig.getLock();
        gc = globalConfig;
    }

    if (!opcUaManager) {
        opcUaManager = CollectionManagerFactory::create();
        if (!opcUaManager) {
            reportCritical("Data collection is not part of this build.", std::cerr);
        }
    }
    // Done for a kept manager as well, because the configuration database manager and the buffer
    // are obtained anew in each pass.
    if (opcUaManager) {
        opcUaManager->setConfigDbManager(dbManager);
        opcUaManager->setLocalBuffer(usableBuffer);
    }

    // A local object, so that any return below stops the context and joins the workers.
    HttpServer http(gc.instanceSettings.web_number_of_threads);
    auto changeTargets = std::make_shared<ConfigChangeTargets>();
    // HTTP starts before the time-series back end, so a database that is slow or down does not
    // keep the endpoints from answering.
    if (gc.isRestEndpointEnabled() || gc.isConfigEndpointEnabled()) {
        switch (startHttpServer(gc, http, dbManager, iamProvider, changeTargets)) {
            case HttpStart::Started:
                break;
            case HttpStart::NewPass:
                pause(std::chrono::seconds(3));
                return true;
            case HttpStart::EndProgram:
                return false;
        }
    }

    if (!certificateCopiesInPemFormatCreated) {
        certificateCopiesInPemFormatCreated = createPemFormatCertificates();
    }

    // initTsdb stands first so that it runs in every case; tsdbIsRequired() only decides about the
    // extra message. A failure does not end the pass.
    if (!initTsdb(gc, dbManager, usableBuffer) && gc.tsdbIsRequired()) {
        const std::string& type = gc.tsdbSettings.type;
        if (type == "PostgreSQL" || type == "MSSQL" || type == "MySQL" ||
            (type == "InfluxDb" && gc.tsdbSettings.getOptionString("version") == "1.7")) {
            reportCritical(std::string("Failed to connect to and initialize time-series database") +
                               (gc.isCollectorAgentEnabled() ? ", which is required at current configuration."
                                                             : ", not going to write history to the TSDB."),
                           std::cerr);
        }
    }

    // initTsdb passes the collection manager only to a back end it has just created; this covers
    // one kept from an earlier pass.
    if (tsdbManager) {
        tsdbManager->setOpcUaManager(collectionManagerOf(opcUaManager));
    }
    if (opcUaManager) {
        opcUaManager->setLocalBuffer(usableBuffer);
        opcUaManager->setTsdbManager(tsdbManager);
    }
    if (http.listener) {
        http.listener->setTsdbManager(tsdbManager);
    }
    {
        // From here on a change made through HTTP reaches both managers; before this, notify()
        // found empty pointers and did nothing.
        std::lock_guard lock(changeTargets->mutex);
        changeTargets->backEnd = tsdbManager;
        changeTargets->collection = opcUaManager;
    }

    if (!usableBuffer) {
        reportCritical("Collection is not started: the local buffer is not open.", std::cerr);
    }
    // run() is called only when there is a buffer and a manager. A failure is reported and the
    // pass goes on, so the HTTP endpoints stay available.
    if (!usableBuffer || !opcUaManager || !opcUaManager->run()) {
        reportCritical("Failed to start OPC UA Manager.", std::cerr);
    }
    if (!gc.isCollectorAgentEnabled()) {
        reportCritical("Collector agent is not enabled, data will not be collected.", std::cout);
    }
    if (!globalConfig.isCollectorAgentEnabled() && !globalConfig.isConfigEndpointEnabled() &&
        !globalConfig.isRestEndpointEnabled()) {
        std::cout << "None of agents is enabled." << std::endl;
        return false;
    }

    runSyncLoop(configSyncRate);

    // Set only when the program ends; on a restart the back end is released without it.
    if (exitFlag && tsdbManager) {
        tsdbManager->SetStopFlag();
    }
    if (opcUaManager) {
        opcUaManager->setLocalBuffer({});
    }
    std::cout << "Stopping http server threads ..." << std::endl;
    // The workers are joined before the managers are released, so no handler is still running with
    // a reference that releaseKeptManagers would have to wait for.
    http.stop();
    std::cout << http.threads.size() << " http server threads stopped." << std::endl;
    std::cout << "Waiting until TimeSeriesDb and OpcUaManager are stopped" << std::endl;
    dbManager.reset();
    releaseKeptManagers();
    std::cout << "TimeSeriesDb and OpcUaManager are stopped now." << std::endl;
    // Dropped after the wait, when the managers that were given the buffer no longer exist.
    localBuffer.reset();
    return true;
}
