#pragma once

#include "backends/PayloadText.h"
#include "core/DestructionWatch.h"
#include "core/RepeatedLineLog.h"
#include "backends/TsdbRecord.h"
#include "buffer/DbId.h"
#include "buffer/StorageUnit.h"
#include "configuration/DbSettings.h"
#include "configuration/LoggingVariable.h"
#include "configuration/Server.h"
#include "configuration/VariableGroup.h"

#include <opcua/runtime/DeferredRelease.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

namespace TEV::kzl {
class LocalbufferManager;
}

// Built by their own subsystems; the back ends only hold references to them.
class ConfigDbManager;
class CollectionLookup;
namespace TEV::OpcUa {
class NamespaceManager;
}

// Base of every time-series back end. Holds the settings and parsed options, the pool of worker
// threads that move batches from the local buffer to the subclass, the write statistics, the last
// error and the connection state. Subclasses provide Read and WriteBatch; their destructors stop
// the workers (StopQueueProcessing) before any of their own members go away.
class TimeSeriesDb : public DestructionWatch, public std::enable_shared_from_this<TimeSeriesDb> {
public:
    using DateTime = TEV::OpcUa::DateTime;
    // The values a worker read from the local buffer and hands to the back end in one write.
    using Batch = std::vector<TEV::kzl::StorageUnit>;

    enum class ConnectionState : int32_t { Unknown = 0, Connected = 1, ConnectedWithWarnings = 2, FailedToConnect = 3 };
    enum class TimestampFormat : int32_t { Default = 0, ISO = 1, OpcUa = 2, Unix = 3 };

    // Where a back end sets aside, with the reason, the values its destination refuses for good.
    static constexpr const char* rejectedValuesFile = "./data/Rejected values.txt";

    // Makes a back end of type T. Its destructor stops its workers, which may need the lock of a
    // client library whose callback drops the last reference (the MQTT library calls back under
    // its own lock): dropped on a thread marked as a library worker, the back end is destroyed on
    // the releasing thread instead.
    template <typename T, typename... Arguments>
    static std::shared_ptr<T> make(Arguments&&... arguments)
    {
        return std::shared_ptr<T>(new T(std::forward<Arguments>(arguments)...),
                                  TEV::OpcUa::Utils::ReleaseWhereWaitingIsSafe<T>{"a time-series back end"});
    }

    // A reference to a back end taken in a callback of its client library. Such a callback may run
    // on one of the back end's own worker threads (a client destroyed or flushed there answers its
    // pending messages on the spot); were the reference the last one there, the destructor would
    // join the very thread it runs on. There it is dropped on the library's releasing thread.
    class CallbackReference {
    public:
        explicit CallbackReference(std::shared_ptr<TimeSeriesDb> manager) : manager(std::move(manager)) {}
        // For a callback on one of the client library's own threads: marks the thread, so that a
        // back end made by `make` whose last reference goes here is destroyed elsewhere.
        static std::shared_ptr<TimeSeriesDb> onLibraryThread(const std::weak_ptr<TimeSeriesDb>& manager);
        ~CallbackReference();
        CallbackReference(const CallbackReference&) = delete;
        CallbackReference& operator=(const CallbackReference&) = delete;

        TimeSeriesDb* get() const { return manager.get(); }

    private:
        std::shared_ptr<TimeSeriesDb> manager;
    };

    explicit TimeSeriesDb(const DbSettings& settings);
    TimeSeriesDb(const TimeSeriesDb&) = delete;
    TimeSeriesDb& operator=(const TimeSeriesDb&) = delete;

