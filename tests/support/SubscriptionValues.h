#pragma once

#include <opcua/client/Connection.h>
#include <opcua/messages/SubscriptionMessages.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace quarvo::test {

// Calls `each(item)` for every MonitoredItemNotification of the message's DataChangeNotifications,
// in the order they came; other notifications (events, status changes) are passed over.
template <typename Each>
void forEachItemNotification(TEV::OpcUa::NotificationMessage& message, Each&& each)
{
    for (const TEV::OpcUa::ExtensionObject::Ptr& data : message.notificationData) {
        if (const auto* changes = dynamic_cast<const TEV::OpcUa::DataChangeNotification*>(data.get())) {
            for (const TEV::OpcUa::MonitoredItemNotification& item : changes->monitoredItems) {
                each(item);
            }
        }
    }
}

// Every value a subscription's callback received, per item client handle, in the order they came.
class SubscriptionValues {
public:
    TEV::OpcUa::Connection::NotificationCallback callback()
    {
        return [this](TEV::OpcUa::NotificationMessage& message) { take(message); };
    }

    void take(TEV::OpcUa::NotificationMessage& message)
    {
        std::lock_guard lock(mutex);
        ++messages;
        forEachItemNotification(message, [this](const TEV::OpcUa::MonitoredItemNotification& item) {
            values[item.clientHandle].push_back(item.dataValue);
        });
    }

    std::vector<TEV::OpcUa::DataValue> all(uint32_t handle)
    {
        std::lock_guard lock(mutex);
        return values[handle];
    }

    size_t size(uint32_t handle)
    {
        std::lock_guard lock(mutex);
        return values[handle].size();
    }

    // True when every handle has at least `wanted` values.
    bool everyHandleHas(const std::vector<uint32_t>& handles, size_t wanted)
    {
        std::lock_guard lock(mutex);
        for (const uint32_t handle : handles) {
            if (values[handle].size() < wanted) {
                return false;
            }
        }
        return true;
    }

    // The notification messages taken, with data changes or without.
    size_t messageCount()
    {
        std::lock_guard lock(mutex);
        return messages;
    }

protected:
    std::mutex mutex;
    // Guarded by mutex.
    size_t messages = 0;
    std::map<uint32_t, std::vector<TEV::OpcUa::DataValue>> values;
};

} // namespace quarvo::test
