// Life cycle of the buffer: the single instance, opening the LMDB environment, settings changed at
// run time, start-up statistics and the periodic folder-size check.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "buffer/BufferStage.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

namespace TEV::kzl {

using TEV::OpcUa::DateTime;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using namespace std::chrono_literals;

// Held weakly, so that the instance lives only as long as its users hold it and its destructor can
// close the environment.
std::weak_ptr<LocalbufferManager> LocalbufferManager::instance;
std::mutex LocalbufferManager::instanceMutex;

namespace {

std::mutex instanceIdMutex;
// Read by Init under instanceIdMutex; while it is empty, the placeholder in the folder name stays
// as it is.
std::function<std::string()> instanceIdSource;

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again. `from` must not be empty, since an empty text is found at every
    // position.
    for (size_t position = text.find(from); position != std::string::npos;
         position = text.find(from, position + to.size())) {
        text.replace(position, from.size(), to);
    }
    return text;
}

// The shift drops what is below 1 KiB and keeps the number small before it becomes a double;
// 1073741824 bytes give 1.0.
double bytesToGb(uint64_t bytes) { return static_cast<double>(bytes >> 10) / 1024.0 / 1024.0; }

} // namespace

LocalbufferManager::LocalbufferManager() { stats.init(); }

LocalbufferManager::~LocalbufferManager()
{
    shutdownFlag = true;
    const auto start = std::chrono::steady_clock::now();
    // One second more than the timer's period: an interval of 10 seconds allows 11000 ms for the
    // removal before the shutdown goes on without it.
    const auto limit = std::chrono::milliseconds((static_cast<int64_t>(settings.folderSizeUpdateInterval) + 1) * 1000);
    while (timerId != 0 && std::chrono::steady_clock::now() - start < limit) {
        auto timer = TEV::OpcUa::Utils::getTimer();
        if (!timer) {
            // Without the SDK's timer there is nothing to remove the entry from, so waiting longer
            // would not help.
            break;
        }
        if (timer->remove(timerId)) {
            timerId = 0;
        } else {
            detail::appLogger()->warn("Local Storage: failed to cancel timer. ");
            std::this_thread::sleep_for(1ms);
        }
    }
    detail::appLogger()->info("Local Storage timer was canceled in {} ms", detail::millisecondsSince(start));
    // What is staged is stored, and what is delivered deleted, before the environment closes.
    stopWriter();
    // Delivered records not deleted yet would be sent again at the next start.
    retryPendingDeletions(true);
    // Comes last because storing the staged values and deleting the delivered ones both need the
    // open environment.
    closeEnvironment();
}

std::shared_ptr<LocalbufferManager> LocalbufferManager::Create()
{
    auto manager = std::make_shared<LocalbufferManager>();
    std::lock_guard<std::mutex> lock(instanceMutex);
    // Replaces the registered instance. Holders of an earlier one keep it, while GetInstance hands
    // out the new one from here on.
    instance = manager;
    return manager;
}

std::shared_ptr<LocalbufferManager> LocalbufferManager::GetInstance()
{
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        // The lock on instanceMutex ends with this block, before Create takes the same mutex. It
        // is not recursive, so calling Create inside the block would deadlock.
        if (auto manager = instance.lock()) {
            return manager;
        }
    }
    return Create();
}

void LocalbufferManager::setInstanceIdSource(std::function<std::string()> source)
{
    // Init calls the source while it holds this mutex, so a source must not call
    // setInstanceIdSource itself.
    std::lock_guard<std::mutex> lock(instanceIdMutex);
    instanceIdSource = std::move(source);
}

uint64_t LocalbufferManager::toBytesFromGb(double sizeInGb)
{
    const double megabytes = sizeInGb * 1024.0;
    // Written as a negated comparison so that NaN ends here too, together with zero and negative
    // sizes.
    if (!(megabytes > 0.0)) {
        return 0;
    }
    if (megabytes >= 17592186044416.0) { // 2^44 MiB would overflow 64 bits of bytes
        // The largest whole number of MiB that 64 bits of bytes can hold.
        return ~uint64_t(0) & ~uint64_t(0xFFFFF);
    }
    return static_cast<uint64_t>(megabytes) * 1048576ull;
}