    // The virtual operations below keep this order: the subclasses of every back end rely on it.
    virtual ~TimeSeriesDb();
    // Stops the workers and applies new settings of the same type; the caller runs Init next.
    virtual void ResetSettings(const DbSettings& newSettings);
    // Parses the options and checks the name-generation modes; false with the last error set.
    virtual bool Init(bool reconnecting, bool testing);
    virtual void setConfigManager(std::shared_ptr<ConfigDbManager> manager);
    virtual void setLocalBuffer(std::shared_ptr<TEV::kzl::LocalbufferManager> buffer);
    // Asks the workers to leave their loops and gives up the calls to the peer in flight; joins
    // nothing.
    virtual void SetStopFlag();
    // The stored values of one variable between the two times.
    virtual bool Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from,
                      const DateTime& to) = 0;
    // The topic (measurement) name of a variable: its own topic, else the name the topic mode
    // and templates give when `returnDefaultIfEmpty` is set, with the placeholders replaced.
    virtual std::string getTopicName(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                                     bool returnDefaultIfEmpty);
    // The key (tag set) of a variable, made the same way from its own key and the key mode.
    // Neither takes a lock: the caches call them under statChangeMutex while reading the
    // configuration database, so a lock taken here would invert that order for a caller that
    // holds the configuration database's lock.
    virtual std::string getKey(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                               bool returnDefaultIfEmpty);
    virtual void onConfigChanged();
    virtual std::string getInfo();
    virtual std::string getType();
    virtual std::string getLastError();
    virtual void setLastError(const std::string& error);
    virtual ConnectionState getConnecitonState();
    virtual bool CheckConnection(bool connectIfNotConnected);
    virtual bool isConnected();
    virtual std::string getDefaultPayloadTemplate();
    virtual void SetVariables(const std::map<uint32_t, std::vector<LoggingVariable>>& variables);
    virtual bool GetNeedRestart();
    virtual bool GetStoreAllTypesAsJson();
    // A connection test of the settings on the calling thread: the state and the last error say
    // how it went. A back end whose set-up makes tables leaves a database that is there as it
    // is; the default is a connect of its own (Init with `testing`).
    virtual bool TestConnection();

protected:
    // (Re)starts the worker pool; any running workers are stopped and joined first.
    virtual bool StartQueueProcessing();
    virtual bool AddToBatch(const TEV::kzl::StorageUnit& unit);
    // Writes `batch`, which the calling worker read and handed to AddToBatch unit by unit; true
    // only when it is stored or, for back ends that confirm records one by one, handed over. Such
    // back ends take the units they handled out of `batch`; the worker gives back what is left.
    virtual bool WriteBatch(Batch& batch) = 0;
    virtual void Poll();
    virtual void StopQueueProcessing();
    virtual void onExitProcessingThread();
    virtual void onStartProcessingThread(int threadNumber);
    // Called on a worker that found nothing to write. A back end whose calls reach its server only
    // with a write looks at the worker's idle connection here, so that a server that stopped
    // answering shows in the status within its timeout even while no value comes to write. Does
    // nothing by default.
    virtual void checkIdleConnection();
    virtual bool incrementNumberOfWrittenValuesAfterWriteBatch();
    virtual void clearCache();
    // True when a written batch is stored as a whole, so that the workers delete it from the
    // buffer; false when records are confirmed one by one through completeReadRecord.
    virtual bool canDeleteBatchAfterWrite();
    // Workers started when the options name no number of connections or threads.
    virtual int64_t defaultWorkerCount() { return 1; }
    virtual void parseJsonSettings(const DbSettings& s);
    virtual void LogStatus(const std::string& status);
    // Queues a record a broker confirmed; the workers delete queued records in groups.
    virtual void completeReadRecord(TEV::kzl::DbId& dbId);

