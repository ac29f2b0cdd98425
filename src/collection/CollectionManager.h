#pragma once

#include <memory>

#include "core/DestructionWatch.h"
#include "core/PluggableFactory.h"

class ConfigDbManager;
class OpcUaManager;
class TimeSeriesDb;
namespace TEV::kzl {
class LocalbufferManager;
}

// What the program drives of the collection manager in each pass. The collection manager
// implements it and registers its maker with CollectionManagerFactory.
class CollectionManager : public DestructionWatch {
public:
    virtual ~CollectionManager() = default;

    // Each keeps a weak reference; an empty one detaches.
    virtual void setConfigDbManager(std::weak_ptr<ConfigDbManager> manager) = 0;
    virtual void setLocalBuffer(std::weak_ptr<TEV::kzl::LocalbufferManager> buffer) = 0;
    virtual void setTsdbManager(std::weak_ptr<TimeSeriesDb> manager) = 0;
    // Starts collection from the configuration database; true when started.
    virtual bool run() = 0;
    // Restarts collection shortly after the last of a burst of calls.
    virtual void onConfigChanged() = 0;
    // The manager itself for the REST handlers and the back ends' lookups; empty for a collection
    // manager that is not the OPC UA one.
    virtual std::shared_ptr<OpcUaManager> opcUaManager() { return nullptr; }
};

// Makes an idle collection manager; empty while no collection manager is part of the build.
using CollectionManagerFactory = PluggableFactory<CollectionManager>;