std::string LocalbufferManager::getErrorString(int code) const
{
    const char* text = mdb_strerror(code);
    if (text == nullptr || *text == '\0') {
        return fmt::format("Unknown error with code = {}.", code);
    }
    return text;
}

void LocalbufferManager::closeEnvironment()
{
    // The check lets this be called again or before anything was opened, as Init and the
    // destructor do. Every transaction and cursor must have ended before, because closing the
    // environment unmaps the memory they point into.
    if (lmdbEnv != nullptr) {
        mdb_dbi_close(lmdbEnv, lmdbDbi);
        mdb_env_close(lmdbEnv);
        lmdbEnv = nullptr;
        lmdbDbi = 0;
    }
}

// One attempt at opening the environment and its main database.
OperationResult LocalbufferManager::openEnvironment()
{
    OperationResult result;
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != MDB_SUCCESS) {
        std::cout << "Local Storage: failed to create MDB environment!" << std::endl;
        return OperationResult(StatusCode::BadUnexpectedError,
                               fmt::format("Failed to open local storage at [{}], error: [{}]", pathToDatabaseFolder,
                                           "failed to create MDB environment"));
    }
    // A failure of this option or of the map size is only printed; the opening goes on with LMDB's
    // own value.
    if (mdb_env_set_maxreaders(env, 126) != MDB_SUCCESS) {
        std::cout << "Local Storage: failed to set 'max readers' option!" << std::endl;
    }
    if (mdb_env_set_mapsize(env, dbSize) != MDB_SUCCESS) {
        std::cout << "Local Storage: failed to set 'map size' option!" << std::endl;
    }
    unsigned int flags = 0;
    // The fixed map is dropped when the writable map is chosen as well, so the two flags are not
    // passed together.
    if (settings.mdbFixedMap && !settings.mdbWriteMap)
        flags |= MDB_FIXEDMAP;
    if (settings.mdbNoLock)
        flags |= MDB_NOLOCK;
    if (settings.mdbNoMemInit)
        flags |= MDB_NOMEMINIT;
    if (settings.mdbNoMetaSync)
        flags |= MDB_NOMETASYNC;
    if (settings.mdbNoSync)
        flags |= MDB_NOSYNC;
    if (settings.mdbNoTls)
        flags |= MDB_NOTLS;
    if (settings.mdbWriteMap) {
        flags |= MDB_WRITEMAP;
        // MDB_MAPASYNC has an effect only together with MDB_WRITEMAP, so it is looked at only
        // inside this branch.
        if (settings.mdbMapAsync)
            flags |= MDB_MAPASYNC;
    }
    if (settings.mdbNoReadAhead)
        flags |= MDB_NORDAHEAD;

    const int openCode = mdb_env_open(env, pathToDatabaseFolder.c_str(), flags, 0664);
    if (openCode != MDB_SUCCESS) {
        // LMDB requires the handle to be closed even when opening it failed. Each failing path
        // after the creation does so, which lets Init simply try again.
        mdb_env_close(env);
        return OperationResult(StatusCode::BadUnexpectedError,
                               fmt::format("Failed to open local storage at [{}], error: [{}]", pathToDatabaseFolder,
                                           getErrorString(openCode)));
    }
    MDB_envinfo info;
    if (mdb_env_info(env, &info) == MDB_SUCCESS) {
        // An existing file can hold a larger map than the one asked for, so the real size is read
        // back. From here on dbSize and the setting describe the map as it is.
        dbSize = info.me_mapsize;
        settings.dbSize = bytesToGb(dbSize);
    }

    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    // The chain stops at the first failure, and txn is set only if the transaction began, which is
    // what the abort below relies on. The comparator has to be in place before any record is read
    // or written: keys searched in another order than they were stored in would not be found. The
    // null name selects the main database, which needs no limit of named databases to be set.
    if (mdb_txn_begin(env, nullptr, 0, &txn) != MDB_SUCCESS || mdb_dbi_open(txn, nullptr, 0, &dbi) != MDB_SUCCESS ||
        mdb_set_compare(txn, dbi, lmdbComparator) != MDB_SUCCESS) {
        if (txn != nullptr) {
            mdb_txn_abort(txn);
        }
        std::cout << "Local Storage: failed to open database at " << pathToDatabaseFolder << std::endl;
        detail::appLogger()->critical("Local Storage: failed to open database at {}", pathToDatabaseFolder);
        mdb_env_close(env);
        return OperationResult(StatusCode::BadUnexpectedError);
    }
    std::cout << "Local Storage database successfully opened at " << pathToDatabaseFolder << std::endl;
    detail::appLogger()->info("Local Storage database successfully opened at {}", pathToDatabaseFolder);
    detail::appLogger()->flush();
    if (mdb_txn_commit(txn) != MDB_SUCCESS) {
        std::cout << "Local Storage: failed to commit the transaction that opens the database." << std::endl;
        detail::appLogger()->critical("Local Storage: failed to commit the transaction that opens the database.");
    }
    lmdbEnv = env;
    lmdbDbi = dbi;
    // Read positions and the last stored key of an earlier opening do not apply to the new
    // environment and are dropped before it is used.
    forgetReadPositions();
    lastStoredKey.reset();
    if (mdb_env_stat(lmdbEnv, &lmdbMst) != MDB_SUCCESS) {
        std::cout << "Local Storage: failed to get statistical data of the database." << std::endl;
        detail::appLogger()->critical("Local Storage: failed to get statistical data of the database.");
    }
    return result;
}

