// One pass of the restart loop: the managers of the application built, wired, started and taken
// down again.

#include "app/RestartLoop.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/runtime/HostNameResolution.h>
#include <opcua/runtime/ThreadName.h>

#include "backends/TimeSeriesDb.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "app/PemCertificates.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"
#include "app/RestartLoopPass.h"
#include "core/ThreadId.h"
#include "http/HttpListener.h"
#include "http/IamProvider.h"

using restart_loop::app;
using restart_loop::reportCritical;
using TEV::kzl::Helper;
using TEV::kzl::namedLogger;

namespace restart_loop {

// Gives a weak reference so that its holders do not keep the collection manager alive, because the
// end of a pass waits until it is destroyed. Without a manager the reference is empty.
std::weak_ptr<OpcUaManager> collectionManagerOf(const std::shared_ptr<CollectionManager>& manager)
{
    return manager ? manager->opcUaManager() : nullptr;
}

// The text is passed as an argument and not as the format string, since an error text may contain
// braces that fmt would try to interpret.
void reportCritical(const std::string& text, std::ostream& stream)
{
    app()->critical("{}", text);
    stream << text << std::endl;
}

} // namespace restart_loop

namespace {

// Waits until the watched objects are destroyed, wherever their last reference went.
template <typename... Objects>
void waitUntilReleased(const std::weak_ptr<Objects>&... watched)
{
    // There is no time limit: one forgotten shared reference keeps this waiting. An empty weak
    // pointer counts as expired, so a manager that was not there costs no wait.
    while ((!watched.expired() || ...)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    // The port takes the detour through text because the override arrives as text; without one,
    // the file's own number is converted there and back.
    settings.port = Helper::fromString<uint32_t>(
        Helper::getEnvironmentVariable("KZL_CONFIGDB_PORT", std::to_string(settings.port), true));
    settings.userName = Helper::getEnvironmentVariable("KZL_CONFIGDB_USERNAME", settings.userName, true);
    settings.password = Helper::getEnvironmentVariable("KZL_CONFIGDB_PWD", settings.password, true);
    settings.path = Helper::getEnvironmentVariable("KZL_CONFIGDB_PATH", settings.path, true);
    return settings;
}

// A system error (bad address, port in use, no thread) is worth a new pass after a pause; any other
// error ends the program.
void reportHttpFailure(const std::string& where, const char* kind, const std::string& error, const char* hint,
                       bool logged)
{
    const std::string text = "Failed to start http server at [" + where + "], encountered " + kind + ": [" + error +
                             "]. Please check configuration settings and make sure that " + hint;
    if (logged) {
        app()->critical("{}", text);
    }
    std::cout << text << std::endl;
}

} // namespace

// The watch thread starts within the initializer list, so the members that watchForStop uses have
// to be declared before stopWatch.
RestartLoop::RestartLoop(std::atomic<bool>& exitFlag, std::atomic<bool>& restartFlag, int32_t configSyncRate)
    : exitFlag(exitFlag), restartFlag(restartFlag), configSyncRate(configSyncRate),
      stopWatch([this] { watchForStop(); })
{}

// The flag is set under the mutex so that the watch thread cannot miss the wake-up between testing
// the flag and going to sleep. The thread is joined before the members go, since destroying a
// joinable std::thread terminates the program.
RestartLoop::~RestartLoop()
{
    {
        std::lock_guard lock(stopWatchMutex);
        loopEnded = true;
    }
    stopWatchWake.notify_all();
    stopWatch.join();
    releaseKeptManagers();
}

// Hands out a shared copy, which may be null. The caller keeps the back end alive with it, and
// releaseKeptManagers waits until the copy is gone, so it should not be held for long.
std::shared_ptr<TimeSeriesDb> RestartLoop::currentTsdbManager() const
{
    std::lock_guard lock(managersMutex);
    return tsdbManager;
}

std::shared_ptr<CollectionManager> RestartLoop::currentOpcUaManager() const
{
    std::lock_guard lock(managersMutex);
    return opcUaManager;
}

void RestartLoop::onConfigChanged()
{
    // The calls run outside the lock: they may take their own locks and call back.
    std::shared_ptr<TimeSeriesDb> backEnd;
    // The copies keep both managers alive through the calls even if the loop lets go of them
    // meanwhile.
    std::shared_ptr<CollectionManager> collection;
    {
        std::lock_guard lock(managersMutex);
        backEnd = tsdbManager;
        collection = opcUaManager;
    }
    if (backEnd) {
        backEnd->onConfigChanged();
    }
    if (collection) {
        collection->onConfigChanged();
    }
}

void RestartLoop::releaseKeptManagers()
{
    // Their watches, not the managers: the last reference may go on another thread, which then
    // destroys them while this one would already go on (and the program end).
    std::weak_ptr<const void> collection;
    std::weak_ptr<const void> backEnd;
    {
        // Taking the watches and dropping the references happen under one lock. After it nobody
        // can get a new copy from this object, so the number of holders can only fall.
        std::lock_guard lock(managersMutex);
        collection = opcUaManager ? opcUaManager->destructionWatch() : std::weak_ptr<const void>();
        backEnd = tsdbManager ? tsdbManager->destructionWatch() : std::weak_ptr<const void>();
        opcUaManager.reset();
        tsdbManager.reset();
    }
    // Waits without the mutex, because a holder may need it, for example in onConfigChanged,
    // before it lets go.
    waitUntilReleased(collection, backEnd);
    // A last reference that went on a thread of the library is destroyed on the releasing thread:
    // the managers are gone once that has finished.
    TEV::OpcUa::Utils::finishReleases();
}

void RestartLoop::step(const std::string& text) const
{
    if (stepReporter) {
        stepReporter(text);
    }
}

void RestartLoop::pause(int32_t milliseconds) const
{
    // Sleeps in short steps to wake up early for the exit flag.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // A pause of 25 ms sleeps 10, 10 and about 5 ms. If the deadline passes between the test and
    // the subtraction the duration is negative, and sleep_for returns at once.
    while (!exitFlag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), deadline - std::chrono::steady_clock::now()));
    }
}

