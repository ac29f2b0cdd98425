#include "browse/BrowserManager.h"

#include <algorithm>

namespace TEV::kzl {

std::shared_ptr<BrowserManager> BrowserManager::GetInstance()
{
    static const std::shared_ptr<BrowserManager> instance = std::make_shared<BrowserManager>();
    return instance;
}

BrowserManager::~BrowserManager()
{
    std::lock_guard lock(mutex);
    browsers.clear();
}

std::shared_ptr<Browser> BrowserManager::CreateBrowser(int logLevel)
{
    const auto level = static_cast<spdlog::level::level_enum>(
        std::clamp(logLevel, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off)));
    std::lock_guard lock(mutex);
    auto browser = std::make_shared<Browser>(GetNextTransctionId(), level);
    browsers[browser->GetTransactionId()] = browser;
    return browser;
}

std::shared_ptr<Browser> BrowserManager::GetBrowser(uint32_t transactionId)
{
    std::lock_guard lock(mutex);
    const auto found = browsers.find(transactionId);
    return found == browsers.end() ? nullptr : found->second;
}

void BrowserManager::RemoveBrowser(uint32_t transactionId)
{
    std::shared_ptr<Browser> removed;
    {
        std::lock_guard lock(mutex);
        const auto found = browsers.find(transactionId);
        if (found == browsers.end()) {
            return;
        }
        removed = std::move(found->second);
        browsers.erase(found);
    }
    // A transaction that ends here ends outside the registry's lock.
}

uint32_t BrowserManager::GetNextTransctionId()
{
    std::lock_guard lock(mutex);
    return ++nextTransactionId;
}

} // namespace TEV::kzl