public:
    // Names by variable id, made once from the configuration database and cached until the
    // configuration changes. The texts are copies taken under the lock, so a caller keeps them
    // safely while another thread empties the caches. An unknown variable is named "Unknown"
    // with the default key.
    inline static const std::string unknownTopicName{"Unknown"};
    std::string getTopicName(uint32_t sourceId);
    std::string getKeyName(uint32_t sourceId);
    std::string getMeasurement(uint32_t id);
    // True only when the configuration database answered that the variable is not there (names
    // it first when needed); a lookup that failed for another reason is no deletion.
    bool isDeletedVariable(uint32_t sourceId);
    // The partition of a variable named before (ask for its topic first); 0 when there is none.
    int getPartition(uint32_t sourceId);
    // Names the variable when needed and calls `use` with the cached records of the variable, its
    // group and its server, under the lock (so `use` must be short and must not keep references);
    // false, without calling, when one of them could not be read.
    bool withNamingRecords(uint32_t sourceId,
                           const std::function<void(const LoggingVariable&, const VariableGroup&, const Server&)>& use);

    // Replaces the placeholders of the server, the group and the variable in `tag` ("[VariableTag]"
    // stays); a failed browse-path placeholder is logged and keeps its text.
    void ReplaceVariablePlaceholders(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                                     std::string& tag);
    // Replaces every "[BrowsePath...]" placeholder of `templateString` by elements of the '/'
    // separated browse path: "[BrowsePath]", "[BrowsePath|delimiter]", "[BrowsePath[range]]" and
    // "[BrowsePath[range]|delimiter]", a range being "i", "i:j", "i:", ":j" with indexes as numbers,
    // "N" (the last element) or "N-k". False, with the template unchanged, when one of them is
    // invalid or the result would be empty.
    static bool ReplaceBrowsePathPlaceholder(const std::string& browsePath, std::string& templateString);

    // A line about one value (a NaN, a value set aside), logged on "app" through the repeated-line
    // summary by its kind: a fault of many values, or of one value again and again, writes one line
    // and one count a minute rather than a line per value.
    void logValueLine(spdlog::level::level_enum level, const std::string& kind, const std::string& text);

    static std::string timestampFormatToString(TimestampFormat format);
    bool isInitialized() { return initialized; }
    void setOpcUaManager(std::weak_ptr<CollectionLookup> manager);
    bool getOptionReplaceEmptyValueWithLastValue() { return replaceEmptyValueWithLastValue; }
    bool getOptionStoreClientTimestamp() { return ptHasClientTimestamp; }
    std::string getOptionValueType() { return valueType; }

    // Statistics: window 1 since construction (or since that of the back end whose statistics this
    // one continues), window 2 since the last resetStatistics.
    uint64_t getTotalNumberOfWrittenValues();
    uint64_t getTotalNumberOfWrittenValues2();
    uint64_t getAverateWrittenValuesPerSecond();
    uint64_t getAverateWrittenValuesPerSecond2();
    uint64_t getNumberOfSuccessfulWrites() { return statistics->successfulWrites; }
    uint64_t getNumberOfSuccessfulWrites2() { return statistics->successfulWrites2; }
    uint64_t getNumberOfFailedWrites() { return statistics->failedWrites; }
    uint64_t getNumberOfFailedWrites2() { return statistics->failedWrites2; }
    uint64_t getNumberOfLostValues() { return statistics->lostValues; }
    uint64_t getNumberOfLostValues2() { return statistics->lostValues2; }
    DateTime getStatisticsStartTime();
    DateTime getStatisticsStartTime2();
    void resetStatistics();
    // This back end takes the place of `previous` while the program runs, and counts on in
    // `previous`'s statistics, which both share from now on: the collection and the local buffer
    // count on across the change, so the back end's counts must too, and what `previous` still
    // finishes before it has stopped is counted in the same place. Called before this back end
    // starts its workers or is handed to anyone else.
    void continueStatisticsOf(const TimeSeriesDb& previous);
    // Since when the writes fail: the start of the first failed write after the last one that
    // succeeded; empty while they succeed. An outage of the peer begins there, before any
    // connect fails.
    std::optional<std::chrono::steady_clock::time_point> writesFailingSince();