// False (after the pause of the retry schedule) when the database cannot be opened. The messages
// name the database but never its password.
bool RestartLoop::initConfigDb(const std::shared_ptr<ConfigDbManager>& dbManager)
{
    // Read anew on each attempt, so a changed setting takes effect with the next pass.
    const DbSettings settings = configDbSettingsOfThisPass();
    const std::string where =
        settings.type + " " + settings.host + ":" + std::to_string(settings.port) + "/" + settings.path;
    prepareNewAdministrator(*dbManager);
    if (!dbManager->Init(settings)) {
        const std::string message = "Failed to initialize configuration database manager [" + where +
                                    "]. Will try again later. Error: [" + dbManager->getInitErrorMessage() + "]";
        namedLogger("console")->critical("{}", message);
        app()->critical("{}", message);
        // The pause grows with the number of failures: a counter of 0 to 9 waits 1 s, 10 to 59
        // waits 5 s, and from 60 on it waits 10 s.
        pause(connectConfigDbRetryAttempt < 10 ? 1000 : connectConfigDbRetryAttempt > 59 ? 10000 : 5000);
        ++connectConfigDbRetryAttempt;
        return false;
    }
    const std::string message = "Initialized configuration database manager [" + where + "].";
    namedLogger("console")->critical("{}", message);
    app()->info("{}", message);
    reportReplacedConfigDb(*dbManager, settings);
    return true;
}

