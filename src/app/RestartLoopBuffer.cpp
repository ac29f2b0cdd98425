// The local buffer of a pass: opened at the start and again in every iteration of the sync loop
// until it opens; collection starts only into an open buffer.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "app/RestartLoop.h"
#include "app/RestartLoopPass.h"

using restart_loop::app;
using restart_loop::reportCritical;

// Opens the buffer from the local-storage settings, protects the ids of values it already holds,
// and starts collection into it. Each successful opening goes straight on to
// keepVariableIdsAboveBufferedOnes, so the ids are dealt with before startCollection hands the
// buffer over. The caller learns the outcome of the opening from the return value and from the
// flag in the pass, while the other two methods only report their failures. Shared settings are
// copied under the lock of `globalConfig` and used after it is released.
bool RestartLoop::openLocalBuffer(Pass& pass)
{
    TEV::kzl::LocalBufferSettings settings;
    std::string options;
    {
        auto lock = globalConfig.getLock();
        options = globalConfig.instanceSettings.json;
    }
    // A buffer that keeps failing is reported on every attempt in the log, on standard error only
    // when the reason changes.
    std::string failure;
    if (const auto parsed = settings.parse(options); !parsed.isGood()) {
        failure = "Failed to parse Local Storage settings from JSON string, error: " + parsed.text.text + ".";
    }
    // Runs even after a parse failure, with whatever `settings` holds by then. This result alone
    // decides whether the pass has an open buffer; when both steps fail, their texts are joined
    // into one message.
    const auto opened = pass.localBuffer->Init(settings);
    if (!opened.isGood()) {
        failure += (failure.empty() ? "" : "\n") +
                   std::string("Fatal error: Failed to initialize Local Storage "
                               "database: [") +
                   opened.text.text + "].";
    }
    if (!failure.empty()) {
        app()->critical("{}", failure);
        if (failure != lastBufferMessage) {
            std::cerr << failure << std::endl;
            lastBufferMessage = failure;
        }
    }
    pass.localBufferOpen = opened.isGood();
    if (pass.localBufferOpen) {
        // With the text forgotten, the same failure is printed on standard error again if it
        // returns after a good opening.
        lastBufferMessage.clear();
        keepVariableIdsAboveBufferedOnes(pass);
    }
    return pass.localBufferOpen;
}

namespace {

// What the back end of the type does with a value whose variable the configuration database does
// not have.
std::string destinationOfUnknownVariables(const std::string& type)
{
    // The comparison is exact, including case; an empty or different type falls through to the
    // last answer.
    if (type == "PostgreSQL" || type == "MSSQL" || type == "MySQL" || type == "SQLite") {
        return "the back end stores them under these ids";
    }
    if (type == "Kafka" || type == "Confluent") {
        return "the back end does not send them and counts them as lost";
    }
    if (type == "InfluxDb" || type == "MQTT") {
        return "the back end writes them under the name \"Unknown\"";
    }
    return "they stay in Local Storage until a back end takes them";
}

} // namespace

// Example: with 10 values of id 3, 5 of id 7 and 2 of id 9 buffered, and only id 3 known, the new
// ids are to start above 9 and the message tells of 7 values of 2 variables, ids 7 to 9.
void RestartLoop::keepVariableIdsAboveBufferedOnes(Pass& pass)
{
    // Without an open configuration database there are no ids to raise or compare; the buffer
    // stays open all the same.
    if (!pass.dbManager || !pass.dbManager->isInitialized()) {
        return;
    }
    std::map<uint32_t, uint64_t> buffered;
    const auto counted = pass.localBuffer->countRecordsByVariable(buffered);
    if (!counted.isGood()) {
        reportCritical("Failed to read the variable ids of the values in Local Storage, error: [" + counted.text.text +
                           "]. A variable added now may get the id of buffered values of another.",
                       std::cerr);
    }
    if (buffered.empty()) {
        return;
    }
    // The map is ordered by id, so its last key is the largest; the return above keeps this from
    // reading an empty map.
    const uint32_t largest = buffered.rbegin()->first;
    if (!pass.dbManager->KeepLoggingVariableIdsAbove(largest)) {
        reportCritical("Failed to keep the ids of new variables above " + std::to_string(largest) +
                           ", the largest variable id of the values in Local Storage.",
                       std::cerr);
    }
    std::vector<uint32_t> known;
    if (!pass.dbManager->GetLoggingVariableIds(known)) {
        return;
    }
    // binary_search below needs ascending order.
    std::sort(known.begin(), known.end());
    uint64_t values = 0;
    uint64_t variables = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    for (const auto& [id, count] : buffered) {
        if (std::binary_search(known.begin(), known.end(), id)) {
            continue;
        }
        // Ids arrive in ascending order, so the first unknown one is the smallest and the latest
        // is the largest. Known ids may lie between them.
        if (variables++ == 0) {
            first = id;
        }
        last = id;
        values += count;
    }
    if (variables == 0) {
        return;
    }
    std::string type;
    {
        auto lock = globalConfig.getLock();
        type = globalConfig.tsdbSettings.type;
    }
    const std::string text = fmt::format(
        "Local Storage holds {} values of {} variables that the configuration database does not have (ids {} to {}): "
        "{}. Variables added from now on get ids above {}, so none of them takes the id of buffered values.",
        values, variables, first, last, destinationOfUnknownVariables(type), largest);
    app()->warn("{}", text);
    std::cout << text << std::endl;
}

void RestartLoop::startCollection(Pass& pass)
{
    reportCritical("Local Storage database is open now, starting collection.", std::cout);
    auto collection = currentOpcUaManager();
    if (collection) {
        // Set before run(), so that collection has its buffer from the start. A missing manager
        // skips this and ends in the failure report below.
        collection->setLocalBuffer(pass.usableBuffer());
    }
    if (!collection || !collection->run()) {
        reportCritical("Failed to start OPC UA Manager.", std::cerr);
    }
}