// Opens the buffer, or closes it and opens it again with new settings. The steps run from stopping
// the writer over closing, opening and counting to starting the writer and the timer. If the
// opening fails, the function returns before the last three, and lmdbEnv stays null.
OperationResult LocalbufferManager::Init(const LocalBufferSettings& newSettings)
{
    // The writer of an earlier opening ends first: it needs the read stage for its last pass.
    stopWriter();
    {
        std::lock_guard<std::mutex> lock(stageMutex);
        // A configured 0 is raised to 1, so the limit of the memory stage is at least one value.
        stageLimit = std::max<size_t>(newSettings.memoryQueueValues, 1);
    }
    // Held to the end of the function, so that other users of the read stage wait until the buffer
    // is open. Where mutexes are nested, the order is readMutex, writeMutex, statsMutex; another
    // order elsewhere could deadlock.
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    std::string instanceId = "[InstanceId]";
    {
        std::lock_guard<std::mutex> lock(instanceIdMutex);
        if (instanceIdSource) {
            instanceId = instanceIdSource();
        }
    }
    // Has to come before the new opening, since LMDB does not allow one process to have the same
    // environment open twice at a time.
    closeEnvironment();
    settings = newSettings;
    // With the id "7", the folder "data/[InstanceId]/buffer" becomes "data/7/buffer".
    pathToDatabaseFolder = replaceAll(settings.folderName, "[InstanceId]", instanceId);
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.dataBaseFolderName = pathToDatabaseFolder;
    }

    std::error_code error;
    // The overloads with an error code do not throw. A folder that could not be created shows up
    // as the failure of the opening further down.
    if (!std::filesystem::exists(pathToDatabaseFolder, error)) {
        if (std::filesystem::create_directories(pathToDatabaseFolder, error)) {
            detail::appLogger()->info("Local Storage: created folder for database [{}].", pathToDatabaseFolder);
        }
    }

    // Claims on the stages left from an earlier opening are cleared, each under the mutex that
    // guards its flag.
    readInProgress = false;
    {
        std::lock_guard<std::recursive_mutex> writeLock(writeMutex);
        writeInProgress = false;
    }
    OperationResult result;
    dbSize = toBytesFromGb(settings.dbSize);
    // The map never grows beyond its maximum: an initial size above it opens the map at the maximum.
    const uint64_t mostBytes = toBytesFromGb(settings.dbMaxSize);
    // A maximum that converts to 0 sets no limit here. With an initial size of 4 GB and a maximum
    // of 2 GB the map is opened at 2 GB.
    if (mostBytes != 0 && dbSize > mostBytes) {
        const std::string line =
            fmt::format("Local Storage: the initial map size \"dbSize\" {} GB ({} bytes) is above the maximum "
                        "\"dbMaxSize\" {} GB ({} bytes); the map is opened at the maximum.",
                        settings.dbSize, dbSize, settings.dbMaxSize, mostBytes);
        detail::appLogger()->warn(line);
        detail::consoleLogger()->warn(line);
        dbSize = mostBytes;
    }
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.reset();
        stats.dbMapSize = dbSize;
    }

    // Up to five attempts directly after one another; each starts with a fresh handle, because a
    // failed one has closed its own.
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = openEnvironment();
        if (result.isGood()) {
            break;
        }
    }
    if (!result.isGood()) {
        return result;
    }

    // dbSize now holds the size read back from the environment, so this can be true even though
    // the size asked for was cut to the maximum above.
    if (mostBytes != 0 && dbSize > mostBytes) {
        const std::string line =
            fmt::format("Local Storage: the file at [{}] holds a map of {} bytes, above the maximum \"dbMaxSize\" {} "
                        "GB ({} bytes); the map keeps its size and does not grow.",
                        pathToDatabaseFolder, dbSize, settings.dbMaxSize, mostBytes);
        detail::appLogger()->warn(line);
        detail::consoleLogger()->warn(line);
    }
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.dbMapSize = dbSize;
    }

    int dead = 0;
    // Frees the reader slots of processes that ended without giving them back. Such a slot would
    // keep LMDB from reusing the pages its reader could still see, and the file would grow.
    const int checkCode = mdb_reader_check(lmdbEnv, &dead);
    if (checkCode != MDB_SUCCESS) {
        detail::consoleLogger()->critical("Local Storage: failed to check file locks at start, error: {}.",
                                          getErrorString(checkCode));
        detail::appLogger()->critical("Local Storage: failed to check file locks at start, error: {}.",
                                      getErrorString(checkCode));
    } else {
        detail::consoleLogger()->critical("Local Storage: check file locks succeeded, freed {} lock slots.", dead);
        detail::appLogger()->critical("Local Storage: check file locks succeeded, freed {} lock slots.", dead);
    }

    const auto statsStart = std::chrono::steady_clock::now();
    const auto statsResult = updateDbStats(settings.scanAtStart);
    if (!statsResult.isGood()) {
        detail::appLogger()->critical(
            "Local Storage: failed to get number of records in the database at start-up, error: {}",
            statsResult.toString());
    }
    int64_t atStart = 0;
    {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        // Taken after updateDbStats, which has just filled numberOfRecords; stats.reset() had set
        // both to zero.
        stats.totalAtStart = stats.numberOfRecords;
        atStart = stats.totalAtStart;
    }
    const auto took = detail::millisecondsSince(statsStart);
    detail::consoleLogger()->info(
        "Local Storage at [{}] has {} records at start, it took {} milliseconds to update statistics.",
        settings.folderName, atStart, took);
    detail::appLogger()->info(
        "Local Storage at [{}] has {} records at start, it took {} milliseconds to update statistics.",
        settings.folderName, atStart, took);
    detail::appLogger()->flush();
    resetThreadCodec();
    // Cleared before the writer and the timer start, since the timer's callback removes its own
    // entry when it finds the flag set.
    shutdownFlag = false;
    startWriter();

    // A repeated Init finds timerId set and leaves the running timer with the period it has. The
    // interval is in seconds: 30 gives a period of 30000 ms.
    if (auto timer = TEV::OpcUa::Utils::getTimer(); timer && timerId == 0) {
        const uint64_t period = static_cast<uint64_t>(settings.folderSizeUpdateInterval) * 1000;
        // The callback holds only weak pointers: a shared one would keep the manager alive for as
        // long as the timer runs, and its destructor would not be reached. weak_from_this needs a
        // manager owned by a shared_ptr, as Create makes it; otherwise the callback finds nothing
        // and returns.
        std::weak_ptr<LocalbufferManager> weakManager = weak_from_this();
        std::weak_ptr<TEV::OpcUa::Timer> weakTimer = timer;
        timerId = timer->add(
            period,
            [weakManager, weakTimer](uint32_t id) {
                auto manager = weakManager.lock();
                if (!manager) {
                    return;
                }
                manager->folderSizeTick(id);
                if (manager->shutdownFlag) {
                    if (auto liveTimer = weakTimer.lock(); liveTimer && liveTimer->remove(id)) {
                        // Tells the destructor that no timer is left to remove, so that it does
                        // not wait for one.
                        manager->timerId = 0;
                    }
                }
            },
            period);
    }
    return result;
}