// The default records, this instance's row and the records it points at. The caller holds the
// lock of globalConfig.
void RestartLoop::loadInstanceRecords(const std::shared_ptr<ConfigDbManager>& dbManager)
{
    globalConfig.InitDefaultConfigIfRequired(dbManager);
    auto& instance = globalConfig.instanceSettings;
    if (instance.configId == 0) {
        std::cout << "Warning: the instance does not have assigned Collector Configuration." << std::endl;
    }
    // The start has to be recorded in the instance before it is saved, so that the file and,
    // further down, the database row both carry it.
    instance.OnStart();
    instance.BeforeUpdate();
    instance.SaveToFile("");

    // Only answers whether the row exists. Its contents are not taken over: the instance in memory
    // overwrites the row, or is added when there is none.
    Instance stored;
    if (dbManager->GetInstanceById(instance.id, stored)) {
        instance.BeforeUpdate();
        if (!dbManager->UpdateInstance(instance)) {
            std::cerr << "Failed to updated instance info in the configuration database." << std::endl;
        }
    } else if (!dbManager->AddInstance(instance)) {
        std::cerr << "Failed to add instance info to the configuration database." << std::endl;
    }

    // A configuration that cannot be read is reported, and the pass goes on.
    if (instance.configId != 0 && !dbManager->GetConfigById(instance.configId, globalConfig.generalSettings)) {
        std::cerr << "Failed to get instance configuration by ID" << instance.configId << "." << std::endl;
    }
    if (instance.tsdbId != 0) {
        if (!dbManager->GetTsdbById(instance.tsdbId, globalConfig.tsdbSettings)) {
            std::cerr << "Failed to get TSDB configuration by ID" << instance.tsdbId << "." << std::endl;
        }
    } else if (!globalConfig.tsdbs.empty()) {
        // Reached when the instance has no time-series database assigned but the configuration
        // lists some. An empty table is filled from that list, and otherwise the stored rows win
        // and the list is ignored.
        std::map<unsigned int, DbSettings> storedTsdbs;
        if (dbManager->GetTsdbs(storedTsdbs, false, 0)) {
            if (storedTsdbs.empty()) {
                bool firstAdded = false;
                for (auto& tsdb : globalConfig.tsdbs) {
                    // An id of 0 marks a new record. The id that the instance takes over below is
                    // the one the entry has after AddTsdb.
                    tsdb.id = 0;
                    // No seeded row holds a secret in the clear.
                    tsdb.protectSecrets();
                    const bool added = dbManager->AddTsdb(tsdb);
                    // Comparing addresses finds the first entry, which works because the loop
                    // variable is a reference into the same container. Only the first entry
                    // matters here, as it becomes the database of this instance; a failure with
                    // the others does not prevent that.
                    if (&tsdb == &globalConfig.tsdbs.front()) {
                        firstAdded = added;
                    }
                }
                if (firstAdded) {
                    globalConfig.tsdbSettings = globalConfig.tsdbs.front();
                    instance.tsdbId = globalConfig.tsdbSettings.id;
                    instance.SaveToFile("");
                }
            } else {
                // A std::map is ordered by its key, so this picks the lowest one: of 3 and 7 it
                // takes 3.
                globalConfig.tsdbSettings = storedTsdbs.begin()->second;
                instance.tsdbId = globalConfig.tsdbSettings.id;
                instance.SaveToFile("");
            }
        }
    }
}

// True means that the pass goes on, even when no listener could be opened. False asks the caller
// for a new pass after a pause, or for the end of the program when endProgram was set as well.
bool RestartLoop::startHttpServer(GlobalConfig& gc, Pass& pass, bool& endProgram)
{
    const Instance& instance = gc.instanceSettings;
    HttpServer& server = *pass.http;
    const std::string where = instance.web_ip_address + ":" + std::to_string(instance.web_port);
    const char* addressHint = "server/ipAddress is set correctly (default value \"0.0.0.0\")";
    const char* portHint = "port number is free to use";
    boost::asio::ip::tcp::endpoint endpoint;
    try {
        // make_address throws a system_error for anything that is not a literal IP address, for
        // example a host name, and so leads to a retry.
        endpoint = {boost::asio::ip::make_address(instance.web_ip_address), instance.web_port};
    } catch (const boost::system::system_error& error) {
        reportHttpFailure(where, "error", error.what(), addressHint, true);
        return false;
    } catch (const std::exception& error) {
        reportHttpFailure(where, "runtime error", error.what(), addressHint, true);
        endProgram = true;
        return false;
    }
    // The order of the handlers counts: both system errors derive from std::exception, so that one
    // has to come last or every failure would end the program.
    try {
        server.listener = HttpListenerFactory::create(server.ioc, endpoint,
                                                      std::make_shared<const std::string>(instance.web_doc_root),
                                                      [this] { onConfigChanged(); });
        if (!server.listener) {
            reportCritical("HTTP server is not part of this build.", std::cerr);
            return true;
        }
        if (const std::string failure = server.listener->failure(); !failure.empty()) {
            // The pass goes on without the REST API: collection needs no port.
            server.listener.reset();
            // Remembering the endpoint is what makes retryListening try again later; without it
            // that method returns at once.
            pass.listenPending = endpoint;
            pass.nextListenAttempt = std::chrono::steady_clock::now() + listenRetryInterval;
            reportListenFailure(pass, instance, failure);
            return true;
        }
        startListening(pass, instance);
        return true;
    } catch (const boost::system::system_error& error) {
        reportHttpFailure(where, "error", error.what(), portHint, false);
    } catch (const std::system_error& error) {
        reportHttpFailure(where, "error", error.what(), portHint, false);
    } catch (const std::exception& error) {
        reportHttpFailure(where, "runtime error", error.what(), portHint, false);
        endProgram = true;
    }
    return false;
}

