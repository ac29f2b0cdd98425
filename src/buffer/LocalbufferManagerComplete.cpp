// Completion and cancellation of handed-out records. Keys leave the in-progress set only after
// their deletion was committed (completion) or when they are released (cancellation), so a record
// is never handed out twice at once and never lost before a back end confirmed it.
#include "buffer/LocalbufferManager.h"

#include "core/Loggers.h"
#include "buffer/BufferStage.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace TEV::kzl {

using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;
using namespace std::chrono_literals;

namespace {

// The pause before a failed deletion is tried again doubles up to this.
constexpr std::chrono::seconds longestDeletionPause{60};

} // namespace

OperationResult LocalbufferManager::CompleteReadBatch(const UnitsPtr& units)
{
    if (!units || units->empty()) {
        return OperationResult();
    }
    if (lmdbEnv == nullptr) {
        return OperationResult(StatusCode::BadUnexpectedError, "Local Storage: the buffer is not open.");
    }
    std::vector<DbId> keys;
    std::vector<uint32_t> handles;
    keys.reserve(units->size());
    handles.reserve(units->size());
    for (const auto& unit : *units) {
        keys.push_back(unit.id);
        handles.push_back(unit.data.clientHandle);
    }
    return deleteThroughWriter(std::move(keys), std::move(handles), 60000ms,
                               "Local Storage, CompleteReadBatch: failed to acquire read lock.");
}

OperationResult LocalbufferManager::CompleteReadBatch(const std::vector<DbId>& units)
{
    if (units.empty()) {
        return OperationResult();
    }
    if (lmdbEnv == nullptr) {
        return OperationResult(StatusCode::BadUnexpectedError, "Local Storage: the buffer is not open.");
    }
    return deleteThroughWriter(units, std::vector<uint32_t>(units.size(), 0), 5000ms,
                               "Local Storage, CompleteReadBatch: detected timeout.");
}

OperationResult LocalbufferManager::CompleteReadBatch(const DbId& id)
{
    if (lmdbEnv == nullptr) {
        return OperationResult(StatusCode::BadUnexpectedError, "Local Storage: the buffer is not open.");
    }
    return deleteThroughWriter({id}, {0}, 5000ms, "Local Storage, CompleteReadBatch: failed to acquire read lock.");
}

