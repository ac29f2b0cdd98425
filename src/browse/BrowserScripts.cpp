/*
 * Passes a page of browse results through two optional Python scripts, one choosing variables and
 * one choosing the nodes to browse further, and files the page with their answers. RunPageScripts
 * copies the inputs under `mutex`, runs the scripts without it, then takes it again to log and
 * apply the answers. The start generation is compared before and after the run, so a page of a
 * superseded start is dropped. An unusable answer puts the whole walk in the failed state.
 * PostToScriptWorker supplies a thread that runs queued tasks one after another. Where `mutex` and
 * `statusMutex` are held together, `mutex` is taken first.
 */
#include "browse/Browser.h"

#include <opcua/runtime/ThreadName.h>

#include "browse/PythonRunner.h"
#include "browse/Serializer.h"
#include "core/Helper.h"
#include "core/NamedLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace TEV::kzl {

namespace {

// What the browse log takes of the texts of one page's script runs (inputs, return values, print
// outputs), at whatever level: a page's input and a script's answer may each be megabytes, and the
// log is every user's, rotated by size.
constexpr size_t pageLogBudget = 256 * 1024;
// What an error message takes of a script's answer.
constexpr size_t answerInMessage = 4096;

// `text` cut to `limit` bytes, with a note of the size left out.
std::string cutText(const std::string& text, size_t limit)
{
    // The note comes on top of the limit: 5000 bytes with a limit of 4096 give the first 4096
    // bytes and "[904 more bytes not logged]".
    if (text.size() <= limit) {
        return text;
    }
    return fmt::format("{}\n[{} more bytes not logged]", std::string_view(text).substr(0, limit), text.size() - limit);
}

// Hands out the page's log budget: each text gets what is left of it.
class PageLog {
public:
    std::string operator()(const std::string& text)
    {
        std::string kept = cutText(text, left);
        // The full size of the text is charged, not the size kept, and the minimum stops the
        // unsigned budget from wrapping. After a text of 200 KiB, 56 KiB are left; a second one of
        // 100 KiB is cut to 56 KiB and leaves 0, so a later non-empty text shows just the note of
        // its size.
        left -= std::min(left, text.size());
        return kept;
    }

private:
    size_t left = pageLogBudget;
};

// The answer of a run that succeeded, when it is a JSON array; else the reason it is not used.
std::string unusableAnswer(const TEV::PythonRunner::RunResult& run)
{
    // For a failed run the returned value is taken as the reason, and the print output stands in
    // when nothing was returned.
    if (!run.succeeded) {
        return cutText(run.returnedValue.empty() ? run.printOutput : run.returnedValue, answerInMessage);
    }
    rapidjson::Document document;
    if (!Helper::jsonFromString(run.returnedValue, document) || !document.IsArray()) {
        return fmt::format("the answer is not a JSON array: {}", cutText(run.returnedValue, answerInMessage));
    }
    // An empty reason is the sign for a usable answer; runPageScripts, logPageScripts and
    // applyPageScripts test for it. The check covers the array itself, not the type or number of
    // its elements.
    return {};
}

} // namespace

void Browser::PostToScriptWorker(std::function<void()> task)
{
    // The thread is created with the first task, so a transaction that posts none has no worker.
    if (!scriptWorker) {
        scriptWorker = std::make_shared<ScriptWorker>();
        // The thread captures the worker's state and not the transaction: the queue, mutex and
        // condition variable stay valid for it even when the transaction is destroyed first.
        scriptWorkerThread = std::make_shared<std::thread>([worker = scriptWorker]() {
            TEV::OpcUa::Utils::setThreadName("browse-script");
            std::unique_lock lock(worker->mutex);
            while (true) {
                worker->wake.wait(lock, [&] { return worker->stopping || !worker->tasks.empty(); });
                // The wait ends with an empty queue just when the worker is stopping, so tasks
                // queued before the stop are still run before the thread returns.
                if (worker->tasks.empty()) {
                    return;
                }
                std::function<void()> next = std::move(worker->tasks.front());
                worker->tasks.pop_front();
                // The task runs unlocked; otherwise posting another task would block for as long
                // as a script runs.
                lock.unlock();
                next();
                // The task may hold the last pointer to the transaction: it ends here, and the
                // transaction's destructor only marks the worker as stopping.
                next = nullptr;
                lock.lock();
            }
        });
    }
    {
        std::lock_guard lock(scriptWorker->mutex);
        scriptWorker->tasks.push_back(std::move(task));
    }
    scriptWorker->wake.notify_one();
}