// Shared by the first start and by a later retry. The listener gets its managers before it runs
// and before any thread serves requests, so no request meets a half-wired listener.
void RestartLoop::startListening(Pass& pass, const Instance& instance)
{
    HttpServer& server = *pass.http;
    server.listener->setConfigManager(pass.dbManager);
    server.listener->setOpcUaManager(restart_loop::collectionManagerOf(currentOpcUaManager()));
    server.listener->setIamProvider(pass.iamProvider);
    reportCritical("Instance [" + instance.id + "] is listening on " + instance.web_protocol + ", host " +
                       TEV::OpcUa::Utils::getHostName() + ", IP address " + instance.web_ip_address + ", port " +
                       std::to_string(instance.web_port),
                   std::cout);
    // Has to come before the threads: io_context::run returns at once when there is no work
    // waiting, and the threads would end straight away.
    server.listener->run();
    for (int index = 0; index < instance.web_number_of_threads; ++index) {
        // The index is captured by value because the loop goes on changing it. The server is
        // captured by reference and therefore has to outlive its threads.
        server.threads.emplace_back([&server, index] {
            TEV::OpcUa::Utils::setThreadName("http-" + std::to_string(index + 1));
            app()->info("Starting web server thread {} with id {}", index + 1, currentThreadId());
            server.ioc.run();
        });
    }
    std::cout << server.threads.size() << " http server threads started." << std::endl;
}

void RestartLoop::reportListenFailure(Pass& pass, const Instance& instance, const std::string& failure)
{
    const auto now = std::chrono::steady_clock::now();
    // The same failure is reported at most once a minute, however often the port is tried. A
    // different text is reported at once.
    if (failure == pass.listenFailure && now - pass.listenFailureReported < std::chrono::minutes(1)) {
        return;
    }
    pass.listenFailure = failure;
    pass.listenFailureReported = now;
    reportCritical(
        "Failed to start http server at [" + instance.web_ip_address + ":" + std::to_string(instance.web_port) +
            "]: cannot listen on port " + std::to_string(instance.web_port) + ": [" + failure +
            "]. Make sure that the port number is free to use. The REST API is not served until it is; "
            "trying again every " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(listenRetryInterval).count()) + " s.",
        std::cerr);
}

// May be called at any rate: it does nothing while a listener exists, when no endpoint is waiting,
// or before the next attempt is due.
void RestartLoop::retryListening(Pass& pass)
{
    const auto now = std::chrono::steady_clock::now();
    if (!pass.http || pass.http->listener || !pass.listenPending || now < pass.nextListenAttempt) {
        return;
    }
    // Moved on before the attempt, so one that fails or throws also waits for the full interval.
    pass.nextListenAttempt = now + listenRetryInterval;
    // This copy supplies the document root, the number of threads and the message texts. The
    // address and port tried remain those kept in listenPending when the pass started.
    Instance instance;
    {
        auto lock = globalConfig.getLock();
        instance = globalConfig.instanceSettings;
    }
    try {
        auto listener = HttpListenerFactory::create(pass.http->ioc, *pass.listenPending,
                                                    std::make_shared<const std::string>(instance.web_doc_root),
                                                    [this] { onConfigChanged(); });
        if (!listener) {
            return;
        }
        if (const std::string failure = listener->failure(); !failure.empty()) {
            reportListenFailure(pass, instance, failure);
            return;
        }
        // Stored only once the port is really open. From then on the test at the top ends further
        // attempts.
        pass.http->listener = listener;
        pass.listenPending.reset();
        startListening(pass, instance);
        // In a normal start runPass hands over the back end later. On a retry that step is already
        // past, so it is done here.
        listener->setTsdbManager(currentTsdbManager());
    } catch (const std::exception& error) {
        reportListenFailure(pass, instance, error.what());
    }
}

