#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "browse/Browser.h"

namespace TEV::kzl {

// The process's registry of browse transactions: issues their ids (1, 2, 3, ... per run, never
// reused), creates them and finds them for the later requests of the web GUI.
class BrowserManager {
public:
    static std::shared_ptr<BrowserManager> GetInstance();

    BrowserManager() = default;
    ~BrowserManager();
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    // `logLevel` in spdlog's numbering (0 trace to 6 off); other values are clamped.
    std::shared_ptr<Browser> CreateBrowser(int logLevel);
    std::shared_ptr<Browser> GetBrowser(uint32_t transactionId);
    // Forgets the transaction; its requests in flight still complete.
    void RemoveBrowser(uint32_t transactionId);

private:
    uint32_t GetNextTransctionId();

    std::map<uint32_t, std::shared_ptr<Browser>> browsers;
    std::recursive_mutex mutex;
    uint32_t nextTransactionId = 0;
};

} // namespace TEV::kzl
