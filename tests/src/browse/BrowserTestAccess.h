/*
 * Static pass-throughs to a Browser's members that keep no state of their own; the getters return
 * copies made under a lock, so a value can be out of date once the caller has it.
 */
#pragma once

#include "browse/Browser.h"
#include "browse/PythonRunner.h"

#include <memory>
#include <mutex>
#include <string>

namespace TEV::kzl {

// What the tests look at inside a transaction and the queue they fill directly.
class BrowserTestAccess {
public:
    // The caller owns the lock for as long as it keeps the returned object. The mutex is
    // recursive, so the same thread can still call the getters below meanwhile.
    static std::unique_lock<std::recursive_mutex> lock(Browser& browser)
    {
        return std::unique_lock<std::recursive_mutex>(browser.mutex);
    }
    // Takes no lock itself, unlike the getters.
    static void queueBrowse(Browser& browser, std::shared_ptr<TEV::OpcUa::BrowseRequest> request)
    {
        browser.QueueBrowseRequest(std::move(request));
    }
    static void queueBrowseNext(Browser& browser, std::shared_ptr<TEV::OpcUa::BrowseNextRequest> request)
    {
        browser.QueueBrowseNextRequest(std::move(request));
    }
    static void processQueue(Browser& browser) { browser.ProcessRequestsQueue(); }
    static std::string startBrowsePath(Browser& browser)
    {
        std::lock_guard guard(browser.mutex);
        return browser.startBrowsePath;
    }
    static std::string browseFilterScript(Browser& browser)
    {
        std::lock_guard guard(browser.mutex);
        return browser.browseFilterScript;
    }
    static std::string browseScriptFullFileName(Browser& browser)
    {
        std::lock_guard guard(browser.mutex);
        return browser.browseScriptFullFileName;
    }
    static uint32_t maxNodesPerBrowse(Browser& browser)
    {
        std::lock_guard guard(browser.mutex);
        return browser.maxNodesPerBrowse;
    }
    static std::shared_ptr<TEV::PythonRunner> pythonRunner(Browser& browser)
    {
        // Takes statusMutex, not the mutex of lock(); called under lock(), it acquires both,
        // statusMutex second.
        std::lock_guard guard(browser.statusMutex);
        return browser.pythonRunner;
    }
    // The failing-script test polls this down to 0 before it checks that nothing was filed.
    static uint32_t pendingRequests(Browser& browser)
    {
        std::lock_guard guard(browser.mutex);
        return browser.pendingRequests;
    }
};

} // namespace TEV::kzl
