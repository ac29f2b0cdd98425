#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "browse/Browser.h"

namespace TEV::kzl {

// The process's registry of browse transactions: issues their ids (1, 2, 3, ... per run, never
// reused), creates them and finds them for the later requests of the web GUI. A transaction that
// no request has named for `idleLimit` is removed (its browse cancelled, its OPC UA session
// closed): a GUI that went away must not keep sessions of the server open.
class BrowserManager {
public:
    static constexpr std::chrono::milliseconds defaultIdleLimit = std::chrono::minutes(15);

    static std::shared_ptr<BrowserManager> GetInstance();

    BrowserManager() = default;
    ~BrowserManager();
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    // `logLevel` in spdlog's numbering (0 trace to 6 off); other values are clamped.
    std::shared_ptr<Browser> CreateBrowser(int logLevel);
    // Also counts as a request naming the transaction.
    std::shared_ptr<Browser> GetBrowser(uint32_t transactionId);
    // Forgets the transaction; its requests in flight still complete.
    void RemoveBrowser(uint32_t transactionId);

    void SetIdleLimit(std::chrono::milliseconds limit);
    // Removes the transactions idle for longer than the limit; the sweeper thread calls it.
    void RemoveIdleBrowsers();

private:
    struct Entry {
        std::shared_ptr<Browser> browser;
        std::chrono::steady_clock::time_point lastNamed;
    };

    uint32_t GetNextTransctionId();
    void StartSweeper();

    std::map<uint32_t, Entry> browsers;
    std::recursive_mutex mutex;
    uint32_t nextTransactionId = 0;
    std::chrono::milliseconds idleLimit = defaultIdleLimit;

    std::mutex sweeperMutex;
    std::condition_variable sweeperWake;
    bool stopping = false;
    std::thread sweeper;
};

} // namespace TEV::kzl