OperationResult LocalbufferManager::OnConfigChanged(const LocalBufferSettings& newSettings)
{
    // Both stages, in the usual order, so that no transaction of the process is open while the
    // map may change size and no store, completion or cancellation runs meanwhile.
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    // The caller must not hold readMutex itself: the wait gives back only one level of the
    // recursive mutex, and the holder of the stage could not get in to release it. After 60
    // seconds without the claim the other settings are still taken over, but the map is not
    // resized.
    const bool readClaimed = readConditionVariable.wait_for(readLock, 60000ms, [this] { return !readInProgress; });
    if (readClaimed) {
        readInProgress = true;
    }
    {
        std::unique_lock<std::recursive_mutex> writeLock(writeMutex);
        const LocalBufferSettings previous = settings;
        settings = newSettings;
        // The folder, the LMDB flags and the timer period take effect only when the buffer is
        // opened, so the values in use are kept. The map size is kept as well until it has been
        // dealt with below.
        settings.folderName = previous.folderName;
        settings.dbSize = previous.dbSize;
        settings.folderSizeUpdateInterval = previous.folderSizeUpdateInterval;
        settings.mdbFixedMap = previous.mdbFixedMap;
        settings.mdbWriteMap = previous.mdbWriteMap;
        settings.mdbNoSync = previous.mdbNoSync;
        settings.mdbNoMetaSync = previous.mdbNoMetaSync;
        settings.mdbMapAsync = previous.mdbMapAsync;
        settings.mdbNoTls = previous.mdbNoTls;
        settings.mdbNoLock = previous.mdbNoLock;
        settings.mdbNoMemInit = previous.mdbNoMemInit;
        settings.mdbNoReadAhead = previous.mdbNoReadAhead;

        const double newSize = newSettings.dbSize;
        if (!(newSize == previous.dbSize)) {
            // Only a larger size reaches the map; a smaller one leaves it as it is.
            if (newSize > previous.dbSize && lmdbEnv != nullptr) {
                const uint64_t newBytes = toBytesFromGb(newSize);
                if (!readClaimed) {
                    detail::appLogger()->critical(
                        "Local Storage: database size not changed to {} Gb: the buffer stayed busy for 60 seconds.",
                        newSize);
                } else if (newBytes > dbSize) {
                    // Reached only if the size in bytes really grows. Going from 1.0 to 1.0001 GB
                    // rounds down to the same 1024 MiB and changes nothing.
                    int code = 0;
                    if (!setMapSize(newBytes, code)) {
                        detail::appLogger()->critical(
                            "Local Storage: failed to set database size to {} Gb, error {}: [{}].", newSize, code,
                            getErrorString(code));
                        detail::consoleLogger()->critical(
                            "Local Storage: failed to set database size to {} Gb, error {}: [{}].", newSize, code,
                            getErrorString(code));
                    } else {
                        {
                            std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
                            stats.dbMapSize = dbSize;
                        }
                        detail::appLogger()->critical("Local Storage: database size set to {} Gb.", newSize);
                        detail::consoleLogger()->critical("Local Storage: database size set to {} Gb.", newSize);
                    }
                }
            }
            settings.dbSize = newSize;
        }
    }
    // Only a claim made here is given back; after a time-out the flag belongs to another caller.
    if (readClaimed) {
        readInProgress = false;
    }
    // Unlocked before the notifications, so that a woken thread can take the mutex at once. Both
    // conditions are notified because callers of either stage may have been waiting.
    readLock.unlock();
    readConditionVariable.notify_all();
    writeConditionVariable.notify_all();
    return OperationResult();
}

