/*
 * Keeps one table of maker functions by type name, guarded by a mutex; back ends fill it and
 * create runs the maker that matches the settings.
 */
#include "backends/TimeSeriesDbFactory.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, TimeSeriesDbFactory::Maker> makers;
};

Registry& registry()
{
    // Built on the first call, so registering during static initialisation works in any order.
    static Registry instance;
    return instance;
}

} // namespace

void TimeSeriesDbFactory::registerType(const std::string& type, Maker maker)
{
    std::lock_guard lock(registry().mutex);
    registry().makers[type] = std::move(maker);
}

bool TimeSeriesDbFactory::isRegistered(const std::string& type)
{
    std::lock_guard lock(registry().mutex);
    return registry().makers.count(type) != 0;
}

std::shared_ptr<TimeSeriesDb> TimeSeriesDbFactory::create(const DbSettings& settings)
{
    Maker maker;
    {
        std::lock_guard lock(registry().mutex);
        const auto found = registry().makers.find(settings.type);
        if (found == registry().makers.end()) {
            return {};
        }
        // Copied so that the maker runs without the lock and may itself call the factory.
        maker = found->second;
    }
    return maker(settings);
}