// True asks for another pass, false ends the program. The order follows the dependencies:
// configuration database, instance records, local buffer, accounts, collection manager, HTTP
// server, time-series back end, and only then collection itself. The early returns skip endPass,
// so the managers held by the loop object survive them.
bool RestartLoop::runPass()
{
    Pass pass;
    pass.localBuffer = TEV::kzl::LocalBufferFactory::isRegistered() ? TEV::kzl::LocalBufferFactory::create()
                                                                    : TEV::kzl::LocalbufferManager::Create();
    // The flag is cleared only after the configuration has been loaded. After a failed load it
    // stays set, and the next pass tries again.
    if (restartFlag) {
        auto lock = globalConfig.getLock();
        if (!globalConfig.loadBasicConfiguration()) {
            pause(3000);
            return true;
        }
        restartFlag = false;
    }
    if (exitFlag) {
        return false;
    }

    pass.dbManager = std::make_shared<ConfigDbManager>();
    // The pause before the next attempt has already taken place inside initConfigDb.
    if (!initConfigDb(pass.dbManager)) {
        return true;
    }
    {
        auto lock = globalConfig.getLock();
        loadInstanceRecords(pass.dbManager);
    }

    lastBufferMessage.clear();
    openLocalBuffer(pass);

    pass.iamProvider = IamProvider::GetInstance();
    pass.iamProvider->Init(pass.dbManager);

    // The start-up steps below work on a copy, so the lock is not held during slow connects and
    // they all see the same settings.
    GlobalConfig gc;
    {
        auto lock = globalConfig.getLock();
        gc = globalConfig;
    }

    // A manager may be left over from a pass that returned early, for instance because the HTTP
    // server did not start. It is used again instead of building a second one.
    auto collection = currentOpcUaManager();
    if (!collection) {
        collection = CollectionManagerFactory::create();
        if (!collection) {
            reportCritical("Data collection is not part of this build.", std::cerr);
        }
        std::lock_guard lock(managersMutex);
        opcUaManager = collection;
    }
    if (collection) {
        // Needed for a manager that is used again as well, since each pass has its own database
        // manager and buffer.
        collection->setConfigDbManager(pass.dbManager);
        collection->setLocalBuffer(pass.usableBuffer());
    }

    // Built even when no endpoint is enabled, because endPass calls stop() on it without a test.
    pass.http = std::make_unique<HttpServer>(gc.instanceSettings.web_number_of_threads);
    if (gc.isRestEndpointEnabled() || gc.isConfigEndpointEnabled()) {
        bool endProgram = false;
        if (!startHttpServer(gc, pass, endProgram)) {
            if (endProgram) {
                return false;
            }
            pause(3000);
            return true;
        }
    }

    // Repeated in each pass until both copies exist, then left alone.
    if (!certificateCopiesInPemFormatCreated) {
        certificateCopiesInPemFormatCreated = createPemFormatCertificates();
    }

    // The order of the operands matters: initTsdb has to run even when no database is required,
    // and the other way round it would be skipped. A failure does not end the pass.
    if (!initTsdb(gc, pass) && gc.tsdbIsRequired()) {
        const std::string& type = gc.tsdbSettings.type;
        if (type == "PostgreSQL" || type == "MSSQL" || type == "MySQL" ||
            (type == "InfluxDb" && gc.tsdbSettings.getOptionString("version") == "1.7")) {
            reportCritical(std::string("Failed to connect to and initialize time-series database") +
                               (gc.isCollectorAgentEnabled() ? ", which is required at current configuration."
                                                             : ", not going to write history to the TSDB."),
                           std::cerr);
        }
    }

    auto backEnd = currentTsdbManager();
    if (backEnd) {
        // The back end gets a weak reference while the collection is given the back end itself. If
        // both owned each other, neither would be destroyed and the wait at the end of the pass
        // would not return.
        backEnd->setOpcUaManager(restart_loop::collectionManagerOf(collection));
    }
    if (collection) {
        collection->setLocalBuffer(pass.usableBuffer());
        collection->setTsdbManager(backEnd);
    }
    if (auto listener = pass.listener()) {
        listener->setTsdbManager(backEnd);
    }

    if (exitFlag) {
        // Told to stop while the pass started (a back end's connect ends when told to): the
        // collection is not started only to be stopped again, which would first make the
        // application's certificates.
        collection.reset();
        // endPass waits for every holder, so the local references have to go before it is called.
        backEnd.reset();
        endPass(pass);
        return false;
    }
    if (!pass.localBufferOpen) {
        reportCritical("Collection is not started: the local buffer is not open. It is opened again in every "
                       "iteration of the configuration sync loop.",
                       std::cerr);
    }
    // run() is reached only with an open buffer and an existing manager. When it fails, the pass
    // still goes on to the sync loop, so the REST API stays available.
    if (!pass.localBufferOpen || !collection || !collection->run()) {
        reportCritical("Failed to start OPC UA Manager.", std::cerr);
    }
    if (!gc.isCollectorAgentEnabled()) {
        reportCritical("Collector agent is not enabled, data will not be collected.", std::cout);
    }
    // Returns without endPass; the managers stay with the loop object until its destructor
    // releases them.
    if (!globalConfig.isCollectorAgentEnabled() && !globalConfig.isConfigEndpointEnabled() &&
        !globalConfig.isRestEndpointEnabled()) {
        std::cout << "None of agents is enabled." << std::endl;
        return false;
    }

    // From here the loop object alone holds the managers: endPass waits until every other holder
    // let go of them.
    collection.reset();
    backEnd.reset();
    step("running the configuration sync loop");
    runSyncLoop(pass);
    endPass(pass);
    step("starting a pass of the restart loop");
    // Also returned when the sync loop ended because of the exit flag. Another pass would then
    // stop at its own test of that flag, before it opens the database.
    return true;
}