// Sets the map size; dbSize follows on success. Needs every transaction of the process closed.
bool LocalbufferManager::setMapSize(uint64_t newSize, int& code)
{
    code = mdb_env_set_mapsize(lmdbEnv, newSize);
    if (code != MDB_SUCCESS) {
        return false;
    }
    MDB_envinfo info;
    // LMDB may adjust the size it was given, so the real one is read back; the requested size
    // serves only if that fails.
    dbSize = mdb_env_info(lmdbEnv, &info) == MDB_SUCCESS ? info.me_mapsize : newSize;
    return true;
}

OperationResult LocalbufferManager::fullAtMaximumSize() const
{
    return OperationResult(
        StatusCode::BadOutOfMemory,
        fmt::format("Local Storage: the database is full, reached maximum size {} Gb and cannot be expanded.",
                    settings.dbMaxSize));
}

// Grows the map by the configured step, up to the maximum size. Needs every transaction of the
// process closed, as setMapSize does.
OperationResult LocalbufferManager::growMap()
{
    const uint64_t candidate = expandedSize();
    // A step beyond the maximum is refused whole and not cut to what is left: at 9 GB with a step
    // of 2 GB and a maximum of 10 GB, the map stays at 9 GB.
    if (candidate > toBytesFromGb(settings.dbMaxSize)) {
        return fullAtMaximumSize();
    }
    int expandCode = 0;
    if (!setMapSize(candidate, expandCode)) {
        OperationResult failure(
            StatusCode::BadUnexpectedError,
            fmt::format("Local Storage: failed to auto-expand database to new size {}, error {} [{}]", candidate,
                        expandCode, getErrorString(expandCode)));
        detail::appLogger()->critical(failure.toString());
        detail::consoleLogger()->critical(failure.toString());
        return failure;
    }
    // OnConfigChanged compares a new size with this setting. After growing from 1 to 2 GB, a
    // configured 1.5 GB is therefore no growth and leaves the map alone.
    settings.dbSize = static_cast<double>(dbSize >> 10) / 1024.0 / 1024.0;
    detail::appLogger()->critical("Local Storage: database expanded to new size {}", dbSize);
    detail::consoleLogger()->critical("Local Storage: database expanded to new size {}", dbSize);
    return OperationResult();
}