// The common road of the completions: the keys are deleted in steps, each with both stages claimed
// behind the store calls that wait, in transactions that fit the room left; each step drops the
// keys whose deletion was committed from the in-progress set and counts them before it gives the
// stages up, so that the figures and the set agree whenever the read stage is free. Keys whose
// deletion failed stay in progress as pending deletions and are tried again later: the back end
// has stored them, so they are neither handed out again nor reported as a failed delivery. After
// the caller's keys, the pending deletions whose pause is over go the same way.
OperationResult LocalbufferManager::completeKeys(const std::vector<DbId>& keys, const std::vector<uint32_t>& handles,
                                                 std::chrono::milliseconds readLimit, const char* readTimeoutText)
{
    OperationResult result;
    OperationResult deleteFailure;
    std::vector<DbId> retryKeys;
    std::vector<uint32_t> retryHandles;
    size_t ownDone = 0;
    size_t retryDone = 0;
    size_t deletedInAll = 0;
    bool retryChosen = false;
    bool firstStep = true;
    // The pending deletions go after a deletion that worked, once their pause is over. Needs the
    // read stage.
    auto chooseRetry = [&] {
        if (retryChosen || ownDone < keys.size()) {
            return;
        }
        retryChosen = true;
        if (deleteFailure.isGood() && !pendingDeletions.empty() &&
            std::chrono::steady_clock::now() >= nextDeletionAttempt) {
            retryKeys.swap(pendingDeletions);
            retryHandles.assign(retryKeys.size(), 0);
        }
    };
    const auto deleteStart = std::chrono::steady_clock::now();
    std::unique_lock<std::recursive_mutex> readLock(readMutex, std::defer_lock);
    while (true) {
        const auto readStart = std::chrono::steady_clock::now();
        readLock.lock();
        if (!detail::claimStageBehindStores(readLock, readConditionVariable, readInProgress, readLimit,
                                            storesWaiting)) {
            if (firstStep && readTimeoutText == nullptr) {
                return OperationResult(StatusCode::BadTimeout);
            }
            result = OperationResult(StatusCode::BadTimeout,
                                     readTimeoutText != nullptr
                                         ? readTimeoutText
                                         : "Local Storage, CompleteReadBatch: failed to acquire read lock.");
            detail::appLogger()->critical(result.text.text);
            break;
        }
        detail::appLogger()->trace("Local Storage, CompleteReadBatch: claimed read lock in {} ms.",
                                   detail::millisecondsSince(readStart));
        firstStep = false;
        chooseRetry();
        const bool ownStep = ownDone < keys.size();
        if (!ownStep && retryDone >= retryKeys.size()) {
            readInProgress = false;
            break;
        }
        const size_t from = ownStep ? ownDone : retryDone;
        const size_t stepSize =
            std::min((ownStep ? keys.size() : retryKeys.size()) - from, detail::drainStepRecordsAtMost);
        const std::span<const DbId> stepKeys =
            std::span<const DbId>(ownStep ? keys : retryKeys).subspan(from, stepSize);
        const std::span<const uint32_t> stepHandles =
            std::span<const uint32_t>(ownStep ? handles : retryHandles).subspan(from, stepSize);
        DeleteOutcome outcome;
        OperationResult failure;
        {
            const auto writeStart = std::chrono::steady_clock::now();
            std::unique_lock<std::recursive_mutex> writeLock(writeMutex);
            const bool writeClaimed = detail::claimStage(writeLock, writeConditionVariable, writeInProgress, 60000ms);
            detail::appLogger()->trace("Local Storage, CompleteReadBatch: claimed write lock in {} ms.",
                                       detail::millisecondsSince(writeStart));
            if (!writeClaimed) {
                // Not deleted for want of the write stage: the keys wait with the other pending ones.
                result = OperationResult(StatusCode::BadTimeout,
                                         "Local Storage: the write lock could not be taken in time.");
                detail::appLogger()->critical(result.text.text);
                failure = result;
            } else {
                failure = deleteRecords(stepKeys, stepHandles, "CompleteReadBatch", outcome, true, true);
                writeInProgress = false;
            }
        }
        writeConditionVariable.notify_all();
        // A step that paused for a store settles what it deleted; a failed one hands the rest of
        // its keys to the pending deletions.
        const std::span<const DbId> settledKeys = failure.isGood() ? stepKeys.first(outcome.settled) : stepKeys;
        const size_t released = settleDeletion(settledKeys, outcome);
        (ownStep ? ownDone : retryDone) += settledKeys.size();
        deletedInAll += outcome.deleted;
        if (!failure.isGood()) {
            // The keys of the later steps are not tried now: they wait with the pending ones.
            const std::vector<DbId>& all = ownStep ? keys : retryKeys;
            pendingDeletions.insert(pendingDeletions.end(), all.begin() + static_cast<std::ptrdiff_t>(from + stepSize),
                                    all.end());
            (ownStep ? ownDone : retryDone) = all.size();
            deleteFailure = failure;
            noteFailedDeletion(failure);
        } else if (!ownStep && retryDone == retryKeys.size() && pendingDeletions.empty()) {
            detail::appLogger()->info(
                "Local Storage: the {} delivered records whose deletion had failed are deleted (after {} failed "
                "attempts).",
                retryKeys.size(), failedDeletionAttempts);
            failedDeletionAttempts = 0;
        }
        deletionsPending = !pendingDeletions.empty();
        if (outcome.settled > 0) {
            updateStatsAfterDelete(outcome.deleted, released, stepKeys[outcome.settled - 1], stepKeys.front(),
                                   &outcome.newHead);
        }
        chooseRetry();
        const bool more = ownDone < keys.size() || retryDone < retryKeys.size();
        readInProgress = false;
        readLock.unlock();
        readConditionVariable.notify_all();
        if (!more) {
            break;
        }
    }
    detail::appLogger()->trace("Local Storage, CompleteReadBatch: deleted {} records in {} ms.", deletedInAll,
                               detail::millisecondsSince(deleteStart));
    if (!result.isGood()) {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.statusString = result.toString();
    } else if (!deleteFailure.isGood()) {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.statusString = deleteFailure.toString();
    }
    if (readLock.owns_lock()) {
        readLock.unlock();
    }
    readConditionVariable.notify_all();
    writeConditionVariable.notify_all();
    return result;
}

size_t LocalbufferManager::settleDeletion(std::span<const DbId> keys, const DeleteOutcome& outcome)
{
    size_t released = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i >= outcome.settled) {
            pendingDeletions.push_back(keys[i]);
            continue;
        }
        // In rescue mode a record that could not be deleted stays in progress: it is not handed
        // out again, and a later completion may still delete it.
        if (outcome.failedKeys.count(keys[i]) != 0) {
            continue;
        }
        if (recordsInProgress.erase(keys[i]) != 0) {
            ++released;
        } else {
            detail::appLogger()->critical(
                OperationResult(StatusCode::BadUnexpectedError,
                                fmt::format("Local Storage: Failed to find in-progress record {}/{}.",
                                            keys[i].timestamp, keys[i].counter))
                    .toString());
        }
    }
    return released;
}

void LocalbufferManager::noteFailedDeletion(const OperationResult& failure)
{
    ++failedDeletionAttempts;
    auto pause = std::chrono::seconds(1);
    for (uint32_t i = 1; i < failedDeletionAttempts && pause < longestDeletionPause; ++i) {
        pause *= 2;
    }
    pause = std::min(pause, longestDeletionPause);
    nextDeletionAttempt = std::chrono::steady_clock::now() + pause;
    // The first failure of a run and then at most one line a minute.
    if (failedDeletionAttempts == 1 || pause == longestDeletionPause) {
        detail::appLogger()->error("Local Storage: {} delivered records could not be deleted (attempt {}), error: {}. "
                                   "They are not handed out again; their deletion is tried again in {} s.",
                                   pendingDeletions.size(), failedDeletionAttempts, failure.toString(), pause.count());
    }
}

