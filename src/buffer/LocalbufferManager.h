#pragma once

#include "buffer/BacklogWatch.h"
#include "buffer/DbId.h"
#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalStorageStats.h"
#include "buffer/StorageUnit.h"
#include "core/PluggableFactory.h"
#include "core/RepeatedLineLog.h"

#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/OperationResult.h>

#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace TEV::kzl {

// LMDB key order of the buffer: store time, then counter (the key bytes are little-endian, so a
// byte-wise comparison would not give time order).
int lmdbComparator(const MDB_val* left, const MDB_val* right);

// The store-and-forward buffer: every collected value is kept in one LMDB environment until a back
// end has confirmed it. A store call never waits on the disk: it hands its values to the memory
// stage (stageMutex, held only to queue them) and returns. One writer thread owns the write
// transactions: each of its passes puts everything staged and deletes everything delivered since
// the last pass in one transaction with one commit (group commit), so a drain adds no commit of its
// own. Two lock stages serialise the work on the environment: the read stage (readMutex,
// readInProgress) and the write stage (writeMutex, writeInProgress), always claimed in that order,
// with statsMutex taken last and only briefly; no store call of collection ever takes them. The
// writer goes first: batch reads give way to it (storesWaiting) and hold the read stage only for a
// bounded step at a time while it waits.
class LocalbufferManager : public std::enable_shared_from_this<LocalbufferManager> {
public:
    using OperationResult = TEV::OpcUa::OperationResult;
    using UnitsPtr = std::shared_ptr<std::vector<StorageUnit>>;

    LocalbufferManager();
    virtual ~LocalbufferManager();
    LocalbufferManager(const LocalbufferManager&) = delete;
    LocalbufferManager& operator=(const LocalbufferManager&) = delete;

    static std::shared_ptr<LocalbufferManager> Create();
    static std::shared_ptr<LocalbufferManager> GetInstance();

    // Where the instance id comes from that replaces "[InstanceId]" in the folder name; the
    // application core installs it before the buffer opens.
    static void setInstanceIdSource(std::function<std::string()> source);

    // Virtual so that tests of the program's loops can stand in for opening the buffer.
    virtual OperationResult Init(const LocalBufferSettings& newSettings);
    virtual OperationResult OnConfigChanged(const LocalBufferSettings& newSettings);
    OperationResult updateDbStats(bool scan);
    // The figures; with `waitForWriter` the values staged before the call are committed (or
    // refused) first, for at most two seconds. Collection and the status ask without waiting, and
    // then wait for no lock that is held across a commit.
    LocalStorageStats getStats(bool waitForWriter = true);
    // Values stored or waiting in memory and not handed out to a back end: what the back ends
    // still have to take.
    int64_t waitingRecords();
    // Feeds the backlog watch with the figures of `now`. At the end of every minute the rates in
    // and out and the backlog go into the statistics, and into the log while the backlog grows.
    // The folder timer calls it.
    void watchBacklog(std::chrono::steady_clock::time_point now);
    std::string getErrorString(int code) const;
    static uint64_t toBytesFromGb(double sizeInGb);
    uint64_t getCounter() const { return dbRecordIndex.load(); }
    void setShutdownFlag(bool value);
    void notifyOnCancel();

    // Hands the values whose context says isUpdated to the memory stage and returns without waiting
    // for the disk; the writer stores each call in one transaction, all or nothing, in the order of
    // the calls. While the writer's stores are refused for lack of space, the staged values wait in
    // the stage and every call answers with that refusal (BadOutOfMemory), its values staged too
    // as long as there is room. What the stage cannot hold is refused, counted as lost and logged,
    // once a minute with the count. A call without items waits for the writer to try what is staged
    // and then checks the room as a store would: it passes once both succeed.
    OperationResult Write(const std::vector<TEV::OpcUa::MonitoredItemNotification>& monitoredItems, uint32_t serverId,
                          std::vector<DataChangeContext>& updateFlags);

    // Whether `values` values would fit now and leave the reserve free for the store after them:
    // as many records of the average size so far are put in a write transaction that is rolled
    // back, and the reserve is checked with them in (the map grown, where it may grow, as a store
    // would grow it). An empty Write checks the reserve alone: it passes as soon as a deletion
    // frees a page, and the next stores take the reserve again.
    OperationResult CheckRoom(size_t values);

