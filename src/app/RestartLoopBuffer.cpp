// The local buffer of a pass: opened at the start and again in every iteration of the sync loop
// until it opens; collection starts only into an open buffer.

#include <iostream>
#include <memory>
#include <string>

#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "configuration/GlobalConfig.h"
#include "app/RestartLoop.h"
#include "app/RestartLoopPass.h"

using restart_loop::app;
using restart_loop::reportCritical;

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
        lastBufferMessage.clear();
    }
    return pass.localBufferOpen;
}

void RestartLoop::startCollection(Pass& pass)
{
    reportCritical("Local Storage database is open now, starting collection.", std::cout);
    auto collection = currentOpcUaManager();
    if (collection) {
        collection->setLocalBuffer(pass.usableBuffer());
    }
    if (!collection || !collection->run()) {
        reportCritical("Failed to start OPC UA Manager.", std::cerr);
    }
}
