#pragma once

#include "buffer/DbId.h"

#include <opcua/messages/SubscriptionMessages.h>

#include <cstdint>
#include <memory>
#include <set>

namespace TEV::kzl {

// What the collector attaches to one received value.
struct DataChangeContext {
    // The value is to be stored; not part of the stored record.
    bool isUpdated = false;
    // Indexes of the members of a structured value that changed; null when not applicable.
    std::shared_ptr<std::set<uint16_t>> changedFields;
    // The logged variable's storeExpandedValues mode, for the back ends.
    uint8_t storageType = 0;
    uint32_t serverId = 0;
};

// One buffered value as handed to a back end.
struct StorageUnit {
    DbId id;
    TEV::OpcUa::MonitoredItemNotification data;
    DataChangeContext context;
};

} // namespace TEV::kzl