// The instance's file and row say that it stopped, and when; the next start sets them running.
void RestartLoop::recordStop(Pass& pass)
{
    Instance stopped;
    {
        auto lock = globalConfig.getLock();
        Instance& instance = globalConfig.instanceSettings;
        instance.OnStop();
        if (!instance.SaveToFile("")) {
            std::cerr << "Failed to save the stop time into the instance file." << std::endl;
        }
        // The copy lets the database be written after the lock of globalConfig is released.
        stopped = instance;
    }
    if (pass.dbManager && pass.dbManager->isInitialized()) {
        // Changes two fields of the row as it is stored now, instead of writing the whole instance
        // from memory, so changes made to the other fields meanwhile are kept.
        const bool written = pass.dbManager->ModifyInstance(stopped.id, [&stopped](Instance& row) {
            row.state = stopped.state;
            row.stop_time = stopped.stop_time;
            return true;
        });
        if (!written) {
            std::cerr << "Failed to write the stop time into the configuration database." << std::endl;
        }
    }
    TEV::OpcUa::DateTime stopTime;
    stopTime.fromBoostPtime(&stopped.stop_time);
    reportCritical("Instance [" + stopped.id + "] stopped at " + stopTime.toString(false) + " UTC.", std::cout);
}

// Takes the pass down in an order that matters: the HTTP threads stop first so that no request
// uses the managers, the stop is recorded while the database manager is still there, then the
// managers are released and the local buffer goes last. The caller must hold no shared reference
// to either manager, or the wait never ends.
void RestartLoop::endPass(Pass& pass)
{
    if (exitFlag) {
        // The back end is told to stop only when the program ends, not before a restart.
        if (auto backEnd = currentTsdbManager()) {
            backEnd->SetStopFlag();
        }
    }
    if (auto collection = currentOpcUaManager()) {
        // Takes the buffer away from the collection before the manager is released.
        collection->setLocalBuffer({});
    }
    step("stopping the HTTP server");
    std::cout << "Stopping http server threads ..." << std::endl;
    pass.http->stop();
    std::cout << pass.http->threads.size() << " http server threads stopped." << std::endl;
    // Has to come before the pass drops its database manager, which recordStop writes through.
    if (exitFlag) {
        step("writing the stop time");
        recordStop(pass);
    }
    std::cout << "Waiting until TimeSeriesDb and OpcUaManager are stopped" << std::endl;
    pass.dbManager.reset();
    {
        // Not held while they are released: the release waits for every holder.
        const auto backEnd = currentTsdbManager();
        step("releasing the collection manager and the time-series back end" +
             (backEnd ? " " + backEnd->getInfo() : std::string()));
    }
    releaseKeptManagers();
    std::cout << "TimeSeriesDb and OpcUaManager are stopped now." << std::endl;
    // Comes after the wait above, so the buffer outlives the managers that were working with it.
    pass.localBuffer.reset();
}
