#include "browse/BrowserManager.h"

#include <opcua/runtime/ThreadName.h>

#include "core/NamedLogger.h"

#include <algorithm>
#include <vector>

namespace TEV::kzl {

std::shared_ptr<BrowserManager> BrowserManager::GetInstance()
{
    static const std::shared_ptr<BrowserManager> instance = std::make_shared<BrowserManager>();
    return instance;
}

BrowserManager::~BrowserManager()
{
    {
        std::lock_guard lock(sweeperMutex);
        stopping = true;
    }
    sweeperWake.notify_all();
    if (sweeper.joinable()) {
        sweeper.join();
    }
    // The process's registry goes when the process ends. Transactions still registered then are
    // left as they are: ending them would close their sessions through the OPC UA library, whose
    // process-wide objects may be gone by now; the operating system closes their sockets. They
    // stay reachable, so they are not reported as leaks.
    static auto* const leftAtExit = new std::vector<std::shared_ptr<Browser>>();
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : browsers) {
        leftAtExit->push_back(std::move(entry.browser));
    }
    browsers.clear();
}

std::shared_ptr<Browser> BrowserManager::CreateBrowser(int logLevel)
{
    const auto level = static_cast<spdlog::level::level_enum>(
        std::clamp(logLevel, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off)));
    StartSweeper();
    std::lock_guard lock(mutex);
    auto browser = std::make_shared<Browser>(GetNextTransctionId(), level);
    browsers[browser->GetTransactionId()] = Entry{browser, std::chrono::steady_clock::now()};
    return browser;
}

std::shared_ptr<Browser> BrowserManager::GetBrowser(uint32_t transactionId)
{
    std::lock_guard lock(mutex);
    const auto found = browsers.find(transactionId);
    if (found == browsers.end()) {
        return nullptr;
    }
    found->second.lastNamed = std::chrono::steady_clock::now();
    return found->second.browser;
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
        removed = std::move(found->second.browser);
        browsers.erase(found);
    }
    // A transaction that ends here ends outside the registry's lock.
}

void BrowserManager::SetIdleLimit(std::chrono::milliseconds limit)
{
    {
        std::lock_guard lock(mutex);
        idleLimit = limit;
    }
    // The sweeper's period follows the limit.
    sweeperWake.notify_all();
}

void BrowserManager::RemoveIdleBrowsers()
{
    std::vector<std::shared_ptr<Browser>> removed;
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(mutex);
        limit = idleLimit;
        const auto now = std::chrono::steady_clock::now();
        for (auto entry = browsers.begin(); entry != browsers.end();) {
            if (now - entry->second.lastNamed > limit) {
                removed.push_back(std::move(entry->second.browser));
                entry = browsers.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Outside the registry's lock: a running walk is cancelled, and the transaction ends (closing
    // its session) when its last request in flight has completed.
    for (const auto& browser : removed) {
        if (browser->GetState() == Browser::Browsing) {
            browser->Cancel();
        }
        namedLogger("browser")->warn("Browser with transaction ID {} was not used for {} s and has been deleted.",
                                     browser->GetTransactionId(),
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
}

uint32_t BrowserManager::GetNextTransctionId()
{
    std::lock_guard lock(mutex);
    return ++nextTransactionId;
}

void BrowserManager::StartSweeper()
{
    std::lock_guard lock(sweeperMutex);
    if (sweeper.joinable() || stopping) {
        return;
    }
    sweeper = std::thread([this] {
        TEV::OpcUa::Utils::setThreadName("browse-sweep");
        std::unique_lock lock(sweeperMutex);
        while (!stopping) {
            std::chrono::milliseconds period;
            {
                std::lock_guard registryLock(mutex);
                // Often enough that a transaction outlives the limit by at most half of it.
                period = std::clamp(idleLimit / 2, std::chrono::milliseconds(10), std::chrono::milliseconds(30000));
            }
            sweeperWake.wait_for(lock, period);
            if (stopping) {
                break;
            }
            lock.unlock();
            RemoveIdleBrowsers();
            lock.lock();
        }
    });
}

} // namespace TEV::kzl