    // Hands out up to maxRecords of the oldest records not already handed out. With more than one
    // share, only records of variables whose client handle modulo shares is share are handed out,
    // so that readers of different shares never hold values of the same variable; such a read
    // looks at no more than a bounded number of records beyond what it hands out.
    OperationResult ReadBatch(uint32_t maxRecords, uint32_t maxWaitTime, UnitsPtr& units, std::atomic<bool>& cancelFlag,
                              uint32_t shares = 1, uint32_t share = 0);
    // Deletes delivered records: the writer deletes them with its next commit; the call waits for
    // that commit.
    OperationResult CompleteReadBatch(const UnitsPtr& units);
    OperationResult CompleteReadBatch(const std::vector<DbId>& units);
    OperationResult CompleteReadBatch(const DbId& id);
    // Releases records whose delivery failed, so that they are handed out again.
    OperationResult CancelReadBatch(const UnitsPtr& units);
    OperationResult CancelReadBatch(const DbId& id);
    OperationResult CancelAllReads();

    // The number of stored records of each variable id (the records' client handles), taken
    // from a read of every record; records that cannot be read are left out, and a buffer that
    // is not open has none.
    OperationResult countRecordsByVariable(std::map<uint32_t, uint64_t>& counts);

    // Key and record codecs of the file format.
    static DbId fromLmdbKeyToId(const MDB_val& key);
    static MDB_val fromIdToLmdbKey(const DbId& id);
    static MDB_val fromMonitoredItemToSlice(const TEV::OpcUa::MonitoredItemNotification& item,
                                            const DataChangeContext& context,
                                            const std::shared_ptr<TEV::OpcUa::DataBuffer>& output);
    static void fromSliceToMonitoredItem(const MDB_val& value, StorageUnit& unit);
    // The variable id of a record value without decoding the rest; false when it has none.
    static bool clientHandleOfSlice(const MDB_val& value, uint32_t& clientHandle);
    // Drops the calling thread's codec scratch so that it starts afresh.
    static void resetThreadCodec();

    // The folder of the environment, "[InstanceId]" replaced.
    std::string getDatabaseFolder() const { return pathToDatabaseFolder; }