uint64_t LocalbufferManager::expandedSize() const
{
    // Mode 1 grows by a percentage: 10 percent of 1073741824 bytes gives 1181116006. Any other
    // mode adds the fixed step, so 1 GB with a step of 0.5 GB becomes 1.5 GB.
    if (settings.dbExpandMode == 1) {
        return dbSize + static_cast<uint64_t>(static_cast<double>(settings.dbExpandPercent) *
                                              (static_cast<double>(dbSize) / 100.0));
    }
    return dbSize + toBytesFromGb(settings.dbExpandSize);
}

// Reads page use, record count and the oldest and newest key in one transaction, then publishes
// them together. After an error the result is bad, but the figures gathered so far are still
// published. With `scan` every key is visited, so the time grows with the number of records.
OperationResult LocalbufferManager::updateDbStats(bool scan)
{
    OperationResult result;
    DbId oldest;
    DbId newest;
    uint64_t usedSize = 0;
    int64_t count = 0;
    uint64_t mapSize = 0;
    int lastError = MDB_SUCCESS;
    // Hands the code back so that a call can be wrapped inside a condition. MDB_NOTFOUND is not
    // remembered, since it only marks the end of the data.
    auto noteError = [&lastError](int code) {
        if (code != MDB_SUCCESS && code != MDB_NOTFOUND) {
            lastError = code;
        }
        return code;
    };

    if (lmdbEnv == nullptr) {
        return OperationResult(StatusCode::BadInternalError, "Local Storage is not initialized.");
    }
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    // Flags of 0 make this a write transaction, although nothing is written. LMDB allows one at a
    // time, so the call waits for another writer to finish, and a thread that already has one open
    // must not come here.
    if (noteError(mdb_txn_begin(lmdbEnv, nullptr, 0, &txn)) == MDB_SUCCESS) {
        noteError(mdb_set_compare(txn, lmdbDbi, lmdbComparator));
        MDB_stat stat;
        if (noteError(mdb_stat(txn, lmdbDbi, &stat)) == MDB_SUCCESS) {
            // Counts the pages of this database's tree, not the free pages of the file: 2 branch
            // and 100 leaf pages of 4096 bytes give 417792.
            usedSize = static_cast<uint64_t>(stat.ms_psize) *
                       (stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages);
            count = static_cast<int64_t>(stat.ms_entries);
        }
        if (count == 0) {
            // Both keys stay zero for an empty buffer, which the status text shows as null with
            // the range "n/a".
            oldest.reset();
        } else if (noteError(mdb_cursor_open(txn, lmdbDbi, &cursor)) == MDB_SUCCESS) {
            MDB_val key;
            MDB_val value;
            int64_t valid = 0;
            int64_t invalid = 0;
            int64_t visited = 0;
            const int firstCode = noteError(mdb_cursor_get(cursor, &key, &value, MDB_FIRST));
            if (firstCode != MDB_SUCCESS) {
                detail::consoleLogger()->error(
                    "Local Storage: failed to read the first record in the local storage, error: [{}].",
                    getErrorString(firstCode));
                detail::appLogger()->error(
                    "Local Storage: failed to read the first record in the local storage, error: [{}].",
                    getErrorString(firstCode));
            } else {
                oldest = fromLmdbKeyToId(key);
                ++visited;
                (oldest.isValid() ? valid : invalid)++;
                // A timestamp that cannot be turned into text costs only this log line; the
                // statistics go on.
                try {
                    DateTime first;
                    first.fromMillisecondsSinceUnixEpoch(static_cast<int64_t>(oldest.timestamp));
                    const auto local = first.toString(true, true);
                    const auto utc = first.toString(false, true);
                    if (scan) {
                        // On the console at the start only; the statistics timer asks every few seconds.
                        std::cout << "Local Storage : the first record timestamp is [" << local << "] (local time) / ["
                                  << utc << "] (UTC time)." << std::endl;
                    }
                    detail::appLogger()->info(
                        "Local Storage: the first record timestamp is [{}] (local time) / [{}] (UTC time).", local,
                        utc);
                } catch (const std::runtime_error& error) {
                    detail::consoleLogger()->error("Local Storage: failed to log first record timestamp, error: [{}].",
                                                   error.what());
                }
                if (scan) {
                    // Starts at the first key, so that a buffer with a single record has the same
                    // oldest and newest key.
                    DbId last = oldest;
                    while (true) {
                        const int code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
                        // The regular end of the walk. Another code is remembered by noteError and
                        // ends the walk early, with the counts reached so far.
                        if (code == MDB_NOTFOUND) {
                            break;
                        }
                        if (noteError(code) != MDB_SUCCESS) {
                            detail::consoleLogger()->error("Local Storage, scanning at start: failed to read next "
                                                           "record in the local storage, error: [{}].",
                                                           getErrorString(code));
                            detail::appLogger()->error("Local Storage, scanning at start: failed to read next record "
                                                       "in the local storage, error: [{}].",
                                                       getErrorString(code));
                            break;
                        }
                        last = fromLmdbKeyToId(key);
                        ++visited;
                        (last.isValid() ? valid : invalid)++;
                    }
                    const auto line =
                        fmt::format("Local Storage, scan at start: number of records in the local storage {} returned "
                                    "by get statistics call, {} actual, of them {} valid and {} invalid.",
                                    count, visited, valid, invalid);
                    detail::consoleLogger()->info(line);
                    detail::appLogger()->info(line);
                    // The scan replaces LMDB's figure by the valid keys alone: 1000 entries with 3
                    // invalid ones give 997. Without a scan the invalid ones remain in the count.
                    count = valid;
                    newest = last;
                } else {
                    const int lastCode = noteError(mdb_cursor_get(cursor, &key, &value, MDB_LAST));
                    if (lastCode == MDB_SUCCESS) {
                        newest = fromLmdbKeyToId(key);
                    } else {
                        detail::consoleLogger()->error("Local Storage, scanning at start: failed to read last record "
                                                       "in the local storage, error: [{}].",
                                                       getErrorString(lastCode));
                        detail::appLogger()->error("Local Storage, scanning at start: failed to read last record in "
                                                   "the local storage, error: [{}].",
                                                   getErrorString(lastCode));
                    }
                }
            }
        }
    }
    if (lastError != MDB_SUCCESS) {
        result = OperationResult(StatusCode::BadUnexpectedError,
                                 fmt::format("Local Storage: Failed to update database statistics, error: [{}].",
                                             getErrorString(lastError)));
    }
    // The order matters: ending a write transaction also frees its cursors, so closing the cursor
    // afterwards would touch freed memory.
    if (cursor != nullptr) {
        mdb_cursor_close(cursor);
    }
    if (txn != nullptr) {
        mdb_txn_abort(txn);
    }
    MDB_envinfo info;
    if (mdb_env_info(lmdbEnv, &info) == MDB_SUCCESS) {
        mapSize = info.me_mapsize;
    }
    // Taken only now, so that readers of the figures do not wait while the records are read.
    std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
    stats.headRecordId = oldest;
    stats.trailRecordId = newest;
    stats.usedSpaceSize = usedSize;
    stats.numberOfRecords = count;
    stats.dbMapSize = mapSize;
    return result;
}