protected:
    void onWriteBatchComplete(bool isSuccessfull, uint64_t numberOfWrittenValues_, bool incrmentBatchCounter);
    void onWriteRecordComplete(bool isSuccessfull, uint64_t numberOfWrittenValues_);
    // Counts values written by a batch whose records have left the buffer since its write.
    void countWrittenValues(uint64_t values);
    // Values given up on for good (refused by the database and set aside): counted as lost in
    // both windows.
    void onValuesLost(uint64_t numberOfLostValues_);
    // The values the calling worker's current batch gave up on: they count as lost, not written.
    static uint64_t& lostInCurrentBatch();
    // Set by a write that failed because the database did not finish the calling worker's batch
    // within the time limit: the worker splits its next batches.
    static bool& currentBatchTimedOut();
    // When the calling worker began its current write.
    static std::chrono::steady_clock::time_point& currentWriteStart();

    int64_t opcTimeToMillisecondsSinceUnixEpoch(const DateTime& opcTime);

    // Message payloads of the message back ends (TimeSeriesDbPayload.cpp).
    // The value's text by its status, type and storage mode; numbers follow decimalFormatSpecifier.
    PayloadValueText composePayloadValueText(const TEV::kzl::StorageUnit& unit);
    // A timestamp by timestampFormat: a number, or a quoted date and time text.
    std::string formatPayloadTimestamp(const DateTime& time, bool localTimeAllowed);
    // payloadTemplate with the placeholders of the value, its variable, group and server replaced;
    // every text put between quotes is JSON-escaped. Takes statChangeMutex for the maps.
    std::string fillPayloadTemplate(const TEV::kzl::StorageUnit& unit, const PayloadValueText& value,
                                    const PayloadTemplateChoices& choices);
    // The cached records of a variable, its group and its server; a record that could not be read
    // is null.
    struct NamingRecords {
        const LoggingVariable* variable = nullptr;
        const VariableGroup* group = nullptr;
        const Server* server = nullptr;
    };
    // Names the variable when it is not cached yet (reading the configuration database) and
    // returns its records. Call with statChangeMutex held: the pointers are valid only while it is.
    NamingRecords namingRecordsLocked(uint32_t sourceId);
    // The values a worker takes in its next batch, and the confirmed records that leave the buffer
    // in one deletion, with `waitingValues` waiting in the buffer: numberOfValuesInWriteBatch, at
    // least 10,000 while more than that wait.
    uint32_t batchSizeFor(int64_t waitingValues);
    void processCompletedRecordsQueue(bool shuttingDown);
    void StopThreads();
    void SetNeedRestartFlag(bool value);

    DbSettings settings;
    std::shared_ptr<ConfigDbManager> configManager;
    std::map<uint32_t, std::string> mapClientHandleToTopicName;
    std::map<uint32_t, std::string> mapClientHandleToKeyName;
    std::map<uint32_t, int> mapClientHandleToPartition;
    std::map<uint32_t, VariableGroup> mapVariableGroups;
    std::map<uint32_t, Server> mapServers;
    std::map<uint32_t, LoggingVariable> mapVariables;
    // Variables the configuration database does not have (any more), those that could not be
    // named, and the time the first of them since the last retry could not be named; guarded by
    // statChangeMutex like the maps above.
    std::set<uint32_t> deletedVariables;
    std::set<uint32_t> unnamedVariables;
    DateTime lastNamingFailure;
    int64_t namingRetryMilliseconds = 10000;
    std::atomic<bool> onConfigChangedFlag{false};
    std::recursive_mutex statChangeMutex;
    DbSettings::NameGenerationMode topicNameGenerationMode;
    DbSettings::NameGenerationMode keyNameGenerationMode;
    std::atomic<bool> stopFlag{false};
    // Set once the back end stops for good (SetStopFlag, the destructor): calls to the peer in
    // flight are given up at once and no new one waits. The stops of a restart of the workers
    // (ResetSettings) leave it, so that the connect that follows them is not given up.
    std::atomic<bool> stopping{false};
    std::string lastError;
    std::recursive_mutex errorMutex;
    ConnectionState lastConnectionState = ConnectionState::Unknown;
    std::atomic<bool> initialized{false};
    std::string measurementMode;
    std::string topicTemplate;
    std::string topicPrefix;
    std::string keyNameTemplate;
    std::string defaultVariableTag;
    std::vector<std::shared_ptr<boost::thread>> queueProcessingThreads;
    // The write statistics of one or more back ends in turn (see continueStatisticsOf).
    struct WriteStatistics {
        // Guards the start times; the counts are atomic.
        std::mutex mutex;
        DateTime startTime{true};
        std::atomic<uint64_t> writtenValues{0};
        std::atomic<uint64_t> successfulWrites{0};
        std::atomic<uint64_t> failedWrites{0};
        std::atomic<uint64_t> lostValues{0};
        DateTime startTime2{true};
        std::atomic<uint64_t> writtenValues2{0};
        std::atomic<uint64_t> successfulWrites2{0};
        std::atomic<uint64_t> failedWrites2{0};
        std::atomic<uint64_t> lostValues2{0};
    };
    // Set at construction or by continueStatisticsOf, before any other thread uses the back end.
    std::shared_ptr<WriteStatistics> statistics = std::make_shared<WriteStatistics>();
    // See writesFailingSince; guarded by statChangeMutex.
    std::optional<std::chrono::steady_clock::time_point> firstFailedWriteStart;
    bool allowSpaceInMeasurementAndTags = false;
    std::string defaultTagName;
    std::weak_ptr<TEV::kzl::LocalbufferManager> localBuffer;
    std::weak_ptr<CollectionLookup> opcUaManager;
    // The namespace manager of a server from the collection manager; null without one.
    virtual std::shared_ptr<TEV::OpcUa::NamespaceManager> namespaceManagerOf(uint32_t serverId);
    bool replaceEmptyValueWithLastValue = false;
    bool storeAllTypesAsJson = false;
    std::string storeJsonValuesInColumn = "string_value";
    bool usePayloadTemplate = false;
    std::string payloadTemplate;
    bool ptHasServerId = false;
    bool ptHasServerTag = false;
    bool ptHasServerName = false;
    bool ptHasGroupId = false;
    bool ptHasGroupName = false;
    bool ptHasGroupTag = false;
    bool ptHasVariableId = false;
    bool ptHasVariableName = false;
    bool ptHasVariableTag = false;
    bool ptHasVariableOpcNodeId = false;
    bool ptHasBrowsePath = false;
    bool ptHasBrowseName = false;
    bool ptHasPartition = false;
    bool ptHasStatus = false;
    bool ptHasSourceTimestamp = false;
    bool ptHasServerTimestamp = false;
    bool ptHasKey = false;
    bool useKeyInMessages = true;
    bool ptHasClientTimestamp = false;
    TimestampFormat timestampFormat = TimestampFormat::Default;
    char timestampSeparator = ' ';
    char timestampPostfix = 0;
    bool timeFormatLocalTime = false;
    bool timeFormatSeparateMicroseconds = true;
    std::string decimalFormatSpecifier;
    DateTime::Precision timestampPrecision = DateTime::Milliseconds;
    std::string precision;
    DateTime lastStatusLogTime;
    uint32_t statusLogInterval = 0;
    std::queue<TEV::kzl::DbId> queueCompletedRecords;
    DateTime lastRecordsDeleteTime;
    uint32_t reconnectInterval = 3000;
    std::string valueType;
    bool writeVariableDataType = true;
    bool allowNegativeUnixEpochTime = false;
    bool expandStatus = false;
    std::string templateKeyField;
    std::string templateValueField;
    std::string templateTimestampField;
    int32_t numberOfThreads = 1;
    bool needRestart = false;

    // The back end's errors on "app": a line repeated without pause is summarised once a minute.
    RepeatedLineLog repeatedLines;
    // How long a worker waits before it tries a failed write again: doubled from a few
    // milliseconds up to the reconnect interval with every failure in a row, so that a back end
    // that keeps failing is not asked again and again without pause.
    std::chrono::milliseconds retryPause(uint32_t failuresInARow) const;

    // The pause of the destructor, so that callbacks still running on other threads with this
    // back end can finish first.
    std::chrono::milliseconds deletionPause{1000};