    // The writer's commits so far (group commits and the commits of its fallback path), for tests
    // and the benchmarks.
    uint64_t writerCommits() const { return commitsByWriter.load(); }
    // A pause before every commit of a write transaction, for tests that slow the disk down.
    static void setCommitDelayForTests(std::chrono::milliseconds delay);
    // Name of the file beside the records into which records that cannot be decoded are copied.
    static constexpr const char* undecodableRecordsFileName = "undecodable-records.txt";

private:
    OperationResult openEnvironment();
    void closeEnvironment();
    bool reopenAfterPanic();
    void folderSizeTick(uint32_t id);
    static void folderSizeTimerTick(const std::weak_ptr<LocalbufferManager>& manager, uint32_t id);
    uint64_t expandedSize() const;
    bool setMapSize(uint64_t newSize, int& code);
    OperationResult growMap();
    OperationResult fullAtMaximumSize() const;
    // Refuses when the disk's free space and the free pages inside the database file together
    // are below the reserve; `usedSpaceSize` is what the records take in the file.
    OperationResult checkDiskSpace(uint64_t reserve, uint64_t usedSpaceSize);
    // Bytes of the database file that LMDB holds free for reuse.
    uint64_t reusableFileBytes(uint64_t usedSpaceSize) const;
    // Claims the read and then the write stage for a store call (a batch read or deletion that
    // holds one gives way); false with the reason in `result` when one is not given in time, the
    // read stage then released again. `readLock` stays locked either way.
    bool claimStoreStages(std::unique_lock<std::recursive_mutex>& readLock,
                          std::unique_lock<std::recursive_mutex>& writeLock, size_t values, OperationResult& result);
    // Puts `values` records of `recordBytes` under keys after every stored one into a transaction
    // that the caller rolls back: false when the map is full before they all fit.
    bool probeRecordsFit(MDB_txn* transaction, size_t values, size_t recordBytes);
    // One store call; a refused one counts its values as lost when `countLost` is set. A stored
    // one takes `staged` values off the figure of the values waiting in memory, with the same
    // hold of statsMutex that counts them stored.
    OperationResult storeCall(const std::vector<TEV::OpcUa::MonitoredItemNotification>& monitoredItems,
                              uint32_t serverId, std::vector<DataChangeContext>& updateFlags, bool countLost,
                              size_t staged = 0);
    // Counts values the stage has no room for as lost and says so, at most once a minute with the
    // count since the last line. Called with stageMutex held.
    void countStageLoss(size_t values, const char* why);
    // The writer and its passes.
    // One store call's records, encoded by the calling thread: the bytes of all of them one after
    // the other, where each ends, and each record's variable id for the messages.
    struct StagedCall {
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> ends;
        std::vector<uint32_t> handles;
        size_t values = 0;
    };
    // Encodes the values to store of a call; throws what the encoding throws.
    static void encodeCall(const std::vector<TEV::OpcUa::MonitoredItemNotification>& monitoredItems,
                           const std::vector<DataChangeContext>& updateFlags, uint32_t serverId, StagedCall& call);
    struct DeletionSlot {
        OperationResult result;
        bool done = false;
    };
    struct DeletionRequest {
        std::vector<DbId> keys;
        std::vector<uint32_t> handles;
        std::shared_ptr<DeletionSlot> slot;
    };
    // What one pass did with the calls it took: how many were stored or lost (from the front), and
    // the refusal for lack of space that sends the rest back to the stage.
    struct PassOutcome {
        size_t callsDone = 0;
        size_t valuesDone = 0;
        OperationResult spaceRefusal;
        bool stagesClaimed = true;
    };
    void startWriter();
    // Lets the writer store and delete what it holds and ends it; values it cannot store then are
    // counted as lost and logged.
    void stopWriter();
    void writerLoop();
    PassOutcome writePass(std::vector<StagedCall>& calls, std::vector<DeletionRequest>& deletions);
    // One write transaction for all the calls and deletions; false (nothing written) when any of
    // them needs the steps of its own path (no room, map full, a failed deletion or commit).
    // `claimed` is cleared when the stages were not given in time.
    bool groupCommit(std::vector<StagedCall>& calls, std::vector<DeletionRequest>& deletions, bool& claimed);
    // The calls and deletions one by one on their own paths, with their own transactions.
    PassOutcome passOneByOne(std::vector<StagedCall>& calls, std::vector<DeletionRequest>& deletions);
    // Waits (at most `limit`) until the writer has tried what was staged before the call.
    void waitForStaged(std::chrono::milliseconds limit);
    // Hands keys to the writer and waits for the commit that deletes them.
    OperationResult deleteThroughWriter(std::vector<DbId> keys, std::vector<uint32_t> handles,
                                        std::chrono::milliseconds limit, const char* timeoutText);
    int commitTransaction(MDB_txn* transaction);
    // What a store call wrote, with the sizes it saw of the records (0: not measured) and of a map
    // it grew (0: not grown).
    struct WrittenRecords {
        OperationResult result;
        DbId firstRecordId;
        DbId lastRecordId;
        size_t addedRecords = 0;
        uint64_t usedSpaceSize = 0;
        uint64_t newDbSize = 0;
    };
    // Puts the records of one store call into a transaction; true when the map was too full.
    using PutRecords = std::function<bool(MDB_txn*, WrittenRecords&)>;
    // Puts a staged call's records; true when the map was too full for them.
    bool putEncoded(MDB_txn* transaction, const StagedCall& call, WrittenRecords& written);
    // The steps of one store call of `items` values (`valuesToStore` of them stored) with both
    // stages held; a call whose records do not fit grows the map and is written again, as long as
    // the map may grow.
    WrittenRecords writeRecords(size_t items, size_t valuesToStore, const PutRecords& put);
    // One write transaction of the call into `written`; true when the map was too full for it.
    bool writeInOneTransaction(size_t items, size_t valuesToStore, const PutRecords& put, WrittenRecords& written);
    // A store call's steps around writeRecords: the stages, the figures and the result.
    OperationResult storeWith(size_t items, size_t valuesToStore, const PutRecords& put, bool countLost, size_t staged);
    // Starts a write transaction with the records' comparator; an environment that reports a
    // fatal error is opened again once when `reopenOnPanic`.
    OperationResult beginWriteTransaction(MDB_txn*& transaction, size_t values, bool reopenOnPanic);
    // Keeps the reserve free in the map: grows it (the transaction starts again) or refuses the
    // call. Gives the reserve in bytes.
    struct ReserveCheck {
        OperationResult result;
        uint64_t reserve = 0;
    };
    ReserveCheck keepReserveFree(MDB_txn*& transaction, const MDB_stat& stat, size_t values, WrittenRecords& written);
    // The result of a commit that failed with `code` (other than a full map).
    OperationResult commitFailure(int code, uint64_t reserve);
    // The steps of a batch read: what the walk over the records found besides the units it
    // handed out, then the removal of the records it could not decode.
    struct UndecodableRecord {
        DbId id;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    struct CollectedRecords {
        // The newest valid key the walk looked at: where the next read of the share may start.
        DbId lastVisited;
        int64_t recordsInBlock = 0;
        std::vector<UndecodableRecord> undecodable;
        uint64_t passedOver = 0;
        bool invalidReported = false;
        // Where the walk goes on after it paused for a store call.
        DbId resumeAt;
    };
    bool collectRecords(MDB_cursor* cursor, MDB_val key, MDB_val value, uint32_t maxRecords,
                        const DbId& headOfInProgressRecords, std::vector<StorageUnit>& units,
                        CollectedRecords& collected, uint32_t shares, uint32_t share);
    void dropUndecodable(const std::vector<UndecodableRecord>& undecodable);
    struct DeleteOutcome {
        size_t deleted = 0;        // records deleted by the committed transactions
        size_t settled = 0;        // leading keys whose transactions were committed
        std::set<DbId> failedKeys; // keys whose deletion failed and was passed over (rescue mode)
        DbId newHead;              // the oldest key left after the last transaction, when asked for
    };
    // Deletes the keys in write transactions that fit the room left in the map and on the disk,
    // growing the map once when a single key finds it full. Needs both stages. With `mayPause`
    // it stops after a transaction, good, with fewer keys settled when a store call waits.
    OperationResult deleteRecords(std::span<const DbId> keys, std::span<const uint32_t> clientHandles,
                                  const char* operation, DeleteOutcome& outcome, bool findNewHead, bool mayPause);
    // Deletes up to `count` keys from `first` in one transaction; `count` becomes the number it took
    // (fewer when it stopped for a waiting store call, `paused`).
    OperationResult deleteInOneTransaction(std::span<const DbId> keys, std::span<const uint32_t> clientHandles,
                                           size_t first, size_t& count, const char* operation, DeleteOutcome& outcome,
                                           bool findNewHead, bool mayPause, bool& paused, int& code);
    // How many of `wanted` records one deletion transaction may take with the room left.
    size_t deletionsThatFit(size_t wanted) const;
    // Deletes the keys (none: only the pending deletions that are due) in steps, each with both
    // stages claimed behind the waiting store calls. Keys whose deletion fails join the pending
    // deletions. A null `readTimeoutText` makes a
    // time-out of the read stage silent.
    OperationResult completeKeys(const std::vector<DbId>& keys, const std::vector<uint32_t>& handles,
                                 std::chrono::milliseconds readLimit, const char* readTimeoutText);
    // Drops from the in-progress set the keys whose deletion was committed and keeps the others
    // as pending deletions; gives the number released. Needs the read stage.
    size_t settleDeletion(std::span<const DbId> keys, const DeleteOutcome& outcome);
    // Tries the pending deletions again once their pause is over (`now`: at once).
    void retryPendingDeletions(bool now = false);
    // Logs a failed deletion attempt and sets the pause before the next. Needs the read stage.
    void noteFailedDeletion(const OperationResult& failure);
    bool findFirstValidKey(DbId& first);
    void setAside(const DbId& id, const MDB_val& value, const OperationResult& error);
    void updateStatsAfterDelete(size_t deleted, size_t released, const DbId& lastDeleted, const DbId& firstOfBatch,
                                const DbId* newHead);