LocalStorageStats LocalbufferManager::getStats(bool waitForWriter)
{
    if (!waitForWriter) {
        // The figures alone, without the read stage, which the writer holds across its commits:
        // collection and the status never wait for the disk.
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        return stats;
    }
    // Gives the memory stage up to two seconds to empty, so that the figures include what was
    // handed over just before. It runs before readMutex is taken, since the writer needs the read
    // stage to commit.
    waitForStaged(2000ms);
    // Both figures under the read stage's mutex, in the usual order: a batch handed out, completed
    // or released changes them together under it. While another caller holds the read stage they
    // may differ by design (a completion releases its records before it counts them).
    std::lock_guard<std::recursive_mutex> readLock(readMutex);
    const size_t inProgress = recordsInProgress.size();
    std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
    // A difference is only logged; the figures are returned as they stand. The copy is made while
    // statsMutex is still held.
    if (!readInProgress && stats.totalProgress != static_cast<int64_t>(inProgress)) {
        detail::appLogger()->warn(
            "Local Storage: incorrect statistics: in progress records list has {} records vs. stats {}", inProgress,
            stats.totalProgress);
    }
    return stats;
}

int64_t LocalbufferManager::waitingRecords()
{
    // The figures alone, without the read stage: a worker asks before every batch and must not
    // queue behind a store for it.
    // The values in the memory stage are part of it: they are committed within a pass.
    std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
    // With 100 records on the disk, 20 values in memory and 30 records handed out, 90 are waiting.
    // The lower bound of 0 keeps a momentary mismatch of the counters from giving a negative
    // number.
    return std::max<int64_t>(stats.numberOfRecords + stats.waitingInMemory - stats.totalProgress, 0);
}

void LocalbufferManager::setShutdownFlag(bool value)
{
    {
        // Changing the flag under writeMutex keeps a thread from checking it, missing the change
        // and then sleeping through the notification. Both mutexes are free again when the waiting
        // threads are woken.
        std::lock_guard<std::recursive_mutex> writeLock(writeMutex);
        shutdownFlag = value;
    }
    {
        // A batch read checks the flag with readMutex held and then waits; passing through the
        // mutex here makes sure it is either before its check or already waiting.
        std::lock_guard<std::recursive_mutex> readLock(readMutex);
    }
    writeConditionVariable.notify_all();
    readConditionVariable.notify_all();
}

// Changes no state itself: the threads waiting on this condition wake up and check again what they
// wait for.
void LocalbufferManager::notifyOnCancel() { writeConditionVariable.notify_all(); }

} // namespace TEV::kzl