private:
    std::string topicNameLocked(uint32_t sourceId);
    // One pass of the placeholders of the three records over `text`; logs a failed browse-path
    // placeholder.
    void replaceRecordPlaceholders(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                                   std::string& text, bool replaceBrowseName);
    // One pass over a topic name; logs a failed browse-path placeholder.
    void replaceTopicPlaceholders(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                                  std::string& topic);
    // The variable's tag (or `fallback` when it has none) with its placeholders replaced.
    std::string variableTagValue(const Server& server, const VariableGroup& group, const LoggingVariable& variable,
                                 const std::string& tag, const std::string& fallback);

public:
    // One worker thread's loop and what it owns (TimeSeriesDbWorker.h).
    class Worker;

private:
    // Once more values wait in the buffer than this, a worker takes batches of this many (or of
    // numberOfValuesInWriteBatch when that is larger), reads each next batch beside the write of
    // the one before, and the records a broker confirmed one by one leave the buffer in groups of
    // as many. Every batch costs one commit in the database and every group one synchronised
    // deletion in the buffer, which shares the disk and its write lock with collection; at the
    // default of 1,000 values those commits, not the values, set the rate, and the backlog would
    // grow without bound.
    static constexpr uint32_t backlogBatchValues = 10000;
    static constexpr uint32_t largeBacklogBatchValues = 50000;
    // A batch that timed out is halved for the next try, down to this many values (or to
    // numberOfValuesInWriteBatch when that is smaller), so that a database too slow for a whole
    // batch within the time limit still takes the backlog, in smaller pieces.
    static constexpr uint32_t smallestSplitBatchValues = 1000;

    bool statusLogDue();
};

// The element index that one end of a browse-path range names: a decimal number, "N" for the last
// element or "N-k" for the k-th before it; -1 for an empty or malformed text. Indexes outside the
// elements come back as they are, for the caller to refuse.
int parseRange(const std::string& indexText, const std::vector<std::string>& browsePathElements);