void Browser::RunPageScripts(uint64_t generation, const Page& page)
{
    // No value means that a newer start has taken over. The running counter was not raised in that
    // case, so there is nothing to take back here.
    const std::optional<PageScripts> scripts = preparePageScripts(generation, page);
    if (!scripts) {
        return;
    }
    // Without `mutex`: other pages of the transaction go on meanwhile.
    const PageScriptResults results = runPageScripts(*scripts);

    std::lock_guard lock(mutex);
    // A new start may have begun while the scripts ran. It resets `pagesWithScripts` itself, so
    // counting this page off as well would falsify the count of the new walk.
    if (generation != startGeneration) {
        return;
    }
    {
        std::lock_guard statusLock(statusMutex);
        --status.runningScriptsCounter;
    }
    if (pagesWithScripts > 0) {
        --pagesWithScripts;
    }
    logPageScripts(*scripts, results);
    // A walk that was cancelled or failed during the run still has its scripts logged, but their
    // answers are not filed.
    if (GetState() == Browsing) {
        applyPageScripts(page, *scripts, results);
        ProcessRequestsQueue();
    }
    // Called whatever the state is: with this page counted off above, it may be the last piece of
    // work, and a walk being cancelled reaches its final state here.
    CompleteRequest(page.browseNext ? "OnBrowseNextCompleted" : "OnBrowseCompleted");
}

std::optional<Browser::PageScripts> Browser::preparePageScripts(uint64_t generation, const Page& page)
{
    PageScripts scripts;
    std::lock_guard lock(mutex);
    // Checked under `mutex` before anything is counted or copied. What follows is a snapshot, as
    // the scripts run later without the lock while other pages may change the members.
    if (generation != startGeneration) {
        return std::nullopt;
    }
    scripts.cancellation = scriptCancellation;
    bool browsing = false;
    {
        std::lock_guard statusLock(statusMutex);
        scripts.runner = pythonRunner;
        // Raised even when neither script turns out to be needed; RunPageScripts lowers it after
        // the run.
        ++status.runningScriptsCounter;
        // A failed or cancelled walk files nothing more: its pages run no scripts.
        browsing = status.state == Browsing;
    }
    rapidjson::Document document;
    // Built anew for each input, because rapidjson's AddMember moves the value into the document
    // and leaves the source null.
    auto parent = [&]() {
        rapidjson::Value object(rapidjson::kObjectType);
        object.AddMember("NodeId", Serializer::ToJson(page.context.parentNodeId, document), document.GetAllocator());
        object.AddMember("BrowsePath",
                         rapidjson::Value(page.context.parentBrowsePath.c_str(),
                                          static_cast<rapidjson::SizeType>(page.context.parentBrowsePath.size()),
                                          document.GetAllocator()),
                         document.GetAllocator());
        return object;
    };
    if (scripts.runner && browsing && !page.variableRows.empty() && !variableFilterScript.empty()) {
        document.SetObject();
        document.AddMember("Parent", parent(), document.GetAllocator());
        document.AddMember("NumberOfExistingVariables", static_cast<uint64_t>(existingVariables.size()),
                           document.GetAllocator());
        document.AddMember("FilterType", "selectVariable", document.GetAllocator());
        document.AddMember("Depth", page.context.depth, document.GetAllocator());
        document.AddMember("Nodes", Serializer::ToJson(page.variableRows, document), document.GetAllocator());
        document.AddMember("Server", Serializer::ToJson(server, serverDescription, document), document.GetAllocator());
        document.AddMember("VariableGroup", Serializer::ToJson(variableGroup, document), document.GetAllocator());
        scripts.selectionInput = Helper::jsonToString(document);
        // Counts the variables this walk has already chosen too: with 120 existing and 30 waiting
        // to be added the script sees "150", while NumberOfExistingVariables in its input stays
        // 120.
        scripts.globals["totalVariables"] = std::to_string(existingVariables.size() + variableNodeIdsToAdd.size());
        scripts.selectionScript = variableFilterScript;
        scripts.selectionName = variableScriptFullFileName;
    }
    // Rows at the deepest level need no browse filter: with a `maxDepth` of 3, pages of depth 1
    // and 2 get the script and a page of depth 3 does not.
    if (scripts.runner && browsing && page.context.depth < maxDepth && !page.rowsToBrowse.empty() &&
        !browseFilterScript.empty()) {
        // Empties the document for the second input; the selection input was turned into a string
        // above and is not affected.
        document.SetObject();
        document.AddMember("Parent", parent(), document.GetAllocator());
        document.AddMember("FilterType", "browse", document.GetAllocator());
        document.AddMember("Depth", page.context.depth, document.GetAllocator());
        document.AddMember("Nodes", Serializer::ToJson(page.rowsToBrowse, document), document.GetAllocator());
        document.AddMember("Server", Serializer::ToJson(server, serverDescription, document), document.GetAllocator());
        scripts.filterInput = Helper::jsonToString(document);
        scripts.filterScript = browseFilterScript;
        scripts.filterName = browseScriptFullFileName;
    }
    return scripts;
}

Browser::PageScriptResults Browser::runPageScripts(const PageScripts& scripts)
{
    PageScriptResults results;
    // An empty script text means that preparePageScripts found nothing to run, so `runner` is not
    // touched and may be null then.
    if (!scripts.selectionScript.empty()) {
        // "totalVariables" travels with this run, so other transactions' runs do not overwrite it.
        results.selection = scripts.runner->RunScript(scripts.selectionScript, scripts.selectionName,
                                                      scripts.selectionInput, scripts.globals, scripts.cancellation);
        results.selectionFailure = unusableAnswer(results.selection);
    }
    // A failed selection ends the walk, so the filter's answer would have no use. Without a
    // selection script the failure text is empty and the filter runs.
    if (!scripts.filterScript.empty() && results.selectionFailure.empty()) {
        results.filter = scripts.runner->RunCancellableScript(scripts.filterScript, scripts.filterName,
                                                              scripts.filterInput, scripts.cancellation);
        results.filterFailure = unusableAnswer(results.filter);
    }
    return results;
}

