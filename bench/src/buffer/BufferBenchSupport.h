/*
 * Builds the notifications and the settings that the buffer benchmarks share. The database goes
 * into the caller's temporary folder, which has to outlive the buffer opened there.
 */
#pragma once

#include "buffer/LocalbufferManager.h"

#include "support/TempFolder.h"

#include <string>
#include <vector>

namespace bench {

inline std::vector<TEV::OpcUa::MonitoredItemNotification> values(size_t count, size_t textSize)
{
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].clientHandle = static_cast<uint32_t>(i + 1);
        // One letter repeated textSize times: item 0 gets "a", item 25 "z" and item 26 "a" again.
        items[i].dataValue.value = std::string(textSize, static_cast<char>('a' + i % 26)).c_str();
        items[i].dataValue.sourceTimestamp.now();
        items[i].dataValue.serverTimestamp.now();
    }
    return items;
}

inline TEV::kzl::LocalBufferSettings settings(const quarvo::test::TempFolder& folder, bool noSync)
{
    TEV::kzl::LocalBufferSettings result;
    result.parse(std::string(R"({"dbSize": 2, "dbMaxSize": 64, "noSync": )") + (noSync ? "true" : "false") + "}");
    result.folderName = folder.file("localStorage");
    return result;
}

} // namespace bench