void LocalbufferManager::retryPendingDeletions(bool now)
{
    if (!deletionsPending || lmdbEnv == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> readLock(readMutex);
        if (now) {
            nextDeletionAttempt = {};
        } else if (std::chrono::steady_clock::now() < nextDeletionAttempt) {
            return;
        }
    }
    completeKeys({}, {}, 1000ms, nullptr);
}

OperationResult LocalbufferManager::CancelReadBatch(const UnitsPtr& units)
{
    OperationResult result;
    const size_t batchSize = units ? units->size() : 0;
    int64_t totalCanceledRecords = 0;
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    if (!detail::claimStageBehindStores(readLock, readConditionVariable, readInProgress, 60000ms, storesWaiting)) {
        result = OperationResult(StatusCode::BadTimeout);
    } else {
        {
            std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
            if (stats.numberOfRecords < static_cast<int64_t>(batchSize)) {
                result = OperationResult(StatusCode::BadUnexpectedError,
                                         fmt::format("Local Storage: Detected unexpected state: total number of "
                                                     "records {} is less than the number of records to cancel {}.",
                                                     stats.numberOfRecords, batchSize));
                detail::appLogger()->critical(result.toString());
            }
        }
        if (units) {
            forgetReadPositions();
            for (const auto& unit : *units) {
                if (recordsInProgress.erase(unit.id) != 0) {
                    ++totalCanceledRecords;
                } else {
                    detail::appLogger()->critical(
                        "Local Storage: Failed to find in-progress record for client handle {}.",
                        unit.data.clientHandle);
                }
            }
        }
        readInProgress = false;
    }
    // The figures below change before the read stage is released; waiting readers are woken now
    // and run once it is.
    readConditionVariable.notify_all();

    std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
    // The set changed whatever the result; the figures follow what was released.
    stats.totalProgress -= totalCanceledRecords;
    stats.totalCancels += totalCanceledRecords;
    if (result.isGood()) {
        if (static_cast<int64_t>(batchSize) != totalCanceledRecords) {
            detail::appLogger()->critical("Local Storage, CancelReadBatch: number of records to cancel {} does not "
                                          "match with number of actually cancelled records {}.",
                                          batchSize, totalCanceledRecords);
        }
    } else {
        stats.statusString = result.toString();
    }
    return result;
}

OperationResult LocalbufferManager::CancelReadBatch(const DbId& id)
{
    OperationResult result;
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    if (!detail::claimStage(readLock, readConditionVariable, readInProgress, 60000ms)) {
        result = OperationResult(StatusCode::BadTimeout);
    } else {
        forgetReadPositions();
        if (recordsInProgress.erase(id) == 0) {
            result = OperationResult(StatusCode::BadUnexpectedError,
                                     fmt::format("Local Storage: Failed to find in-progress record {}.", id.counter));
            detail::appLogger()->critical(result.toString());
        }
        readInProgress = false;
    }
    // The figures below change before the read stage is released; waiting readers are woken now
    // and run once it is.
    readConditionVariable.notify_all();
    if (result.isGood()) {
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.totalProgress -= 1;
        stats.totalCancels += 1;
    }
    return result;
}

OperationResult LocalbufferManager::CancelAllReads()
{
    OperationResult result;
    size_t pendingRecordsNumber = 0;
    std::unique_lock<std::recursive_mutex> readLock(readMutex);
    if (!detail::claimStage(readLock, readConditionVariable, readInProgress, 60000ms)) {
        result = OperationResult(StatusCode::BadTimeout);
    } else {
        // Records delivered already and waiting for their deletion stay out of the batches.
        pendingRecordsNumber = recordsInProgress.size() - std::min(recordsInProgress.size(), pendingDeletions.size());
        recordsInProgress.clear();
        recordsInProgress.insert(pendingDeletions.begin(), pendingDeletions.end());
        forgetReadPositions();
        readInProgress = false;
    }
    // The figures below change before the read stage is released; waiting readers are woken now
    // and run once it is.
    readConditionVariable.notify_all();
    if (result.isGood()) {
        detail::appLogger()->warn("Local Storage: {} records in progress cancelled with result {}.",
                                  pendingRecordsNumber, result.toString());
        std::lock_guard<std::recursive_mutex> statsLock(statsMutex);
        stats.totalProgress -= static_cast<int64_t>(pendingRecordsNumber);
        stats.totalCancels += static_cast<int64_t>(pendingRecordsNumber);
    } else {
        detail::appLogger()->critical("Local Storage: {} records in progress cancelled with result {}.",
                                      pendingRecordsNumber, result.toString());
    }
    return result;
}

} // namespace TEV::kzl