void Browser::logPageScripts(const PageScripts& scripts, const PageScriptResults& results)
{
    const uint32_t id = GetTransactionId();
    const auto logger = log();
    // One budget serves both scripts in the order of logging: a selection input of 300 KiB written
    // at debug level uses it up, and the filter's texts then show just their sizes.
    PageLog bounded;
    // What the scripts printed, capped by the runner, goes here and nowhere else.
    if (!results.selection.scriptOutput.empty()) {
        logger->info("Transaction {}: output of the variable selection script:\n{}", id,
                     results.selection.scriptOutput);
    }
    if (!results.filter.scriptOutput.empty()) {
        logger->info("Transaction {}: output of the browse filter script:\n{}", id, results.filter.scriptOutput);
    }
    if (!scripts.selectionScript.empty() && logInputArgumentToFile) {
        const bool failed = !results.selectionFailure.empty();
        const auto level = failed ? spdlog::level::err : spdlog::level::debug;
        // Tested before the texts are cut, so a block that is not written leaves the budget to the
        // filter's texts.
        if (logger->should_log(level)) {
            logger->log(level, "<<<<<<<<<<<<<<<<< ===============================================");
            if (failed) {
                logger->log(level, "Transaction {}: variable filter call failed", id);
            } else {
                logger->log(level, "Transaction {}: variable filter call succeeded.", id);
            }
            logger->log(level, "Transaction {}: input argument:\n{}", id, bounded(scripts.selectionInput));
            logger->log(level, "Transaction {}: variable filter return value:\n{}", id,
                        bounded(results.selection.returnedValue));
            if (!results.selection.printOutput.empty()) {
                logger->log(level, "Transaction {}: variable filter print output:\n{}", id,
                            bounded(results.selection.printOutput));
            }
            logger->log(level, "=================================================>>>>>>>>>>>>>>>>");
            logger->flush();
        }
    }
    if (!scripts.filterScript.empty() && results.selectionFailure.empty() && logInputArgumentToFile) {
        logger->trace("Transaction {}: called browse filter with arguments:", id);
        logger->trace("\n{}", bounded(scripts.filterInput));
        logger->trace("Transaction {}: browse filter call {}", id,
                      results.filterFailure.empty() ? "succeeded" : "failed");
        if (!results.filter.returnedValue.empty()) {
            logger->trace("Transaction {}: browse filter return value:\n{}", id, bounded(results.filter.returnedValue));
        }
        if (!results.filter.printOutput.empty()) {
            logger->trace("Transaction {}: browse filter print output:\n{}", id, bounded(results.filter.printOutput));
        }
        logger->trace("===============================================");
        logger->flush();
    }
}

void Browser::applyPageScripts(const Page& page, const PageScripts& scripts, const PageScriptResults& results)
{
    const auto logger = log();
    // The selection's failure is looked at first, since the filter did not run after it. Either
    // failure leaves the page unfiled.
    if (!results.selectionFailure.empty()) {
        logger->error("Failed to run variable selection Python script, output is: \n{}",
                      cutText(results.selection.printOutput, pageLogBudget));
        SetFailed(fmt::format("Failed to run variable selection Python script: {}", results.selectionFailure));
    } else if (!results.filterFailure.empty()) {
        logger->error("Skipping browsing of {} variable nodes due to failed browse filter call.",
                      page.rowsToBrowse.size());
        SetFailed(fmt::format("Failed to run browse filter Python script: {}", results.filterFailure));
    } else {
        std::vector<NodeInfo> rows = page.variableRows;
        if (!scripts.selectionScript.empty()) {
            rows = Serializer::NodeInfoArrayFromJson(results.selection.returnedValue);
            // Whether a row stands for a logged variable, and which, is the server's record's
            // word, never the script's: a script cannot update or delete another variable.
            for (NodeInfo& row : rows) {
                const auto found = existingVariables.find(row.referenceDescription.nodeId.toString());
                row.existing = found != existingVariables.end();
                row.id = row.existing ? found->second.id : 0;
            }
        }
        // Without a filter script each candidate is browsed: 3 rows give {true, true, true}. The
        // entries stand in the order of `rowsToBrowse`, which is also the order of the nodes in
        // the script's input.
        std::vector<bool> choice(page.rowsToBrowse.size(), true);
        if (!scripts.filterScript.empty()) {
            choice = Serializer::BoolArrayFromJson(results.filter.returnedValue);
            logger->trace("Processed nodes array size is {}.", choice.size());
        }
        FilePage(page, rows, choice);
    }
}

} // namespace TEV::kzl