    std::atomic<uint64_t> dbRecordIndex{0};
    TEV::OpcUa::DateTime currentTime;
    std::set<DbId> recordsInProgress;
    // Where the last batch read of each share stopped (indexed by share): every record of that share
    // before it is in progress or gone, so the next read starts there and does not walk again past
    // the batches still in progress. A record released to be handed out again, or stored behind
    // such a position (the clock went back), makes every read start at the oldest record again;
    // the generation tells a read that paused whether that happened meanwhile. The key of the last
    // record stored tells whether the clock went back. All guarded by the read stage.
    std::vector<DbId> readPositions;
    uint64_t readPositionsGeneration = 0;
    DbId lastStoredKey;
    void forgetReadPositions();
    // Delivered records whose deletion failed. They stay in the in-progress set, so that no back
    // end takes them again, and are deleted by a later attempt: before the next read once the
    // pause after the last failure is over (it doubles up to a minute), or by the folder timer.
    // Guarded by the read stage, like the in-progress set.
    std::vector<DbId> pendingDeletions;
    std::atomic<bool> deletionsPending{false};
    std::chrono::steady_clock::time_point nextDeletionAttempt{};
    uint32_t failedDeletionAttempts = 0;
    std::recursive_mutex writeMutex;
    std::condition_variable_any writeConditionVariable;
    std::recursive_mutex readMutex;
    std::condition_variable_any readConditionVariable;
    std::atomic<bool> shutdownFlag{false};
    std::atomic<bool> timerInProgress{false};
    std::recursive_mutex statsMutex;
    bool readInProgress = false;
    bool writeInProgress = false;
    // Stores waiting for the read stage: the writer's passes, and the room checks of an empty Write
    // and of CheckRoom. Batch reads and the deletions of the fallback path let them go first before
    // they claim a stage, and work in bounded steps between which they give the stages up while
    // one waits.
    std::atomic<uint32_t> storesWaiting{0};
    // Summarises the warnings of deletion transactions that fail to commit (a full disk during a
    // drain fails many in a row, all of them tried again).
    RepeatedLineLog deletionCommitLines;
    LocalBufferSettings settings;
    std::string pathToDatabaseFolder;
    uint64_t dbSize = 0;
    LocalStorageStats stats;
    std::atomic<uint32_t> timerId{0};
    // Read without a lock by the early checks; replaced only with both stages held.
    std::atomic<MDB_env*> lmdbEnv{nullptr};
    MDB_dbi lmdbDbi = 0;
    MDB_stat lmdbMst{};
    // Only the folder timer's tick feeds it (one tick at a time).
    BacklogWatch backlogWatch;
    // Free disk space is asked of the file system at most this often on the write path.
    std::chrono::steady_clock::time_point lastDiskCheck{};
    uint64_t lastDiskAvailable = 0;

