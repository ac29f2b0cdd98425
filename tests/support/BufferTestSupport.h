#pragma once

#include "buffer/LocalbufferManager.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quarvo::test {

// Settings of a buffer in a test folder.
inline TEV::kzl::LocalBufferSettings bufferSettings(const TempFolder& folder, const std::string& json = "{}")
{
    TEV::kzl::LocalBufferSettings settings;
    settings.parse(json);
    settings.folderName = folder.file("localStorage");
    return settings;
}

inline std::vector<TEV::OpcUa::MonitoredItemNotification> values(size_t count, uint32_t firstHandle = 1,
                                                                 size_t textSize = 8)
{
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].clientHandle = firstHandle + static_cast<uint32_t>(i);
        // Varied text, so that long values do not shrink much when compressed.
        std::string text(textSize, ' ');
        uint32_t state = items[i].clientHandle * 2654435761u + 1;
        for (auto& c : text) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>('!' + (state >> 24) % 90);
        }
        items[i].dataValue.value = text.c_str();
    }
    return items;
}

inline std::vector<TEV::kzl::DataChangeContext> contexts(size_t count, bool updated = true)
{
    return std::vector<TEV::kzl::DataChangeContext>(count, TEV::kzl::DataChangeContext{updated, nullptr, 0, 0});
}

// Every key and value in the environment at `path`, read with LMDB itself (the buffer closed).
struct RawRecord {
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
};

inline std::vector<RawRecord> readRaw(const std::string& path)
{
    std::vector<RawRecord> records;
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    if (mdb_env_open(env, path.c_str(), MDB_NOLOCK | MDB_RDONLY, 0664) != MDB_SUCCESS) {
        mdb_env_close(env);
        return records;
    }
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_set_compare(txn, dbi, TEV::kzl::lmdbComparator);
    MDB_cursor* cursor = nullptr;
    mdb_cursor_open(txn, dbi, &cursor);
    MDB_val key;
    MDB_val value;
    for (int code = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); code == MDB_SUCCESS;
         code = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
        const auto* k = static_cast<const uint8_t*>(key.mv_data);
        const auto* v = static_cast<const uint8_t*>(value.mv_data);
        records.push_back({{k, k + key.mv_size}, {v, v + value.mv_size}});
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return records;
}

// Puts one record with the raw key bytes into the environment at `path` (the buffer closed).
inline int putRaw(const std::string& path, std::vector<uint8_t> key, std::vector<uint8_t> value)
{
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 64 << 20);
    int code = mdb_env_open(env, path.c_str(), MDB_NOLOCK, 0664);
    if (code == MDB_SUCCESS) {
        MDB_txn* txn = nullptr;
        MDB_dbi dbi = 0;
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        mdb_set_compare(txn, dbi, TEV::kzl::lmdbComparator);
        MDB_val k{key.size(), key.data()};
        MDB_val v{value.size(), value.data()};
        code = mdb_put(txn, dbi, &k, &v, 0);
        if (code == MDB_SUCCESS) {
            code = mdb_txn_commit(txn);
        } else {
            mdb_txn_abort(txn);
        }
    }
    mdb_env_close(env);
    return code;
}

// Stores values first, first + 1, ... of each variable 1..variables as the collection stores them,
// `perVariable` of each, interleaved as they arrive; each value's source time is its number in
// milliseconds after a fixed moment, so that a stored row names the value it holds.
inline void storeCountingValues(TEV::kzl::LocalbufferManager& buffer, uint32_t variables, int64_t perVariable,
                                int64_t first = 0)
{
    for (int64_t counter = first; counter < first + perVariable; ++counter) {
        std::vector<TEV::OpcUa::MonitoredItemNotification> items(variables);
        for (uint32_t variable = 0; variable < variables; ++variable) {
            items[variable].clientHandle = variable + 1;
            items[variable].dataValue.value = counter;
            items[variable].dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(1714557600000 + counter);
        }
        auto flags = contexts(items.size());
        ASSERT_TRUE(buffer.Write(items, 1, flags).isGood());
    }
}

// A back end's drain of the buffer until `stop`: reads batches of `batchSize` records of its share,
// notes each record's variable id in `delivered` and deletes the batch; a failed read or deletion
// counts in `failures`.
inline void drainUntil(TEV::kzl::LocalbufferManager& buffer, const std::atomic<bool>& stop, uint32_t batchSize,
                       std::mutex& deliveredMutex, std::multiset<uint32_t>& delivered, std::atomic<int>& failures,
                       uint32_t shares = 1, uint32_t share = 0)
{
    std::atomic<bool> cancel{false};
    TEV::kzl::LocalbufferManager::UnitsPtr units;
    while (!stop) {
        if (!buffer.ReadBatch(batchSize, 10, units, cancel, shares, share).isGood()) {
            ++failures;
            continue;
        }
        if (units->empty()) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            for (const auto& unit : *units) {
                delivered.insert(unit.data.clientHandle);
            }
        }
        if (!buffer.CompleteReadBatch(units).isGood()) {
            ++failures;
        }
    }
}

} // namespace quarvo::test
