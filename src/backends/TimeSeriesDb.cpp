/*
 * Provides the construction, shutdown and default behaviour that the time-series back ends
 * inherit. Many of the virtual methods here do nothing or return a plain default, so a subclass
 * overrides just what it needs. Shared state is split between two recursive mutexes: errorMutex
 * for the last error, statChangeMutex for the naming caches and the restart flag.
 */
#include "backends/TimeSeriesDb.h"

#include "core/Loggers.h"
#include "buffer/LocalbufferManager.h"
#include "backends/CollectionLookup.h"

#include <opcua/messages/NamespaceManager.h>

#include <iostream>
#include <regex>
#include <thread>

using TEV::kzl::detail::appLogger;

TimeSeriesDb::TimeSeriesDb(const DbSettings& settings)
    : settings(settings), topicNameGenerationMode(settings.topicNameGenerationMode),
      keyNameGenerationMode(settings.keyNameGenerationMode)
{}

TimeSeriesDb::~TimeSeriesDb()
{
    // The subclass has stopped the workers already; this only catches one that did not, before
    // the members the workers use go away.
    StopThreads();
    const std::string info = settings.getInfo();
    // Only this object goes: the database and what it holds stay.
    std::cout << "TSDB [" << info << "] stopped" << std::endl;
    appLogger()->debug("TSDB [{}] stopped", info);
    // Blocks the destroying thread for deletionPause, one second by default, while the members of
    // this base class still exist.
    std::this_thread::sleep_for(deletionPause);
}

void TimeSeriesDb::setConfigManager(std::shared_ptr<ConfigDbManager> manager) { configManager = std::move(manager); }

// Stored as a weak reference, so the back end does not keep the buffer alive.
void TimeSeriesDb::setLocalBuffer(std::shared_ptr<TEV::kzl::LocalbufferManager> buffer) { localBuffer = buffer; }

void TimeSeriesDb::setOpcUaManager(std::weak_ptr<CollectionLookup> manager) { opcUaManager = std::move(manager); }

std::shared_ptr<TEV::OpcUa::NamespaceManager> TimeSeriesDb::namespaceManagerOf(uint32_t serverId)
{
    // The lock yields null once the collection manager is gone or was never set; otherwise the
    // manager stays alive for the duration of the call.
    const auto manager = opcUaManager.lock();
    return manager ? manager->getNamespaceManager(serverId) : nullptr;
}

void TimeSeriesDb::SetStopFlag()
{
    stopping = true;
    stopFlag = true;
}

// Just raises a flag; the cached names are not touched here.
void TimeSeriesDb::onConfigChanged()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    onConfigChangedFlag = true;
}

std::string TimeSeriesDb::getInfo() { return settings.getInfo(); }

std::string TimeSeriesDb::getType() { return settings.type; }

std::string TimeSeriesDb::getLastError()
{
    // The returned copy is made while the lock is held, so a worker setting the next error cannot
    // change the text under the reader.
    std::lock_guard<std::recursive_mutex> lock(errorMutex);
    return lastError;
}

namespace {

// " at TimeSeriesDbWorkers.cpp:128", " at line File.cpp:12" and a library's
// " at /usr/include/boost/...hpp:411:25 in function '...'": where the code noticed a failure
// belongs in the log, not in the status that every reader of the API sees.
const std::regex statusSourceLocation(
    R"( at (?:line )?[^ \[\]]+\.(?:cpp|cc|cxx|h|hpp|ipp):[0-9]+(?::[0-9]+)?(?: in function '[^']*')?)");

} // namespace

void TimeSeriesDb::setLastError(const std::string& error)
{
    // The pattern needs a colon before the line number, so text without one skips the regex
    // search. "Write failed at Db.cpp:128" is shown as "Write failed". This runs before the lock
    // is taken, which keeps the locked part to a move.
    std::string shown =
        error.find(':') == std::string::npos ? error : std::regex_replace(error, statusSourceLocation, "");
    std::lock_guard<std::recursive_mutex> lock(errorMutex);
    lastError = std::move(shown);
}

TimeSeriesDb::ConnectionState TimeSeriesDb::getConnecitonState() { return lastConnectionState; }

// The default ignores the request to connect and simply reports the current state.
bool TimeSeriesDb::CheckConnection(bool) { return isConnected(); }

void TimeSeriesDb::checkIdleConnection() {}

bool TimeSeriesDb::isConnected() { return initialized; }

std::string TimeSeriesDb::getDefaultPayloadTemplate() { return {}; }

void TimeSeriesDb::SetVariables(const std::map<uint32_t, std::vector<LoggingVariable>>&) {}

bool TimeSeriesDb::GetNeedRestart()
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return needRestart;
}

bool TimeSeriesDb::GetStoreAllTypesAsJson() { return storeAllTypesAsJson; }

// Runs the virtual Init with reconnecting false and testing true, so a subclass's own set-up is
// what gets tested.
bool TimeSeriesDb::TestConnection() { return Init(false, true); }

bool TimeSeriesDb::AddToBatch(const TEV::kzl::StorageUnit&) { return true; }

void TimeSeriesDb::Poll() {}

void TimeSeriesDb::onStartProcessingThread(int) {}

void TimeSeriesDb::clearCache()
{
    // One lock covers the whole reset, so no other thread holding it sees names from before the
    // change beside emptied records. The deleted and unnamed sets go too, so earlier lookup
    // failures do not outlive the cached names.
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    mapClientHandleToPartition.clear();
    mapClientHandleToTopicName.clear();
    mapClientHandleToKeyName.clear();
    mapVariableGroups.clear();
    mapVariables.clear();
    deletedVariables.clear();
    unnamedVariables.clear();
    lastNamingFailure = DateTime();
}

// Decided by a case-sensitive search in the type text: "MySQL" would match, "Kafka" would not. A
// back end whose type contains "SQL" but which confirms records singly must override this.
bool TimeSeriesDb::canDeleteBatchAfterWrite() { return getType().find("SQL") != std::string::npos; }

void TimeSeriesDb::LogStatus(const std::string&) {}

void TimeSeriesDb::SetNeedRestartFlag(bool value)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    needRestart = value;
}

int64_t TimeSeriesDb::opcTimeToMillisecondsSinceUnixEpoch(const DateTime& opcTime)
{
    const int64_t milliseconds = opcTime.toMillisecondsSinceUnixEpoch();
    // Times before 1970 become 0 unless allowNegativeUnixEpochTime is set: -5 gives 0 by default
    // and stays -5 with the option.
    return (milliseconds < 0 && !allowNegativeUnixEpochTime) ? 0 : milliseconds;
}

void TimeSeriesDb::logValueLine(spdlog::level::level_enum level, const std::string& kind, const std::string& text)
{
    repeatedLines.log(appLogger(), level, kind, text);
}