    // The memory stage: the store calls not yet taken by the writer or sent back to it after a
    // refusal for lack of space, in their order, and the deletions of delivered records for its
    // next pass. stageValues counts the values of the stage and of the calls a pass holds, bounded
    // by stageLimit ("memoryQueueValues"). All guarded by stageMutex, which is never held across a
    // transaction; a pass takes what there is under it and gives back what it could not store.
    std::mutex stageMutex;
    std::condition_variable stageWork;   // the writer waits on it for work
    std::condition_variable stagePassed; // callers wait on it for the end of a pass
    std::deque<StagedCall> stage;
    std::deque<DeletionRequest> deletionRequests;
    size_t stageValues = 0;
    size_t stageLimit = 1000000;
    // Passes taken and ended: a caller that staged something before a take waits for its end.
    uint64_t passesTaken = 0;
    uint64_t passesDone = 0;
    // The writer's last stores were refused for lack of space: the staged calls wait for room.
    bool refusedForSpace = false;
    OperationResult storeRefusal;
    bool retryNow = false;
    bool writerStop = false;
    bool writerRunning = false;
    size_t droppedStageCalls = 0;
    size_t droppedStageValues = 0;
    std::chrono::steady_clock::time_point lastDropReport{};
    std::thread writerThread;
    std::atomic<uint64_t> commitsByWriter{0};

    static std::weak_ptr<LocalbufferManager> instance;
    static std::mutex instanceMutex;
};

// Makes the buffer of each pass of the program in place of LocalbufferManager::Create while a
// maker is registered (tests register stand-ins here).
using LocalBufferFactory = PluggableFactory<LocalbufferManager>;

} // namespace TEV::kzl
